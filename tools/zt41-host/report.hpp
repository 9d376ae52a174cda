#pragma once
// The validator's report: one line per failed check ("FAIL what"), one line
// per section ("ok   section" when none of its checks failed).
#include <iostream>
#include <string>

namespace zt41_host {

class Report {
public:
  void check(bool ok, const std::string& what) {
    if (!ok) {
      ++failures_;
      std::cout << "FAIL " << what << "\n";
    }
  }
  void pass(const std::string& section) {
    std::cout << (failures_ == section_start_ ? "ok   " : "     ") << section << "\n";
    section_start_ = failures_;
  }
  int failures() const { return failures_; }

private:
  int failures_ = 0;
  int section_start_ = 0;
};

class Module;

// The host's side of the format's rules (validate_rules.cpp): calls out of
// order, bad states, value texts and text buffers, and repeated load cycles.
void calling_order(Module& m, Report& r);
void bad_states(Module& m, Report& r);
void text_rules(Module& m, Report& r);
void load_cycles(const std::string& path, Report& r);

// This process's thread count and resident memory in bytes.
std::size_t thread_count();
std::size_t resident_bytes();

} // namespace zt41_host
