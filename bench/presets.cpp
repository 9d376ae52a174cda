// The preset drawer's periodic listing: a folder that has not changed (one
// directory listing and the cached copy) against a full read of twenty user
// files and the overlay, and the factory text's parse.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zt41_plugin/library/factory.hpp"
#include "zt41_plugin/library/library.hpp"

namespace {

using namespace zt41_plugin::library;

// A preset folder with `n` user presets and an overlay, removed at the end.
struct Folder {
  std::filesystem::path path;
  explicit Folder(int n) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zt41-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    for (int k = 0; k < n; ++k)
      std::ofstream(path / ("User " + std::to_string(k) + ".toml"))
          << "format = 1\nversion = \"0.2.8\"\nname = \"User " << k
          << "\"\ntags = [\"bass\"]\nfavorite = false\n[values]\ncutoff = -2.0\nvolume = 10\n";
    std::ofstream(path / "factory.toml") << "format = 1\n[presets.\"Felt Bass\"]\nfavorite = true\n";
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void BM_EntriesUnchanged(benchmark::State& state) {
  Folder folder(20);
  Library lib(folder.path);
  lib.entries();
  for (auto _ : state) benchmark::DoNotOptimize(lib.entries());
}
BENCHMARK(BM_EntriesUnchanged);

void BM_EntriesRead(benchmark::State& state) {
  Folder folder(20);
  Library lib(folder.path);
  for (auto _ : state) benchmark::DoNotOptimize(lib.read());
}
BENCHMARK(BM_EntriesRead);

void BM_ParseFactory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_factory(factory_text()));
}
BENCHMARK(BM_ParseFactory);

} // namespace
