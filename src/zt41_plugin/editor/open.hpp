#pragma once
// What the editor object hands to the window thread when a window opens, and
// the function that builds the open editor there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "hostwire/context/gui.hpp"
#include "xshell/shell.hpp"
#include "zt41_plugin/editor.hpp"
#include "zt41_plugin/editor/host_keys.hpp"
#include "zt41_plugin/editor/link.hpp"
#include "zt41_plugin/library/library.hpp"
#include "zt41_plugin/local_notes.hpp"
#include "zt41_plugin/params.hpp"
#include "zt41_panel/render_build.hpp"

namespace zt41_plugin::editor {

// The usable-screen function: scale (none = 1) -> (width, height) in logical
// pixels, or none.
using ScreenFn = std::function<std::optional<std::pair<double, double>>(std::optional<double>)>;

// The window's logical width for the persisted width `chosen` (0: never
// chosen): `chosen` clamped to the editor's range; else the width measured
// for the usable screen at `scale`, remembered in `remembered` (when given)
// until the window closes or the scale changes. Any thread.
std::uint32_t window_width(std::uint32_t chosen, std::atomic<std::uint32_t>* remembered, const ScreenFn& screen,
                           std::optional<double> scale);

struct OpenArgs {
  // The window's one way to the host and the sound (its GUI context).
  std::shared_ptr<Link> link;
  library::Library library;
  std::shared_ptr<params::Zt41Params> params;
  std::shared_ptr<Meters> meters;
  std::shared_ptr<HostKeys> host_keys;
  std::shared_ptr<local_notes::LocalNotes> notes;
  std::uint32_t width = 0;  // logical pixels
  double scale = 1.0;       // the host's factor, 1 when none was given
  ScreenFn screen;          // the usable screen, for the size menu
  // The process's kept face, held by every editor object (so while any
  // instance lives).
  std::shared_ptr<zt41_panel::render::Keep> keep;
  // The width measured for an unchosen width, kept by the editor object
  // while the window is open (the window's width for a state that carries
  // none).
  std::shared_ptr<std::atomic<std::uint32_t>> default_width;
};

// Builds the open editor on the window thread (the shell's build step).
std::unique_ptr<xshell::Handler> build_panel_window(xshell::Window& window, OpenArgs args);

} // namespace zt41_plugin::editor
