#pragma once
// The validator's report: one line per failed check ("FAIL what"), one line
// per section ("ok   section" when none of its checks failed).
#include <iostream>
#include <functional>
#include <string>
#include <vector>

namespace zt41_host {

class Report {
public:
  // A failed check whose text begins with one of `known` is a known failure:
  // printed ("KNOWN FAIL what") but not counted, so a check that waits for a
  // fix elsewhere stays visible without hiding new failures.
  explicit Report(std::vector<std::string> known = {}) : known_(std::move(known)) {}

  void check(bool ok, const std::string& what) {
    if (ok) return;
    for (const auto& k : known_)
      if (what.rfind(k, 0) == 0) {
        ++known_failures_;
        std::cout << "KNOWN FAIL " << what << "\n";
        return;
      }
    ++failures_;
    std::cout << "FAIL " << what << "\n";
  }
  void pass(const std::string& section) {
    std::cout << (failures_ == section_start_ ? "ok   " : "     ") << section << "\n";
    section_start_ = failures_;
  }
  int failures() const { return failures_; }
  int known_failures() const { return known_failures_; }

private:
  std::vector<std::string> known_;
  int failures_ = 0;
  int known_failures_ = 0;
  int section_start_ = 0;
};

class Module;

// The host's side of the format's rules (validate_rules.cpp): calls out of
// order, bad states, value texts and text buffers, and repeated load cycles.
void calling_order(Module& m, Report& r);
void bad_states(Module& m, Report& r);
void text_rules(Module& m, Report& r);
// `threads_at_start`: the process's thread count before the module was
// first loaded; the cycles must end with no more.
void load_cycles(const std::string& path, Report& r, std::size_t threads_at_start);

// The end of `cycles` load cycles of one face (`face`: "" or "VST3 "): the
// threads must come back to `threads_at_start` (waiting up to 3 s for those
// still ending) and resident memory grow less than 32 MiB from its value
// after cycle 10, `resident_early`; prints the figures.
void cycles_end(const std::function<void(bool, const std::string&)>& check, const std::string& face, int cycles,
                std::size_t threads_at_start, std::size_t resident_early);

// This process's thread count and resident memory in bytes.
std::size_t thread_count();
std::size_t resident_bytes();

} // namespace zt41_host
