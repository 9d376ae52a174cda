/*
 * Plays a voice through a set of part threads and demands the bits, gates and meter readings that
 * plain in-line ticking gives. A reference voice and a second voice start from one prototype. The
 * second is handed to each play call, lends its parts to the threads' jobs and has them back when
 * the call returns, so state carries from chunk to chunk. Other tests cover the wait schedule, the
 * start hook, allocation and late events, then hold a job lock or stop a thread to pin down the
 * silence and failure count that result.
 */
#include "zt41/threaded.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"

namespace {

using namespace zt41::voice;
using zt41::threaded::Backoff;
using zt41::threaded::Event;
using zt41::threaded::Helpers;

constexpr double RATE = 48000;

TEST(Backoff, SpinsThenStartsTheClockAtThe64thCallThenYieldsAndSleeps) {
  Backoff b;
  std::uint64_t now = 5'000'000;
  int reads = 0;
  // Time is a plain variable here, so the test sets it by hand, and counting the reads shows how
  // rarely next() consults the clock.
  const auto clock = [&] {
    ++reads;
    return now;
  };
  for (int i = 1; i < 64; ++i) ASSERT_EQ(b.next(clock), Backoff::Step::Spin) << i;
  EXPECT_EQ(reads, 0) << "the clock must not be read before the 64th call";
  EXPECT_EQ(b.next(clock), Backoff::Step::Spin); // call 64 starts the clock
  EXPECT_EQ(reads, 1);

  // Elapsed time since call 64 at each later 64th call, and the step taken.
  struct Case {
    std::uint64_t elapsed;
    Backoff::Step step;
  };
  const Case cases[] = {{19'999, Backoff::Step::Spin},    {20'000, Backoff::Step::Yield},
                        {199'999, Backoff::Step::Yield},  {200'000, Backoff::Step::Sleep},
                        {1'000'000'000, Backoff::Step::Sleep}};
  // Each case takes 63 calls that spin without reading the clock and a 64th that reads it. Elapsed
  // time runs from the first reading, not from the previous case, so `now` is set afresh from
  // 5'000'000: 5'020'000 is 20'000 elapsed and the first Yield. One starting read plus five cases
  // makes the six reads checked below.
  for (const Case& c : cases) {
    now = 5'000'000 + c.elapsed;
    for (int i = 1; i < 64; ++i) ASSERT_EQ(b.next(clock), Backoff::Step::Spin);
    EXPECT_EQ(b.next(clock), c.step) << c.elapsed;
  }
  EXPECT_EQ(reads, 6);
}

// A voice at ULTRA with every part in use: noise, external input, both
// keyboard tracking switches.
Voice ultra_voice() {
  Voice v = Voice::prototype(RATE);
  v.panel.quality = Quality::NoCompromises;
  v.panel.ext_on = true;
  v.panel.ext_volume = 0.7;
  v.panel.noise_on = true;
  v.panel.noise_volume = 0.4;
  v.panel.filter_mod = true;
  v.panel.keyboard_control_1 = true;
  return v;
}

// The in-line reference: the same events and jacks through tick_jacks, with
// a copy of the key lists stepped alongside for the gates.
struct InLine {
  explicit InLine(const Voice& proto) : voice(proto), keys(proto.keys) {}
  // Events must be in offset order, because the loop stops at the first one still ahead. Those due
  // at sample p are applied before p is ticked, so two events at offset 64 both shape sample 64.
  // An offset at or past the end of `jacks` is never reached.
  void play(std::span<const Event> events, std::span<const Jacks> jacks, std::span<double> out,
            std::span<std::uint8_t> gates) {
    std::size_t e = 0;
    for (std::size_t p = 0; p < jacks.size(); ++p) {
      while (e < events.size() && events[e].offset <= p) {
        voice.note(events[e].key, events[e].on);
        // The copied key lists must see the same notes, retrigger setting and one step per sample
        // as the voice, or the reference gates would drift from its sound.
        keys.note(events[e].key, events[e].on, voice.panel.retrigger);
        ++e;
      }
      gates[p] = keys.step(voice.panel.priority).gate;
      out[p] = voice.tick_jacks(jacks[p]).output;
    }
  }
  Voice voice;
  Keys keys;
};

// One play call of n samples; event offsets count from the start of the chunk, not of the
// scenario.
struct Chunk {
  std::size_t n;
  std::vector<Event> events;
};

struct Scenario {
  const char* name;
  std::vector<Chunk> chunks;
  Jacks (*jacks)(std::size_t t); // jacks at absolute sample t
};

Jacks plain(std::size_t) { return {}; }
Jacks drifting(std::size_t t) {
  Jacks j;
  j.osc_drift = {3.0, -2.0, 1.5};
  j.filter_drift = 0.01;
  // Driven by the absolute sample number, so the sine runs on unbroken from one chunk to the next.
  j.external = 0.5 * std::sin(0.05 * static_cast<double>(t));
  return j;
}
Jacks loudness(std::size_t t) {
  Jacks j = drifting(t);
  j.loudness_cv = 4.0 + std::sin(0.01 * static_cast<double>(t));
  // High for the first 50 samples of each 100, so the flag changes both inside chunks and across
  // their edges.
  j.contour_flag = t % 100 < 50;
  return j;
}

TEST(Helpers, SplitPlaysTheSameSamplesAndGatesAsInLineTicks) {
  const std::vector<Scenario> scenarios = {
      {"notes inside chunks, a chunk over 256 samples",
       {{128, {{5, 57, true}}}, {300, {{10, 64, true}, {200, 57, false}}}, {37, {}}, {128, {{127, 64, false}}}},
       plain},
      {"drift and external input",
       {{200, {{0, 60, true}}}, {1, {}}, {128, {{64, 67, true}, {64, 60, false}}}},
       drifting},
      {"loudness input and contour flag", {{130, {{3, 52, true}}}, {260, {{250, 52, false}}}}, loudness},
  };
  const Voice proto = ultra_voice();
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    InLine ref(proto);
    Voice lane = proto;
    auto helpers = Helpers::make(proto);
    ASSERT_TRUE(helpers);
    std::size_t t = 0;
    for (const Chunk& c : sc.chunks) {
      std::vector<Jacks> jacks(c.n);
      for (std::size_t i = 0; i < c.n; ++i) jacks[i] = sc.jacks(t + i);
      // The results start at -1.0 and 9 while the expected values start at zero, so a sample that
      // play never wrote cannot pass as silence.
      std::vector<double> want(c.n), got(c.n, -1.0);
      std::vector<std::uint8_t> want_gates(c.n), got_gates(c.n, 9);
      ref.play(c.events, jacks, want, want_gates);
      ASSERT_EQ(helpers->play(lane, c.events, jacks, got, got_gates), 0u);
      for (std::size_t i = 0; i < c.n; ++i) {
        // Comparing bytes is stricter than ==: 0.0 and -0.0 would differ, and a NaN matches only
        // the same NaN bits.
        ASSERT_EQ(std::memcmp(&want[i], &got[i], sizeof(double)), 0)
            << "sample " << t + i << ": " << want[i] << " vs " << got[i];
        ASSERT_EQ(want_gates[i], got_gates[i]) << "sample " << t + i;
      }
      t += c.n;
      // What FEEDBACK and the meters read afterwards is the same too.
      EXPECT_EQ(lane.last_output, ref.voice.last_output);
      EXPECT_EQ(lane.last_filter, ref.voice.last_filter);
      EXPECT_EQ(lane.last_front, ref.voice.last_front);
      EXPECT_EQ(lane.last_keyboard, ref.voice.last_keyboard);
      EXPECT_EQ(lane.contours, ref.voice.contours);
    }
    // The lane's parts came back from the jobs with their state.
    EXPECT_EQ(lane.keyboard.latest, ref.voice.keyboard.latest);
    EXPECT_EQ(lane.audio.preamp.lamp_max, ref.voice.audio.preamp.lamp_max);
  }
}

TEST(Helpers, StartHookRunsOnceOnEachPartThreadAndPlayAllocatesNothing) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto hook = std::make_shared<const std::function<void()>>([calls] { calls->fetch_add(1); });
  Voice lane = ultra_voice();
  auto helpers = Helpers::make(lane, hook);
  ASSERT_TRUE(helpers);
  std::vector<Jacks> jacks(300, drifting(0));
  std::vector<double> out(300);
  std::vector<std::uint8_t> gates(300);
  // Events on both sides of sample 256 make the 300-sample call handle notes in its second
  // sub-block as well.
  const Event events[] = {{2, 60, true}, {250, 60, false}, {260, 62, true}};
  std::size_t allocations = 0;
  {
    // The probe starts after the buffers are sized, and its count is copied out before any
    // assertion can allocate.
    const zt41_test::AllocProbe probe;
    helpers->play(lane, events, jacks, out, gates);
    allocations = probe.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(calls->load(), 5);
}

TEST(Helpers, EventsAtOrBeyondTheCallAreNotApplied) {
  Voice lane = ultra_voice();
  auto helpers = Helpers::make(lane);
  ASSERT_TRUE(helpers);
  std::vector<Jacks> jacks(64);
  // The shortest span sets the length, so offset 64 is the first one outside the call, just past
  // sample 63.
  std::vector<double> out(100); // longer than jacks: n = 64
  std::vector<std::uint8_t> gates(64);
  const Event events[] = {{64, 60, true}, {90, 62, true}};
  EXPECT_EQ(helpers->play(lane, events, jacks, out, gates), 0u);
  EXPECT_TRUE(lane.keys.down().empty());
  for (const std::uint8_t g : gates) EXPECT_EQ(g, 0);
}

TEST(Helpers, ALockedJobSilencesTheWholeCallWithoutWaitingAndKeepsTheKeys) {
  Voice lane = ultra_voice();
  auto helpers = Helpers::make(lane);
  ASSERT_TRUE(helpers);
  // Another thread holds this lock for the whole play call. The `held` flag makes sure it is taken
  // before play starts.
  auto& job = helpers->parts().filter.shared().job_lock;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    const std::lock_guard lock(job);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();

  const double kept = lane.keyboard.latest;
  std::vector<Jacks> jacks(200);
  std::vector<double> out(200, 1.0);
  std::vector<std::uint8_t> gates(200);
  const Event events[] = {{10, 60, true}};
  // One failure for each of the 200 samples. The lock is released only after play returns, so a
  // play that waited for it would hang here.
  EXPECT_EQ(helpers->play(lane, events, jacks, out, gates), 200u);
  release = true;
  holder.join();
  for (const double x : out) ASSERT_EQ(x, 0.0);
  EXPECT_EQ(lane.keyboard.latest, kept) << "the voice keeps its own parts";
  // The note-on was not lost: the key is down and the gate rose.
  ASSERT_EQ(lane.keys.down().size(), 1u);
  // The note-on sits at offset 10, so sample 9 is the last that must still have its gate low.
  EXPECT_EQ(gates[9], 0);
  EXPECT_EQ(gates[199], 1);
}

// Stops one part thread and waits until it has ended.
template <class W>
void kill(W& w) {
  // The flag is set before the unpark so that a parked thread finds it on waking. Waiting for
  // `alive` to clear means the next play call meets a thread that has already ended.
  w.shared().stop.store(true, std::memory_order_release);
  w.thread().unpark();
  while (w.shared().alive->load(std::memory_order_acquire)) std::this_thread::yield();
}

TEST(Helpers, ADeadThreadGivesZerosAndOneFailurePerSampleAndSubBlock) {
  for (const bool contours : {false, true}) {
    SCOPED_TRACE(contours ? "contour thread stopped" : "keyboard thread stopped");
    Voice lane = ultra_voice();
    auto helpers = Helpers::make(lane);
    ASSERT_TRUE(helpers);
    auto& parts = helpers->parts();
    if (contours) kill(parts.contours);
    else kill(parts.keyboard);

    // Both lengths run on the same helpers, so the second call also shows that a stopped part
    // stays failed.
    for (const std::size_t n : {100u, 300u}) {
      std::vector<Jacks> jacks(n);
      std::vector<double> out(n, 1.0);
      std::vector<std::uint8_t> gates(n);
      // Rounds up to blocks of 256: 100 samples make 1 block and 101 failures, 300 make 2 blocks
      // and 302 failures.
      const std::uint64_t sub_blocks = (n + 255) / 256;
      EXPECT_EQ(helpers->play(lane, {}, jacks, out, gates), n + sub_blocks) << n;
      for (const double x : out) ASSERT_EQ(x, 0.0);
    }
    // The filter thread still served every sub-block; a dead contour thread
    // also ends the bias thread it feeds.
    EXPECT_TRUE(parts.filter.shared().alive->load());
    // Equal counters mean that the filter thread finished every request made of it, although the
    // calls came out silent.
    EXPECT_EQ(parts.filter.shared().done.load(), parts.filter.shared().request.load());
    EXPECT_EQ(parts.bias.shared().alive->load(), !contours);
  }
}

} // namespace
