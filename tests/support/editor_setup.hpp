#pragma once
// The open editor's setup without a display or a network: the update check
// and the release page never start a process, ULTRA never spreads over part
// threads, and presets and settings live under the caller's scratch folder.
// Shared by the editor's headless tests and its frame benchmark.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zt41_plugin/editor/panel_window.hpp"

namespace zt41_test {

inline zt41_plugin::editor::Setup offline_editor_setup(
    const std::filesystem::path& dir, std::shared_ptr<hostwire::context::gui::GuiContext> context,
    std::shared_ptr<zt41_plugin::params::Zt41Params> params, std::shared_ptr<zt41_plugin::editor::Meters> meters,
    std::shared_ptr<zt41_plugin::local_notes::LocalNotes> notes, std::uint32_t width,
    zt41_plugin::editor::TimeSource clock, bool build_behind = false,
    std::shared_ptr<zt41_panel::render::Keep> keep = nullptr) {
  zt41_plugin::editor::Setup s;
  s.context = std::move(context);
  s.params = std::move(params);
  s.meters = std::move(meters);
  s.notes = std::move(notes);
  s.width = width;
  s.scale = 1;
  s.library = zt41_plugin::library::Library(dir / "presets");
  s.settings_path = dir / "settings.toml";
  s.clock = std::move(clock);
  s.build_behind = build_behind;
  s.keep = std::move(keep);
  s.spread_ultra = [] { return false; };
  s.fetch = [](int) -> std::expected<zt41_plugin::update::Child, std::string> { return std::unexpected("off"); };
  s.open_page = [](std::string_view) -> std::expected<zt41_plugin::update::Child, std::string> {
    return std::unexpected("off");
  };
  return s;
}

} // namespace zt41_test
