// What the ThreadSanitizer build's suppressions let through, in a program of
// its own (built with ZT41_TSAN only), one case per run:
//
//   tsan_probe callback   a race between two accesses of this program, one
//                         made in a callback cairo runs (a surface's user-data
//                         destroy, as the picture blocks are given back): it
//                         must be reported.
//   tsan_probe pool       a race cairo makes inside itself: a pattern made and
//                         destroyed on one thread, taken from cairo's pool of
//                         freed patterns on another, whose stops cairo copies
//                         (its memcpy reads what the first thread's malloc
//                         gave). It must be hidden by the suppressions alone.
//
// The two threads of each case are ordered by nothing ThreadSanitizer sees:
// the second waits on a relaxed atomic, which makes no happens-before edge
// and so does not depend on timing. Prints "probe done" when no report
// stopped the run.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <cairo.h>

namespace {

std::atomic<int> go{0};

void wait_for_go() {
  while (go.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
}

int released_marker = 0;
const cairo_user_data_key_t marker_key{};

// Run by cairo as the surface is destroyed, on the thread that destroys it.
void release_marker(void* marker) { *static_cast<int*>(marker) = 2; }

void callback_case() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
  cairo_surface_set_user_data(s, &marker_key, &released_marker, release_marker);
  std::thread other([s] {
    wait_for_go();
    cairo_surface_destroy(s);
  });
  released_marker = 1;
  go.store(1, std::memory_order_relaxed);
  other.join();
}

cairo_pattern_t* pattern_with_stops(int stops) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 10, 0);
  for (int i = 0; i < stops; ++i) cairo_pattern_add_color_stop_rgb(p, i / 4.0, 0.1 * i, 0.2, 0.3);
  return p;
}

void pool_case() {
  std::thread other([] {
    wait_for_go();
    // More stops than a pattern holds in itself: cairo grows the list,
    // copying the stops held so far.
    cairo_pattern_destroy(pattern_with_stops(4));
  });
  cairo_pattern_destroy(pattern_with_stops(1));
  go.store(1, std::memory_order_relaxed);
  other.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "callback") == 0) callback_case();
  else if (argc == 2 && std::strcmp(argv[1], "pool") == 0) pool_case();
  else {
    std::fprintf(stderr, "usage: tsan_probe callback|pool\n");
    return 2;
  }
  std::printf("probe done\n");
  return 0;
}
