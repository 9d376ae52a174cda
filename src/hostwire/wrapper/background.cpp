#include "hostwire/wrapper/background.hpp"
#include "zt41_rt/held.hpp"

#include <pthread.h>
#include <unordered_map>

namespace hostwire::wrapper::background::detail {
namespace {

struct HandleMap {
  zt41_rt::held::Mutex mutex{"the background workers map"};
  std::unordered_map<std::type_index, std::weak_ptr<void>> workers;
};

// Created on first use and never destroyed: a worker may still look it up
// while the process exits.
HandleMap& handle_map() {
  static HandleMap* map = new HandleMap();
  return *map;
}

} // namespace

std::shared_ptr<void> get_or_register(std::type_index type, std::shared_ptr<void> (*spawn)()) {
  HandleMap& map = handle_map();
  std::lock_guard lock(map.mutex);
  auto& entry = map.workers[type];
  if (auto live = entry.lock()) return live;
  auto worker = spawn();
  entry = worker;
  return worker;
}

void name_thread(std::thread& thread, const char* name) noexcept {
  pthread_setname_np(thread.native_handle(), name);
}

} // namespace hostwire::wrapper::background::detail
