// The module's starts and ends through both faces' entry points: only the
// end of the last open start runs the plug-in's module end, and a stray end
// runs nothing and leaves the count at none.
#include "mock_plugin.hpp"

#include "hostwire/module_starts.hpp"
#include "hostwire/wrapper/clap/entry.hpp"
#include "hostwire/wrapper/vst3/factory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The mock plug-in with a module end that counts its runs.
struct Ending : mock::MockPlugin {
  static inline int ended = 0;
  static void module_end() { ++ended; }
};
static_assert(hostwire::plugin::Plugin<Ending>);

using Entry = hostwire::wrapper::clap::Entry<Ending>;
using Exports = hostwire::wrapper::vst3::Exports<Ending>;

// The module's count is the process's: another test of this program may have
// left starts open (a repeated init without its deinit). They are closed,
// running nothing, for the test and opened again after it.
class NoStartOpen {
public:
  NoStartOpen() {
    while (hostwire::ModuleStarts::module().end() != hostwire::ModuleStarts::End::Stray) ++open_;
  }
  ~NoStartOpen() {
    for (; open_ > 0; --open_) hostwire::ModuleStarts::module().start();
  }
  NoStartOpen(const NoStartOpen&) = delete;
  NoStartOpen& operator=(const NoStartOpen&) = delete;

private:
  int open_ = 0;
};

enum class Call { ClapInit, ClapDeinit, ModuleEntry, ModuleExit };

struct Step {
  Call call;
  bool ends;   // the module's end runs in this call
  bool stray;  // an end with no start open: false from ModuleExit, one line in the log
};

constexpr Step init{Call::ClapInit, false, false};
constexpr Step entry{Call::ModuleEntry, false, false};
constexpr Step deinit_inner{Call::ClapDeinit, false, false};
constexpr Step deinit_last{Call::ClapDeinit, true, false};
constexpr Step deinit_stray{Call::ClapDeinit, false, true};
constexpr Step exit_inner{Call::ModuleExit, false, false};
constexpr Step exit_last{Call::ModuleExit, true, false};
constexpr Step exit_stray{Call::ModuleExit, false, true};

TEST(ModuleStarts, OnlyTheLastOpenStartsEndEndsTheModule) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"CLAP init twice", {init, init, deinit_inner, deinit_last}},
      {"ModuleEntry twice", {entry, entry, exit_inner, exit_last}},
      {"one start through each face, CLAP ends last", {init, entry, exit_inner, deinit_last}},
      {"one start through each face, VST3 ends last", {entry, init, deinit_inner, exit_last}},
      {"ends with nothing started, then a pair", {deinit_stray, exit_stray, init, deinit_last}},
      {"one end too many, then the module started again",
       {entry, exit_last, exit_stray, deinit_stray, init, entry, exit_inner, deinit_last}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NoStartOpen none;
    Ending::ended = 0;
    int ends = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      const Step& s = c.steps[i];
      testing::internal::CaptureStderr();
      switch (s.call) {
        case Call::ClapInit: EXPECT_TRUE(Entry::init("/mock.clap")); break;
        case Call::ModuleEntry: EXPECT_TRUE(Exports::module_entry(nullptr)); break;
        case Call::ClapDeinit: Entry::deinit(); break;
        case Call::ModuleExit: EXPECT_EQ(Exports::module_exit(), !s.stray); break;
      }
      const std::string log = testing::internal::GetCapturedStderr();
      if (s.ends) ++ends;
      EXPECT_EQ(Ending::ended, ends);
      if (s.stray) {
        const char* name = s.call == Call::ClapDeinit ? "clap_entry.deinit" : "ModuleExit";
        EXPECT_NE(log.find(std::string(name) + " called with no start of the module open; nothing ends"),
                  std::string::npos)
            << log;
      } else {
        EXPECT_EQ(log, "");
      }
    }
  }
}

} // namespace
