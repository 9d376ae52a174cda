// The open editor until the panel window is built: the plain frame colour,
// presented whole on every frame after a change of size.
#include <array>
#include <cmath>

#include "zt41_plugin/editor/editor_object.hpp"
#include "zt41_plugin/editor/open.hpp"
#include "zt41_plugin/editor/surface.hpp"

namespace zt41_plugin::editor {

namespace {

// Keeps the size in physical pixels: the constructor scales the logical size from the arguments,
// while a Resized event already carries physical values and is stored unscaled.
class Plain final : public xshell::Handler {
public:
  Plain(xshell::Window& window, OpenArgs args)
      : args_(std::move(args)),
        width_(physical(args_.width, window.scale())),
        height_(physical(height_for(args_.width, args_.params->panel_shown->load()), window.scale())),
        surface_(window, width_, height_) {}

  void on_frame(xshell::Window&) override {
    // Skips the drawing while the surface reports its content presented; otherwise the frame is
    // presented with an empty picture list.
    if (surface_.presented()) return;
    const std::array<const canvas::Picture*, 0> none{};
    surface_.present(width_, height_, none, std::nullopt);
  }
  xshell::Status on_event(xshell::Window&, const xshell::Event& event) override {
    if (const auto* r = std::get_if<xshell::Resized>(&event)) {
      width_ = r->physical_width;
      height_ = r->physical_height;
      surface_.resize(width_, height_);
    } else if (std::holds_alternative<xshell::RedrawRequested>(event)) {
      surface_.resize(width_, height_);
    }
    return xshell::Status::Ignored;
  }

private:
  static std::uint32_t physical(double logical, double scale) {
    const double p = std::round(logical * scale);
    // A zero, negative or NaN product becomes 1, so the computed size has no empty side. For
    // example, 801 logical at scale 1.5 gives 1201.5, rounded to 1202.
    return p >= 1 ? static_cast<std::uint32_t>(p) : 1;
  }
  // Members initialize in this order: the sizes read args_, and surface_ takes the sizes.
  OpenArgs args_;
  std::uint32_t width_, height_;
  window::Surface surface_;
};

} // namespace

std::unique_ptr<xshell::Handler> build_panel_window(xshell::Window& window, OpenArgs args) {
  return std::make_unique<Plain>(window, std::move(args));
}

} // namespace zt41_plugin::editor
