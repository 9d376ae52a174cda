// Fuzzes the saved MIDI-learn map: any text must be read or refused without a
// crash or a sanitizer report; a map that reads keeps only learnable
// controllers, one a knob and one knob a controller, and writes and reads back
// to the same map, which the live map then holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "zt41_plugin/learn.hpp"

namespace learn = zt41_plugin::learn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto saved = learn::Saved::read(text);
  if (!saved) return 0;
  std::set<std::uint8_t> knobs;
  std::set<std::pair<std::uint8_t, std::uint8_t>> controllers;
  for (const auto& [knob, cc] : saved->pairs()) {
    if (knob >= learn::KNOBS || !learn::Cc::learnable(cc.channel, cc.number)) std::abort();
    if (!knobs.insert(knob).second || !controllers.insert({cc.channel, cc.number}).second) std::abort();
  }
  const auto again = learn::Saved::read(saved->write());
  if (!again || !(*again == *saved)) std::abort();
  static learn::MidiMap map;
  map.load(*saved);
  if (!(map.saved() == *saved)) std::abort();
  return 0;
}
