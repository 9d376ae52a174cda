// Per-sample cost of netlist circuits stepped by the general solver (recorded
// LU replay), and the build time of one exponential-converter table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "zt41/devices.hpp"
#include "zt41/expo.hpp"
#include "zt41/mna.hpp"
#include "zt41/ulp.hpp"

namespace {

using zt41::mna::Circuit;
using zt41::mna::Part;

constexpr double RATE = 48000.0;
constexpr double VT25 = 0.025692579120652998;

zt41::devices::Bjt npn() {
  return {1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 0.75, 0.33,
          8e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};
}

// Nodes: 0 ground, 1 input. Input through 2.2k into a node clipped by two
// antiparallel diodes with a 10 nF capacitor to ground.
Circuit diode_clipper() {
  Circuit c(2, 2);
  const auto out = c.node();
  c.add(Part::resistor(1, out, 2.2e3));
  const zt41::mna::Depletion dep{4e-12, 0.6, 0.45, 0.5};
  c.add(Part::junction(out, 0, 7e-9, 1.9 * VT25, 5e-9, dep));
  c.add(Part::junction(0, out, 7e-9, 1.9 * VT25, 5e-9, dep));
  c.add(Part::capacitor(out, 0, 10e-9));
  return c;
}

// Nodes: 0 ground, 1 +15 V, 2 -15 V, 3 input (base A), base B grounded;
// emitter-coupled pair with a 15k tail and 10k collector loads.
Circuit diff_pair() {
  Circuit c(4, 4);
  const auto ca = c.node();
  const auto cb = c.node();
  const auto tail = c.node();
  c.add(Part::resistor(1, ca, 10e3));
  c.add(Part::resistor(1, cb, 10e3));
  c.add(Part::resistor(tail, 2, 15e3));
  c.add_bjt(ca, 3, tail, npn(), false, 25);
  c.add_bjt(cb, 0, tail, npn(), false, 25);
  c.v[1] = 15.0;
  c.v[2] = -15.0;
  return c;
}

// Three capacitor-coupled common-emitter stages with bypassed emitters behind
// a 1k source resistance: 20 solved nodes (three per stage, three internal per
// transistor, the source node and the output).
Circuit three_stages() {
  Circuit c(3, 3); // ground, +12 V, input
  std::uint64_t prev = c.node();
  c.add(Part::resistor(2, prev, 1e3));
  for (int s = 0; s < 3; ++s) {
    const auto base = c.node();
    const auto coll = c.node();
    const auto emit = c.node();
    c.add(Part::capacitor(prev, base, 1e-6));
    c.add(Part::resistor(1, base, 47e3));
    c.add(Part::resistor(base, 0, 10e3));
    c.add(Part::resistor(1, coll, 4.7e3));
    c.add(Part::resistor(emit, 0, 1e3));
    c.add(Part::capacitor(emit, 0, 4.7e-6));
    c.add_bjt(coll, base, emit, npn(), false, 25);
    prev = coll;
  }
  const auto out = c.node();
  c.add(Part::capacitor(prev, out, 1e-6));
  c.add(Part::resistor(out, 0, 100e3));
  c.v[1] = 12.0;
  return c;
}

void run(benchmark::State& state, Circuit c, std::size_t input, double amplitude) {
  zt41::ulp::FastScope fast(state.range(0) != 0);
  if (!c.newton(zt41::mna::DC, 200, 0)) {
    state.SkipWithError("no operating point");
    return;
  }
  c.accept(zt41::mna::DC, 0);
  const double dt = 1.0 / RATE;
  const double bias = c.v[input];
  const double w = 2 * std::numbers::pi * 220.0 / RATE;
  std::uint64_t k = 0, failed = 0;
  // Settle the history and the LU recording before timing.
  for (int i = 0; i < 4800; ++i, ++k) {
    c.v[input] = bias + amplitude * std::sin(w * double(k));
    if (!c.step(dt)) ++failed;
  }
  const auto solves0 = c.solves, iters0 = c.total_iterations, rec0 = c.lu_recordings;
  for (auto _ : state) {
    c.v[input] = bias + amplitude * std::sin(w * double(k++));
    if (!c.step(dt)) ++failed;
    benchmark::DoNotOptimize(c.v.data());
  }
  state.counters["unknowns"] = double(c.unknowns());
  state.counters["iter/sample"] = double(c.total_iterations - iters0) / double(c.solves - solves0);
  state.counters["recordings"] = double(c.lu_recordings - rec0);
  state.counters["failed"] = double(failed);
  state.counters["lu_pairs"] = double(c.lu.pairs.size());
  state.SetItemsProcessed(state.iterations());
}

void BM_DiodeClipper(benchmark::State& s) { run(s, diode_clipper(), 1, 2.0); }
void BM_DiffPair(benchmark::State& s) { run(s, diff_pair(), 3, 0.05); }
void BM_TwentyNodes(benchmark::State& s) { run(s, three_stages(), 2, 0.002); }

// Arg 0: library exponential (ULTRA); 1: table exponential (HI).
BENCHMARK(BM_DiodeClipper)->Arg(0)->Arg(1);
BENCHMARK(BM_DiffPair)->Arg(0)->Arg(1);
BENCHMARK(BM_TwentyNodes)->Arg(0)->Arg(1);

void BM_ConverterTableBuild(benchmark::State& state) {
  const zt41::expo::ExpoCircuit circuit;
  for (auto _ : state) {
    zt41::expo::ConverterTable t(circuit, 25.0);
    benchmark::DoNotOptimize(t.ln_ic.data());
  }
}
BENCHMARK(BM_ConverterTableBuild)->Unit(benchmark::kMillisecond);

void BM_ConverterLookup(benchmark::State& state) {
  const zt41::expo::ExpoCircuit circuit;
  const zt41::expo::ConverterTable t(circuit, 25.0);
  double x = t.x0 + 10 * t.dx;
  const double step = 1.37 * t.dx;
  double sum = 0;
  for (auto _ : state) {
    auto r = t.lookup(circuit, 25.0, x);
    sum += r ? r->first : 0.0;
    x += step;
    if (x > t.x0 + 4000 * t.dx) x = t.x0 + 10 * t.dx;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ConverterLookup);

} // namespace
