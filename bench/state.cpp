// Saved-state reading: a 100 MB state refused by its size, a state of the
// size the instrument writes, and the largest states that are read (1 MiB:
// one long field, many parameters, many entries left out, many numbers beyond
// a double).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostwire/state.hpp"

namespace {

namespace hs = hostwire::state;

void read(benchmark::State& state, const std::string& doc) {
  std::vector<std::string> skipped;
  for (auto _ : state) benchmark::DoNotOptimize(hs::deserialize_json(doc, nullptr, &skipped));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
}

// The document with `item(i)` repeated inside `head`...`tail` up to 1 MiB.
template <class Item>
std::string filled(const std::string& head, Item item, const std::string& tail) {
  std::string doc = head;
  for (int i = 0;; ++i) {
    // Appended piece by piece: GCC 12 warns of an overlapping copy in Release on `"," + item(i)`.
    std::string next = i ? "," : "";
    next += item(i);
    if (doc.size() + next.size() + tail.size() > hs::MAX_STATE_BYTES) break;
    doc += next;
  }
  return doc + tail;
}

void refuse_100_mb(benchmark::State& state) {
  read(state, R"({"version":"0.2.8","params":{},"fields":{"preset":"\")" + std::string(100'000'000, 'x') +
                  R"(\""}})");
}

// About 2 KB: 64 parameters of the four kinds and six short fields.
void own_size(benchmark::State& state) {
  hs::PluginState s{"0.2.8", {}, {}};
  for (int i = 0; i < 64; ++i) {
    const std::string id = "parameter_" + std::to_string(i);
    if (i % 4 == 0) s.params[id] = 0.25f * static_cast<float>(i);
    else if (i % 4 == 1) s.params[id] = std::int32_t{i};
    else if (i % 4 == 2) s.params[id] = i % 8 == 2;
    else s.params[id] = std::string("choice");
  }
  for (const char* key : {"noise_seed", "editor_width", "editor_panel", "preset", "midi_map", "drive_curve"})
    s.fields[key] = R"({"version":1,"assignments":[]})";
  read(state, *hs::write_json(s));
}

void one_long_field(benchmark::State& state) {
  const std::string head = R"({"params":{},"fields":{"preset":")";
  read(state, head + std::string(hs::MAX_STATE_BYTES - head.size() - 3, 'x') + "\"}}");
}

void many_parameters(benchmark::State& state) {
  read(state, filled(R"({"fields":{},"params":{)",
                     [](int i) { return "\"p" + std::to_string(i) + R"(":{"f32":1.5})"; }, "}}"));
}

void many_left_out(benchmark::State& state) {
  read(state, filled(R"({"fields":{},"params":{)",
                     [](int i) { return "\"p" + std::to_string(i) + R"(":{"bool":1})"; }, "}}"));
}

void many_huge_numbers(benchmark::State& state) {
  read(state, filled(R"({"fields":{},"params":{"a":{"f32":[)", [](int) { return std::string("1e400"); }, "]}}}"));
}

}  // namespace

BENCHMARK(refuse_100_mb)->Unit(benchmark::kMicrosecond);
BENCHMARK(own_size)->Unit(benchmark::kMicrosecond);
BENCHMARK(one_long_field)->Unit(benchmark::kMillisecond);
BENCHMARK(many_parameters)->Unit(benchmark::kMillisecond);
BENCHMARK(many_left_out)->Unit(benchmark::kMillisecond);
BENCHMARK(many_huge_numbers)->Unit(benchmark::kMillisecond);
