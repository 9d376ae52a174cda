#pragma once
// The update check behind the drawer's update line: `curl` asks the release
// service for the latest release into a private temporary file, the child is
// polled once per frame without ever blocking, the answer is read in one capped
// step and parsed, and the new release's page (or the releases page) is opened
// with `xdg-open`. Nothing is queried without a click.
//
// Window thread only, apart from the process-wide list of children left
// running when an editor closed (guarded by its own mutex).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "zt41_panel/presets.hpp"

namespace zt41_plugin::update {

// The build's release query endpoint and releases page (never ending in "/").
extern const std::string_view ENDPOINT;
extern const std::string_view RELEASES_PAGE;

inline constexpr std::uint64_t ANSWER_LIMIT = std::uint64_t{1} << 20;  // 1 MiB
inline constexpr auto CHECK_LIMIT = std::chrono::seconds(30);

// A started child process, watched through a pidfd so that a pid the host's
// own SIGCHLD handler reaped (and the system may reuse) is never signalled.
class Child {
public:
  enum class Status : std::uint8_t { Running, Success, Failure, Unknown };

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes the pidfd only; the process is not touched

  // Starts `program` (looked up on PATH) with `args` (argv[1..]): standard
  // input and error on the null device, standard output on `out` (the null
  // device when negative), every other descriptor closed, default signal mask
  // and dispositions.
  static std::expected<Child, std::string> spawn(const char* program, const std::vector<std::string>& args,
                                                 int out = -1);

  // Without waiting; Unknown when the status cannot be read (already reaped
  // elsewhere, or no pidfd). A finished child reports once, then Unknown.
  Status poll() noexcept;
  // Kills the child if it still runs and waits for it; errors are ignored.
  void end() noexcept;
  pid_t pid() const noexcept { return pid_; }

private:
  int pidfd_ = -1;
  pid_t pid_ = 0;
};

// `curl` writing the latest release's JSON to `out`.
std::expected<Child, std::string> curl(int out, std::string_view endpoint = ENDPOINT);
// `xdg-open` with one of our release pages; refuses any other address.
std::expected<Child, std::string> browse(std::string_view address, std::string_view releases_page = RELEASES_PAGE);
// Whether `address` is the releases page or a plain path below it.
bool ours(std::string_view address, std::string_view releases_page = RELEASES_PAGE) noexcept;
// "x.y.z" of three unsigned 64-bit numbers; none otherwise.
struct Numbers {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Numbers&) const = default;
};
std::optional<Numbers> numbers(std::string_view text) noexcept;

using Instant = std::chrono::steady_clock::time_point;

// A running query: the answer file (held open, removed when dropped) and its
// `curl`, killed when dropped while still running.
class Check {
public:
  Check(std::string path, int fd, Instant start, Child child) noexcept
      : path(std::move(path)), fd(fd), start(start), child(std::move(child)) {}
  Check(Check&& other) noexcept;
  Check& operator=(Check&&) = delete;
  Check(const Check&) = delete;
  ~Check();

  std::string path;
  int fd = -1;
  Instant start;
  Child child;
};

struct Release {
  std::string version;  // without a leading "v"
  std::string url;
  bool operator==(const Release&) const = default;
};

struct Unchecked {};
struct Checking {
  std::unique_ptr<Check> check;
};
struct UpToDate {};
struct Out {
  Release release;
};
struct Failed {};
using State = std::variant<Unchecked, Checking, UpToDate, Out, Failed>;

// The outcome of an answer: Out, UpToDate or Failed.
State judge(std::string_view answer, std::string_view releases_page = RELEASES_PAGE);

class Update {
public:
  using Fetch = std::function<std::expected<Child, std::string>(int out)>;
  using OpenPage = std::function<std::expected<Child, std::string>(std::string_view address)>;
  using Clock = std::function<Instant()>;

  explicit Update(Fetch fetch = [](int out) { return curl(out); },
                  OpenPage open_page = [](std::string_view a) { return browse(a); },
                  Clock clock = [] { return std::chrono::steady_clock::now(); },
                  std::string releases_page = std::string(RELEASES_PAGE));
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;
  // Ends a running check; browsers still running are left to later ticks of
  // any editor (never waited for here).
  ~Update();

  void press();
  void tick();
  zt41_panel::presets::UpdateScene scene() const;

  std::vector<Child> children;
  State state;
  Fetch fetch;
  OpenPage open_page;
  std::uint8_t browser = 2;  // 2 nothing launched, 1 launched, 0 the last launch failed

private:
  void start_check();
  void finish_check(Check& check);

  Clock clock_;
  std::string releases_page_;
};

} // namespace zt41_plugin::update
