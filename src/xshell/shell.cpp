#include "xshell/shell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <xcb/xcbext.h>

#include "xshell/connect.hpp"
#include "xshell/cursors.hpp"
#include "xshell/keys.hpp"
#include "xshell/xkb.hpp"
#include "zt41_rt/held.hpp"

namespace xshell {

namespace {

// The keyboard focus the window took for its keys: where it was before (a
// window, or none or pointer-root as the server names them) with its revert
// mode, the host's top-level window holding the window (where it goes when
// the one before is gone) and the time of the user's event the take used.
struct TakenFocus {
  xcb_window_t back = XCB_NONE;
  std::uint8_t revert = XCB_INPUT_FOCUS_PARENT;
  xcb_window_t top = XCB_NONE;
  xcb_timestamp_t time = XCB_CURRENT_TIME;
};

// The focus taken, as the window thread and the handle's close share it:
// whichever of them takes the record gives the focus back.
class FocusRecord {
public:
  void keep(const TakenFocus& taken) {
    const std::lock_guard lock(mutex_);
    taken_ = taken;
  }
  std::optional<TakenFocus> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(taken_, std::nullopt);
  }
  // A take made: `taken` is kept unless one is held already, which is then
  // given back with this take's time (the server's focus time is this
  // one's).
  void hold(const TakenFocus& taken) {
    const std::lock_guard lock(mutex_);
    if (taken_) taken_->time = taken.time;
    else taken_ = taken;
  }

private:
  zt41_rt::held::Mutex mutex_{"the focus the window took"};
  std::optional<TakenFocus> taken_;
};

// Gives the focus `taken` back without waiting for the server: to the host's
// top-level window first, then to where it was, which fails harmlessly when
// that window is gone. Both with the take's time, so the server ignores
// them once anyone has moved the focus since.
void give_back_unseen(xcb_connection_t* c, const TakenFocus& taken) {
  if (taken.back > XCB_INPUT_FOCUS_POINTER_ROOT && taken.top != XCB_NONE && taken.top != taken.back)
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, taken.top, taken.time);
  xcb_set_input_focus(c, taken.revert, taken.back, taken.time);
}

// What the window selects: its pointer, window and focus events, property
// changes (the key history's mark) and, while its handler wants them, its
// key events. Without them a key pressed over the window goes to its parent,
// the host's, as if the window were not there.
std::uint32_t window_events(bool keys) noexcept {
  const std::uint32_t always =
      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_ENTER_WINDOW |
      XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE |
      XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE;
  return keys ? always | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE : always;
}

} // namespace

struct WindowHandle::Shared {
  std::atomic<bool> stop{false};
  int wake = -1;  // eventfd that interrupts the window thread's wait
  // The handle's own connection, from which a close destroys the window
  // (none when it could not be made: the thread destroys it as it ends);
  // used by the closing thread only.
  xcb_connection_t* closer = nullptr;
  // Guarded by the ending list's mutex (see `ending_list`): the thread has
  // ended its work; a close counted it among the windows ending.
  bool ended = false;
  bool counted = false;
  FocusRecord focus;  // the keyboard focus the window took
  ~Shared() {
    if (wake >= 0) ::close(wake);
    if (closer != nullptr) xcb_disconnect(closer);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// The windows of the process asked to close whose threads have not ended.
// Never destroyed: window threads reach it as they end, at the process's
// exit too.
struct Ending {
  zt41_rt::held::Mutex mutex{"the ending windows"};
  int count = 0;
};

Ending& ending_list() {
  static Ending* const list = new Ending;
  return *list;
}

// The window thread's last step: its work is done.
void mark_ended(WindowHandle::Shared& shared) {
  Ending& list = ending_list();
  const std::lock_guard lock(list.mutex);
  shared.ended = true;
  if (shared.counted) --list.count;
}

// Waits for the reply (or error) of request `sequence` on `c`, which only
// this thread reads, until `until`; whether it came.
bool reply_by(xcb_connection_t* c, unsigned int sequence, Clock::time_point until) {
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
      std::free(reply);
      std::free(error);
      return xcb_connection_has_error(c) == 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

// X sizes are 16-bit; a window is at least one pixel.
std::uint16_t physical(double logical, double scale) noexcept {
  const double p = logical * scale;
  if (!std::isfinite(p) || p < 1.0) return 1;
  if (p > 32767.0) return 32767;
  return static_cast<std::uint16_t>(std::round(p));
}

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

Button button_of(std::uint8_t detail) noexcept {
  switch (detail) {
    case 1: return Button::Left;
    case 2: return Button::Middle;
    case 3: return Button::Right;
    case 8: return Button::Back;
    case 9: return Button::Forward;
    default: return Button::Other;
  }
}

class XWindow final : public Window {
public:
  XWindow(xcb_connection_t* c, xcb_screen_t* screen, xcb_window_t w, double scale, std::uint16_t pw,
          std::uint16_t ph, const std::string& display, xcb_window_t parent,
          std::pair<std::uint32_t, std::uint32_t> parent_size, const std::atomic<bool>& stop, FocusRecord& focus)
      : connection_(c), window_(w), scale_(scale), width_(pw), height_(ph), parent_(parent),
        parent_size_(parent_size), display_(display), cursors_(c, screen, system_cursor_library()), stop_(stop),
        focus_(focus) {
    // The window exists once the first read of the map has made its round
    // trip; the history marks where it starts before the window is mapped.
    load_keyboard();
    top_ = top_level();
    if (layouts_.ready()) history_ = xkb::KeyHistory::start(display, window_);
  }

  xcb_connection_t* connection() const noexcept override { return connection_; }
  xcb_window_t id() const noexcept override { return window_; }
  double scale() const noexcept override { return scale_; }

  void resize(double logical_width, double logical_height) override {
    const std::uint32_t values[] = {physical(logical_width, scale_), physical(logical_height, scale_)};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
  }

  std::optional<std::string> display_name() const override { return display_; }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> parent_size() const noexcept override {
    return parent_size_;
  }
  xcb_window_t parent_id() const noexcept override { return parent_; }

  bool closing() const noexcept override { return stop_.load(std::memory_order_acquire); }
  void set_cursor(std::string_view name) override {
    if (name == cursor_name_) return;
    cursor_name_ = name;
    const xcb_cursor_t cursor = cursors_.get(cursor_name_);
    xcb_change_window_attributes(connection_, window_, XCB_CW_CURSOR, &cursor);
  }

  void after_close(std::function<void()> work) override { left_.push_back(std::move(work)); }

  // The window selects its key events only while the handler wants keys. A
  // want that comes of the user's own press or key on the window (the event
  // being handled) also takes the keyboard focus, with that event's time, so
  // the keys reach the window wherever the pointer is; the focus goes back
  // to where it was when the want ends. A want that came of itself (a view
  // opened by the editor, not by the user) takes no focus: it is never taken
  // from another application the user is in.
  void want_keys(bool wanted) override {
    if (wanted != keys_wanted_) {
      keys_wanted_ = wanted;
      const std::uint32_t events = window_events(wanted);
      xcb_change_window_attributes(connection_, window_, XCB_CW_EVENT_MASK, &events);
      if (!wanted) give_focus_back();
      else if (asked_focus_) asked_focus_->give_back = false;  // wanted again before the take's answer came
    }
    if (wanted && input_time_ && !focused_) take_focus(*input_time_);
  }

  // The user's input on the window being handled next (a button or a key the
  // server made, with its time); none between events.
  void handling(const xcb_generic_event_t* e) noexcept {
    input_time_.reset();
    if (e == nullptr) return;
    switch (e->response_type) {  // a sent event has bit 7 set: not the user's
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE:
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        const auto* input = reinterpret_cast<const xcb_button_press_event_t*>(e);  // key events' layout too
        if (input->event == window_) input_time_ = input->time;
        break;
      }
      default: break;
    }
  }

  // Reads the answers the focus's take and giving back asked for, when they
  // have come.
  void settle_focus() {
    if (asked_focus_) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(connection_, asked_focus_->sequence, &reply, &error) == 0) return;
      std::free(error);
      Reply<xcb_get_input_focus_reply_t> was(static_cast<xcb_get_input_focus_reply_t*>(reply));
      const Asked asked = *std::exchange(asked_focus_, std::nullopt);
      // Held already (the take's report still to come): the take held before
      // stays.
      if (was && was->focus != window_) focus_.keep(TakenFocus{was->focus, was->revert_to, top_, asked.time});
      if (asked.give_back) give_focus_back();
    }
    if (asked_back_) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(connection_, asked_back_->sequence, &reply, &error) == 0) return;
      std::free(error);
      Reply<xcb_get_window_attributes_reply_t> back(static_cast<xcb_get_window_attributes_reply_t*>(reply));
      const TakenFocus taken = std::exchange(asked_back_, std::nullopt)->taken;
      const bool takes = back && back->map_state == XCB_MAP_STATE_VIEWABLE;
      given_back_ = xcb_set_input_focus(connection_, takes ? taken.revert : std::uint8_t{XCB_INPUT_FOCUS_POINTER_ROOT},
                                        takes ? taken.back : taken.top, taken.time)
                        .sequence;
    }
  }

  // Gives the focus taken back as the window ends (unless the handle's close
  // did already).
  void end_focus() {
    if (const auto taken = focus_.take()) give_back_unseen(connection_, *taken);
  }
  // Does the work left for after the close, in order.
  void do_left() {
    for (auto& work : left_) {
      work();
      work = nullptr;
    }
    left_.clear();
  }

  ~XWindow() override {
    do_left();
    for (xcb_generic_event_t* e : queued_) std::free(e);
  }

  // The next event, from those read ahead first; null when none is waiting.
  // The window's key presses are counted here, in the server's order, as
  // the history counts them.
  xcb_generic_event_t* next_event() {
    if (held_) {
      if (!queued_.empty() && queued_.front() == held_->event && !waits_for_history()) {
        // The held press goes on, in its place, counted already.
        queued_.pop_front();
        press_changes_ = held_->changes;
        resumed_ = held_;
        held_.reset();
        return resumed_->event;
      }
      // Everything behind it waits too; the socket is still read so that
      // the loop's wait for the next event does not return at once.
      while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) queued_.push_back(e);
      return nullptr;
    }
    resumed_.reset();
    xcb_generic_event_t* e = nullptr;
    if (queued_.empty()) {
      e = xcb_poll_for_event(connection_);
    } else {
      e = queued_.front();
      queued_.pop_front();
    }
    if (e) count_changes(e);
    return e;
  }
  // The event `next_event` gives next, left waiting; null when none is.
  const xcb_generic_event_t* peek_event() {
    if (queued_.empty()) {
      xcb_generic_event_t* e = xcb_poll_for_event(connection_);
      if (!e) return nullptr;
      queued_.push_back(e);
    }
    return queued_.front();
  }

  // The first read of the keyboard map: the layouts through XKB where the
  // desktop has it (which also asks for its reports of map changes), the
  // core map's first group as the fall-back.
  void load_keyboard() {
    layouts_ = xkb::Layouts::from_server(connection_);
    if (!layouts_.ready()) load_core_keyboard();
    note_read();
  }

  void load_core_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    min_keycode_ = setup->min_keycode;
    const std::uint8_t count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, min_keycode_, count), nullptr));
    keysyms_.clear();
    per_code_ = 0;
    if (!reply) return;
    per_code_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
  }

  // The keycodes an event says the keyboard map changed for: the core
  // MappingNotify where the shell reads the core map (a client using XKB is
  // sent the extension's reports instead).
  std::optional<xkb::MapChange> keymap_change(const xcb_generic_event_t* e) const {
    if (layouts_.ready()) return layouts_.change(e);
    if ((e->response_type & 0x7f) != XCB_MAPPING_NOTIFY) return std::nullopt;
    const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(e);
    if (m->request != XCB_MAPPING_KEYBOARD) return std::nullopt;
    if (m->count == 0) return xkb::MapChange{};
    return xkb::MapChange{{m->first_keycode, static_cast<std::uint8_t>(std::min(255, m->first_keycode + m->count - 1))}};
  }

  // After a read of the map: a round trip marks where in the server's order
  // it was read. Every event the server made before that is then waiting in
  // the connection's queue; they are read ahead so that a key event can be
  // checked against the map changes that came after it but before the read.
  void note_read() {
    const xcb_get_input_focus_cookie_t marker = xcb_get_input_focus(connection_);
    std::free(xcb_get_input_focus_reply(connection_, marker, nullptr));
    read_through_ = marker.sequence;
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(connection_)) queued_.push_back(e);
  }

  // The map is read again when a key needs it after a change was reported,
  // so a burst of changes (a program typing characters the map lacks
  // changes a spare key for each) costs one read.
  // A map that could not be read leaves the one at hand out of date: until
  // a read succeeds, no key is read in it, and each key that needs it reads
  // it again (a read made while another client was half-way through a
  // change fails, and the rest of that change may come with no report the
  // window is sent).
  void follow_keyboard() {
    if (!keymap_changed_ && map_current_) return;
    keymap_changed_ = false;
    if (layouts_.ready()) map_current_ = layouts_.reload(connection_);
    else {
      load_core_keyboard();
      map_current_ = per_code_ > 0;
    }
    note_read();
  }

  // Whether the map at hand may not be the one `code` was typed in: a change
  // of its key that the server made after the key event (it waits behind
  // it) but before the map was read.
  bool changed_since(std::uint32_t code) const {
    for (const xcb_generic_event_t* e : queued_) {
      if (static_cast<std::int32_t>(e->full_sequence - read_through_) >= 0) continue;
      if (const auto change = keymap_change(e); change && change->keys.holds(code)) return true;
    }
    return false;
  }

  // Counts, in the server's order as the history does, the keyboard map
  // changes after the history's mark, and notes how many came before each
  // key press.
  void count_changes(const xcb_generic_event_t* e) {
    const std::uint8_t type = e->response_type & 0x7f;
    if (history_ && type == XCB_PROPERTY_NOTIFY) {
      const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
      if (p->window == window_ && p->atom == history_->mark()) changes_ = 0;
    } else if (type == XCB_KEY_PRESS) {
      press_changes_ = changes_;
    } else if (changes_ && keymap_change(e)) {
      ++*changes_;
    }
  }

  // The key's symbols when it was pressed, from the history: the press
  // `next_event` gave last.
  std::optional<std::array<std::uint32_t, 2>> symbols_then(std::uint8_t code) const {
    if (!history_ || !press_changes_) return std::nullopt;
    return history_->symbols(*press_changes_, code);
  }

  // Whether the history is still to take the change the held press came
  // after, and not for too long.
  bool waits_for_history() const {
    return !history_->reached(held_->changes) && std::chrono::steady_clock::now() < held_->until;
  }

  // Holds the press `e` when it needs the history and the history has not
  // taken the change it came after yet: the window thread does not wait for
  // the history's thread, it takes the press (and every event after it)
  // again on a later turn, for at most `history_wait`.
  bool hold(const xcb_generic_event_t* e, std::uint8_t code, bool repeat) {
    if (resumed_ && resumed_->event == e) return false;  // held once already
    follow_keyboard();
    if (!history_ || !press_changes_ || (map_current_ && !changed_since(code)) || history_->reached(*press_changes_))
      return false;
    auto* copy = static_cast<xcb_generic_event_t*>(std::malloc(sizeof(xcb_key_press_event_t)));
    if (copy == nullptr) return false;
    std::memcpy(copy, e, sizeof(xcb_key_press_event_t));
    queued_.push_front(copy);
    held_ = Held{copy, *press_changes_, repeat, std::chrono::steady_clock::now() + history_wait};
    return true;
  }

  KeyEvent key_event(std::uint8_t code, std::uint16_t state, bool down, bool repeat, std::uint32_t time) {
    KeyEvent event;
    event.code = code;
    event.modifiers = keys::modifiers_from_state(state);
    event.down = down;
    event.repeat = repeat;
    event.time = time;
    follow_keyboard();
    if (!map_current_ || changed_since(code)) {
      // The key changed again after it was pressed (or the map could not be
      // read): a press is read in the map the history kept for it (the
      // first layout group's symbols, so only in that group), a release
      // releases what its press gave; else the key is unreadable.
      if (down) {
        const bool first_group = ((state >> 13) & 3u) == 0;
        if (const auto syms = first_group ? symbols_then(code) : std::nullopt)
          event.key = xkb::key_of_keysym(keys::choose_keysym(*syms, event.modifiers));
        else
          event.unreadable = true;
      } else if (pressed_[code]) {
        event.key = *pressed_[code];
      } else {
        event.unreadable = true;
      }
    } else if (layouts_.ready()) {
      event.key = layouts_.key(code, state);
    } else {
      const std::size_t first = std::size_t(code - min_keycode_) * per_code_;
      if (code >= min_keycode_ && per_code_ > 0 && first + per_code_ <= keysyms_.size()) {
        const std::span<const std::uint32_t> syms(keysyms_.data() + first, std::min<std::size_t>(per_code_, 2));
        event.key = keys::key_from_keysym(keys::choose_keysym(syms, event.modifiers));
      }
    }
    if (down) pressed_[code] = event.unreadable ? std::nullopt : std::optional<Key>(event.key);
    return event;
  }

  // Turns one X event into shell events for the handler.
  void dispatch(Handler& handler, const xcb_generic_event_t* e, bool repeat) {
    switch (e->response_type & 0x7f) {
      case XCB_MOTION_NOTIFY: {
        auto* m = reinterpret_cast<const xcb_motion_notify_event_t*>(e);
        end_lost_presses(handler, m->state);
        handler.on_event(*this, PointerMoved{m->event_x / scale_, m->event_y / scale_,
                                             keys::modifiers_from_state(m->state), m->time});
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
        const bool press = (e->response_type & 0x7f) == XCB_BUTTON_PRESS;
        const std::uint8_t m = keys::modifiers_from_state(b->state);
        // A press of a button held since an unseen release ends that first.
        if (press) end_lost_presses(handler, b->state);
        if (b->detail >= 1 && b->detail <= 3) {
          const auto bit = static_cast<std::uint8_t>(1u << (b->detail - 1));
          buttons_held_ = press ? static_cast<std::uint8_t>(buttons_held_ | bit) : static_cast<std::uint8_t>(buttons_held_ & ~bit);
          if (press) pressed_after_[b->detail - 1] = e->full_sequence;
        }
        if (b->detail >= 4 && b->detail <= 7) {  // wheel notches come as presses
          if (!press) break;
          WheelScrolled wheel{WheelScrolled::Unit::Lines, 0, 0, m, b->time};
          if (b->detail == 4) wheel.dy = 1;
          if (b->detail == 5) wheel.dy = -1;
          if (b->detail == 6) wheel.dx = -1;
          if (b->detail == 7) wheel.dx = 1;
          handler.on_event(*this, wheel);
        } else if (press) {
          handler.on_event(*this, ButtonPressed{button_of(b->detail), m, b->time});
        } else {
          handler.on_event(*this, ButtonReleased{button_of(b->detail), m, false, b->time});
        }
        break;
      }
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
        const bool down = (e->response_type & 0x7f) == XCB_KEY_PRESS;
        if (resumed_ && resumed_->event == e) repeat = resumed_->repeat;
        if (down && hold(e, k->detail, repeat)) break;
        handler.on_event(*this, key_event(k->detail, k->state, down, repeat, k->time));
        break;
      }
      case XCB_ENTER_NOTIFY:
      case XCB_LEAVE_NOTIFY: {
        auto* c = reinterpret_cast<const xcb_enter_notify_event_t*>(e);
        // A grab that ends while a button is still held on the window (the
        // window was hidden under the pointer) takes the release elsewhere;
        // a grab ended by a release came after that release.
        if (c->mode == XCB_NOTIFY_MODE_UNGRAB) end_lost_presses(handler, 0);
        else end_lost_presses(handler, c->state);
        // Grab and ungrab crossings do not move the pointer.
        if (c->mode == XCB_NOTIFY_MODE_GRAB || c->mode == XCB_NOTIFY_MODE_UNGRAB) break;
        if ((e->response_type & 0x7f) == XCB_ENTER_NOTIFY)
          handler.on_event(*this, PointerEntered{});
        else
          handler.on_event(*this, PointerLeft{});
        break;
      }
      case XCB_FOCUS_IN:
      case XCB_FOCUS_OUT: {
        auto* f = reinterpret_cast<const xcb_focus_in_event_t*>(e);
        if (f->detail == XCB_NOTIFY_DETAIL_POINTER) break;
        const bool in = (e->response_type & 0x7f) == XCB_FOCUS_IN;
        focused_ = in;
        // The window's own giving back of the focus (the report made as the
        // server served it, or after) is no loss: what the handler would end
        // then (a drag, a held note) is what the user does now.
        const bool given_back = !in && given_back_ && !made_before(e->full_sequence, *given_back_);
        given_back_.reset();
        if (given_back) break;
        if (in)
          handler.on_event(*this, FocusGained{});
        else
          handler.on_event(*this, FocusLost{});
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        if (c->window == parent_ && c->window != window_) {
          const std::pair<std::uint32_t, std::uint32_t> size{c->width, c->height};
          if (size == parent_size_) break;
          parent_size_ = size;
          handler.on_event(*this, ParentResized{size.first, size.second});
          break;
        }
        if (c->window != window_ || (c->width == width_ && c->height == height_)) break;
        width_ = c->width;
        height_ = c->height;
        handler.on_event(*this, Resized{width_ / scale_, height_ / scale_, width_, height_, scale_});
        break;
      }
      case XCB_EXPOSE: {
        if (reinterpret_cast<const xcb_expose_event_t*>(e)->count == 0)
          handler.on_event(*this, RedrawRequested{});
        break;
      }
      default:
        // A keyboard map change: read when a key next needs it.
        if (keymap_change(e)) keymap_changed_ = true;
        break;
    }
  }

  // While a button is held on the window, the pointer's buttons are asked
  // once a frame (`ask`), and the answer is read when it has come, never
  // waited for: a release the window did not see ends the press then, also
  // while the host keeps the window hidden. An answer behind which events
  // wait is dropped: those events carry newer buttons, and a release the
  // window did see comes among them.
  // An answer judges only the presses the server made before it: a press
  // made after it (the window, busy or kept waiting by a server another
  // client held, reads the answer only after a release and the next press)
  // may show up in it, and is left to the next answer.
  void watch_held_buttons(Handler& handler, bool ask) {
    if (pointer_asked_) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(connection_, *pointer_asked_, &reply, &error) == 0) return;
      const unsigned int asked = *pointer_asked_;
      pointer_asked_.reset();
      std::free(error);
      Reply<xcb_query_pointer_reply_t> answer(static_cast<xcb_query_pointer_reply_t*>(reply));
      if (answer && peek_event() == nullptr) {
        auto state = static_cast<std::uint16_t>(answer->mask);
        for (std::uint8_t d = 1; d <= 3; ++d)
          if ((buttons_held_ & (1u << (d - 1))) != 0 && !made_before(pressed_after_[d - 1], asked))
            state = static_cast<std::uint16_t>(state | (XCB_BUTTON_MASK_1 << (d - 1)));
        end_lost_presses(handler, state);
      }
    }
    if (ask && buttons_held_ != 0) pointer_asked_ = xcb_query_pointer(connection_, window_).sequence;
  }

private:
  // Takes the keyboard focus for the window, with the time of the user's
  // event that asked for it. Where the focus was comes with the answer to a
  // question asked just before, read when it has come (`settle_focus`),
  // never waited for: another client may hold the server meanwhile.
  void take_focus(xcb_timestamp_t time) {
    if (asked_focus_) return;  // a take under way
    // A giving back still asking whether its window takes the focus is
    // overtaken: the focus is to go back there after this take.
    std::optional<TakenFocus> before;
    if (asked_back_) {
      xcb_discard_reply(connection_, asked_back_->sequence);
      before = std::exchange(asked_back_, std::nullopt)->taken;
    }
    const unsigned int asked = xcb_get_input_focus(connection_).sequence;
    // Until the answer tells where the focus was, a close gives it back to
    // the host's top-level window (or to where an overtaken giving back was
    // to give it).
    TakenFocus held = before.value_or(TakenFocus{top_, XCB_INPUT_FOCUS_POINTER_ROOT, top_, time});
    held.time = time;
    focus_.hold(held);
    // Should the window go or be hidden while it holds the focus, the keys
    // go to the window under the pointer, as they would have gone had the
    // host's window lost the focus that way. (Reverting to the parent
    // instead would leave no focus at all once the host hides its window:
    // GTK hides the window holding this one first, and the server's second
    // revert, from that parent, is to none.)
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, time);
    asked_focus_ = Asked{asked, time};
  }

  // Gives the focus taken back: to where it was when that window still
  // takes it (asked, and the focus given once the answer has come), else to
  // the host's top-level window; with the take's time, so the server ignores
  // it once anyone has moved the focus since (the user in another
  // application, or the host). A take whose answer has not come yet is
  // given back as soon as it comes.
  void give_focus_back() {
    focused_ = false;
    if (asked_focus_) {
      asked_focus_->give_back = true;
      return;
    }
    std::optional<TakenFocus> taken = focus_.take();
    if (!taken) return;
    if (taken->back > XCB_INPUT_FOCUS_POINTER_ROOT) {
      // A giving back still asking is for a take before this one: this one
      // gives the focus to where it was before this take.
      if (asked_back_) xcb_discard_reply(connection_, asked_back_->sequence);
      asked_back_ = AskedBack{xcb_get_window_attributes(connection_, taken->back).sequence, *taken};
      return;
    }
    given_back_ = xcb_set_input_focus(connection_, taken->revert, taken->back, taken->time).sequence;
  }

  // The window's ancestor just below the root: the host's top-level window.
  xcb_window_t top_level() {
    xcb_window_t w = window_;
    for (int depth = 0; depth < 64; ++depth) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, w), nullptr));
      if (!tree) break;
      if (tree->parent == tree->root || tree->parent == XCB_NONE) return w;
      w = tree->parent;
    }
    return parent_;
  }

  // Whether an event that followed request `served` (its sequence: the last
  // request the server had served when it made the event) was made before
  // the server served request `request` (an event carrying `request` itself
  // was made after it). Both are the connection's full request counts as the
  // X library widens the 16 bits on the wire, cut to 32 bits: they are
  // compared across the wrap.
  static bool made_before(std::uint32_t served, std::uint32_t request) noexcept {
    return static_cast<std::int32_t>(served - request) < 0;
  }

  // Ends, with a lost release, each button held on the window that `state`
  // (the pointer's buttons in an event) no longer holds. An event's state is
  // the pointer's as the server made that event, and the events come in the
  // order the server made them: every press the window has handled came
  // before it, so it judges them all.
  void end_lost_presses(Handler& handler, std::uint16_t state) {
    for (std::uint8_t d = 1; d <= 3; ++d) {
      const auto bit = static_cast<std::uint8_t>(1u << (d - 1));
      if ((buttons_held_ & bit) == 0 || (state & (XCB_BUTTON_MASK_1 << (d - 1))) != 0) continue;
      buttons_held_ = static_cast<std::uint8_t>(buttons_held_ & ~bit);
      handler.on_event(*this, ButtonReleased{button_of(d), keys::modifiers_from_state(state), true});
    }
  }

  xcb_connection_t* connection_;
  xcb_window_t window_;
  double scale_;
  std::uint16_t width_, height_;
  xcb_window_t parent_;
  std::pair<std::uint32_t, std::uint32_t> parent_size_;  // physical, as last reported
  std::string display_;
  Cursors cursors_;
  const std::atomic<bool>& stop_;  // the host asked the window to close
  FocusRecord& focus_;             // the keyboard focus taken, shared with the close
  bool keys_wanted_ = false;       // the handler wants keys: the window selects them
  std::optional<xcb_timestamp_t> input_time_;  // of the user's input being handled
  bool focused_ = false;           // the window holds the focus, as last reported
  xcb_window_t top_ = XCB_NONE;    // the host's top-level window, as the window opened
  // A take of the focus whose question of where it was is unanswered: the
  // question's sequence, the take's time, whether its want has ended.
  struct Asked {
    unsigned int sequence;
    xcb_timestamp_t time;
    bool give_back = false;
  };
  std::optional<Asked> asked_focus_;
  // A giving back that asked whether the window the focus came from still
  // takes it.
  struct AskedBack {
    unsigned int sequence;
    TakenFocus taken;
  };
  std::optional<AskedBack> asked_back_;
  std::optional<std::uint32_t> given_back_;  // the request that gave the focus back
  std::string cursor_name_;
  xcb_keycode_t min_keycode_ = 8;
  std::uint8_t per_code_ = 0;
  std::vector<std::uint32_t> keysyms_;
  xkb::Layouts layouts_;
  bool keymap_changed_ = false;    // reported since the map was last read
  bool map_current_ = true;        // the last read of the map succeeded
  std::uint32_t read_through_ = 0; // the request that marked the last read
  std::deque<xcb_generic_event_t*> queued_;  // events read ahead, in order
  // The keyboard map changes taken since the history's mark (none before
  // it), and how many came before the key press taken last.
  std::optional<std::uint64_t> changes_, press_changes_;
  std::array<std::optional<Key>, 256> pressed_{};  // what each key's last press gave
  // Buttons 1-3 pressed on the window whose release it has not seen (bit
  // d-1 for button d). The release goes elsewhere when the host hides the
  // window while the button is held: the server then ends the window's
  // grab. The handler gets a lost release when the grab's end, a pointer
  // state without the button, or a new press of it tells.
  std::uint8_t buttons_held_ = 0;
  std::optional<unsigned int> pointer_asked_;  // the request asking the buttons, unanswered
  // The sequence of each held button's press event (index d-1 for button d):
  // the last request the server had served when it made the press.
  std::array<std::uint32_t, 3> pressed_after_{};
  // A press held for the history, first in `queued_`, and the one resumed
  // last (its event is freed by the loop that took it).
  struct Held {
    xcb_generic_event_t* event;
    std::uint64_t changes;  // the map changes before it
    bool repeat;
    std::chrono::steady_clock::time_point until;
  };
  // Short: a host that hands the editor the same keys through its own view
  // as well pairs the two arrivals of a key only when they come close.
  static constexpr std::chrono::milliseconds history_wait{100};
  std::optional<Held> held_, resumed_;
  std::unique_ptr<xkb::KeyHistory> history_;
  std::vector<std::function<void()>> left_;  // see `after_close`
};

using Opened = std::expected<xcb_window_t, std::string>;

void run(Options options, Build build, std::shared_ptr<WindowHandle::Shared> shared,
         std::promise<Opened> opened) {
  int screen_number = 0;
  xcb_connection_t* c = open_connection(options.display, &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    opened.set_value(std::unexpected("cannot connect to the X display"));
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(c);
    opened.set_value(std::unexpected("the X display has no default screen"));
    return;
  }
  xcb_screen_t* screen = screens.data;

  // The parent's size is watched (its own configure reports, a mask any
  // number of clients may select) before it is read, so no change between
  // the two is missed.
  const std::uint32_t parent_events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, options.parent, XCB_CW_EVENT_MASK, &parent_events);
  Reply<xcb_get_geometry_reply_t> parent(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, options.parent), nullptr));
  if (!parent) {
    xcb_disconnect(c);
    opened.set_value(std::unexpected("the parent window does not exist"));
    return;
  }

  const double scale = options.scale;
  const std::uint16_t width = physical(options.logical_width, scale);
  const std::uint16_t height = physical(options.logical_height, scale);
  const xcb_window_t window = xcb_generate_id(c);
  // No key events until the handler wants keys.
  const std::uint32_t events = window_events(false);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, options.parent, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);

  auto shell = std::make_unique<XWindow>(c, screen, window, scale, width, height, options.display, options.parent,
                                         std::pair<std::uint32_t, std::uint32_t>{parent->width, parent->height},
                                         shared->stop, shared->focus);
  auto finish = [&] {
    shell.reset();
    xcb_destroy_window(c, window);
    xcb_flush(c);
    xcb_disconnect(c);
  };

  if (auto named = options.identify(c, window, options.title); !named) {
    finish();
    opened.set_value(std::unexpected(named.error()));
    return;
  }
  xcb_flush(c);
  std::unique_ptr<Handler> handler = build(*shell);
  if (!handler) {
    finish();
    opened.set_value(std::unexpected("the window's handler could not be built"));
    return;
  }
  opened.set_value(window);

  using Clock = std::chrono::steady_clock;
  // The first frame at once: a new window has nothing on it yet.
  auto next_frame = Clock::now();
  while (!shared->stop.load(std::memory_order_acquire) && !xcb_connection_has_error(c)) {
    const auto now = Clock::now();
    const bool frame = now >= next_frame;
    if (frame) {
      handler->on_frame(*shell);
      next_frame += frame_interval;
      if (next_frame <= now) next_frame = now + frame_interval;  // fell behind: no catching up
    }
    xcb_flush(c);
    while (xcb_generic_event_t* e = shell->next_event()) {
      // A window asked to close handles nothing more (a redraw could take a
      // whole frame's work).
      if (shared->stop.load(std::memory_order_acquire)) {
        std::free(e);
        break;
      }
      bool repeat = false;
      if ((e->response_type & 0x7f) == XCB_KEY_RELEASE) {
        // An auto-repeat arrives as a release and a press of the same key at
        // the same time: drop the release, mark the press.
        const auto* next = reinterpret_cast<const xcb_key_press_event_t*>(shell->peek_event());
        auto* up = reinterpret_cast<xcb_key_release_event_t*>(e);
        if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS && next->detail == up->detail &&
            next->time == up->time) {
          std::free(e);
          e = shell->next_event();
          repeat = true;
        }
      }
      shell->handling(e);
      shell->dispatch(*handler, e, repeat);
      shell->handling(nullptr);
      std::free(e);
    }
    if (!shared->stop.load(std::memory_order_acquire)) {
      shell->watch_held_buttons(*handler, frame);
      shell->settle_focus();
    }
    xcb_flush(c);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_frame - Clock::now());
    pollfd fds[] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {shared->wake, POLLIN, 0}};
    if (wait.count() > 0) ::poll(fds, 2, static_cast<int>(wait.count()));
  }
  handler->on_event(*shell, WillClose{});
  handler.reset();
  shell->end_focus();
  // The owner's close destroyed the window from its own connection already
  // (where it has one): this one then fails, unread. Waited for: the window
  // is gone for every client before the rest is freed.
  xcb_destroy_window(c, window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  shell->do_left();
  shell.reset();
  xcb_disconnect(c);
}

} // namespace

std::expected<void, std::string> name_and_map(xcb_connection_t* connection, xcb_window_t window,
                                              std::string_view title) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                      8, static_cast<std::uint32_t>(title.size()), title.data());
  xcb_map_window(connection, window);
  if (xcb_connection_has_error(connection)) return std::unexpected("the X connection failed");
  return {};
}

std::expected<std::unique_ptr<WindowHandle>, std::string> WindowHandle::open_child(Options options,
                                                                                   Build build) {
  if (options.parent == 0) return std::unexpected("no parent window");
  if (!build) return std::unexpected("no handler to build");
  if (!options.identify) options.identify = name_and_map;
  if (!(std::isfinite(options.scale) && options.scale > 0)) options.scale = 1.0;
  auto shared = std::make_shared<Shared>();
  shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake < 0) return std::unexpected("cannot make the window thread's wake-up");

  const std::string display = options.display;
  std::promise<Opened> promise;
  std::future<Opened> result = promise.get_future();
  std::unique_ptr<WindowHandle> handle(new WindowHandle);
  handle->shared_ = shared;
  // The options and the build function are freed as `run` returns, before
  // the thread counts as ended.
  handle->thread_ = std::thread([options = std::move(options), build = std::move(build), shared,
                                 promise = std::move(promise)]() mutable {
    run(std::move(options), std::move(build), shared, std::move(promise));
    mark_ended(*shared);
  });
  // The close's own connection, made while the thread opens the window.
  shared->closer = open_connection(display);
  if (xcb_connection_has_error(shared->closer) != 0) {
    xcb_disconnect(shared->closer);
    shared->closer = nullptr;
  }
  Opened window = result.get();
  if (!window) {
    handle->thread_.join();
    return std::unexpected(window.error());
  }
  handle->window_ = *window;
  return handle;
}

bool WindowHandle::close(std::chrono::steady_clock::time_point until) {
  if (!thread_.joinable() || shared_->stop.exchange(true, std::memory_order_acq_rel)) return true;
  bool ended = false;
  {
    Ending& list = ending_list();
    const std::lock_guard lock(list.mutex);
    ended = shared_->ended;
    if (!ended) {
      shared_->counted = true;
      ++list.count;
    }
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(shared_->wake, &one, sizeof one);
  // A thread that has ended destroyed the window itself (and its id may
  // serve another client by now).
  if (ended) return true;
  xcb_connection_t* c = shared_->closer;
  if (c == nullptr || xcb_connection_has_error(c) != 0) return false;
  // The keyboard focus the window took goes back to the host with it (the
  // window thread may not get to it for a while).
  if (const auto taken = shared_->focus.take()) give_back_unseen(c, *taken);
  // The window goes from the server now, whatever its thread is doing: its
  // requests on the window fail from then on (errors it does not read, never
  // fatal), and it destroys the window again as it ends. The marker tells
  // when the server has served the destruction.
  xcb_destroy_window(c, window_);
  const xcb_get_input_focus_cookie_t marker = xcb_get_input_focus(c);
  xcb_flush(c);
  return reply_by(c, marker.sequence, until);
}

WindowHandle::~WindowHandle() {
  close();
  // Never joined: a thread that has ended its work may still run its exit
  // (the destructors of its thread-local caches, which take long on a busy
  // machine), and one that has not holds all it needs. It ends on its own.
  if (thread_.joinable()) thread_.detach();
}

int WindowHandle::ending() noexcept {
  Ending& list = ending_list();
  const std::lock_guard lock(list.mutex);
  return list.count;
}

} // namespace xshell
