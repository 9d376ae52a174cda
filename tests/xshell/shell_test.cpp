#include "xshell/shell.hpp"

#include <dirent.h>
#include <xcb/xtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "xshell/keys.hpp"
#include "xshell/xkb.hpp"
#include "xvfb.hpp"

namespace {

using namespace xshell;
using xshell_test::Reply;

// Records what the shell delivers; the test thread reads it under the lock.
struct Log {
  std::mutex mutex;
  std::vector<Event> events;
  std::atomic<int> frames{0};
  std::atomic<bool> destroyed{false};
  std::thread::id destroyed_on;
  std::atomic<bool> resize_asked{false};
  // While `hold` is set the window thread stays in its frame (and reads no
  // events); `holding` says it is there.
  std::atomic<bool> hold{false}, holding{false};
  // The window's own connection, which the window thread uses.
  std::atomic<xcb_connection_t*> connection{nullptr};
  // Whether the handler wants keys (asked at each frame and event).
  std::atomic<bool> keys{false};
  double resize_w = 0, resize_h = 0;

  template <typename T>
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const Event& e : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
};

class Recorder final : public Handler {
public:
  explicit Recorder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~Recorder() override {
    log_->destroyed_on = std::this_thread::get_id();
    log_->destroyed = true;
  }
  void on_frame(Window& window) override {
    ++log_->frames;
    while (log_->hold) {
      log_->holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log_->holding = false;
    // After a hold too, when the window may have been closed meanwhile.
    if (log_->resize_asked.exchange(false)) window.resize(log_->resize_w, log_->resize_h);
    window.set_cursor(log_->frames % 2 ? "bd_double_arrow" : "");
    window.want_keys(log_->keys);
  }
  Status on_event(Window& window, const Event& event) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->events.push_back(event);
    }
    window.want_keys(log_->keys);
    return Status::Captured;
  }

private:
  std::shared_ptr<Log> log_;
};

class ShellTest : public xshell_test::XFixture {
protected:
  std::unique_ptr<WindowHandle> open(xcb_window_t parent, const std::shared_ptr<Log>& log,
                                     double scale = 1.0, double w = 120, double h = 80) {
    Options options;
    options.parent = parent;
    options.title = "ZT-41";
    options.logical_width = w;
    options.logical_height = h;
    options.scale = scale;
    auto opened = WindowHandle::open_child(
        std::move(options), [log](Window& window) {
          log->connection = window.connection();
          return std::make_unique<Recorder>(log);
        });
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
    return opened ? std::move(*opened) : nullptr;
  }

  int child_count(xcb_window_t parent) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, parent), nullptr));
    return tree ? xcb_query_tree_children_length(tree.get()) : -1;
  }
  // After a close: the window is gone from the server at once when the close
  // says the server served it (`served`), else as soon as the server (busy,
  // on a loaded machine) gets to it.
  void expect_gone(xcb_window_t parent, bool served) {
    if (served) EXPECT_EQ(child_count(parent), 0) << "the close said the window was gone";
    else EXPECT_TRUE(eventually([&] { return child_count(parent) == 0; })) << "the window stays after the close";
  }

  // A window opened in `parent`, shown and holding the keyboard focus (the
  // host would give it); null when it could not be opened or shown.
  std::unique_ptr<WindowHandle> open_focused(xcb_window_t parent, const std::shared_ptr<Log>& log) {
    log->keys = true;
    auto handle = open(parent, log);
    if (!handle) return nullptr;
    if (!eventually([&] { return viewable(handle->id()); })) return nullptr;
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, handle->id(), XCB_CURRENT_TIME);
    xcb_flush(c_);
    if (!eventually([&] { return !log->all<FocusGained>().empty(); })) return nullptr;
    return handle;
  }

  xcb_keycode_t keycode_of(xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr));
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int i = 0; i < count; ++i)
      if (syms[i * map->keysyms_per_keycode] == sym) return xcb_keycode_t(setup->min_keycode + i);
    return 0;
  }

  // A keycode the server's map gives no symbols.
  xcb_keycode_t spare_keycode() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr));
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int i = count - 1; i >= 0; --i) {
      bool empty = true;
      for (int j = 0; j < map->keysyms_per_keycode; ++j) empty = empty && syms[i * map->keysyms_per_keycode + j] == 0;
      if (empty) return xcb_keycode_t(setup->min_keycode + i);
    }
    return 0;
  }
  // Gives `code` one symbol (0: none), as a program that types characters
  // the map lacks does.
  void map_key(xcb_keycode_t code, xcb_keysym_t sym) {
    xcb_change_keyboard_mapping(c_, 1, code, 1, &sym);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  // A window that exists on the server and is not mapped yet.
  xcb_window_t unmapped_window() {
    const xcb_window_t w = top_level(50, 50, 0, false);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return w;
  }

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? screen_->root : XCB_NONE, x, y, 0);
    xcb_flush(c_);
  }
};

TEST_F(ShellTest, ChildIsNamedWithoutClassBeforeItIsMapped) {
  // The test plays window manager of the parent, so the child's map request
  // comes to it as an event, and it watches the child's properties from the
  // moment the child exists: the server reports both in the order it
  // handled the shell's requests.
  const xcb_window_t parent =
      top_level(300, 200, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
  auto log = std::make_shared<Log>();
  Options options;
  options.parent = parent;
  options.title = "ZT-41";
  options.logical_width = 120;
  options.logical_height = 80;
  options.identify = [this](xcb_connection_t* c, xcb_window_t w, std::string_view title) {
    const std::uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &watch);
    Reply<xcb_get_input_focus_reply_t> synced(
        xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return name_and_map(c, w, title);
  };
  auto opened = WindowHandle::open_child(
      std::move(options), [log](Window&) { return std::make_unique<Recorder>(log); });
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const xcb_window_t child = (*opened)->id();

  bool named = false;
  auto request = next_event([&](const xcb_generic_event_t* e) {
    const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
    if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && p->window == child &&
        p->atom == XCB_ATOM_WM_NAME)
      named = true;
    return (e->response_type & 0x7f) == XCB_MAP_REQUEST;
  });
  ASSERT_TRUE(request) << "the child never asked to be mapped";
  const auto* map = reinterpret_cast<const xcb_map_request_event_t*>(request.get());
  EXPECT_EQ(map->window, child);
  EXPECT_TRUE(named) << "WM_NAME must be set before the map request";
  EXPECT_FALSE(viewable(child));

  Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, map->window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->type, XCB_ATOM_STRING);
  EXPECT_EQ(name->format, 8);
  EXPECT_EQ(std::string(static_cast<const char*>(xcb_get_property_value(name.get())),
                        xcb_get_property_value_length(name.get())),
            "ZT-41");
  Reply<xcb_get_property_reply_t> cls(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, map->window, XCB_ATOM_WM_CLASS, XCB_ATOM_ANY, 0, 64), nullptr));
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->type, XCB_ATOM_NONE) << "the window must have no WM_CLASS";

  xcb_map_window(c_, map->window);
  xcb_flush(c_);
  EXPECT_TRUE(eventually([&] { return viewable(map->window); }));
}

TEST_F(ShellTest, OpeningFailsWithoutAUsableParent) {
  auto log = std::make_shared<Log>();
  for (const xcb_window_t parent : {xcb_window_t{0}, xcb_window_t{0x7fffff0}}) {
    Options options;
    options.parent = parent;
    options.logical_width = options.logical_height = 10;
    auto opened = WindowHandle::open_child(
        options, [log](Window&) { return std::make_unique<Recorder>(log); });
    EXPECT_FALSE(opened.has_value()) << "parent " << parent;
  }
  EXPECT_FALSE(log->destroyed) << "no handler is built without a window";
}

TEST_F(ShellTest, PointerWheelAndKeysArriveAsEvents) {
  const xcb_window_t parent = top_level(300, 200);
  auto log = std::make_shared<Log>();
  auto handle = open(parent, log, 2.0);  // 240 x 160 physical pixels
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return viewable(handle->id()); }));

  fake(XCB_MOTION_NOTIFY, 0, 40, 60);
  ASSERT_TRUE(eventually([&] { return !log->all<PointerMoved>().empty(); }));
  EXPECT_FALSE(log->all<PointerEntered>().empty());
  const PointerMoved moved = log->all<PointerMoved>().back();
  EXPECT_DOUBLE_EQ(moved.x, 20.0);  // logical: physical / scale
  EXPECT_DOUBLE_EQ(moved.y, 30.0);

  fake(XCB_BUTTON_PRESS, 1);
  fake(XCB_BUTTON_RELEASE, 1);
  fake(XCB_BUTTON_PRESS, 3);
  fake(XCB_BUTTON_RELEASE, 3);
  fake(XCB_BUTTON_PRESS, 4);
  fake(XCB_BUTTON_RELEASE, 4);
  fake(XCB_BUTTON_PRESS, 5);
  fake(XCB_BUTTON_RELEASE, 5);
  ASSERT_TRUE(eventually([&] { return log->all<WheelScrolled>().size() == 2; }));
  const auto presses = log->all<ButtonPressed>();
  const auto releases = log->all<ButtonReleased>();
  ASSERT_EQ(presses.size(), 2u);
  ASSERT_EQ(releases.size(), 2u) << "wheel notches give no button releases";
  EXPECT_EQ(presses[0].button, Button::Left);
  EXPECT_EQ(presses[1].button, Button::Right);
  EXPECT_EQ(releases[0].button, Button::Left);
  const auto wheels = log->all<WheelScrolled>();
  EXPECT_EQ(wheels[0].unit, WheelScrolled::Unit::Lines);
  EXPECT_EQ(wheels[0].dy, 1.0);
  EXPECT_EQ(wheels[1].dy, -1.0);

  // Keys need a handler that wants them, and the focus; the host would give it.
  log->keys = true;
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, handle->id(), XCB_CURRENT_TIME);
  xcb_flush(c_);
  ASSERT_TRUE(eventually([&] { return !log->all<FocusGained>().empty(); }));

  struct Case {
    std::vector<xcb_keysym_t> held;  // pressed in order, released in reverse
    Key key;                         // of the last one held
    std::uint8_t modifiers;
  };
  const Case cases[] = {
      {{'a'}, {std::nullopt, "a"}, 0},
      {{0xffe1, 'a'}, {std::nullopt, "A"}, mods::shift},
      {{0xff1b}, {NamedKey::Escape, {}}, 0},
      {{0xff0d}, {NamedKey::Enter, {}}, 0},
      {{0xff08}, {NamedKey::Backspace, {}}, 0},
      {{0xff55}, {NamedKey::PageUp, {}}, 0},
      {{0xffe3, 0xff51}, {NamedKey::Left, {}}, mods::control},
  };
  for (const Case& c : cases) {
    log->clear();
    std::vector<xcb_keycode_t> codes;
    for (const xcb_keysym_t sym : c.held) {
      codes.push_back(keycode_of(sym));
      ASSERT_NE(codes.back(), 0) << "no keycode for keysym " << sym;
      fake(XCB_KEY_PRESS, codes.back());
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
    ASSERT_TRUE(eventually([&] { return log->all<KeyEvent>().size() == 2 * codes.size(); }));
    const auto keys = log->all<KeyEvent>();
    const KeyEvent& down = keys[codes.size() - 1];
    const KeyEvent& up = keys[codes.size()];
    EXPECT_EQ(down.key, c.key) << "keysym " << c.held.back();
    EXPECT_TRUE(down.down);
    EXPECT_FALSE(down.repeat);
    EXPECT_EQ(down.code, codes.back());
    EXPECT_EQ(down.modifiers & (mods::shift | mods::control | mods::alt | mods::meta), c.modifiers);
    EXPECT_EQ(up.key, c.key);
    EXPECT_FALSE(up.down);
  }

  fake(XCB_MOTION_NOTIFY, 0, 700, 500);  // off the parent
  EXPECT_TRUE(eventually([&] { return !log->all<PointerLeft>().empty(); }));
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, screen_->root, XCB_CURRENT_TIME);
  xcb_flush(c_);
  EXPECT_TRUE(eventually([&] { return !log->all<FocusLost>().empty(); }));
}

// Pointer and key events carry the X server's time of their making, also
// when the window thread reads them late: held in a frame across two clicks
// made 700 ms apart, it reads them together, each stamped when it was made.
TEST_F(ShellTest, InputCarriesTheServersTimeOfItsMaking) {
  const xcb_window_t parent = top_level(300, 200);
  auto log = std::make_shared<Log>();
  auto handle = open_focused(parent, log);
  ASSERT_TRUE(handle);
  const xcb_keycode_t a = keycode_of('a');
  ASSERT_NE(a, 0);
  // The server's time now: that of a property change on a window of the
  // test's own.
  const xcb_window_t clock = top_level(10, 10, XCB_EVENT_MASK_PROPERTY_CHANGE, false);
  const auto server_time = [&]() -> std::uint32_t {
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, clock, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    const auto e = next_event([&](const xcb_generic_event_t* e) {
      return (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
             reinterpret_cast<const xcb_property_notify_event_t*>(e)->window == clock;
    });
    EXPECT_TRUE(e) << "no property change came back";
    return e ? reinterpret_cast<const xcb_property_notify_event_t*>(e.get())->time : 0;
  };
  fake(XCB_MOTION_NOTIFY, 0, 40, 40);
  ASSERT_TRUE(eventually([&] { return !log->all<PointerMoved>().empty(); }));

  log->hold = true;
  ASSERT_TRUE(eventually([&] { return log->holding.load(); }));
  log->clear();
  const std::uint32_t first_from = server_time();
  fake(XCB_MOTION_NOTIFY, 0, 41, 40);
  fake(XCB_BUTTON_PRESS, 1);
  fake(XCB_BUTTON_RELEASE, 1);
  const std::uint32_t first_to = server_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::uint32_t second_from = server_time();
  fake(XCB_BUTTON_PRESS, 1);
  fake(XCB_BUTTON_RELEASE, 1);
  fake(XCB_BUTTON_PRESS, 4);
  fake(XCB_BUTTON_RELEASE, 4);
  fake(XCB_KEY_PRESS, a);
  fake(XCB_KEY_RELEASE, a);
  const std::uint32_t second_to = server_time();
  EXPECT_TRUE(log->all<ButtonPressed>().empty()) << "a press read while the window thread was held";
  log->hold = false;
  ASSERT_TRUE(eventually([&] { return log->all<KeyEvent>().size() == 2; }));

  // Within [from, to] on the server's clock, which wraps.
  const auto made_in = [](std::optional<std::uint32_t> t, std::uint32_t from, std::uint32_t to) {
    return t && static_cast<std::uint32_t>(*t - from) <= static_cast<std::uint32_t>(to - from);
  };
  const auto moves = log->all<PointerMoved>();
  const auto presses = log->all<ButtonPressed>();
  const auto releases = log->all<ButtonReleased>();
  const auto wheels = log->all<WheelScrolled>();
  const auto keys = log->all<KeyEvent>();
  ASSERT_EQ(moves.size(), 1u);
  ASSERT_EQ(presses.size(), 2u);
  ASSERT_EQ(releases.size(), 2u);
  ASSERT_EQ(wheels.size(), 1u);
  EXPECT_TRUE(made_in(moves[0].time, first_from, first_to));
  EXPECT_TRUE(made_in(presses[0].time, first_from, first_to));
  EXPECT_TRUE(made_in(releases[0].time, first_from, first_to));
  EXPECT_TRUE(made_in(presses[1].time, second_from, second_to));
  EXPECT_TRUE(made_in(releases[1].time, second_from, second_to));
  EXPECT_TRUE(made_in(wheels[0].time, second_from, second_to));
  EXPECT_TRUE(made_in(keys[0].time, second_from, second_to));
  EXPECT_TRUE(made_in(keys[1].time, second_from, second_to));
  EXPECT_GE(presses[1].time.value_or(0) - presses[0].time.value_or(0), second_from - first_to) << "the clicks were made 700 ms apart";
}

// The host's window takes key presses (as hosts bind space to their
// transport), the window sits in a container of it. While the handler wants
// no keys, a key pressed over the window reaches the host's window, as if the
// window were not there, and the handler gets none. A want of the handler's
// own (a frame's) takes no focus; one that comes of the user's press on the
// window takes it, so the keys reach the window wherever the pointer is and
// none reaches the host's window; the focus goes back to the host's window,
// with no loss of focus told to the handler, when the want ends, when the
// window closes, and to the host's top-level window when the one that had it
// is gone. The host hiding its window (the container first, as GTK does)
// leaves the keys to the window under the pointer, not to no window at all.
TEST_F(ShellTest, KeysGoToTheHostUnlessTheWindowWantsThemAndTheFocusComesBack) {
  const xcb_window_t parent = top_level(400, 300, XCB_EVENT_MASK_KEY_PRESS);
  const xcb_window_t container = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, container, parent, 0, 0, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c_, container);
  const auto focus = [&] {
    Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return f ? f->focus : XCB_NONE;
  };
  const auto give_focus = [&](xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  };
  give_focus(parent);  // as a window manager gives the host's window the focus
  auto log = std::make_shared<Log>();
  log->keys = false;
  auto handle = open(container, log);  // 120 x 80 at the host's window's corner
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return viewable(handle->id()); }));
  const xcb_keycode_t space = keycode_of(' '), a = keycode_of('a'), b = keycode_of('b');
  ASSERT_TRUE(space != 0 && a != 0 && b != 0);
  // Presses and releases each key; the keys the host's window was sent since
  // the last call, and those the handler got.
  const auto press = [&](std::initializer_list<xcb_keycode_t> codes) {
    for (const xcb_keycode_t code : codes) {
      fake(XCB_KEY_PRESS, code);
      fake(XCB_KEY_RELEASE, code);
    }
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  };
  const auto host_keys = [&] {
    std::vector<xcb_keycode_t> got;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      Reply<xcb_generic_event_t> event(e);
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS && k->event == parent) got.push_back(k->detail);
    }
    return got;
  };
  const auto window_keys = [&] {
    std::vector<std::uint32_t> got;
    for (const KeyEvent& k : log->all<KeyEvent>())
      if (k.down) got.push_back(k.code);
    return got;
  };
  const auto click = [&](std::int16_t x, std::int16_t y) {
    fake(XCB_MOTION_NOTIFY, 0, x, y);
    fake(XCB_BUTTON_PRESS, 1);
    fake(XCB_BUTTON_RELEASE, 1);
  };

  // Over a window that wants no keys, they are the host's.
  fake(XCB_MOTION_NOTIFY, 0, 40, 40);
  press({space, a});
  EXPECT_TRUE(eventually([&] { return host_keys().size() == 2; })) << "the keys stayed in the window";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(window_keys().empty());

  // A want of the handler's own, at a frame: keys over the window are its,
  // the focus stays where it was.
  log->keys = true;
  const int frames = log->frames;
  ASSERT_TRUE(eventually([&] { return log->frames > frames + 1; }));
  EXPECT_EQ(focus(), parent) << "a want the user did not ask for took the focus";
  press({a});
  EXPECT_TRUE(eventually([&] { return window_keys().size() == 1; }));
  EXPECT_TRUE(host_keys().empty());

  // The user's press takes the focus: keys off the window, on the host's
  // window or beyond it, are the window's.
  log->keys = false;
  ASSERT_TRUE(eventually([&] { return focus() == parent; }));
  log->clear();
  log->keys = true;
  click(40, 40);
  ASSERT_TRUE(eventually([&] { return focus() == handle->id(); })) << "the press took no focus";
  fake(XCB_MOTION_NOTIFY, 0, 300, 250);
  press({a, b});
  fake(XCB_MOTION_NOTIFY, 0, 900, 700);
  press({space});
  EXPECT_TRUE(eventually([&] { return window_keys().size() == 3; }));
  EXPECT_EQ(window_keys(), (std::vector<std::uint32_t>{a, b, space}));
  EXPECT_TRUE(host_keys().empty()) << "keys the window wanted reached the host";

  // The want ends: the focus goes back, no loss told, keys over the window
  // are the host's again.
  log->keys = false;
  EXPECT_TRUE(eventually([&] { return focus() == parent; })) << "the focus was not given back";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(log->all<FocusLost>().empty()) << "the window's own giving back told as a loss";
  fake(XCB_MOTION_NOTIFY, 0, 40, 40);
  press({space});
  EXPECT_TRUE(eventually([&] { return host_keys().size() == 1; }));

  // The one that had the focus is gone: it goes to the host's top-level window.
  const xcb_window_t other = top_level(50, 50);  // over the corner of the host's window
  ASSERT_TRUE(eventually([&] { return viewable(other); }));
  give_focus(other);
  log->keys = true;
  click(100, 60);
  ASSERT_TRUE(eventually([&] { return focus() == handle->id(); }));
  xcb_destroy_window(c_, other);
  log->keys = false;
  EXPECT_TRUE(eventually([&] { return focus() == parent; })) << "the focus stayed with the window";

  // The host hides its window while the window holds the focus.
  log->keys = true;
  click(40, 40);
  ASSERT_TRUE(eventually([&] { return focus() == handle->id(); }));
  xcb_unmap_window(c_, container);
  xcb_unmap_window(c_, parent);
  EXPECT_EQ(focus(), static_cast<xcb_window_t>(XCB_INPUT_FOCUS_POINTER_ROOT)) << "the keys went nowhere";
  xcb_map_window(c_, parent);
  xcb_map_window(c_, container);
  ASSERT_TRUE(eventually([&] { return viewable(handle->id()); }));
  give_focus(parent);

  // The window closes while it wants keys: the focus is the host's as the
  // close returns.
  click(40, 40);
  ASSERT_TRUE(eventually([&] { return focus() == handle->id(); }));
  handle->close();
  EXPECT_EQ(focus(), parent);
  host_keys();
  press({b});
  EXPECT_TRUE(eventually([&] { return host_keys().size() == 1; }));
}

// A host may hide the editor while a button is held on it (Ardour hides a
// plug-in's window when it is closed and shows the same one again): the
// server ends the window's grab and the release goes elsewhere. The handler
// still gets the press's release, once, marked lost, when the button is let
// go: while the window is hidden, or after it is shown again. A release the
// window sees is never taken for a lost one.
TEST_F(ShellTest, APressWhoseReleaseGoesElsewhereEndsWithALostRelease) {
  const xcb_window_t parent = top_level(300, 200);
  auto log = std::make_shared<Log>();
  auto handle = open(parent, log);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return viewable(handle->id()); }));
  const auto releases = [&] { return log->all<ButtonReleased>(); };

  fake(XCB_MOTION_NOTIFY, 0, 40, 40);
  for (int i = 0; i < 20; ++i) {
    fake(XCB_BUTTON_PRESS, 1);
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fake(XCB_BUTTON_RELEASE, 1);
  }
  ASSERT_TRUE(eventually([&] { return releases().size() == 20; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(releases().size(), 20u);
  for (const ButtonReleased& r : releases()) EXPECT_FALSE(r.lost) << "a click's release taken for a lost one";

  for (const bool released_while_hidden : {true, false}) {
    SCOPED_TRACE(released_while_hidden ? "released while hidden" : "held until shown again");
    log->clear();
    fake(XCB_MOTION_NOTIFY, 0, 40, 40);
    fake(XCB_BUTTON_PRESS, 1);
    fake(XCB_MOTION_NOTIFY, 0, 40, 30);
    ASSERT_TRUE(eventually([&] { return !log->all<ButtonPressed>().empty() && !log->all<PointerMoved>().empty(); }));

    xcb_unmap_window(c_, parent);
    xcb_flush(c_);
    ASSERT_TRUE(eventually([&] { return !viewable(handle->id()); }));
    fake(XCB_MOTION_NOTIFY, 0, 600, 500);
    if (released_while_hidden) {
      fake(XCB_BUTTON_RELEASE, 1);
      EXPECT_TRUE(eventually([&] { return !releases().empty(); })) << "the hidden window's press never ended";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(releases().empty()) << "a press ended while the button is still held";
    }
    xcb_map_window(c_, parent);
    xcb_flush(c_);
    ASSERT_TRUE(eventually([&] { return viewable(handle->id()); }));
    if (!released_while_hidden) {
      fake(XCB_BUTTON_RELEASE, 1);  // off the window
      EXPECT_TRUE(eventually([&] { return !releases().empty(); })) << "the press never ended";
    }
    fake(XCB_MOTION_NOTIFY, 0, 50, 50);
    fake(XCB_MOTION_NOTIFY, 0, 60, 50);
    ASSERT_TRUE(eventually([&] { return log->all<PointerMoved>().size() >= 3; }));
    ASSERT_EQ(releases().size(), 1u);
    EXPECT_TRUE(releases()[0].lost);
    EXPECT_EQ(releases()[0].button, Button::Left);
  }
}

// While another client holds the server the window's query of the pointer's
// buttons waits, and the answer the server makes once it lets go (after a
// release, before the next press) reaches a window that is busy in a frame
// only after that next press: the answer says nothing of the press, which
// must go on until its own release, never ended as lost.
TEST_F(ShellTest, AnAnswerOfTheButtonsNeverEndsAPressMadeAfterIt) {
  const xcb_window_t parent = top_level(300, 200);
  auto log = std::make_shared<Log>();
  auto handle = open(parent, log);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return viewable(handle->id()); }));
  xcb_connection_t* const window_connection = log->connection;
  ASSERT_NE(window_connection, nullptr);
  const auto releases = [&] { return log->all<ButtonReleased>(); };
  const auto button_down = [&] {
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
    return p && (p->mask & XCB_BUTTON_MASK_1) != 0;
  };

  fake(XCB_MOTION_NOTIFY, 0, 40, 40);
  fake(XCB_BUTTON_PRESS, 1);
  ASSERT_TRUE(eventually([&] { return log->all<ButtonPressed>().size() == 1; }));

  xcb_grab_server(c_);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  // A frame begun after the grab has asked for the buttons: the query waits.
  const int grabbed_at = log->frames;
  ASSERT_TRUE(eventually([&] { return log->frames >= grabbed_at + 2; }));
  log->hold = true;
  ASSERT_TRUE(eventually([&] { return log->holding.load(); }));
  fake(XCB_BUTTON_RELEASE, 1);  // served during the grab: before the query
  xcb_ungrab_server(c_);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  // The next press is sent behind the query on the window's own connection,
  // so the server makes it after it has answered the query.
  xcb_test_fake_input(window_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(window_connection);
  ASSERT_TRUE(eventually(button_down));
  // The window reads the release, the answer and the press together.
  const int released_at = log->frames;
  log->hold = false;
  ASSERT_TRUE(eventually([&] { return log->frames >= released_at + 3; }));
  ASSERT_EQ(log->all<ButtonPressed>().size(), 2u);
  ASSERT_EQ(releases().size(), 1u) << "the second press was ended before its release";
  EXPECT_FALSE(releases()[0].lost);

  fake(XCB_BUTTON_RELEASE, 1);
  ASSERT_TRUE(eventually([&] { return releases().size() == 2; }));
  EXPECT_FALSE(releases()[1].lost) << "the second press's own release came as a lost one";
}

// `xdotool type` types a character the map lacks by giving a spare key its
// symbol, pressing the key and taking the symbol away again. The window
// reads the key in the map it was typed in: when it handles the key at once,
// and when it handles it only after the key has changed again (it was busy
// drawing a frame).
TEST_F(ShellTest, AKeyIsReadInTheMapItWasTypedIn) {
  const xcb_window_t parent = top_level(300, 200);
  auto log = std::make_shared<Log>();
  auto handle = open_focused(parent, log);
  ASSERT_TRUE(handle) << "the window was not opened, shown and focused";
  const xcb_keycode_t spare = spare_keycode();
  ASSERT_NE(spare, 0) << "no keycode without symbols";
  const auto type = [&] {
    fake(XCB_KEY_PRESS, spare);
    fake(XCB_KEY_RELEASE, spare);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  };
  const auto typed = [&] {
    std::vector<std::string> texts;
    for (const KeyEvent& k : log->all<KeyEvent>())
      if (k.down) texts.push_back(k.unreadable ? "(unreadable)" : k.key.text);
    return texts;
  };

  // Handled at once: a legacy Cyrillic keysym, then a Unicode one.
  log->clear();
  map_key(spare, 0x6d6);  // Cyrillic_zhe
  type();
  ASSERT_TRUE(eventually([&] { return log->all<KeyEvent>().size() == 2; }));
  map_key(spare, 0x1000430);  // а
  type();
  ASSERT_TRUE(eventually([&] { return log->all<KeyEvent>().size() == 4; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{"ж", "а"}));

  // Handled late: the key changed again after each press before the window
  // read it. The history thread reads each change before the next when they
  // are made 20 ms apart (a typing program's are 6 ms apart by default).
  const auto handled_late = [&](bool apart) {
    log->clear();
    log->hold = true;
    EXPECT_TRUE(eventually([&] { return log->holding.load(); }));
    const auto pause = [&] {
      if (apart) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    map_key(spare, 0x1000440);  // р
    type();
    pause();
    map_key(spare, 0x100043f);  // п
    type();
    pause();
    map_key(spare, 0);
    log->hold = false;
    EXPECT_TRUE(eventually([&] { return log->all<KeyEvent>().size() == 4; }));
    return typed();
  };
  EXPECT_EQ(handled_late(true), (std::vector<std::string>{"р", "п"}));
  // Changed within one ms the keys are still told apart, by order: each is
  // its own letter, or unreadable where its map changed again before the
  // history could read it; never the other key's letter.
  const auto late = handled_late(false);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_TRUE(late[0] == "р" || late[0] == "(unreadable)") << late[0];
  EXPECT_TRUE(late[1] == "п" || late[1] == "(unreadable)") << late[1];
}

// The window reads a key in the history's map when the key changed after it
// was pressed. The press is found there by the map changes that came before
// it, the same for a press another client sent to the window, and a key no
// change touched before its press is read in the map the history read
// first. The window thread is held in a frame meanwhile.
TEST_F(ShellTest, AKeyChangedAfterItsPressIsFoundInTheHistoryByTheChangesBeforeIt) {
  // The first key a server is sent through the test extension switches the
  // core keyboard to the extension's device: a change of every key, whose
  // read may come after the change this test makes right after the press.
  // That switch is made before the window opens.
  fake(XCB_KEY_PRESS, keycode_of('q'));
  fake(XCB_KEY_RELEASE, keycode_of('q'));
  const xcb_window_t parent = top_level(300, 200);
  auto log = std::make_shared<Log>();
  auto handle = open_focused(parent, log);
  ASSERT_TRUE(handle) << "the window was not opened, shown and focused";
  const xcb_keycode_t spare = spare_keycode(), q = keycode_of('q');
  ASSERT_NE(spare, 0) << "no keycode without symbols";
  ASSERT_NE(q, 0);
  // The Q key's symbols, put back at the end.
  Reply<xcb_get_keyboard_mapping_reply_t> row(
      xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, q, 1), nullptr));
  ASSERT_TRUE(row);

  log->clear();
  log->hold = true;
  ASSERT_TRUE(eventually([&] { return log->holding.load(); }));
  // Only the window's own connection is sent this one.
  xcb_key_press_event_t sent{};
  sent.response_type = XCB_KEY_PRESS;
  sent.detail = q;
  sent.root = screen_->root;
  sent.event = handle->id();
  sent.same_screen = 1;
  xcb_send_event(c_, 0, handle->id(), 0, reinterpret_cast<const char*>(&sent));
  map_key(spare, 0x6d6);  // another key changes: the window reads the map again at the next key
  fake(XCB_KEY_PRESS, q);
  fake(XCB_KEY_RELEASE, q);
  map_key(q, 0x1000440);  // р: the map the window reads no longer types q
  log->hold = false;
  EXPECT_TRUE(eventually([&] { return log->all<KeyEvent>().size() == 3; }));
  map_key(spare, 0);
  xcb_change_keyboard_mapping(c_, 1, q, row->keysyms_per_keycode, xcb_get_keyboard_mapping_keysyms(row.get()));
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));

  const auto keys = log->all<KeyEvent>();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].key.text, "q") << "the sent press";
  EXPECT_FALSE(keys[1].unreadable) << "the press is in the history";
  EXPECT_EQ(keys[1].key.text, "q");
  EXPECT_TRUE(keys[1].down);
  EXPECT_FALSE(keys[2].unreadable) << "a release releases what its press gave";
  EXPECT_EQ(keys[2].key.text, "q");
  EXPECT_FALSE(keys[2].down);
}

TEST_F(ShellTest, ResizesArriveInLogicalAndPhysicalPixelsAndExposuresAsRedraws) {
  const xcb_window_t parent = top_level(400, 300);
  auto log = std::make_shared<Log>();
  auto handle = open(parent, log, 2.0, 100, 50);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return viewable(handle->id()); }));
  Reply<xcb_get_geometry_reply_t> g(
      xcb_get_geometry_reply(c_, xcb_get_geometry(c_, handle->id()), nullptr));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 200);
  EXPECT_EQ(g->height, 100);

  // From outside (the host resizes the child) ...
  const std::uint32_t size[] = {300, 120};
  xcb_configure_window(c_, handle->id(), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  xcb_flush(c_);
  ASSERT_TRUE(eventually([&] { return log->all<Resized>().size() == 1; }));
  Resized r = log->all<Resized>().back();
  EXPECT_EQ(r.physical_width, 300u);
  EXPECT_EQ(r.physical_height, 120u);
  EXPECT_DOUBLE_EQ(r.logical_width, 150.0);
  EXPECT_DOUBLE_EQ(r.logical_height, 60.0);
  EXPECT_DOUBLE_EQ(r.scale, 2.0);

  // ... and asked for by the handler on its frame.
  log->resize_w = 80.5;
  log->resize_h = 40;
  log->resize_asked = true;
  ASSERT_TRUE(eventually([&] { return log->all<Resized>().size() == 2; }));
  r = log->all<Resized>().back();
  EXPECT_EQ(r.physical_width, 161u);
  EXPECT_EQ(r.physical_height, 80u);

  // An exposure left over from the resizes may still arrive after the clear,
  // so at least one redraw request, not exactly one.
  log->clear();
  xcb_clear_area(c_, 1, handle->id(), 0, 0, 0, 0);  // exposes the whole window
  xcb_flush(c_);
  EXPECT_TRUE(eventually([&] { return !log->all<RedrawRequested>().empty(); }));
}

// The history thread reads each change with a round trip. Another client
// holding the server (a window manager, a screen locker) leaves that round
// trip unanswered: closing the window must not wait for the grab to end.
TEST_F(ShellTest, TheKeymapHistoryStopsWhileAnotherClientHoldsTheServer) {
  auto history = xkb::KeyHistory::start(server_->display(), unmapped_window());
  if (!history) GTEST_SKIP() << "no keyboard extension";
  const xcb_keycode_t spare = spare_keycode();
  ASSERT_NE(spare, 0) << "no keycode without symbols";
  xcb_grab_server(c_);
  // Reported to the history thread, whose read of it then waits for the grab.
  map_key(spare, 0x1000436);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stopped = std::async(std::launch::async, [&] { history.reset(); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  xcb_ungrab_server(c_);
  map_key(spare, 0);
  stopped.wait();
  EXPECT_TRUE(in_time) << "the history's thread waited for the server's grab to end";
}

// The ids of this process's threads. A thread is started and joined first:
// a sanitizer's runtime starts a thread of its own beside the process's first
// one, which would otherwise count as the window's.
std::set<std::string> thread_ids() {
  static const bool runtime_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtime_up;
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

// How many of `ids` are not in `before`.
std::size_t new_among(const std::set<std::string>& ids, const std::set<std::string>& before) {
  std::size_t n = 0;
  for (const std::string& id : ids) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

// Each window's threads are told apart by their ids, not by a count of the
// process's threads: a thread joined just before can still be listed for a
// while as the kernel finishes its exit (longer on a busy machine), and a
// count taken then is one too high for good.
TEST_F(ShellTest, CyclesLeaveNoThreadAndNoWindowBehind) {
  const xcb_window_t parent = top_level(200, 200);
  // The window thread, and where the server has the keyboard extension the
  // thread that keeps the keyboard map's history.
  const std::size_t per_window = 1 + (xkb::KeyHistory::start(server_->display(), unmapped_window()) != nullptr ? 1 : 0);
  for (int cycle = 0; cycle < 20; ++cycle) {
    const std::set<std::string> before = thread_ids();
    auto log = std::make_shared<Log>();
    auto handle = open(parent, log);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(eventually([&] { return new_among(thread_ids(), before) == per_window; }))
        << new_among(thread_ids(), before);
    ASSERT_TRUE(eventually([&] { return log->frames >= 2; })) << "frames keep coming";
    handle->close();
    handle->close();  // a second close does nothing
    handle.reset();
    // The handler is dropped on the window thread, after `WillClose`.
    ASSERT_TRUE(eventually([&] { return log->destroyed.load(); }));
    EXPECT_NE(log->destroyed_on, std::this_thread::get_id()) << "on the window thread";
    {
      std::lock_guard lock(log->mutex);
      ASSERT_FALSE(log->events.empty());
      EXPECT_TRUE(std::holds_alternative<WillClose>(log->events.back()));
    }
    EXPECT_TRUE(eventually([&] { return new_among(thread_ids(), before) == 0; })) << "a window's thread stays";
  }
  EXPECT_TRUE(eventually([&] { return child_count(parent) == 0; })) << "every child window is destroyed";
}

// The window thread held in its frame (as by a present waiting for a busy
// server, or a lock): the close returns all the same, with the window gone
// from the server, and so does dropping the handle. The thread ends on its
// own once let go, its frame's requests on the window it no longer has
// failing harmlessly, and it counts among the windows ending until then.
TEST_F(ShellTest, CloseAndTheHandleWaitForNothingTheWindowThreadDoes) {
  const xcb_window_t parent = top_level(200, 200);
  const std::set<std::string> before = thread_ids();
  auto log = std::make_shared<Log>();
  auto handle = open(parent, log);
  ASSERT_TRUE(handle);
  log->hold = true;
  ASSERT_TRUE(eventually([&] { return log->holding.load(); }));
  const int ending_before = WindowHandle::ending();
  const bool gone = handle->close();
  EXPECT_TRUE(log->holding) << "the close waited for the frame";
  EXPECT_FALSE(log->destroyed);
  EXPECT_EQ(WindowHandle::ending(), ending_before + 1);
  expect_gone(parent, gone);
  handle.reset();
  EXPECT_TRUE(log->holding) << "dropping the handle waited for the frame";
  // The frame goes on with the window destroyed: it asks for a new size and
  // a cursor.
  log->resize_w = 150;
  log->resize_h = 90;
  log->resize_asked = true;
  log->hold = false;
  EXPECT_TRUE(eventually([&] { return WindowHandle::ending() <= ending_before; }));
  EXPECT_TRUE(eventually([&] { return log->destroyed.load(); }));
  EXPECT_TRUE(eventually([&] { return new_among(thread_ids(), before) == 0; })) << "the window's thread stays";
  // The server still serves this process's connections.
  EXPECT_NE(top_level(10, 10), 0u);
  EXPECT_TRUE(viewable(parent));
}

// A server that goes away under an open window (it crashed, or the session
// ended) ends the window's work, never the process: the window thread's
// writes to the closed connection, and the close's, fail as the connection's
// error and raise no SIGPIPE (which would end a host that keeps the default
// action). The frames write to the server at every step (a cursor).
TEST_F(ShellTest, AServerThatGoesAwayEndsTheWindowNotTheProcess) {
  const char* const display_before = std::getenv("DISPLAY");
  const std::string kept = display_before != nullptr ? display_before : "";
  for (int round = 0; round < 2; ++round) {
    auto server = std::make_unique<xshell_test::Xvfb>();
    if (kept.empty()) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", kept.c_str(), 1);
    ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
    xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t parent = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, parent, screen->root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, parent);
    xcb_flush(c);
    auto log = std::make_shared<Log>();
    Options options;
    options.parent = parent;
    options.display = server->display();
    options.title = "ZT-41";
    options.logical_width = 120;
    options.logical_height = 80;
    auto opened =
        WindowHandle::open_child(std::move(options), [log](Window&) { return std::make_unique<Recorder>(log); });
    ASSERT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
    std::unique_ptr<WindowHandle> handle = std::move(*opened);
    ASSERT_TRUE(eventually([&] { return log->frames >= 3; }));
    // Gone while the thread draws; closed once the thread has seen it (the
    // first round), or at once (the second).
    server.reset();
    if (round == 0) {
      EXPECT_TRUE(eventually([&] { return log->destroyed.load(); })) << "the window's work goes on without its server";
    }
    handle->close();
    handle.reset();
    EXPECT_TRUE(eventually([&] { return log->destroyed.load(); }));
    xcb_disconnect(c);
  }
}

// A handler that leaves work to the window thread for after the close; the
// work waits until the test lets it go on (at most 10 s).
class Leaving final : public Handler {
public:
  explicit Leaving(Window& window, std::shared_future<void> go, std::shared_ptr<std::atomic<int>> stage)
      : window_(window), go_(std::move(go)), stage_(std::move(stage)) {}
  ~Leaving() override {
    window_.after_close([go = go_, stage = stage_] {
      stage->store(1);
      (void)go.wait_for(std::chrono::seconds(10));
      stage->store(2);
    });
  }
  void on_frame(Window&) override {}
  Status on_event(Window&, const Event&) override { return Status::Ignored; }

private:
  Window& window_;
  std::shared_future<void> go_;
  std::shared_ptr<std::atomic<int>> stage_;
};

TEST_F(ShellTest, TheWorkLeftToTheWindowThreadIsDoneAfterTheHandleIsGone) {
  const xcb_window_t parent = top_level(200, 200);
  std::promise<void> go;
  const std::shared_future<void> gone_on = go.get_future().share();
  auto stage = std::make_shared<std::atomic<int>>(0);
  Options options;
  options.parent = parent;
  options.title = "ZT-41";
  options.logical_width = 120;
  options.logical_height = 80;
  auto opened = WindowHandle::open_child(std::move(options), [&](Window& window) {
    return std::make_unique<Leaving>(window, gone_on, stage);
  });
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto handle = std::move(*opened);
  // The work left waits for `go`: a close or a drop that waited for it would
  // return only once it gave up waiting, its work done.
  expect_gone(parent, handle->close());
  ASSERT_TRUE(eventually([&] { return stage->load() == 1; }));
  handle.reset();
  EXPECT_EQ(stage->load(), 1);
  go.set_value();
  EXPECT_TRUE(eventually([&] { return stage->load() == 2; }));
}

TEST(Keys, KeysymsGiveNamedKeysOrText) {
  struct Case {
    std::uint32_t keysym;
    Key key;
  };
  const Case cases[] = {
      {0xff0d, {NamedKey::Enter, {}}},     {0xff8d, {NamedKey::Enter, {}}},
      {0xff9a, {NamedKey::PageUp, {}}},    {0xffff, {NamedKey::Delete, {}}},
      {0xffe9, {NamedKey::Alt, {}}},       {0xffc9, {NamedKey::F12, {}}},
      {'z', {std::nullopt, "z"}},          {' ', {std::nullopt, " "}},
      {0xffb7, {std::nullopt, "7"}},       {0xffad, {std::nullopt, "-"}},
      {0xffae, {std::nullopt, "."}},       {0xe9, {std::nullopt, "\xc3\xa9"}},
      {0x010020ac, {std::nullopt, "\xe2\x82\xac"}},
      {0xfe52, {}},                        // a dead key types nothing by itself
      {0x01000007, {}},                    // nor does a control character
      {0x0100d800, {}},                    // nor half a surrogate pair
      {0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys::key_from_keysym(c.keysym), c.key) << c.keysym;
}

TEST(Keys, ShiftCapsLockAndNumLockChooseTheSymbol) {
  const std::uint32_t letter[] = {'q', 0};  // maps often give only the lower case
  const std::uint32_t digit[] = {'1', '!'};
  const std::uint32_t pad[] = {0xff9c, 0xffb1};  // KP_End, KP_1
  struct Case {
    std::span<const std::uint32_t> syms;
    std::uint8_t mods;
    std::uint32_t chosen;
  };
  const Case cases[] = {
      {letter, 0, 'q'},
      {letter, mods::shift, 'Q'},
      {letter, mods::caps_lock, 'Q'},
      {letter, mods::caps_lock | mods::shift, 'q'},
      {digit, mods::caps_lock, '1'},
      {digit, mods::shift, '!'},
      {pad, 0, 0xff9c},
      {pad, mods::num_lock, 0xffb1},
      {pad, mods::num_lock | mods::shift, 0xff9c},
      {{}, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keys::choose_keysym(c.syms, c.mods), c.chosen) << int(c.mods);
  EXPECT_EQ(keys::modifiers_from_state(0x01 | 0x04 | 0x08 | 0x40),
            mods::shift | mods::control | mods::alt | mods::meta);
}

} // namespace

// A second layout types its own letters: the group the server reports in the
// event's state (bits 13-14) chooses the layout, with its own shift levels.
TEST(Keys, TheLayoutGroupInTheStateChoosesTheLayout) {
  const auto layouts = xshell::xkb::Layouts::from_names("evdev", "pc105", "us,ru");
  if (!layouts.ready()) GTEST_SKIP() << "libxkbcommon or its layout data is not installed";
  constexpr std::uint8_t q = 24, one = 10;  // evdev keycodes of the Q and 1 keys
  constexpr std::uint16_t shift = 0x01, lock = 0x02, second = 1u << 13;
  struct Case {
    std::uint8_t code;
    std::uint16_t state;
    std::uint32_t keysym;
  };
  const Case cases[] = {
      {q, 0, 'q'},
      {q, shift, 'Q'},
      {q, lock, 'Q'},
      {q, second, 0x6ca},          // Cyrillic_shorti
      {q, second | shift, 0x6ea},  // Cyrillic_SHORTI
      {q, second | lock, 0x6ea},
      {one, second, '1'},
      {one, second | shift, '!'},
  };
  for (const Case& c : cases)
    EXPECT_EQ(layouts.keysym(c.code, c.state), c.keysym) << int(c.code) << " state " << c.state;
  EXPECT_EQ(layouts.key(q, second), (Key{std::nullopt, "\xd0\xb9"}));  // й
  EXPECT_EQ(layouts.key(q, 0), (Key{std::nullopt, "q"}));
  EXPECT_EQ(layouts.key(36, second), (Key{NamedKey::Enter, {}}));  // Return stays a named key
}

// The shell reads the server's layouts through XKB where the server has it
// (a private Xvfb does), so the key tests above run through that path.
TEST_F(ShellTest, TheServersLayoutsAreRead) {
  xcb_connection_t* c = xcb_connect(server_->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const auto layouts = xshell::xkb::Layouts::from_server(c);
  if (!xshell::xkb::Layouts::from_names("evdev", "pc105", "us").ready())
    GTEST_SKIP() << "libxkbcommon is not installed";
  EXPECT_TRUE(layouts.ready());
  xcb_disconnect(c);
}
