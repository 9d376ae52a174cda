// End to end: the plug-in module loaded by `zt41-host gui` as a host loads
// it, its editor opened in a window of the host's and driven through XTest,
// on a private X server with a HOME and shared folder of the test's own.
#include <signal.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/png.hpp"
#include "tool_run.hpp"
#include "xshell/xvfb.hpp"


namespace {

using xshell_test::Reply;

using zt41_plugin_test::Outcome;

class EditorEndToEnd : public xshell_test::XFixture {
protected:
  // Room for the widest window (3108 × 1775).
  static void SetUpTestSuite() { server_ = new xshell_test::Xvfb({"-screen", "0", "3200x1800x24"}); }

  void SetUp() override {
    XFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::filesystem::temp_directory_path() /
            ("zt41-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "shared" / "ZT-41");
    // A user who has seen this release's notes: no dialog covers the face.
    std::ofstream(home_ / "shared" / "ZT-41" / "settings.toml") << "format = 1\nlast_version_shown = \"0.2.8\"\n";
  }
  // A user who keeps the QUALITY window still: nothing on the face moves by itself.
  void still_quality_window() {
    std::ofstream(home_ / "shared" / "ZT-41" / "settings.toml")
        << "format = 1\nlast_version_shown = \"0.2.8\"\nultra_shutter = false\n";
  }
  // A user who plays on the drawn keyboard rather than the lower band's controls.
  void keyboard_view() {
    std::ofstream(home_ / "shared" / "ZT-41" / "settings.toml")
        << "format = 1\nlast_version_shown = \"0.2.8\"\nkeyboard_view = \"keyboard\"\n";
  }

  void TearDown() override {
    std::filesystem::remove_all(home_);
    XFixture::TearDown();
  }

  // Runs the tool; `on_line` sees each line of its output as it comes. A
  // drag waits up to a minute for its settled face without a word: five
  // minutes of silence mean the tool hangs.
  Outcome run(const std::vector<std::string>& args, const std::function<void(const std::string&)>& on_line = {}) {
    return zt41_plugin_test::run_gui_tool(ZT41_HOST_TOOL, args, home_, server_->display(), on_line, {},
                                          std::chrono::minutes(5));
  }

  std::optional<std::string> text_property(xcb_window_t w, xcb_atom_t name) {
    Reply<xcb_get_property_reply_t> p(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr));
    if (!p || p->type == XCB_ATOM_NONE) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(p.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(p.get())));
  }

  std::filesystem::path home_;
};

const char* const formats[] = {ZT41_CLAP_MODULE, ZT41_VST3_MODULE};

TEST_F(EditorEndToEnd, AChildWindowNamedZt41WithoutClassInBothFormats) {
  for (const char* module : formats) {
    SCOPED_TRACE(module);
    std::optional<std::string> name, klass;
    std::uint32_t width = 0, height = 0;
    const Outcome out = run({module, "--width", "1380", "--scale", "1.5", "--wait", "200"}, [&](const std::string& line) {
      unsigned id = 0;
      if (std::sscanf(line.c_str(), "window 0x%x %u %u", &id, &width, &height) == 3) {
        name = text_property(id, XCB_ATOM_WM_NAME);
        klass = text_property(id, XCB_ATOM_WM_CLASS);
      }
    });
    ASSERT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(name, "ZT-41");
    EXPECT_EQ(klass, std::nullopt);
    EXPECT_EQ(width, 2070u);   // 1380 × 1.5
    EXPECT_TRUE(height == 693u || height == 1182u) << height;  // compact 462 or tall 788, × 1.5
    int params = 0;
    for (const std::string& line : out.lines) {
      unsigned id = 0;
      int used = 0;
      if (std::sscanf(line.c_str(), "param %u \"%*[^\"]\" %n", &id, &used) < 1 || used == 0) continue;
      const double v = std::strtod(line.c_str() + used, nullptr);
      params += v >= 0 && v <= 1;
    }
    EXPECT_EQ(params, 63) << "every parameter reported, normalized";
  }
}

// A control operated with the mouse reaches the host as one complete gesture.
TEST_F(EditorEndToEnd, PointerGesturesReachTheHostWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> actions;
    const char* name;  // the host's parameter name
    double value;      // normalized, at the end
  };
  const Case cases[] = {
      {"GLIDE dragged up", {"--drag", "126,610:126,490"}, "Glide", 0.5},
      {"OSCILLATOR-1 ON clicked", {"--click", "1419,300"}, "Osc 1 On", 0.0},
  };
  for (const char* module : formats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << module << ": " << c.what);
      std::vector<std::string> args = {module, "--width", "3108"};
      args.insert(args.end(), c.actions.begin(), c.actions.end());
      const Outcome out = run(args);
      ASSERT_EQ(out.status, 0) << out.errors;
      std::string quoted(1, '"');
      quoted.append(c.name).push_back('"');
      int begins = 0, ends = 0, sets = 0, others = 0;
      std::optional<double> last_set, final_value;
      bool ended = false;
      for (const std::string& line : out.lines) {
        const auto at = line.find(quoted);
        const bool ours = at != std::string::npos;
        const std::string verb = line.substr(0, line.find(' '));
        if (verb != "begin" && verb != "set" && verb != "end" && verb != "param") continue;
        if (!ours) {
          others += verb != "param";
          continue;
        }
        const double v = std::strtod(line.c_str() + at + quoted.size(), nullptr);
        if (verb == "begin") {
          ++begins;
          EXPECT_EQ(sets, 0) << "a value before its gesture began";
        } else if (verb == "set") {
          ++sets;
          EXPECT_FALSE(ended) << "a value after its gesture ended";
          last_set = v;
        } else if (verb == "end") {
          ++ends;
          ended = true;
        } else {
          final_value = v;
        }
      }
      EXPECT_EQ(begins, 1);
      EXPECT_EQ(ends, 1);
      EXPECT_GE(sets, 1);
      EXPECT_EQ(others, 0) << "no other parameter moved";
      ASSERT_TRUE(last_set && final_value);
      EXPECT_NEAR(*last_set, c.value, 0.01);
      EXPECT_NEAR(*final_value, c.value, 0.01);
    }
  }
}

// A host stopped for a moment (a debugger, a loaded machine; here SIGSTOP)
// holds the editor's thread across two clicks on GLIDE, which it then reads
// together: made 700 ms apart they stay two clicks and GLIDE keeps its
// value; made one right after the other they are a double press, which
// resets it. The tool clicks OSCILLATOR-1 ON after them (on in a new
// instance).
TEST_F(EditorEndToEnd, ClicksMadeWhileTheHostIsStoppedCountWhenTheyWereMade) {
  struct Case {
    int apart_ms;
    double glide;  // normalized, at the end
  };
  const Case cases[] = {{700, 0.3}, {0, 0.0}};
  const auto fake = [&](std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? screen_->root : XCB_NONE, x,
                        y, 0);
  };
  // What was sent is made by now.
  const auto made = [&] { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); };
  const auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  for (const char* module : formats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << module << ": clicks " << c.apart_ms << " ms apart");
      pid_t tool = -1;
      xcb_window_t window = 0;
      bool clicked = false;
      const auto on_line = [&](const std::string& line) {
        unsigned id = 0, w = 0, h = 0;
        if (std::sscanf(line.c_str(), "window 0x%x %u %u", &id, &w, &h) == 3) window = id;
        // Once the face is shown: GLIDE (126, 610 at this width) on the screen.
        if (line.rfind("opening ", 0) != 0 || window == 0 || tool <= 0) return;
        Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, window, screen_->root, 126, 610), nullptr));
        if (!at) return;
        fake(XCB_MOTION_NOTIFY, 0, at->dst_x, at->dst_y);
        made();
        pause(200);
        ::kill(tool, SIGSTOP);
        fake(XCB_BUTTON_PRESS, 1);
        fake(XCB_BUTTON_RELEASE, 1);
        if (c.apart_ms > 0) {
          made();
          pause(c.apart_ms);
        }
        fake(XCB_BUTTON_PRESS, 1);
        fake(XCB_BUTTON_RELEASE, 1);
        made();
        pause(100);
        ::kill(tool, SIGCONT);
        clicked = true;
      };
      const Outcome out = zt41_plugin_test::run_gui_tool(
          ZT41_HOST_TOOL,
          {module, "--width", "3108", "--state-param", "glide=3", "--wait", "3000", "--click", "1419,300"}, home_,
          server_->display(), on_line, {}, std::chrono::minutes(5), [&](pid_t pid) { tool = pid; });
      ASSERT_EQ(out.status, 0) << out.errors;
      ASSERT_TRUE(clicked) << "the editor's window was never seen";
      const auto final_value = [&](std::string_view name) {
        std::optional<double> v;
        for (const std::string& line : out.lines) {
          const auto at = line.find(name);
          if (line.rfind("param ", 0) == 0 && at != std::string::npos)
            v = std::strtod(line.c_str() + at + name.size(), nullptr);
        }
        return v;
      };
      // The tool's own click, made after both, was read: so were they.
      EXPECT_EQ(final_value("\"Osc 1 On\" "), 0.0) << "the editor read no clicks";
      const auto glide = final_value("\"Glide\" ");
      ASSERT_TRUE(glide);
      EXPECT_NEAR(*glide, c.glide, 0.01);
    }
  }
}

// The picture of a PNG file, or the reason there is none.
std::expected<canvas::Picture, std::string> picture_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return canvas::decode_png(bytes);
}

// The host resizing the editor makes it rescale and draw every layer anew;
// back at the first size that picture must be the one its incremental frames
// had drawn after the changes. The pointer stays inside the window throughout,
// so the hover tip of the last click shows in both.
TEST_F(EditorEndToEnd, AFullRedrawAfterChangesEqualsTheIncrementalPicture) {
  still_quality_window();
  const std::filesystem::path before = home_ / "incremental.png", between = home_ / "between.png",
                              after = home_ / "redrawn.png";
  // Redrawing every layer at 3108 takes seconds in a sanitized build on a
  // loaded two-core machine: the last wait leaves it ample time.
  const Outcome out = run({ZT41_CLAP_MODULE, "--width", "3108", "--drag", "126,610:126,490", "--click", "1419,300",
                           "--wait", "1000", "--screenshot", before.string(), "--host-size", "2070,1182", "--wait",
                           "3000", "--screenshot", between.string(), "--host-size", "3108,1775", "--wait", "20000",
                           "--screenshot", after.string()});
  ASSERT_EQ(out.status, 0) << out.errors;
  const auto a = picture_of(before), b = picture_of(after), c = picture_of(between);
  ASSERT_TRUE(a && b && c) << (!a ? a.error() : !b ? b.error() : c.error());
  ASSERT_EQ(a->width(), 3108);
  ASSERT_EQ(c->width(), 2070) << "the editor was not resized in between";
  ASSERT_EQ(std::pair(a->width(), a->height()), std::pair(b->width(), b->height()));
  int differing = 0, left = a->width(), top = a->height(), right = -1, bottom = -1;
  for (int y = 0; y < a->height(); ++y) {
    for (int x = 0; x < a->width(); ++x) {
      if (a->pixel(x, y) == b->pixel(x, y)) continue;
      ++differing;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  EXPECT_EQ(differing, 0) << "pixels differ within x " << left << ".." << right << ", y " << top << ".." << bottom;
}

// The first channel of a 32-bit float WAV file (empty when it is not one).
std::vector<float> first_channel(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  std::uint16_t format = 0, channels = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "fmt " && size >= 16 && at + 12 <= bytes.size()) {
      std::memcpy(&format, bytes.data() + at + 8, 2);
      std::memcpy(&channels, bytes.data() + at + 10, 2);
    } else if (id == "data" && format == 3 && channels > 0) {
      const std::size_t frames = std::min<std::size_t>(size, bytes.size() - at - 8) / 4 / channels;
      std::vector<float> out(frames);
      for (std::size_t i = 0; i < frames; ++i) std::memcpy(&out[i], bytes.data() + at + 8 + 4 * channels * i, 4);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

// Rising zero crossings over [from, from + length), interpolated between samples.
double crossing_hz(const std::vector<float>& x, std::size_t from, std::size_t length, double rate) {
  double mean = 0;
  for (std::size_t i = from; i < from + length; ++i) mean += x[i];
  mean /= static_cast<double>(length);
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = from; i + 1 < from + length; ++i) {
    const double a = x[i] - mean, b = x[i + 1] - mean;
    if (a > 0 || b <= 0) continue;
    const double at = static_cast<double>(i) + a / (a - b);
    if (first < 0) first = at;
    last = at;
    ++crossings;
  }
  return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

// Holding A3 with the mouse on the drawn keyboard plays it through the
// plug-in's own audio, in both formats. Entropy is off: its slow drift would
// move the pitch by several cents.
TEST_F(EditorEndToEnd, HoldingA3OnTheDrawnKeyboardSounds220Hz) {
  keyboard_view();
  for (const char* module : formats) {
    SCOPED_TRACE(module);
    const std::filesystem::path wav = home_ / "a3.wav";
    std::filesystem::remove(wav);
    // The keyboard starts at F2; A3 is the ninth white key above it, whose
    // anchor is 414 + 9 × 1312/13 ≈ 1322 and which is 101 wide. Below the
    // black keys (1527..1728 is the white keys' wide part).
    const Outcome out = run({module, "--width", "3108", "--state-param", "entropy=0", "--audio", wav.string(),
                             "--hold", "1372,1650:1000"});
    ASSERT_EQ(out.status, 0) << out.errors;
    const std::vector<float> x = first_channel(wav);
    std::size_t onset = 0;
    while (onset < x.size() && !(std::fabs(x[onset]) > 0.01f)) ++onset;
    ASSERT_LT(onset, x.size()) << "silent";
    // The held part after the attack: 100 ms in, 600 ms long.
    const std::size_t from = onset + 4800, length = 28800;
    ASSERT_LE(from + length, x.size());
    float peak = 0;
    for (std::size_t i = from; i < from + length; ++i) peak = std::max(peak, std::fabs(x[i]));
    EXPECT_GT(peak, 0.05f) << "the note still sounds while held";
    const double hz = crossing_hz(x, from, length, 48000.0);
    ASSERT_GT(hz, 0.0);
    EXPECT_NEAR(1200.0 * std::log2(hz / 220.0), 0.0, 3.0) << hz << " Hz";
  }
}

// A key held on the drawn keyboard while the editor closes falls silent
// within its release, though nothing is played on screen after it; the host
// and its audio run on. LOUDNESS DECAY at 0: a short release.
TEST_F(EditorEndToEnd, AKeyHeldWhileTheEditorClosesFallsSilent) {
  keyboard_view();
  for (const char* module : formats) {
    SCOPED_TRACE(module);
    const std::filesystem::path wav = home_ / "held.wav";
    std::filesystem::remove(wav);
    const Outcome out = run({module, "--width", "3108", "--state-param", "loudness_decay=0", "--audio", wav.string(),
                             "--press", "1372,1650", "--wait", "500", "--close", "1500"});
    ASSERT_EQ(out.status, 0) << out.errors;
    const std::vector<float> x = first_channel(wav);
    std::size_t onset = 0;
    while (onset < x.size() && !(std::fabs(x[onset]) > 0.01f)) ++onset;
    ASSERT_LT(onset, x.size()) << "the key never sounded";
    // The last half second, a second after the editor closed.
    ASSERT_GT(x.size(), onset + 48000u);
    float tail = 0;
    for (std::size_t i = x.size() - 24000; i < x.size(); ++i) tail = std::max(tail, std::fabs(x[i]));
    EXPECT_LT(tail, 1e-3f) << "the note still sounds after the editor closed";
  }
}

// Red channel's largest value in the 9 × 9 pixels around (x, y).
int red_around(const canvas::Picture& p, int x, int y) {
  int red = 0;
  for (int v = y - 4; v <= y + 4; ++v)
    for (int u = x - 4; u <= x + 4; ++u)
      if (u >= 0 && v >= 0 && u < p.width() && v < p.height())
        red = std::max(red, static_cast<int>((p.pixel(u, v) >> 16) & 0xFF));
  return red;
}

// VOICES 4 at WIDTH 100: exactly four drops in "WHERE THE VOICES SOUND", at
// −1, −⅓, +⅓ and +1, and none at the centre. At 3108 wide a panel unit is a
// pixel; x = ±1 lies at 1673 ± 574 on the line y 1601.
TEST_F(EditorEndToEnd, ThePlacementWindowShowsOneDropPerVoice) {
  const std::filesystem::path png = home_ / "drops.png";
  const Outcome out = run({ZT41_CLAP_MODULE, "--width", "3108", "--state-param", "voices=4", "--state-param",
                           "spread=100", "--wait", "1500", "--screenshot", png.string()});
  ASSERT_EQ(out.status, 0) << out.errors;
  const auto shot = picture_of(png);
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->height(), 1775) << "the lower band is not shown";
  const auto red_at = [&](double position) { return red_around(*shot, static_cast<int>(std::lround(1673 + 574 * position)), 1601); };
  // The glass between drops, well away from each.
  const int glass = std::max(red_at(-2.0 / 3), red_at(2.0 / 3));
  for (const double p : {-1.0, -1.0 / 3, 1.0 / 3, 1.0}) EXPECT_GT(red_at(p), glass + 12) << "no drop at " << p;
  EXPECT_LE(red_at(0), glass + 40) << "a drop at the centre";
}

// In the keyboard view a drag on the resize corner asks the host for the new
// size, as it does in the controls view.
TEST_F(EditorEndToEnd, TheCornerResizesTheKeyboardView) {
  keyboard_view();
  const Outcome out = run({ZT41_CLAP_MODULE, "--width", "3108", "--drag", "3090,1760:2890,1760"});
  ASSERT_EQ(out.status, 0) << out.errors;
  bool asked = false;
  for (const std::string& line : out.lines) {
    unsigned w = 0, h = 0;
    asked = asked || (std::sscanf(line.c_str(), "resize %u %u", &w, &h) == 2 && w < 3108);
  }
  EXPECT_TRUE(asked) << "no request for a narrower window";
}

// SAVE AS offers the current preset's name selected: typing a name replaces it.
// The name is typed once the prompt takes keys, as a user types once it shows
// (a sanitized build on a loaded machine may take seconds to show it).
TEST_F(EditorEndToEnd, SaveAsTypingReplacesTheOfferedName) {
  const Outcome out = run({ZT41_CLAP_MODULE, "--width", "3108", "--click", "2526,980", "--click", "2670,980",
                           "--wait-keys", "60000", "--type", "My Test Sound", "--key", "Enter", "--wait", "300"});
  ASSERT_EQ(out.status, 0) << out.errors;
  const auto folder = home_ / "shared" / "ZT-41" / "Presets";
  std::vector<std::string> saved;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().filename() != "factory.toml" && entry.path().filename() != ".lock")
      saved.push_back(entry.path().filename().string());
  EXPECT_EQ(saved, std::vector<std::string>{"My Test Sound.toml"});
}

// A name typed as `xdotool type` types it: each character the keyboard map
// lacks is given to a spare key for its press and taken away again, often
// before the editor has read the key. Every character arrives, once, in both
// formats (the VST3 host hands the editor the same keys as well).
TEST_F(EditorEndToEnd, ANameTypedWhileTheKeymapChangesIsSavedWhole) {
  for (const char* module : formats) {
    SCOPED_TRACE(module);
    const auto folder = home_ / "shared" / "ZT-41" / "Presets";
    std::filesystem::remove_all(folder);
    const Outcome out = run({module, "--width", "3108", "--click", "2526,980", "--click", "2670,980", "--wait-keys",
                             "60000", "--type-remapped", "Жар-птица 2", "--key", "Enter", "--wait", "300"});
    ASSERT_EQ(out.status, 0) << out.errors;
    std::vector<std::string> saved;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path().filename() != "factory.toml" && entry.path().filename() != ".lock")
        saved.push_back(entry.path().filename().string());
    EXPECT_EQ(saved, std::vector<std::string>{"Жар-птица 2.toml"});
  }
}

// The keysyms of the key presses the host's window got ("host-key CODE SYM").
std::vector<unsigned> host_keys(const Outcome& out) {
  std::vector<unsigned> keys;
  for (const std::string& line : out.lines) {
    unsigned code = 0, sym = 0;
    if (std::sscanf(line.c_str(), "host-key %u %u", &code, &sym) == 2) keys.push_back(sym);
  }
  return keys;
}

// The host's window takes key presses (hosts bind space to their transport)
// and has the keyboard focus, as a window manager gives it. Over an editor
// that wants no keys, space and A reach the host's window as if the editor
// were not there. A name typed into SAVE AS with the pointer moved off the
// editor (and off the host's window) reaches the editor whole and no key
// reaches the host's window; once the prompt has saved it and Escape has
// closed the drawer SAVE AS opened, the keys are the host's again, over the
// editor and off it; and so they are after the editor closes with the prompt
// open. In both formats (the VST3 host hands the typed keys to its view as
// well).
TEST_F(EditorEndToEnd, KeysReachTheEditorOnlyWhileItWantsThemWhereverThePointerIs) {
  constexpr unsigned space = 0x20, a = 'a';
  const auto saved = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home_ / "shared" / "ZT-41" / "Presets", ec))
      if (entry.path().filename() != "factory.toml" && entry.path().filename() != ".lock")
        names.push_back(entry.path().filename().string());
    return names;
  };
  for (const char* module : formats) {
    SCOPED_TRACE(module);
    std::filesystem::remove_all(home_ / "shared" / "ZT-41" / "Presets");
    Outcome out = run({module, "--width", "3108", "--host-keys", "on", "--move", "1554,60", "--key", "space", "--key",
                       "a", "--wait", "300"});
    ASSERT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(host_keys(out), (std::vector<unsigned>{space, a})) << "over an editor that wants no keys";

    out = run({module, "--width", "3108", "--host-keys", "on", "--click", "2526,980", "--click", "2670,980",
               "--wait-keys", "60000", "--move", "3150,1700", "--type-remapped", "Pad 1 Ä", "--key", "Enter", "--wait", "300",
               "--key", "Escape", "--wait-no-keys", "60000", "--key", "space", "--move", "1554,60", "--key", "space", "--close", "300",
               "--closed-key", "a"});
    ASSERT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(saved(), std::vector<std::string>{"Pad 1 Ä.toml"});
    EXPECT_EQ(host_keys(out), (std::vector<unsigned>{space, space, a}))
        << "keys typed off the editor reached the host, or the keyboard did not come back";

    std::filesystem::remove_all(home_ / "shared" / "ZT-41" / "Presets");
    out = run({module, "--width", "3108", "--host-keys", "on", "--click", "2670,980", "--wait-keys", "60000",
               "--move", "3150,1700", "--type", "ab", "--close", "300", "--closed-key", "a"});
    ASSERT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(host_keys(out), (std::vector<unsigned>{a})) << "the editor closed with the prompt open";
  }
}

// A size drag as `zt41-host gui`'s watcher reports it (a process of its own
// capturing the host's window, the editor's in it, every 20 ms): the
// captures, the bad ones, the steps both windows followed, and the report's
// lines for a failure message. `not_captured` holds the tool's reason when
// the machine was too busy to capture the drag.
struct DragReport {
  int captures = -1, bad = -1, followed = -1, steps = -1;
  // The median of the times from the corner's move to both windows at the
  // size, over the steps after the first (ms).
  int later_median_ms = -1;
  // The captures not whole in each step; the steps (1-based) whose size the
  // editor's window took before the host's, of `judged` seen at both.
  std::vector<int> bad_by_step;
  std::vector<int> editor_first;
  int judged = -1;
  std::optional<std::string> not_captured;
  std::string text;
};

// The whole numbers in `text` after its first `skip` characters.
std::vector<int> numbers_after(const std::string& text, std::size_t skip) {
  std::vector<int> out;
  std::istringstream in(text.substr(std::min(skip, text.size())));
  for (int n = 0; in >> n;) out.push_back(n);
  return out;
}

DragReport drag_report(const Outcome& out) {
  DragReport r;
  for (const std::string& line : out.lines) {
    if (line.starts_with("drag ") && line.find(" not captured: ") != std::string::npos) r.not_captured = line;
    int later_min = 0;
    (void)std::sscanf(line.c_str(), "steps after the first ms %d %d", &later_min, &r.later_median_ms);
    if (line.starts_with("bad by step ")) r.bad_by_step = numbers_after(line, 12);
    int first = 0, used = 0;
    if (std::sscanf(line.c_str(), "editor first %d of %d steps%n", &first, &r.judged, &used) == 2 && used > 0) {
      r.editor_first = numbers_after(line, static_cast<std::size_t>(used));
      if (static_cast<int>(r.editor_first.size()) != first) r.judged = -1;  // not as the tool says it
    }
    if (std::sscanf(line.c_str(), "drag 5 captures %d bad %d", &r.captures, &r.bad) == 2 ||
        std::sscanf(line.c_str(), "steps followed %d of %d", &r.followed, &r.steps) == 2 ||
        line.starts_with("steps after the first") || line.starts_with("bad by step") ||
        line.starts_with("editor first") ||
        line.starts_with("bad capture") || line.starts_with("follow ms") || line.starts_with("apart") ||
        line.starts_with("drag "))
      r.text += line + "\n";
  }
  return r;
}

// The resize corner dragged from outside in five steps of 60 x 34 pixels,
// each at least 250 ms and three captures long, at 1513 pixels: the
// captures of the host's window are whole panels at the window's size (the
// last face scaled or the new face), not the old picture cut at the new
// size, a picture torn between two scales or one with the host's background
// beside it; each step reaches both windows; in both formats. Between two
// X clients the host's window and the editor's cannot change at once: the
// editor's takes the size a frame after the host's, and a capture may fall
// in that frame, at most once a step.
TEST_F(EditorEndToEnd, EveryFrameOfACornerDragIsWhole) {
  still_quality_window();
  for (const char* module : formats) {
    SCOPED_TRACE(module);
    const Outcome out = run({module, "--width", "1513", "--resize-drag", "5:60,34:250"});
    ASSERT_EQ(out.status, 0) << out.errors;
    const DragReport r = drag_report(out);
    if (r.not_captured) GTEST_SKIP() << "the machine could not capture the drag: " << *r.not_captured;
    // The tool paces the drag by captures: three a step at least, and the settled face.
    EXPECT_GE(r.captures, 18) << r.text;
    EXPECT_GE(r.bad, 0) << r.text;
    EXPECT_LE(r.bad, 5) << r.text;
    EXPECT_EQ(r.followed, 5) << r.text;
  }
}

// The same drag with hosts of other timing. One that sizes its window 200 ms
// after it accepted a request: the editor's window waits for the host's and
// takes its size a frame after it (at most one capture a step, as above).
// One that sizes its
// window and the editor's itself, then tells the editor, as a window manager
// drives it: the server shows the last frame scaled the moment it reports
// the new size, but another client's request may still be served between
// the host's resize and that scaling (a few milliseconds, longer on a loaded
// machine), so a capture of the five steps may catch the old frame there:
// at most one a drag, counted over the drags of both formats; before the
// scaling was the server's, every drag showed it for 10-25 ms a step (1-3
// captures idle, 3-7 loaded). One that sizes its window only once the
// editor's has changed (a container following its child): the editor takes
// each size itself and the host follows; a capture between the two may
// catch the editor's window cut by the host's or beside its background, at
// most once a step. Such a host is waited for once, on the first step, and
// then known for what it is: the steps after it are not held for the host's
// window to move first.
TEST_F(EditorEndToEnd, EveryFrameIsWholeWhateverTheHostsTiming) {
  still_quality_window();
  struct Host {
    std::vector<std::string> args;
    int bad_at_most;  // over the drags of both formats
  };
  const std::vector<Host> hosts = {
      {{"--resize", "later", "--resize-drag", "5:60,34:250"}, 10},
      {{"--host-drag", "5:60,34:250"}, 2},
      {{"--resize", "follow", "--resize-drag", "5:60,34:250"}, 10},
  };
  for (const Host& host : hosts) {
    int bad = 0;
    std::string reports;
    for (const char* module : formats) {
      const std::string what = std::string(module) + " " + host.args[0] + " " + host.args[1];
      SCOPED_TRACE(what);
      std::vector<std::string> args = {module, "--width", "1513"};
      args.insert(args.end(), host.args.begin(), host.args.end());
      const Outcome out = run(args);
      ASSERT_EQ(out.status, 0) << out.errors;
      const DragReport r = drag_report(out);
      if (r.not_captured) GTEST_SKIP() << "the machine could not capture the drag: " << *r.not_captured;
      EXPECT_GE(r.captures, 18) << r.text;
      EXPECT_GE(r.bad, 0) << r.text;
      EXPECT_EQ(r.followed, 5) << "each step reaches both windows\n" << r.text;
      // The longest the editor waits for a host's window is 1 s.
      if (host.args[1] == "follow") {
        EXPECT_TRUE(r.later_median_ms >= 0 && r.later_median_ms < 1000)
            << "the steps after the first waited for the host's window (or none was reported)\n" << r.text;
      }
      bad += std::max(r.bad, 0);
      reports += what + ":\n" + r.text;
    }
    EXPECT_LE(bad, host.bad_at_most) << host.args.front() << "\n" << reports;
  }
}

// A host that answered one size request late (1.1 s, a load spike: past the
// editor's wait, so the editor's window took the size first and the host's
// followed it at once, as a container following its child does) and every
// later one at once. Such a host is waited for again from the next step on:
// the editor's window takes the size of each step after the first with or
// after the host's, never before it (the host's window showing it cut or
// with background beside it), and those steps' captures are whole but for
// at most one a step, as for any host that is waited for; in both formats.
TEST_F(EditorEndToEnd, AHostThatAnsweredLateOnceIsWaitedForAgain) {
  still_quality_window();
  int met = 0;
  for (const char* module : formats) {
    SCOPED_TRACE(module);
    const Outcome out = run({module, "--width", "1513", "--resize", "late-once", "--resize-drag", "5:60,34:250"});
    ASSERT_EQ(out.status, 0) << out.errors;
    const DragReport r = drag_report(out);
    if (r.not_captured) GTEST_SKIP() << "the machine could not capture the drag: " << *r.not_captured;
    EXPECT_EQ(r.followed, 5) << "each step reaches both windows\n" << r.text;
    ASSERT_EQ(r.judged, 5) << "each step's changes seen at both windows\n" << r.text;
    ASSERT_EQ(r.bad_by_step.size(), 5u) << r.text;
    // The late answer came after the editor's wait ran out: the case this
    // test is about.
    met += std::ranges::count(r.editor_first, 1) > 0;
    for (const int step : r.editor_first)
      EXPECT_EQ(step, 1) << "the editor's window took the size of a step after the late one before the host's\n"
                         << r.text;
    for (std::size_t i = 1; i < r.bad_by_step.size(); ++i)
      EXPECT_LE(r.bad_by_step[i], 1) << "step " << i + 1 << "\n" << r.text;
  }
  if (met == 0) GTEST_SKIP() << "the host's late answer came before the editor's wait ran out in both formats";
}

} // namespace
