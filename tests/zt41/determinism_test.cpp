// A voice's output and the solver's tables must be the same on every machine.
// glibc picks CPU-specific variants of its functions when a process starts
// (with fused multiply-add, or without); this test runs itself a second time
// with those variants masked off through GLIBC_TUNABLES and compares
// fingerprints of everything computed here, bit for bit.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zt41/light.hpp"
#include "zt41/maths.hpp"
#include "zt41/vca.hpp"
#include "zt41/vcf.hpp"
#include "zt41/voice.hpp"

#include "support/rerun.hpp"

extern char** environ;

namespace {

constexpr const char* CHILD_MARK = "ZT41_FINGERPRINT_CHILD";
constexpr const char* MASK = "GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2";

// FNV-1a over the bit patterns.
struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::uint64_t bits) {
    for (int i = 0; i < 8; ++i) {
      h ^= (bits >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  void add(double x) { add(std::bit_cast<std::uint64_t>(x)); }
  void add(float x) { add(static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(x))); }
};

// Arguments spread over [lo, hi] by a fixed sequence (the same in both runs).
std::vector<double> arguments(double lo, double hi) {
  std::vector<double> a;
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 40000; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    a.push_back(lo + (hi - lo) * static_cast<double>(s >> 11) * 0x1p-53);
  }
  return a;
}

std::map<std::string, std::uint64_t> fingerprints() {
  namespace m = zt41::maths;
  std::map<std::string, std::uint64_t> out;
  auto sweep = [&](const char* name, double lo, double hi, auto f) {
    Hash h;
    for (double x : arguments(lo, hi)) h.add(f(x));
    out[name] = h.h;
  };
  sweep("exp", -30.0, 30.0, [](double x) { return m::exp(x); });
  sweep("expm1", -3.0, 3.0, [](double x) { return m::expm1(x); });
  sweep("log", 1e-6, 1e3, [](double x) { return m::log(x); });
  sweep("log1p", -0.9, 10.0, [](double x) { return m::log1p(x); });
  sweep("log2", 1e-6, 1e3, [](double x) { return m::log2(x); });
  sweep("pow", 0.01, 10.0, [](double x) { return m::pow(x, 3.7 - x); });
  sweep("sin", -300.0, 300.0, [](double x) { return m::sin(x); });
  sweep("cos", -300.0, 300.0, [](double x) { return m::cos(x); });
  sweep("tan", -1.5, 1.5, [](double x) { return m::tan(x); });
  sweep("tanh", -5.0, 5.0, [](double x) { return m::tanh(x); });
  sweep("hypot", -100.0, 100.0, [](double x) { return m::hypot(x, 3.0 - 0.5 * x); });
  sweep("float forms", -10.0, 10.0, [](double d) {
    const float x = static_cast<float>(d);
    const float ax = std::fabs(x);
    return static_cast<double>(m::exp(x)) + m::expm1(x) + m::log(ax) + m::log1p(ax) + m::pow(ax, 1.3f) +
           m::sin(x) + m::cos(x) + m::tan(x) + m::tanh(x) + m::hypot(x, 2.0f);
  });
  // The platform's own double exponential: not used by the voice, it shows
  // whether the masked run really took other library variants here.
  sweep("library exp (diagnostic)", -30.0, 30.0, [](double x) { return std::exp(x); });

  {
    const zt41::vcf::ExpoTable t = zt41::vcf::ExpoTable::make(zt41::vcf::FilterExpo{}, 25.0);
    Hash h;
    for (double v : t.ln_current) h.add(v);
    for (double v : t.node_current) h.add(v);
    out["filter converter table"] = h.h;
  }
  {
    const auto& t = *zt41::vca::DriveTable::for_circuit(zt41::vca::VcaCircuit::standard(), 25.0);
    Hash h;
    for (const auto* list : {&t.control, &t.direct})
      for (const auto& row : *list)
        for (double v : row) h.add(v);
    out["drive table"] = h.h;
  }
  using zt41::voice::Quality;
  for (const auto& [name, q] : {std::pair{"HI render", Quality::Potato}, std::pair{"ULTRA render", Quality::NoCompromises}}) {
    zt41::voice::Voice v = zt41::voice::Voice::prototype(48000.0);
    v.panel.quality = q;
    v.note(57, true);
    Hash h;
    for (int i = 0; i < 4800; ++i) h.add(v.tick_jacks(zt41::voice::Jacks{}).output);
    out[name] = h.h;
  }
  {
    zt41::light::Light v(48000.0);
    v.set_panel(zt41::voice::default_panel());
    v.note(57, true);
    Hash h;
    for (int i = 0; i < 48000; ++i) h.add(v.tick(0.0));
    out["LO render"] = h.h;
  }
  return out;
}

// Runs this test again in a child with the library's FMA and AVX2 variants
// masked off, and reads back its fingerprints ("name=hex" lines on stdout).
std::map<std::string, std::uint64_t> masked_fingerprints() {
  std::map<std::string, std::uint64_t> out;
  const auto child = support::rerun_test("Determinism.SameBitsWithoutTheLibrarysFmaVariants",
                                         {"GLIBC_TUNABLES=", CHILD_MARK}, {MASK, std::string(CHILD_MARK) + "=1"});
  if (!child) return out;
  const std::string& text = *child;
  for (std::size_t at = 0; (at = text.find("fingerprint ", at)) != std::string::npos;) {
    const std::size_t eq = text.find('=', at);
    const std::size_t end = text.find('\n', eq);
    if (eq == std::string::npos || end == std::string::npos) break;
    out[text.substr(at + 12, eq - at - 12)] = std::strtoull(text.substr(eq + 1, end - eq - 1).c_str(), nullptr, 16);
    at = end;
  }
  return out;
}

TEST(Determinism, SameBitsWithoutTheLibrarysFmaVariants) {
  const auto mine = fingerprints();
  if (std::getenv(CHILD_MARK)) {
    for (const auto& [name, h] : mine) std::printf("fingerprint %s=%016llx\n", name.c_str(), static_cast<unsigned long long>(h));
    std::fflush(stdout);
    return;
  }
  const auto masked = masked_fingerprints();
  ASSERT_EQ(masked.size(), mine.size()) << "the masked run did not report";
  for (const auto& [name, h] : mine) {
    if (name.ends_with("(diagnostic)")) {
      if (masked.at(name) == h) std::printf("note: the library's variants give the same exp on this machine\n");
      continue;
    }
    EXPECT_EQ(masked.at(name), h) << name;
  }
}

} // namespace
