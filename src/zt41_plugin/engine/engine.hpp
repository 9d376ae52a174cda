#pragma once
// The voice engine of one plug-in instance: ten lanes played as MONO, UNISON
// or POLY, note allocation, settings and output gain staging, block rendering
// with bypass and reset fades, lane preparation with spare voices, and the end
// of block (meters, release check, MONO silence).
//
// Threads: `Engine()`, `prepare` and `press_held` run on the main thread at
// activation, or on the plug-in's preparing thread while the audio thread
// leaves the engine alone (blocking locks, building voices). Everything else runs on the
// host's audio thread, which owns the engine: it allocates nothing, only
// try-locks lanes and spare slots, and queues what it cannot deliver now on
// the lane (32 notes per lane). The lane mutexes are the only state shared
// with other threads.
//
// Levels: output samples full scale +-1; gains linear; DRIVE and LEVEL in dB.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zt41/light.hpp"
#include "zt41/resample.hpp"
#include "zt41_plugin/drive.hpp"
#include "zt41_plugin/engine/controls.hpp"
#include "zt41_plugin/engine/event.hpp"
#include "zt41_plugin/engine/playing.hpp"
#include "zt41_plugin/engine/spares.hpp"
#include "zt41_plugin/pool/crew.hpp"
#include "zt41_plugin/pool/pool.hpp"

namespace zt41_plugin::engine {

inline constexpr std::size_t QUEUE = 32; // queued notes per lane

struct PendingNote {
  std::uint32_t key = 0;
  bool on = false;
};

// One lane's bookkeeping around its lock.
struct Slot {
  std::uint64_t stamp = 0; // note counter of the last POLY allocation; 0 never
  double peak = 0.0;       // largest output since the last end of block
  std::array<PendingNote, QUEUE> pending{};
  std::size_t pending_count = 0;
  // Keys whose key-up found the queue full: each gets a key-up after the
  // queue is delivered, so no key stays down in the voice for good.
  zt41::light::KeyMask lost_ups{};
  std::shared_ptr<Lane> lane;
  std::uint8_t key = 0; // MIDI key of the last POLY allocation
  bool held = false;
  bool was_held = false;
  bool retrigger = false;
  bool sounding = false;
  bool release_later = false;
  bool restore = false;

  // Queues a note for the lane's next catch-up. A full queue loses a key-down
  // and marks a key-up in `lost_ups`.
  void queue(std::uint32_t key, bool on) noexcept;
  // Hands the queue, then the marked key-ups, to the lane.
  void deliver(Playing& lane) noexcept;
};

// The machine's CPU count and fast physical core count.
struct Cores {
  unsigned cpus = 1;
  unsigned fast = 1;
};
Cores machine_cores() noexcept;

// The oversampling factor of the voices at a host rate (Hz): 1 from 8000 Hz
// up, else the least power of two (up to 8) that brings the rate to 8000 Hz.
// The voices run at rate x factor.
unsigned oversampling(double rate) noexcept;

// Samples until `level` reaches 0 when lowered by `step` per sample, counted
// from 1 and capped at `cap`; 0 when it already is 0.
std::size_t fade_length(double level, double step, std::size_t cap) noexcept;

// The lane settings of a render from a snapshot: voices the scatter spreads
// over, and whether the voicing is MONO.
LaneSettings lane_settings_for(const Controls& c, std::uint64_t voice_count, bool mono) noexcept;
// Hands a lane the panel (with the lane's ENTROPY tolerances), FEEDBACK,
// QUALITY LO and DOUBLE of a snapshot.
void fit_panel(Playing& lane, const zt41::voice::Panel& panel, const Controls& controls) noexcept;

class Engine {
public:
  // No lanes until `prepare`. Main thread.
  explicit Engine(Cores cores = machine_cores());
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- Note allocation (audio thread; `press_held` main thread) ---
  void event(std::uint64_t word) noexcept;
  void one_note(std::uint32_t key, bool on) noexcept;
  void poly_on(std::uint32_t key) noexcept;
  void press_held();
  void bring_up(std::size_t i, Playing& lane) noexcept;

  // --- Settings (audio thread) ---
  void set(const Controls& c) noexcept;
  void apply() noexcept;
  void voice_panel(Playing& lane, const zt41::voice::Panel& panel) const noexcept;
  // The panel every lane derives its own from: bend, wheel and quality applied.
  zt41::voice::Panel lane_panel() const noexcept;

  // --- Rendering (audio thread) ---
  // Renders min(left, right) samples; input beyond its length counts as 0.
  void render(std::span<const float> input, std::span<float> left, std::span<float> right) noexcept;
  LaneSettings lane_settings() const noexcept;

  // --- Preparation (main thread; `restore` audio thread) ---
  // (Re)builds the lanes for a sample rate (Hz, 1..10 000 000; other rates are
  // ignored) from a seed.
  void prepare(std::uint64_t seed, double rate);
  // Links AUTO GAIN: the calibration store (and its check word) measures at
  // this engine's voice rate once the engine has a rate. Main thread.
  void calibrate_with(drive::Calibration link);
  // Resets lane i after all sound off; false when no spare voice was ready.
  bool restore(std::size_t i, Playing& lane) noexcept;

  // --- End of block (audio thread) ---
  // Meters, release check, overload hold, MONO silence; returns the hold.
  float end_block(std::size_t n) noexcept;
  void settle() noexcept;
  // Clears the silence state (any event, a changed snapshot, the core's reset).
  void wake() noexcept;

  // --- Voicing ---
  bool poly() const noexcept { return controls.poly && !controls.unison; }
  bool unison() const noexcept { return controls.unison; }
  bool mono() const noexcept { return !controls.poly && !controls.unison; }
  // Lanes UNISON plays (and lanes the scatter spreads over).
  std::size_t unison_count() const noexcept;
  // Lanes POLY allocates from.
  std::size_t poly_count() const noexcept;

  // --- State open to the plug-in core ---
  std::vector<Slot> lanes; // ten once prepared
  zt41::light::KeyMask held_keys{};
  std::uint64_t note_counter = 0;
  float bend = 0.0f;  // -1..1
  float wheel = 0.0f; // 0..1
  bool notes_cleared = false;
  bool reset_pending = false;
  std::uint64_t reset_clock = 0;

  Controls controls{};
  double gain = 1.0; // output gain chain: the target of `gain_now`
  // The output gain in use: it follows `gain` sample by sample through the
  // 10 ms one-pole (`makeup_fast`), so a VOLUME or LEVEL step and a host's
  // block-wise automation of them make no zipper. Equal to `gain` after a
  // prepare.
  double gain_now = 1.0;
  std::uint64_t panel_generation = 0;
  std::array<float, 4> auto_gain_points{-4.74f, -8.43f, -10.95f, -12.42f}; // dB at DRIVE 6, 12, 18, 24
  double makeup_target = 1.0;
  double makeup = 1.0;            // current make-up factor
  double makeup_coefficient = 1.0; // glide in use: makeup_fast or makeup_slow
  double makeup_fast = 1.0;       // 10 ms one-pole
  double makeup_slow = 1.0;       // 300 ms one-pole

  double rate = 0.0;       // Hz
  double voice_rate = 0.0; // rate x oversampling factor
  double lane_fast = 1.0;  // MONO lane glide without DOUBLE
  double lane_slow = 1.0;  // 10 ms lane glide
  double fade = 1.0;
  double bypass_step = 1.0;
  double reset_step = 1.0;

  bool silent = false;
  double output_peak = 0.0;
  std::uint64_t quiet_count = 0;
  std::uint64_t window = 0; // samples
  std::array<double, 6> snapshot{};

  std::uint64_t lamp = 0; // MONO scatter index of lane 0
  std::array<float, LANES> meters{};
  float overload_hold = 0.0f;

  std::uint64_t seed = 0;
  std::shared_ptr<Spares> spares;
  std::optional<drive::Calibration> calibration; // the AUTO GAIN link, shared with the helper thread
  bool spares_wanted = false;
  bool crew_wanted = false;
  Cores cores;

  // --- Worker pool (workers.cpp) ---
  // Plans the crew with the lanes and builds the first pool when the voicing
  // needs one; the pool's worker count. Main thread, not while processing.
  unsigned start_workers(unsigned ceiling, std::optional<std::uint64_t> period_ns);
  // At least 6 fast cores: an ULTRA voice may play on part threads.
  bool split_possible() const noexcept { return cores.fast >= 6; }
  // The pool mode this snapshot wants, and whether a voice may be split.
  std::pair<std::uint8_t, bool> wanted_pool() const noexcept;
  // Once per block on the audio thread: `Crew::follow` with the wanted mode;
  // sets `crew_wanted` when the helper must serve, counts the pool's block.
  void follow_crew() noexcept;
  // Drops the pool and plans the crew empty (main thread).
  void plan_empty();

  std::shared_ptr<pool::Crew> crew;
  std::unique_ptr<pool::Pool> pool;
  std::uint64_t plan_number = 0;
  std::uint8_t handover = 0; // 0 nothing asked, 1 asked, 2 answered
  unsigned plan_ceiling = 0;
  std::optional<std::uint64_t> plan_period; // ns
  std::optional<std::uint64_t> deadline;    // monotonic ns; lanes after it are not handed to workers

private:
  struct Oversampler {
    zt41::resample::Interpolator up;
    zt41::resample::Decimator left;
    zt41::resample::Decimator right;
    unsigned factor;
  };

  // Releases every held key (through the lanes in MONO and UNISON) and every
  // lane's held flag.
  void clear_keys() noexcept;
  void clear_silence() noexcept;
  // The silence check of a render of `n` samples: true when the engine stays
  // silent (and writes nothing).
  bool stays_silent(std::span<const float> input, std::size_t n) noexcept;
  std::pair<float, float> output_stage(double a, double b) noexcept;
  std::pair<float, float> tick_stereo(double x) noexcept;
  std::pair<double, double> sample(double x, double at_rate) noexcept;
  void run(std::size_t n, const LaneSettings& settings, bool use_pool, double at_rate) noexcept;
  // MONO: lane 0 plays n samples into the mix buffers.
  void play_mono(std::size_t n, const LaneSettings& settings, double at_rate) noexcept;
  Slot build_lane(std::size_t i, double at_rate) const;
  // The busy lanes of a chunk through the pool; played flags by position.
  pool::Pool::Played play_pooled(std::span<const std::size_t> list, std::size_t n, const LaneSettings& settings,
                                 double at_rate) noexcept;
  // Whether the listed lanes of a chunk may play on the pool's part-thread
  // sets: ULTRA, and a set for each of them.
  bool split_allowed(std::size_t lanes_listed) const noexcept;
  // The split choice for the lane at list position `position`: it plays on
  // the pool's set of that position when allowed, else in-line.
  void hand_set(Playing& p, std::size_t position, bool allowed) noexcept;

  std::optional<Oversampler> over_;
  Playing::Buffer input_{};
  Playing::Buffer mix_left_{};
  Playing::Buffer mix_right_{};
};

} // namespace zt41_plugin::engine
