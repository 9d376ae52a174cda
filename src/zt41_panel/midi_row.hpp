#pragma once
// One row of the drawer's MIDI-learn list, as MIDI learn fills it.
#include <string>

namespace zt41_panel::presets {

struct MidiRow {
  std::string label;       // the control's label
  std::string assignment;  // "CH {} · CC {}" (channel 1..16, controller), empty when unassigned
  bool learning = false;   // a learn is armed for this control

  bool operator==(const MidiRow&) const = default;
};

} // namespace zt41_panel::presets
