/*
 * Turns a port layout into display names: names given in the layout win, and otherwise text is
 * built from the channel and port counts. Auxiliary inputs and outputs share one helper that
 * applies the same numbering, differing only in the fallback word.
 */
#include "hostwire/audio_setup.hpp"

namespace hostwire::audio_setup {
namespace {

// The name list may be shorter than the ports, so ports beyond it get the fallback. A single port
// gets it bare; with several, the number counts from 1, so index 1 becomes "Sidechain Input 2".
std::optional<std::string> port_name(std::size_t index, std::size_t ports,
                                     std::span<const std::string_view> names,
                                     std::string_view fallback) {
  if (index >= ports) return std::nullopt;
  if (index < names.size()) return std::string(names[index]);
  if (ports == 1) return std::string(fallback);
  return std::string(fallback) + " " + std::to_string(index + 1);
}

} // namespace

// The tests run from special to general, and their order decides the result.
std::string AudioIOLayout::name() const {
  if (names.layout_name) return std::string(*names.layout_name);
  // Zero stands for a missing main port, as real counts are nonzero.
  const std::uint32_t i = main_in.value_or(0);
  const std::uint32_t o = main_out.value_or(0);
  const std::size_t a = aux_in.size();
  const std::size_t b = aux_out.size();
  if (o == 0 && i == 0 && a == 0 && b == 0) return "Empty";
  if (o == 0 && i == 1) return "Mono";
  if (o == 0 && i == 2) return "Stereo";
  if (o == 1) return a > 0 ? "Mono with sidechain" : "Mono";
  if (o == 2) return a > 0 ? "Stereo with sidechain" : "Stereo";
  const std::string is = std::to_string(i), os = std::to_string(o);
  if (a == 0 && b == 0) return is + " inputs, " + os + " outputs";
  // The factor counts ports including the main one: 4 in, 6 out and one auxiliary output give "4
  // inputs, 6*2 outputs".
  if (a == 0) return is + " inputs, " + os + "*" + std::to_string(b + 1) + " outputs";
  if (b == 0) return is + " inputs, " + os + " outputs, with sidechain";
  return is + "*" + std::to_string(a + 1) + " inputs, " + os + "*" + std::to_string(b + 1) +
         " outputs";
}

// The default is returned even when the layout has no main input.
std::string AudioIOLayout::main_input_name() const {
  return std::string(names.main_in_name.value_or("Input"));
}

std::string AudioIOLayout::main_output_name() const {
  return std::string(names.main_out_name.value_or("Output"));
}

std::optional<std::string> AudioIOLayout::aux_input_name(std::size_t index) const {
  return port_name(index, aux_in.size(), names.aux_in_names, "Sidechain Input");
}

std::optional<std::string> AudioIOLayout::aux_output_name(std::size_t index) const {
  return port_name(index, aux_out.size(), names.aux_out_names, "Auxiliary Output");
}

} // namespace hostwire::audio_setup
