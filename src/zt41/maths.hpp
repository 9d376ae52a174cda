#pragma once
// The one door through which the solver and the voice call the elementary
// functions. Every exp, expm1, log, log1p, log2, pow, sin, cos, tan, tanh,
// sqrt and hypot in zt41 goes through here.
//
// The double forms are our own (maths.cpp), not the platform's: glibc picks
// a variant of exp, log, pow, sin and the like at run time by CPU (fused
// multiply-add or not), and those variants differ in the last bit. The HI and
// ULTRA solves and the table builds amplify such a bit into different tables
// and renders, while a voice's output must be the same on every machine. Ours
// use one fixed sequence of plain double operations (no FMA; the library is
// built with -ffp-contract=off), stay within about one unit in the last place,
// and give the same bits wherever they run.
//
// sqrt is correctly rounded by IEEE 754, so the library's is exact everywhere;
// glibc's hypot has no CPU-dependent variants. The single-precision forms for
// the LO voice stay on the library: where glibc has CPU variants of them, they
// evaluate in double and round once to float, so a variant could only show
// when a result lies within about 2^-29 of a rounding boundary; none differed
// over the determinism test's sweep, which checks them beside the others.
#include <cmath>

namespace zt41::maths {

double exp(double x) noexcept;
double expm1(double x) noexcept;
double log(double x) noexcept;
double log1p(double x) noexcept;
double log2(double x) noexcept;
double pow(double x, double y) noexcept;
double sin(double x) noexcept;
double cos(double x) noexcept;
double tan(double x) noexcept;
double tanh(double x) noexcept;
inline double sqrt(double x) noexcept { return std::sqrt(x); }
inline double hypot(double x, double y) noexcept { return std::hypot(x, y); }

// Single-precision forms for the LO voice, which runs in float throughout.
inline float exp(float x) noexcept { return std::exp(x); }
inline float expm1(float x) noexcept { return std::expm1(x); }
inline float log(float x) noexcept { return std::log(x); }
inline float log1p(float x) noexcept { return std::log1p(x); }
inline float pow(float x, float y) noexcept { return std::pow(x, y); }
inline float sin(float x) noexcept { return std::sin(x); }
inline float cos(float x) noexcept { return std::cos(x); }
inline float tan(float x) noexcept { return std::tan(x); }
inline float tanh(float x) noexcept { return std::tanh(x); }
inline float sqrt(float x) noexcept { return std::sqrt(x); }
inline float hypot(float x, float y) noexcept { return std::hypot(x, y); }

} // namespace zt41::maths
