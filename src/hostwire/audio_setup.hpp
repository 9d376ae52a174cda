#pragma once
// Audio port layouts and the block setup fixed at activation.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hostwire::audio_setup {

// Optional port names; lists may be shorter than the ports they name.
struct PortNames {
  std::optional<std::string_view> layout_name;
  std::optional<std::string_view> main_in_name;
  std::optional<std::string_view> main_out_name;
  std::span<const std::string_view> aux_in_names;
  std::span<const std::string_view> aux_out_names;
};

// One audio port layout: channel counts per port (none = no such port; counts
// are nonzero). A constant record: the spans point at constant tables.
struct AudioIOLayout {
  std::optional<std::uint32_t> main_in;
  std::optional<std::uint32_t> main_out;
  std::span<const std::uint32_t> aux_in;
  std::span<const std::uint32_t> aux_out;
  PortNames names;

  // The layout name, or one made from the channel counts.
  std::string name() const;
  std::string main_input_name() const;
  std::string main_output_name() const;
  // None when the index is past the ports.
  std::optional<std::string> aux_input_name(std::size_t index) const;
  std::optional<std::string> aux_output_name(std::size_t index) const;
};

enum class RenderMode : std::uint8_t { Realtime, Buffered, Offline };

// Fixed at activation.
struct BlockSetup {
  float sample_rate;                               // Hz
  std::optional<std::uint32_t> min_buffer_size;    // samples
  std::uint32_t max_buffer_size;                   // samples
  RenderMode process_mode = RenderMode::Realtime;
};

} // namespace hostwire::audio_setup
