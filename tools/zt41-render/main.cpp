// zt41-render: renders notes on one voice into a WAV file (see render.hpp).
#include <string_view>
#include <vector>

#include "render.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return zt41_render::run(args);
}
