// The size drags' watcher: a forked process with X connections of its own.
// See watcher.hpp for what it reports.
#include "watcher.hpp"

#include <cairo.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "canvas/picture.hpp"

namespace zt41_host {
namespace {

using Clock = std::chrono::steady_clock;

// Each capture is reduced to a grid of mean colours over its own extent and
// compared with the picture shown once the drag has settled: a whole panel
// at any size gives nearly the same grid, while a picture cut at a new size,
// torn between two scales or with strips of the host's background beside
// the editor differs along whole columns or rows.
constexpr int GRID = 96;
constexpr auto CAPTURE_EVERY = std::chrono::milliseconds(20);
// The largest mean difference (0..255) of a grid column or row in a whole panel.
constexpr double WHOLE_LIMIT = 24;

using Size = std::pair<std::uint32_t, std::uint32_t>;

struct Capture {
  Clock::time_point at;
  std::uint32_t width = 0, height = 0;
  std::vector<float> grid;            // GRID x GRID x 3 mean colours
  std::vector<std::uint32_t> pixels;  // kept only to be written out
};

// The window's pixels (0xRRGGBB words, rows top to bottom), its inferiors'
// included; none when the window changed size between the questions or is
// gone.
std::optional<std::pair<Size, std::vector<std::uint32_t>>> grab(xcb_connection_t* c, xcb_window_t w) {
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  if (g == nullptr) return std::nullopt;
  const std::uint32_t width = g->width, height = g->height;
  std::free(g);
  auto* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<std::uint16_t>(width),
                       static_cast<std::uint16_t>(height), ~0u),
      nullptr);
  if (image == nullptr) return std::nullopt;
  std::optional<std::pair<Size, std::vector<std::uint32_t>>> out;
  // A size that changed between the two questions gives a part of another
  // picture: no capture.
  auto* after = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  const bool same = after != nullptr && after->width == width && after->height == height;
  std::free(after);
  if (same && xcb_get_image_data_length(image) >= static_cast<int>(width * height * 4)) {
    const auto* words = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
    out.emplace(Size{width, height}, std::vector<std::uint32_t>(words, words + std::size_t{width} * height));
  }
  std::free(image);
  return out;
}

std::vector<float> grid_of(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& px) {
  // Sums in whole numbers, the column of each cell worked out once.
  std::vector<std::uint64_t> sum(GRID * GRID * 3, 0);
  std::vector<std::uint64_t> count(GRID * GRID, 0);
  std::vector<std::uint32_t> column(width);
  for (std::uint32_t x = 0; x < width; ++x) column[x] = static_cast<std::uint32_t>(std::uint64_t{x} * GRID / width);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::size_t row = std::size_t{y} * GRID / height * GRID;
    const std::uint32_t* in = px.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t cell = row + column[x];
      const std::uint32_t p = in[x];
      sum[cell * 3] += (p >> 16) & 0xFF;
      sum[cell * 3 + 1] += (p >> 8) & 0xFF;
      sum[cell * 3 + 2] += p & 0xFF;
      ++count[cell];
    }
  }
  std::vector<float> grid(GRID * GRID * 3, 0.0f);
  for (std::size_t i = 0; i < grid.size(); ++i)
    grid[i] = count[i / 3] > 0 ? static_cast<float>(static_cast<double>(sum[i]) / static_cast<double>(count[i / 3])) : 0.0f;
  return grid;
}

// The largest mean difference of a grid column or row between two captures.
double difference(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<double> rows(GRID, 0.0), cols(GRID, 0.0);
  for (int y = 0; y < GRID; ++y)
    for (int x = 0; x < GRID; ++x) {
      double d = 0;
      for (int k = 0; k < 3; ++k) d += std::fabs(a[(y * GRID + x) * 3 + k] - b[(y * GRID + x) * 3 + k]);
      rows[y] += d / 3 / GRID;
      cols[x] += d / 3 / GRID;
    }
  return std::max(*std::max_element(rows.begin(), rows.end()), *std::max_element(cols.begin(), cols.end()));
}

// A number from the host process's status ("Threads", "VmRSS" in kB); 0
// when it cannot be read.
long status_number(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// The count of faces the editor has shown (the _ZT41_FACE_SHOWN property), 0 without one.
std::uint32_t faces_shown(xcb_connection_t* c, xcb_window_t w) {
  static constexpr std::string_view name = "_ZT41_FACE_SHOWN";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()),
                                     nullptr);
  if (atom == nullptr) return 0;
  const xcb_atom_t a = atom->atom;
  std::free(atom);
  if (a == XCB_ATOM_NONE) return 0;
  auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, w, a, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  if (p == nullptr) return 0;
  std::uint32_t n = 0;
  if (xcb_get_property_value_length(p) >= 4) n = *static_cast<const std::uint32_t*>(xcb_get_property_value(p));
  std::free(p);
  return n;
}

bool write_png(const Capture& c, const std::string& path) {
  auto made = canvas::Picture::make(static_cast<int>(c.width), static_cast<int>(c.height));
  if (!made) return false;
  for (std::uint32_t y = 0; y < c.height; ++y)
    for (std::uint32_t x = 0; x < c.width; ++x)
      made->row(static_cast<int>(y))[x] = 0xFF000000u | (c.pixels[std::size_t{y} * c.width + x] & 0xFFFFFF);
  made->mark_dirty();
  return cairo_surface_write_to_png(made->surface(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// A size of one of the two windows, as the server reported it.
struct Change {
  Clock::time_point at;
  bool editor = false;
  Size size;
};

// Follows both windows' sizes from their ConfigureNotify events, on a
// connection and thread of its own so that a capture in progress does not
// delay when a change is seen.
class Geometry {
public:
  Geometry(xcb_window_t host, xcb_window_t editor) : host_(host), editor_(editor) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_) != 0) return;
    const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(c_, host, XCB_CW_EVENT_MASK, mask);
    xcb_change_window_attributes(c_, editor, XCB_CW_EVENT_MASK, mask);
    // Selected first: a change from here on is in a reply or an event.
    for (const bool is_editor : {false, true}) {
      auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, is_editor ? editor : host), nullptr);
      if (g == nullptr) continue;
      (is_editor ? editor_size_ : host_size_) = Size{g->width, g->height};
      std::free(g);
    }
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~Geometry() {
    end();
    xcb_disconnect(c_);
  }
  // Stops following; the changes seen so far stay.
  void end() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  Size host_start() const { return host_size_; }
  Size editor_start() const { return editor_size_; }
  std::vector<Change> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

private:
  void loop(std::stop_token stop) {
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    while (!stop.stop_requested() && xcb_connection_has_error(c_) == 0) {
      (void)::poll(&p, 1, 10);
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        const auto now = Clock::now();
        if ((e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
          const auto* n = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
          if (n->window == host_ || n->window == editor_) {
            std::lock_guard lock(mutex_);
            changes_.push_back(Change{now, n->window == editor_, Size{n->width, n->height}});
          }
        }
        std::free(e);
      }
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t host_, editor_;
  Size host_size_{0, 0}, editor_size_{0, 0};
  std::mutex mutex_;
  std::vector<Change> changes_;
  std::jthread thread_;
};

std::string milliseconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "MIN MEDIAN MAX" of some durations.
std::string spread(std::vector<Clock::duration> d) {
  std::sort(d.begin(), d.end());
  return milliseconds(d.front()) + " " + milliseconds(d[d.size() / 2]) + " " + milliseconds(d.back());
}

// A step of the drag: when the host made it and the size both windows
// reached at its end, as the host saw them (none: they did not).
struct Step {
  Clock::time_point at;
  std::optional<Size> reached;
};

// The lines on the two windows' sizes: how long they stood apart each time
// they parted, and how long each step took until the server reported both
// at the size the host saw them reach.
std::vector<std::string> follow_report(Geometry& geometry, const std::vector<Step>& steps) {
  const std::vector<Change> changes = geometry.changes();
  Size host = geometry.host_start(), editor = geometry.editor_start();
  std::optional<Clock::time_point> apart;
  if (host != editor) apart = steps.empty() ? Clock::time_point{} : steps.front().at;
  std::vector<Clock::duration> gaps;
  // When the windows last came to share each size.
  std::vector<std::pair<Clock::time_point, Size>> met;
  for (const Change& c : changes) {
    (c.editor ? editor : host) = c.size;
    if (host != editor && !apart) apart = c.at;
    if (host == editor) met.emplace_back(c.at, host);
    if (host == editor && apart) {
      gaps.push_back(c.at - *apart);
      apart.reset();
    }
  }
  std::vector<std::string> lines;
  if (!gaps.empty()) lines.push_back("follow ms " + spread(gaps));
  if (apart)
    lines.push_back("apart at the end: host " + std::to_string(host.first) + "x" + std::to_string(host.second) +
                    " editor " + std::to_string(editor.first) + "x" + std::to_string(editor.second));
  std::vector<Clock::duration> taken, later;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (!s.reached) continue;
    const auto it = std::find_if(met.begin(), met.end(), [&](const auto& m) { return m.first >= s.at && m.second == *s.reached; });
    if (it == met.end()) continue;
    taken.push_back(it->first - s.at);
    if (i > 0) later.push_back(it->first - s.at);
  }
  std::string line = "steps followed " + std::to_string(taken.size()) + " of " + std::to_string(steps.size());
  if (!taken.empty()) line += " ms " + spread(taken);
  lines.push_back(line);
  // A host that follows its child is found out on the first step only.
  if (!later.empty()) lines.push_back("steps after the first ms " + spread(later));
  // Which window took each step's size first, in the order the server
  // reported the two changes: the editor's first means that the host's
  // window showed it cut, or with background beside it, until it caught up.
  std::vector<int> editor_first;
  int judged = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (!s.reached) continue;
    const auto first = [&](bool editor) {
      return std::find_if(changes.begin(), changes.end(),
                          [&](const Change& c) { return c.at >= s.at && c.editor == editor && c.size == *s.reached; });
    };
    const auto e = first(true), h = first(false);
    if (e == changes.end() || h == changes.end()) continue;
    ++judged;
    if (e < h) editor_first.push_back(static_cast<int>(i) + 1);
  }
  line = "editor first " + std::to_string(editor_first.size()) + " of " + std::to_string(judged) + " steps";
  for (const int i : editor_first) (line += ' ') += std::to_string(i);
  lines.push_back(line);
  return lines;
}

// Reads the host's lines from a socket.
class Lines {
public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line within `timeout` (negative: as long as it takes); none
  // at the end of the stream or when none came in time.
  std::optional<std::string> next(int timeout_ms, bool& ended) {
    for (;;) {
      if (const auto nl = partial_.find('\n'); nl != std::string::npos) {
        std::string line = partial_.substr(0, nl);
        partial_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      char buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        return std::nullopt;
      }
      partial_.append(buf, static_cast<std::size_t>(n));
    }
  }

private:
  int fd_;
  std::string partial_;
};

class Session {
public:
  Session(int fd, pid_t host_pid, const std::optional<std::string>& dir) : fd_(fd), host_pid_(host_pid), dir_(dir) {}

  void tell(const std::string& line) {
    const std::string text = line + "\n";
    (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }

  // Watches until the host says "stop" (true) or goes away (false).
  bool watch(xcb_connection_t* c, xcb_window_t host, xcb_window_t editor, Lines& in) {
    Geometry geometry(host, editor);
    std::vector<Capture> captures;
    std::vector<Step> steps;
    long threads_max = 0, rss_max_kb = 0;
    std::uint32_t faces = faces_shown(c, editor);
    Clock::time_point face_at{};
    auto next = Clock::now();
    for (;;) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      bool ended = false;
      const auto line = in.next(static_cast<int>(std::max<long>(wait, 0)), ended);
      if (ended) return false;
      if (line) {
        long long ns = 0;
        int index = 0;
        unsigned w = 0, h = 0;
        if (line->starts_with("stop")) break;
        if (std::sscanf(line->c_str(), "step %d %lld", &index, &ns) == 2)
          steps.push_back(Step{Clock::time_point(std::chrono::nanoseconds(ns)), std::nullopt});
        else if (std::sscanf(line->c_str(), "followed %d %u %u", &index, &w, &h) == 3 && index >= 1 &&
                 static_cast<std::size_t>(index) == steps.size())
          steps.back().reached = Size{w, h};
        continue;
      }
      if (Clock::now() < next) continue;
      next = Clock::now() + CAPTURE_EVERY;
      if (auto got = grab(c, host)) {
        const auto [width, height] = got->first;
        Capture cap{Clock::now(), width, height, grid_of(width, height, got->second), {}};
        if (dir_) cap.pixels = std::move(got->second);
        captures.push_back(std::move(cap));
        tell("cap " + std::to_string(steps.size()));
      }
      threads_max = std::max(threads_max, status_number(host_pid_, "Threads"));
      rss_max_kb = std::max(rss_max_kb, status_number(host_pid_, "VmRSS"));
      if (const std::uint32_t n = faces_shown(c, editor); n != faces) {
        faces = n;
        face_at = Clock::now();
      }
    }
    geometry.end();
    judge(captures, steps, threads_max, rss_max_kb, face_at);
    for (const std::string& line : follow_report(geometry, steps)) tell("say " + line);
    tell("done");
    return true;
  }

private:
  void judge(const std::vector<Capture>& captures, const std::vector<Step>& steps, long threads_max,
             long rss_max_kb, Clock::time_point face_at) {
    if (captures.empty()) {
      tell("say drag " + std::to_string(steps.size()) + " not captured: no picture of the host's window could be taken");
      return;
    }
    const Capture& settled = captures.back();
    int bad = 0;
    double whole_worst = 0;
    // The captures not whole during each step (from it to the next; the
    // last one to the end).
    std::vector<int> bad_in(steps.size(), 0);
    for (std::size_t i = 0; i < captures.size(); ++i) {
      const Capture& c = captures[i];
      const double d = difference(c.grid, settled.grid);
      if (d > WHOLE_LIMIT) {
        ++bad;
        const auto after = std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.at > c.at; });
        if (after != steps.begin()) ++bad_in[static_cast<std::size_t>(after - steps.begin()) - 1];
        tell("say bad capture " + std::to_string(i) + " at " + milliseconds(c.at - captures.front().at) + " " +
             std::to_string(c.width) + "x" + std::to_string(c.height) + " difference " +
             std::to_string(static_cast<int>(std::lround(d))));
      } else {
        whole_worst = std::max(whole_worst, d);
      }
      if (dir_ && !c.pixels.empty()) {
        char name[64];
        std::snprintf(name, sizeof name, "/capture-%03zu%s.png", i, d > WHOLE_LIMIT ? "-bad" : "");
        (void)write_png(c, *dir_ + name);
      }
    }
    if (!steps.empty()) {
      std::string line = "say bad by step";
      for (const int b : bad_in) (line += ' ') += std::to_string(b);
      tell(line);
    }
    const Clock::time_point last_step = steps.empty() ? Clock::time_point{} : steps.back().at;
    const std::string face_ms = face_at > last_step ? milliseconds(face_at - last_step) : "-1";
    tell("say drag " + std::to_string(steps.size()) + " captures " + std::to_string(captures.size()) + " bad " +
         std::to_string(bad) + " threads " + std::to_string(threads_max) + " rss-mb " +
         std::to_string(rss_max_kb / 1024) + " final-face-ms " + face_ms + " whole-difference " +
         std::to_string(static_cast<int>(std::lround(whole_worst))));
  }

  int fd_;
  pid_t host_pid_;
  std::optional<std::string> dir_;
};

// The watcher process: serves "watch HOST EDITOR" until the host says "quit"
// or goes away.
int watcher_main(int fd, pid_t host_pid, const std::optional<std::string>& dir) {
  Lines in(fd);
  Session session(fd, host_pid, dir);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool connected = xcb_connection_has_error(c) == 0;
  for (;;) {
    bool ended = false;
    const auto line = in.next(-1, ended);
    if (ended || !line || *line == "quit") break;
    int steps = 0;
    if (std::sscanf(line->c_str(), "stop %d", &steps) == 1) {
      // A stop with no watch running: the watch could not begin.
      session.tell("say drag " + std::to_string(steps) + " not captured: the watcher could not reach the X display");
      session.tell("done");
      continue;
    }
    unsigned host = 0, editor = 0;
    if (std::sscanf(line->c_str(), "watch %x %x", &host, &editor) != 2) continue;
    if (!connected) continue;
    if (!session.watch(c, host, editor, in)) break;
  }
  xcb_disconnect(c);
  return 0;
}

} // namespace

std::optional<Watcher> Watcher::start(const std::optional<std::string>& capture_dir) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  const pid_t host = ::getpid();
  std::cout << std::flush;
  std::cerr << std::flush;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The process image is the host's: nothing of it is torn down here.
    ::_exit(watcher_main(fds[1], host, capture_dir));
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  return Watcher(pid, fds[0], fds[0]);
}

Watcher::Watcher(Watcher&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), to_(std::exchange(other.to_, -1)), from_(std::exchange(other.from_, -1)),
      partial_(std::move(other.partial_)) {}

Watcher::~Watcher() {
  if (pid_ <= 0) return;
  send("quit");
  ::close(to_);
  ::waitpid(pid_, nullptr, 0);
}

bool Watcher::send(const std::string& line) {
  const std::string text = line + "\n";
  return ::send(to_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> Watcher::line(bool wait) {
  for (;;) {
    if (const auto nl = partial_.find('\n'); nl != std::string::npos) {
      std::string out = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      return out;
    }
    // Judging a drag's captures (and writing them out) takes a while in a
    // sanitized build on a loaded machine: ten minutes at most.
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, wait ? 600000 : 0) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    partial_.append(buf, static_cast<std::size_t>(n));
  }
}

void Watcher::heard(const std::string& line) {
  int step = -1;
  if (std::sscanf(line.c_str(), "cap %d", &step) == 1) {
    if (step == step_) ++captures_of_step_;
    ++captures_;
  }
}

bool Watcher::watch(xcb_window_t host, xcb_window_t editor) {
  char text[48];
  std::snprintf(text, sizeof text, "watch %x %x", host, editor);
  step_ = 0;
  captures_of_step_ = 0;
  captures_ = 0;
  return send(text);
}

bool Watcher::step(int index) {
  poll();
  step_ = index;
  captures_of_step_ = 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return send("step " + std::to_string(index) + " " + std::to_string(ns));
}

bool Watcher::followed(int index, std::uint32_t width, std::uint32_t height) {
  return send("followed " + std::to_string(index) + " " + std::to_string(width) + " " + std::to_string(height));
}

void Watcher::poll() {
  while (const auto l = line(false)) heard(*l);
}

std::optional<std::vector<std::string>> Watcher::stop(int steps) {
  if (!send("stop " + std::to_string(steps))) return std::nullopt;
  std::vector<std::string> said;
  while (const auto l = line(true)) {
    if (*l == "done") return said;
    if (l->starts_with("say ")) said.push_back(l->substr(4));
    else heard(*l);
  }
  return std::nullopt;
}

} // namespace zt41_host
