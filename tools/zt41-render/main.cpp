// zt41-render: renders notes on one voice into a WAV file (see render.hpp);
// "zt41-render calibrate" measures an AUTO GAIN curve (see calibrate.hpp).
#include <span>
#include <string_view>
#include <vector>

#include "calibrate.hpp"
#include "render.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "calibrate")
    return zt41_render::run_calibrate(std::span<const std::string_view>(args).subspan(1));
  return zt41_render::run(args);
}
