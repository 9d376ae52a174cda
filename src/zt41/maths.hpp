#pragma once
// The one door through which the solver and the voice call the elementary
// functions (double precision). Every exp, expm1, log, log1p, pow, sin, cos,
// tan, tanh, sqrt and hypot in zt41 goes through here, so that all of them can
// be checked or replaced in one place. They are served by the platform's libm
// (glibc on every supported system), whose results do not depend on the
// compiler's optimisation choices.
#include <cmath>

namespace zt41::maths {

inline double exp(double x) noexcept { return std::exp(x); }
inline double expm1(double x) noexcept { return std::expm1(x); }
inline double log(double x) noexcept { return std::log(x); }
inline double log1p(double x) noexcept { return std::log1p(x); }
inline double pow(double x, double y) noexcept { return std::pow(x, y); }
inline double sin(double x) noexcept { return std::sin(x); }
inline double cos(double x) noexcept { return std::cos(x); }
inline double tan(double x) noexcept { return std::tan(x); }
inline double tanh(double x) noexcept { return std::tanh(x); }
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
