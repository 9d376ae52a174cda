#pragma once
// One sounding lane of the engine: the voice that sounds in it (the circuit
// `Voice`, or the reduced `Light` at QUALITY LO), its DOUBLE twin, its ENTROPY
// drift, its place in the stereo field and two output buffers of one chunk.
//
// Whoever holds the lane's lock (the audio thread, later a pool worker) plays
// one chunk of at most 128 samples into `left` and `right`; the engine mixes
// them afterwards. A lane plays alone (`play_from`) or, at HI, with up to
// three other lanes so that their filters advance together (`play_group`,
// `play_pair`).
//
// Nothing here allocates while playing: buffers are fixed and the split
// scratch is made with the lane.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "zt41/light.hpp"
#include "zt41/threaded.hpp"
#include "zt41/voice.hpp"
#include "zt41_plugin/character.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::engine {

inline constexpr std::size_t CHUNK = 128; // samples per chunk at most
inline constexpr std::uint64_t NO_GENERATION = ~std::uint64_t{0};

// Per-render settings handed unchanged to every lane that plays.
struct LaneSettings {
  double entropy_knobs = 0.0; // scale of the filter drift
  double entropy_lane = 0.0;  // scale of the oscillator drifts
  double entropy_max = 0.0;   // amount for Character::offsets; drift off when not above 0
  double width = 0.0;
  double inner = 0.0;
  std::uint64_t voice_count = 2; // voices the scatter spreads over
  double detune = 0.0;           // cents; 0 when DOUBLE is off
  double drive = 1.0;            // DRIVE gain handed to the voices
  std::uint8_t scatter = 0;      // bit 0: CENTER; 2: MONO with DOUBLE
  bool single = false;           // MONO without DOUBLE: the lane's scatter index places it
};

// The glide of POLY and UNISON lanes' placement gains: a 10 ms one-pole
// (1 when the rate is not above 0).
double glide_coefficient(double rate) noexcept;

// A voice's gate as the lane drives it from its held flag.
struct Gate {
  bool on = false;
  std::uint32_t key = 0;
  std::uint32_t gap_count = 0;  // samples the gate has been off, saturating
  std::uint32_t gap_length = 0; // ceil(rate x 13 ms)
};

struct Gains {
  double left = 0.0;
  double right = 0.0;
};

// The DOUBLE voice beside the lane's voice.
struct Twin {
  Gate gate;
  zt41::light::Light light;
  character::Character character;
  std::uint64_t silence = 0; // quiet samples while inactive-to-be
  zt41::voice::Voice voice;
  std::optional<Gains> gains;
  bool active = false;
};

// Buffers for playing a voice on part threads: per voice its jacks, gate
// bytes, note events and output for one chunk.
struct SplitScratch {
  struct PerVoice {
    std::array<zt41::voice::Jacks, CHUNK> jacks{};
    std::array<std::uint8_t, CHUNK> gates{};
    std::array<zt41::threaded::Event, 256> events{}; // further events of a chunk are dropped
    std::size_t event_count = 0;
    std::array<double, CHUNK> output{};
  };
  std::array<PerVoice, 2> voices{}; // the lane's voice, then the twin's
};

// One voice's part threads, shared between the pool that made them and the
// lane that plays on them. Whoever plays holds `lock` (only try-locked), so a
// lane late on a worker and the lane handed the same set next never play on
// it at once.
struct PartThreads {
  explicit PartThreads(zt41::threaded::Helpers h) : helpers(std::move(h)) {}
  zt41_rt::held::Mutex lock{"a voice lane"};
  zt41::threaded::Helpers helpers;
};

class Playing {
public:
  using Buffer = std::array<double, CHUNK>;

  // A lane from its built parts; `rate` (Hz) sets the gap length.
  Playing(zt41::voice::Voice voice, zt41::light::Light light, character::Character character,
          std::unique_ptr<Twin> twin, double rate);

  // One chunk of n <= 128 samples of one lane into `left` and `right`.
  // `coefficient` is the one-pole glide of the placement gains per sample.
  static void play_from(Playing& lane, const Buffer& input, std::size_t n, const LaneSettings& settings,
                        double rate, double coefficient) noexcept;
  // Two lanes, their filters solved in one paired step when both are HI
  // circuit voices playing in-line without a twin; else each alone.
  static void play_pair(Playing& a, Playing& b, std::size_t n, const Buffer& input, const LaneSettings& settings,
                        double rate) noexcept;
  // Up to GROUP lanes the same way: the HI circuit voices among them that
  // play in-line without a twin advance their filters and VCAs together;
  // the others, and any beyond GROUP, play alone.
  // LO lanes among them (up to LO_GROUP) advance their voices, and their
  // twins, together in the LO voice's lanes.
  static constexpr std::size_t GROUP = 4;
  static constexpr std::size_t LO_GROUP = zt41::light::Light::LANES;
  static void play_group(Playing* const* lanes, std::size_t count, std::size_t n, const Buffer& input,
                         const LaneSettings& settings, double rate) noexcept;

  // A key straight into the voice; into the twin too when DOUBLE is on
  // (note-offs always reach the twin, so a sounding twin is released).
  void note(std::uint32_t key, bool on) noexcept;
  // Releases whatever the lane's gate holds (voice and twin).
  void release() noexcept;

  // Lane and twin voices hold no key and their gates are low (the twin only
  // counts while DOUBLE is on or it is still active).
  bool at_rest() const noexcept;
  // The voice's three settle values, then the twin's (zeros when the twin
  // is not checked).
  std::array<double, 6> settle_values() const noexcept;
  // The largest overload maximum of the voice and the twin, reset to 0.
  double take_overload_max() noexcept;

  std::optional<std::uint64_t> scatter; // round-robin stereo index (MONO without DOUBLE)
  zt41::light::Light light;
  Gate gate;
  Buffer left{};
  Buffer right{};
  zt41::voice::Voice voice;
  std::optional<Gains> gains;
  std::unique_ptr<Twin> twin;
  character::Character character;
  double peak = 0.0;
  std::shared_ptr<PartThreads> part_threads;
  std::unique_ptr<SplitScratch> scratch;
  std::uint64_t split_chunks = 0;
  std::uint64_t panel_generation = NO_GENERATION;
  bool lo = false;
  bool held = false;
  bool retrigger = false;
  bool needs_restore = false;
  bool double_on = false; // DOUBLE flag from the engine
  bool last_gate = false;
  bool split = false;
  std::uint8_t key = 0;

  // One chunk's running record of a lane.
  struct Chunk {
    Gains current, target;
    Gains twin_current, twin_target;
    double peak = 0.0;
    double twin_peak = 0.0;
    double half_detune = 0.0;
    bool detuned = false;
    bool pair = false;
  };
  // Placement targets for this chunk.
  Chunk places(const LaneSettings& s) const noexcept;
  // The chunk record: targets and the current gains (the targets at first).
  Chunk lane(const LaneSettings& s) const noexcept;
  // One sample up to the voice step: gains glide, gate handling and the
  // jacks with drift. False (and no jacks) while the lane needs a restore.
  bool lane_in(Chunk& c, const LaneSettings& s, double rate, double coefficient, double input,
               zt41::voice::Jacks& voice_jacks, zt41::voice::Jacks& twin_jacks) noexcept;
  // The gate handling and jacks of `lane_in` without the glide. With a
  // `record` the notes go into it (sample `offset`) instead of the voices.
  void gates_and_jacks(const Chunk& c, const LaneSettings& s, double rate, double input,
                       zt41::voice::Jacks& voice_jacks, zt41::voice::Jacks& twin_jacks,
                       SplitScratch* record = nullptr, std::uint32_t offset = 0) noexcept;
  // One sample's output from the voice's and the twin's samples.
  void lane_out(Chunk& c, std::size_t i, const LaneSettings& s, double out, double twin_out) noexcept;
  // The same with the voice's gate after the sample given (part threads
  // report it per sample).
  void lane_out_at(Chunk& c, std::size_t i, const LaneSettings& s, double out, double twin_out,
                   bool voice_gate) noexcept;
  // Chunk bookkeeping: peak, gains, the twin's activity.
  void lane_end(const Chunk& c, std::size_t n, const LaneSettings& s) noexcept;
  // Two to LO_GROUP LO lanes playing in-line, each sample's voices and
  // twins through the LO voice's lanes: what play_from gives each alone.
  static void play_lights(Playing* const* lanes, std::size_t count, std::size_t n, const Buffer& input,
                          const LaneSettings& s, double rate, double coefficient) noexcept;
};

// A lane behind its lock, shared by reference count with whoever plays it.
struct Lane {
  explicit Lane(Playing&& p) : playing(std::move(p)) {}
  zt41_rt::held::Mutex lock{"a voice lane"};
  Playing playing;
};

} // namespace zt41_plugin::engine
