#pragma once
// The one way an open editor window reaches the host and the sound, and the
// whole of its close.
//
// Where the format has the host called on its own thread (VST3's component
// handler), a window thread never calls the host: whatever the window asks
// of the host (gestures with their values, resize requests, a state, "the
// saved state changed") waits in the link in the order asked, and the host's
// own thread delivers it: the host's context runs the link's work there
// after each wake (the view's run loop, else the next call the host makes
// into the view on its thread). A value is the instance's at once all the
// same: the sound and the editor never wait for the host's thread, only the
// host's hearing of it does. A context that takes calls on any thread (CLAP,
// whose gestures go out with the next process or flush, which the editor
// asks for; a test's) is called at once, on the asking thread.
// The notes the window plays, the host's keys and an armed MIDI learn go
// through the link too.
//
// `cut`, on the host's thread as the window closes, is the close: what the
// window asked and is still waiting is delivered in order, each gesture the
// window began and has not ended is ended once, the notes the window played
// are released, the host's keys given back, an armed learn ended, and the
// host's context (which holds the instance) dropped. Nothing of the host is
// in flight then: the host's thread is the one cutting, and a call
// the window thread makes at once (CLAP) is waited for before the cut
// delivers what is left. After the cut the window thread reaches nothing of
// the host or the sound: the link refuses it, and the window frees its
// memory.
//
// Threads: the window thread asks; the host's thread runs and cuts. The lock
// is held for queueing, never for a call into the host: a host may call
// back into the instance, its editor included, inside any of them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "hostwire/context/gui.hpp"
#include "hostwire/params/internals.hpp"
#include "zt41_plugin/editor/host_keys.hpp"
#include "zt41_plugin/learn.hpp"
#include "zt41_plugin/local_notes.hpp"
#include "zt41_plugin/resizing.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::editor {

class Link final : public hostwire::context::gui::GuiContext,
                   public hostwire::context::gui::HostThreadWork,
                   public std::enable_shared_from_this<Link> {
public:
  using GuiContext = hostwire::context::gui::GuiContext;
  using ParamPtr = hostwire::params::internals::ParamPtr;

  struct Parts {
    // The host's context; none: the link is cut from the start.
    std::shared_ptr<GuiContext> host;
    // The on-screen note queue the window plays into (none: no notes).
    std::shared_ptr<local_notes::LocalNotes> notes;
    // The host's keys (none: the window takes none).
    std::shared_ptr<HostKeys> keys;
    // The window-size requests, answered here for a host whose answer does
    // not come through the editor (CLAP).
    std::shared_ptr<resizing::Resizing> resizing;
    // The MIDI map whose armed learn ends with the cut (none: no learn).
    std::shared_ptr<learn::MidiMap> midi_map;
    // Tells the host the saved state changed; called on the host's thread.
    std::function<void()> mark_dirty;
  };

  // Made on the host's thread as the window opens: the host's context is
  // asked to run the link's work on its thread.
  static std::shared_ptr<Link> make(Parts parts);
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // ---- The window's side (GuiContext): the answers are the host's, read as
  // the link was made; gestures, resizes and states wait for the host's
  // thread. After the cut: `request_resize` answers false, `get_state` an
  // empty state, the rest does nothing.
  hostwire::context::gui::HostApi plugin_api() const override { return api_; }
  bool native_window_occlusion_reliable() const override;
  // True: the request waits for the host's thread (a refusal then reaches
  // the editor as the answer to the request it numbered).
  bool request_resize() override;
  // True where the host's thread delivers (the answer comes later); the
  // host's own answer where the host is called at once.
  bool resize_response_will_follow() const override;
  void raw_begin_set_parameter(ParamPtr param) override;
  void raw_set_parameter_normalized(ParamPtr param, float normalized) override;
  void raw_end_set_parameter(ParamPtr param) override;
  // The instance's state (read under the link's lock: no host call).
  hostwire::state::PluginState get_state() override;
  void set_state(hostwire::state::PluginState state) override;

  // ---- More of the window's side.
  // The saved state changed in a way no parameter shows.
  void mark_dirty();
  // Whether the editor takes the host's keys.
  void want_keys(bool wanted);
  // A note word for the audio thread: pushed, refused by a full queue, or
  // refused because the link is cut (the cut released every note).
  enum class Sent : std::uint8_t { Pushed, Full, Cut };
  Sent push_note(std::uint64_t word);
  // Releases every note the window played (raises the queue's generation),
  // unless cut (the cut did).
  void release_notes();
  bool linked() const;
  // Runs `f` unless cut, and the cut waits for it: what `f` changes and asks
  // of the host (a learned controller collected, and its note to the host)
  // is either done before the close, and delivered by it, or left for the
  // close to do. Whether it ran. The window thread.
  bool while_linked(const std::function<void()>& f);
  // Asks the host's thread again for requests waiting whose wake could not
  // be asked (the window thread, once a frame).
  void poll();

  // ---- The host's side.
  // Delivers what the window asked, in order (HostThreadWork: the host's
  // context calls it on the host's thread).
  void run() override;
  // The close (see the top). Host's thread; a second cut does nothing.
  void cut();

  // The link of the editor window whose thread this is (none elsewhere): the
  // parameters' `mark_dirty`, called by code the window runs, goes through
  // it. Set by the window thread as it builds the window.
  static void bind_to_this_thread(const std::shared_ptr<Link>& link);
  static std::shared_ptr<Link> of_this_thread();

  // Gestures begun and not ended, as the window asked them (tests).
  std::size_t gestures_open() const;

private:
  explicit Link(Parts parts);

  enum class Kind : std::uint8_t { Begin, Set, End, Resize, State, Dirty };
  struct Request {
    Kind kind = Kind::Dirty;
    std::optional<ParamPtr> param;
    float value = 0.0f;
    std::optional<hostwire::state::PluginState> state;
  };

  // Queues `r` for the host's thread, waking it once until served (or, with
  // a context called at once, calls it now); false once cut.
  bool ask(Request r);
  // A call made at once, with the lock let go meanwhile: entered with the
  // lock held (`lock`), after any such call another thread makes, it
  // answers the host's context (none once cut); an `Outside` then lets the
  // lock go for the call and, as it ends, takes it back and leaves. The
  // cut waits for calls under way.
  std::shared_ptr<GuiContext> enter_at_once(zt41_rt::held::Lock& lock);
  class Outside {
  public:
    Outside(Link& link, zt41_rt::held::Lock& lock);
    ~Outside();
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;

  private:
    Link& link_;
    zt41_rt::held::Lock& lock_;
  };
  // This thread is inside a call made at once (or a `while_linked`), which a
  // cut waits for: what it asks is still taken. Under the lock.
  bool inside_at_once() const;
  // One request delivered to the host (the host's thread, or under the
  // lock where the context is called at once).
  void deliver(GuiContext& host, const Request& r);
  void note_gesture(const ParamPtr& param, int change);
  // Ends an armed MIDI learn: a controller the audio thread already took for
  // it is assigned (and the host told), the armed word's knob cleared and its
  // sequence advanced. The host's thread, with no lock held.
  void end_learn();

  Parts parts_;
  // The host's answers as the link was made (a context called at once is
  // asked again until the cut).
  hostwire::context::gui::HostApi api_ = hostwire::context::gui::HostApi::Clap;
  bool occlusion_reliable_ = true;
  bool follows_ = false;
  // The host's context runs the link's work on its thread (else it is
  // called at once, from any thread).
  bool queued_ = false;

  mutable zt41_rt::held::Mutex mutex_{"the editor link"};
  // Guarded by `mutex_`: cut; the requests waiting for the host's thread;
  // whether the host was woken and has not found the queue empty since; the
  // gestures begun and not ended (with how many of each are open).
  bool cut_ = false;
  std::deque<Request> requests_;
  bool woken_ = false;
  // `run` is delivering (a host calling back into the view from one of the
  // calls may run it again: the outer run goes on in order).
  bool running_ = false;
  // Calls made at once under way (nested ones on `at_once_thread_`);
  // `idle_` tells when none is.
  int at_once_depth_ = 0;
  std::thread::id at_once_thread_;
  std::condition_variable idle_;
  std::vector<std::pair<ParamPtr, int>> open_;
};

} // namespace zt41_plugin::editor
