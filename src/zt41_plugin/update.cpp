/*
 * Asks for the latest release through a `curl` child, compares its version with the running one,
 * and opens release pages through `xdg-open`. A press in Unchecked or UpToDate creates the answer
 * file and starts the child; later ticks poll it and, once it has ended, read and judge the file.
 * The result lives in `state`, and replacing a Checking state destroys its Check, which kills
 * `curl` and removes the file. Browsers that outlive their Update move to a process-wide list that
 * later ticks reap.
 */
#include "zt41_plugin/update.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include "zt41_plugin/library/text.hpp"
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zt41_plugin/json_value.hpp"
#include "zt41_plugin/whats_new.hpp"
#include "zt41_rt/held.hpp"

extern char** environ;

#ifndef P_PIDFD
// Stands in where the C library's headers lack the constant. It is a plain int here, hence the
// casts to idtype_t at the waitid calls.
#define P_PIDFD 3
#endif

namespace zt41_plugin::update {

const std::string_view ENDPOINT = ZT41_UPDATE_ENDPOINT;
const std::string_view RELEASES_PAGE = ZT41_RELEASES_PAGE;

namespace {

// Browsers still running when their editor closed; polled by every later tick.
// Never destroyed: a tick may run while the process exits.
struct Orphans {
  zt41_rt::held::Mutex mutex{"the update check's orphans"};
  std::vector<Child> children;
};
Orphans& orphans() {
  static Orphans* o = new Orphans;
  return *o;
}

// Shared by the whole process: two editors have the same pid, so only this number keeps their
// answer file names apart.
std::atomic<std::uint64_t> file_counter{0};

// Called through syscall(): the C library's header of these two declares them
// without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
void kill_pidfd(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u); }

std::string errno_text(int error) { return std::strerror(error); }

} // namespace

// ---- Child -------------------------------------------------------------------

Child::Child(Child&& other) noexcept : pidfd_(other.pidfd_), pid_(other.pid_) {
  // The source must give up the descriptor, or its destructor would close the one now owned here.
  other.pidfd_ = -1;
  other.pid_ = 0;
}

// Erasing from a vector of children shifts the later ones down through this operator, so the
// overwritten child's pidfd has to be closed first or it would leak.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = std::exchange(other.pid_, 0);
  }
  return *this;
}

Child::~Child() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::expected<Child, std::string> Child::spawn(const char* program, const std::vector<std::string>& args,
                                               int out) {
  // The pointers borrow the strings of `args`, which outlive the spawn call; the list ends with
  // the null pointer that exec requires.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (const int e = posix_spawn_file_actions_init(&actions)) return std::unexpected(errno_text(e));
  if (const int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(errno_text(e));
  }
  int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate onto 1 has to come before the closefrom below, which closes `out` itself in the
  // child. dup2 also drops close-on-exec from the copy, so a descriptor opened with O_CLOEXEC
  // still reaches the program as its output.
  if (!e) e = out >= 0 ? posix_spawn_file_actions_adddup2(&actions, out, 1)
                       : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!e) e = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set stored above would be ignored, and the child
  // would inherit the signals the host has blocked or ignored.
  if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // The posix_spawn family returns the error number instead of setting errno, so `e` carries the
  // first failure through all the steps and both objects are destroyed on either outcome.
  if (!e) e = posix_spawnp(&pid, program, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e) return std::unexpected(library::fill("{}: {}", program, errno_text(e)));
  Child child;
  child.pid_ = pid;
  // When the host reaped it already, the pidfd cannot be had and the child's
  // status stays unknown; it is then never signalled.
  child.pidfd_ = open_pidfd(pid);
  return child;
}

Child::Status Child::poll() noexcept {
  if (pidfd_ < 0) return Status::Unknown;
  // With WNOHANG, waitid also returns 0 when the child has not ended yet; si_pid staying 0 is what
  // tells that case from a finished child.
  siginfo_t info{};
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    ::close(std::exchange(pidfd_, -1));
    return Status::Unknown;
  }
  if (info.si_pid == 0) return Status::Running;
  ::close(std::exchange(pidfd_, -1));
  // Only a normal exit with code 0 is a success; another exit code or death by a signal is a
  // failure. The waitid above has already reaped the child, so the pidfd is of no further use.
  return info.si_code == CLD_EXITED && info.si_status == 0 ? Status::Success : Status::Failure;
}

// Unlike poll, this blocks until the child is gone, which after SIGKILL is normally brief. Waiting
// also reaps it, so no zombie stays behind in the host.
void Child::end() noexcept {
  if (pidfd_ < 0) return;
  kill_pidfd(pidfd_);
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  ::close(std::exchange(pidfd_, -1));
}

// ---- the two programs ---------------------------------------------------------

std::expected<Child, std::string> curl(int out, std::string_view endpoint) {
  // "-q" first: the user's curl configuration is not read, so it cannot add
  // options that change what is written to the answer file.
  const std::vector<std::string> args{"-q",
                                      "--silent",
                                      "--fail",
                                      "--location",
                                      "--proto",
                                      "=https",
                                      "--proto-redir",
                                      "=https",
                                      "--max-time",
                                      "20",
                                      "--max-filesize",
                                      std::to_string(ANSWER_LIMIT),
                                      "--header",
                                      "Accept: application/vnd.github+json",
                                      "--user-agent",
                                      library::fill("ZT-41/{}", whats_new::RUNNING),
                                      std::string(endpoint)};
  // `--fail` turns an HTTP error into a non-zero exit, which poll reports as Failure. The 20
  // seconds of `--max-time` lie below the 30 of CHECK_LIMIT, so `curl` normally gives up by itself
  // before tick kills it.
  return Child::spawn("curl", args, out);
}

std::expected<Child, std::string> browse(std::string_view address, std::string_view releases_page) {
  // Only our own release pages are opened; the address is one argument of a
  // fixed program, so no outside text chooses what runs.
  if (!releases_page.starts_with("https://") || !ours(address, releases_page))
    return std::unexpected(library::fill("not a page of the releases: {}", address));
  return Child::spawn("xdg-open", {std::string(address)});
}

bool ours(std::string_view address, std::string_view releases_page) noexcept {
  if (!address.starts_with(releases_page)) return false;
  const std::string_view rest = address.substr(releases_page.size());
  if (rest.empty()) return true;
  // The slash keeps a longer name that merely begins with the page's text from passing, such as
  // "releases-other" for "releases". Two dots in a row are refused anywhere, so the path cannot
  // climb out of the page.
  if (rest.front() != '/' || rest.find("..") != std::string_view::npos) return false;
  for (const char c : rest) {
    // Percent signs, question marks and hashes are left out, so escapes, queries and fragments are
    // refused as well.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '/' || c == '_' || c == '~';
    if (!plain) return false;
  }
  return true;
}

std::optional<Numbers> numbers(std::string_view text) noexcept {
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty()) return std::nullopt;
    for (const char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // A part too large for 64 bits is reported here as out of range, not wrapped.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return Numbers{parts[0], parts[1], parts[2]};
}

State judge(std::string_view answer, std::string_view releases_page) {
  const auto doc = json_value::parse_bounded(answer);
  if (!doc) return Failed{};
  const std::string* tag = json_value::text_at(*doc, "tag_name");
  if (!tag) return Failed{};
  std::string_view version = *tag;
  if (version.starts_with('v')) version.remove_prefix(1);
  const auto got = numbers(version);
  const auto running = numbers(whats_new::RUNNING);
  if (!got || !running) return Failed{};
  // Numbers compare part by part, so 0.10.0 is newer than 0.2.8 although it sorts lower as text. A
  // running build newer than the latest release also counts as up to date.
  if (*got <= *running) return UpToDate{};
  const std::string* page = json_value::text_at(*doc, "html_url");
  // A page address that `ours` refuses is replaced by the releases page, so the answer cannot
  // choose a foreign address for the download button.
  return Out{{std::string(version), page && ours(*page, releases_page) ? *page : std::string(releases_page)}};
}

// ---- Check -------------------------------------------------------------------

Check::Check(Check&& other) noexcept
    : path(std::move(other.path)), fd(std::exchange(other.fd, -1)), start(other.start),
      child(std::move(other.child)) {
  // A moved-from string may keep its text, and the source's destructor would then unlink the file
  // this object now owns.
  other.path.clear();
}

// The child is ended first, so nothing is still writing when the file is closed and removed.
Check::~Check() {
  child.end();
  if (fd >= 0) ::close(fd);
  if (!path.empty()) ::unlink(path.c_str());
}

// ---- Update ------------------------------------------------------------------

Update::Update(Fetch fetch, OpenPage open_page, Clock clock, std::string releases_page)
    : state(Unchecked{}), fetch(std::move(fetch)), open_page(std::move(open_page)), clock_(std::move(clock)),
      releases_page_(std::move(releases_page)) {}

Update::~Update() {
  // Drops a running check right here, which kills its `curl` and waits for it. Browsers are left
  // running instead, since the user may be looking at them.
  state = Unchecked{};
  std::vector<Child> running;
  for (Child& c : children)
    if (c.poll() == Child::Status::Running) running.push_back(std::move(c));
  if (running.empty()) return;
  auto& o = orphans();
  std::lock_guard lock(o.mutex);
  for (Child& c : running) o.children.push_back(std::move(c));
}

// Does nothing while a check runs. Out opens the new release's page and Failed the releases page;
// Unchecked and UpToDate start a check.
void Update::press() {
  if (std::holds_alternative<Checking>(state)) return;
  const std::string* page = nullptr;
  if (const auto* out = std::get_if<Out>(&state)) page = &out->release.url;
  else if (std::holds_alternative<Failed>(state)) page = &releases_page_;
  if (page) {
    auto child = open_page ? open_page(*page) : std::unexpected(std::string("no way to open a page"));
    if (!child) {
      browser = 0;
    } else {
      children.push_back(std::move(*child));
      browser = 1;
    }
    return;
  }
  start_check();
}

void Update::start_check() {
  // Clears the outcome of an earlier launch, so that an old browser message does not cover the new
  // check.
  browser = 2;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) {
    state = Failed{};
    return;
  }
  int fd = -1;
  std::string path;
  // Only a name that already exists is worth another try, with the next counter value; any other
  // error ends the loop at once.
  for (int attempt = 0; attempt < 9; ++attempt) {
    const std::uint64_t n = file_counter.fetch_add(1);
    path = (folder / library::fill("zt41-latest-release-{}-{}.json", ::getpid(), n)).string();
    // Private to the user: the answer is read back through this descriptor,
    // never by its path.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    state = Failed{};
    return;
  }
  auto child = fetch ? fetch(fd) : std::unexpected(std::string("no fetch"));
  // No Check owns the file yet, so this path has to close and remove it itself.
  if (!child) {
    ::close(fd);
    ::unlink(path.c_str());
    state = Failed{};
    return;
  }
  state = Checking{std::make_unique<Check>(std::move(path), fd, clock_(), std::move(*child))};
}

void Update::tick() {
  for (auto it = children.begin(); it != children.end();) {
    const auto s = it->poll();
    if (s == Child::Status::Running) {
      ++it;
      continue;
    }
    // Success and Unknown leave `browser` as it is; just a reported failure turns the line into
    // the browser message.
    if (s == Child::Status::Failure) browser = 0;
    it = children.erase(it);
  }
  {
    auto& o = orphans();
    // The frame must not wait for another editor's thread; when the lock is taken, these children
    // are polled on a later tick.
    std::unique_lock lock(o.mutex, std::try_to_lock);
    if (lock.owns_lock())
      std::erase_if(o.children, [](Child& c) { return c.poll() != Child::Status::Running; });
  }
  auto* checking = std::get_if<Checking>(&state);
  if (!checking || !checking->check) return;
  Check& check = *checking->check;
  switch (check.child.poll()) {
    case Child::Status::Running:
      if (clock_() - check.start < CHECK_LIMIT) return;
      // Assigning the state destroys the Check, which kills the overdue `curl`, and leaves `check`
      // dangling, hence the immediate return.
      state = Failed{};
      return;
    case Child::Status::Failure: state = Failed{}; return;
    case Child::Status::Success:
    // With Unknown the exit status is lost, for example because the host reaped the child, so the
    // content of the answer decides.
    case Child::Status::Unknown: finish_check(check); return;
  }
}

void Update::finish_check(Check& check) {
  // The one extra byte reveals an oversized answer: 1048576 bytes are accepted, while a read that
  // fills 1048577 is refused below.
  std::string answer(ANSWER_LIMIT + 1, '\0');
  std::size_t got = 0;
  while (got < answer.size()) {
    // The child wrote through a duplicate of this descriptor and so moved the shared file offset
    // to the end; reading at explicit offsets starts at the beginning regardless.
    const ssize_t n = ::pread(check.fd, answer.data() + got, answer.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      state = Failed{};
      return;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > ANSWER_LIMIT) {
    state = Failed{};
    return;
  }
  answer.resize(got);
  // `check` is destroyed by this assignment, so nothing may use it afterwards; `answer` is a
  // separate copy and stays valid.
  state = judge(answer, releases_page_);
}

zt41_panel::presets::UpdateScene Update::scene() const {
  zt41_panel::presets::UpdateScene s;
  const std::string_view v = whats_new::RUNNING;
  if (std::holds_alternative<Unchecked>(state)) {
    s = {library::fill("ZT-41 {}", v), "CHECK FOR UPDATES", 0};
  } else if (std::holds_alternative<Checking>(state)) {
    s = {library::fill("ZT-41 {}", v), "CHECKING\u2026", 0};
  } else if (std::holds_alternative<UpToDate>(state)) {
    s = {library::fill("{} IS UP TO DATE", v), "CHECK FOR UPDATES", 0};
  } else if (const auto* out = std::get_if<Out>(&state)) {
    s = {browser == 1 ? std::string("CLOSE THE DAW, THEN INSTALL IT")
                      : library::fill("{} IS OUT (THIS IS {})", out->release.version, v),
         "DOWNLOAD", 1};
  } else {
    s = {"COULD NOT CHECK", "RELEASES PAGE", 2};
  }
  // Comes last because a failed launch replaces the status of whichever state was chosen above,
  // while that state's button text stays.
  if (browser == 0) {
    s.status = "NO BROWSER WOULD OPEN";
    s.tone = 2;
  }
  return s;
}

} // namespace zt41_plugin::update
