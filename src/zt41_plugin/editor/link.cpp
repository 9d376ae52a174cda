#include "zt41_plugin/editor/link.hpp"

#include <algorithm>

namespace zt41_plugin::editor {

namespace {

// The link of the editor window whose thread this is.
thread_local std::weak_ptr<Link> this_thread_link;

} // namespace

std::shared_ptr<Link> Link::make(Parts parts) {
  std::shared_ptr<Link> link(new Link(std::move(parts)));
  if (link->parts_.host) link->queued_ = link->parts_.host->run_on_host_thread(link);
  return link;
}

Link::Link(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.host) {
    cut_ = true;
    return;
  }
  api_ = parts_.host->plugin_api();
  occlusion_reliable_ = parts_.host->native_window_occlusion_reliable();
  follows_ = parts_.host->resize_response_will_follow();
}

Link::~Link() = default;

bool Link::native_window_occlusion_reliable() const {
  if (queued_) return occlusion_reliable_;
  const std::lock_guard lock(mutex_);
  return cut_ ? occlusion_reliable_ : parts_.host->native_window_occlusion_reliable();
}

bool Link::resize_response_will_follow() const {
  if (queued_) return true;
  const std::lock_guard lock(mutex_);
  return cut_ ? follows_ : parts_.host->resize_response_will_follow();
}

void Link::bind_to_this_thread(const std::shared_ptr<Link>& link) { this_thread_link = link; }
std::shared_ptr<Link> Link::of_this_thread() { return this_thread_link.lock(); }

bool Link::inside_at_once() const {
  return at_once_depth_ > 0 && at_once_thread_ == std::this_thread::get_id();
}

bool Link::linked() const {
  const std::lock_guard lock(mutex_);
  return !cut_;
}

std::size_t Link::gestures_open() const {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& g : open_) n += static_cast<std::size_t>(g.second);
  return n;
}

void Link::note_gesture(const ParamPtr& param, int change) {
  const auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& g) { return g.first == param; });
  if (change > 0) {
    if (it != open_.end()) ++it->second;
    else open_.emplace_back(param, 1);
  } else if (it != open_.end() && --it->second == 0) {
    open_.erase(it);
  }
}

std::shared_ptr<Link::GuiContext> Link::enter_at_once(zt41_rt::held::Lock& lock) {
  // One such call at a time, in the order asked (a call made from within
  // one on the same thread goes ahead); none once cut.
  const auto me = std::this_thread::get_id();
  idle_.wait(lock.native(), [&] { return cut_ || at_once_depth_ == 0 || at_once_thread_ == me; });
  // A cut waiting for the call under way lets the calls made from within it
  // go ahead.
  if (cut_ && !inside_at_once()) return nullptr;
  ++at_once_depth_;
  at_once_thread_ = me;
  return parts_.host;
}

Link::Outside::Outside(Link& link, zt41_rt::held::Lock& lock) : link_(link), lock_(lock) {
  lock_.unlock();
}

Link::Outside::~Outside() {
  lock_.lock();
  if (--link_.at_once_depth_ == 0) link_.idle_.notify_all();
}

bool Link::ask(Request r) {
  zt41_rt::held::Lock lock(mutex_);
  if (!queued_) {
    // A context that takes calls on any thread: at once, on this thread,
    // with the lock let go (the host may call back inside); the cut waits
    // for the call, so it never drops the context under one.
    std::shared_ptr<GuiContext> host = enter_at_once(lock);
    if (!host) return false;
    if (r.kind == Kind::Begin) note_gesture(*r.param, +1);
    if (r.kind == Kind::End) note_gesture(*r.param, -1);
    const Outside outside(*this, lock);
    deliver(*host, r);
    // Let go while the call still counts: a cut waiting for it holds the
    // last reference, never this thread.
    host.reset();
    return true;
  }
  if (cut_ && !inside_at_once()) return false;
  if (r.kind == Kind::Begin) note_gesture(*r.param, +1);
  if (r.kind == Kind::End) note_gesture(*r.param, -1);
  // The sound and the editor follow a value at once; only telling the host
  // waits for its thread.
  if (r.kind == Kind::Set) parts_.host->apply_parameter_normalized(*r.param, r.value);
  // What waits is delivered in order; a value set again before the host's
  // thread came round replaces the one of its gesture still waiting (the
  // host hears the newest), and one resize request or one note of a change
  // stands for several. A state waiting stands between values.
  if (r.kind == Kind::Set) {
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if (it->kind == Kind::State) break;
      if (it->param != r.param) continue;
      if (it->kind != Kind::Set) break;
      it->value = r.value;
      return true;
    }
  }
  if (r.kind == Kind::Resize || r.kind == Kind::Dirty) {
    const auto kind = r.kind;
    if (std::any_of(requests_.begin(), requests_.end(), [&](const Request& q) { return q.kind == kind; }))
      return true;
  }
  requests_.push_back(std::move(r));
  // Woken under the lock: the cut, which takes it, never returns (and the
  // host never destroys the instance) with a wake in the host.
  if (!woken_) woken_ = parts_.host->wake_host_thread();
  return true;
}

void Link::deliver(GuiContext& host, const Request& r) {
  switch (r.kind) {
  case Kind::Begin: host.raw_begin_set_parameter(*r.param); return;
  case Kind::Set:
    // Waited for the host's thread: the value is the instance's already.
    if (queued_) host.tell_parameter_normalized(*r.param, r.value);
    else host.raw_set_parameter_normalized(*r.param, r.value);
    return;
  case Kind::End: host.raw_end_set_parameter(*r.param); return;
  case Kind::State: host.set_state(*r.state); return;
  case Kind::Dirty:
    if (parts_.mark_dirty) parts_.mark_dirty();
    return;
  case Kind::Resize: {
    // The newest request the editor numbered is the one the host now
    // answers (a host whose answer comes through the editor answers it
    // there); its refusal takes the editor back at its next event.
    std::optional<std::uint64_t> number;
    if (parts_.resizing)
      if (const auto pending = parts_.resizing->requested()) number = pending->first;
    const bool applied = host.request_resize();
    if (!host.resize_response_will_follow() && number && parts_.resizing) parts_.resizing->answer(*number, applied);
    return;
  }
  }
}

bool Link::request_resize() {
  Request r;
  r.kind = Kind::Resize;
  if (!queued_) {
    // At once: the host's own answer.
    zt41_rt::held::Lock lock(mutex_);
    std::shared_ptr<GuiContext> host = enter_at_once(lock);
    if (!host) return false;
    const Outside outside(*this, lock);
    const bool accepted = host->request_resize();
    host.reset();
    return accepted;
  }
  return ask(std::move(r));
}

void Link::raw_begin_set_parameter(ParamPtr param) {
  Request r;
  r.kind = Kind::Begin;
  r.param = param;
  (void)ask(std::move(r));
}

void Link::raw_set_parameter_normalized(ParamPtr param, float normalized) {
  Request r;
  r.kind = Kind::Set;
  r.param = param;
  r.value = normalized;
  (void)ask(std::move(r));
}

void Link::raw_end_set_parameter(ParamPtr param) {
  Request r;
  r.kind = Kind::End;
  r.param = param;
  (void)ask(std::move(r));
}

hostwire::state::PluginState Link::get_state() {
  const std::lock_guard lock(mutex_);
  if (cut_) return {};
  return parts_.host->get_state();
}

void Link::set_state(hostwire::state::PluginState state) {
  Request r;
  r.kind = Kind::State;
  r.state = std::move(state);
  (void)ask(std::move(r));
}

void Link::mark_dirty() {
  Request r;
  r.kind = Kind::Dirty;
  (void)ask(std::move(r));
}

void Link::want_keys(bool wanted) {
  const std::lock_guard lock(mutex_);
  if (!cut_ && parts_.keys) parts_.keys->wanted.store(wanted);
}

Link::Sent Link::push_note(std::uint64_t word) {
  const std::lock_guard lock(mutex_);
  if (cut_) return Sent::Cut;
  if (!parts_.notes) return Sent::Pushed;
  return parts_.notes->queue.try_push(word) ? Sent::Pushed : Sent::Full;
}

void Link::release_notes() {
  const std::lock_guard lock(mutex_);
  if (!cut_ && parts_.notes) parts_.notes->generation.fetch_add(1, std::memory_order_acq_rel);
}

void Link::poll() {
  const std::lock_guard lock(mutex_);
  if (!cut_ && queued_ && !woken_ && !requests_.empty()) woken_ = parts_.host->wake_host_thread();
}

void Link::run() {
  {
    const std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
  }
  for (;;) {
    Request r;
    std::shared_ptr<GuiContext> host;
    {
      const std::lock_guard lock(mutex_);
      // Cut meanwhile (a host closing the editor from within one of these
      // calls): the cut delivered the rest.
      if (cut_ || requests_.empty()) {
        woken_ = false;
        running_ = false;
        return;
      }
      r = std::move(requests_.front());
      requests_.pop_front();
      host = parts_.host;
    }
    deliver(*host, r);
  }
}

bool Link::while_linked(const std::function<void()>& f) {
  zt41_rt::held::Lock lock(mutex_);
  // Counted as a call made at once: the cut waits for it, and its own calls
  // of the link (a note to the host) go ahead on this thread.
  if (!enter_at_once(lock)) return false;
  const Outside outside(*this, lock);
  f();
  return true;
}

void Link::end_learn() {
  if (!parts_.midi_map) return;
  learn::MidiMap& map = *parts_.midi_map;
  // A controller the audio thread took for the learn (it disarmed the word)
  // before the window's frame collected it is the user's: assigned here, and
  // the host told through the map's note of the change.
  (void)map.collect();
  std::uint32_t word = map.armed.load(std::memory_order_acquire);
  while ((word & 0xffu) != 0 &&
         !map.armed.compare_exchange_weak(word, (word & ~0xffu) + 256, std::memory_order_acq_rel)) {
  }
  // The audio thread won the word meanwhile: its controller came before the
  // end, so it is kept too. (Once the sequence advanced, a late result is
  // another learn's and `collect` drops it.)
  (void)map.collect();
}

void Link::cut() {
  std::deque<Request> left;
  std::vector<std::pair<ParamPtr, int>> open;
  std::shared_ptr<GuiContext> host;
  {
    zt41_rt::held::Lock lock(mutex_);
    if (cut_) return;
    cut_ = true;
    // A call the window thread makes at once, or its frame collecting a
    // learned controller, ends first (none starts now): the host hears what
    // the window asked in order. Not where the host closes the editor from
    // within that very call.
    idle_.wait(lock.native(),
               [&] { return at_once_depth_ == 0 || at_once_thread_ == std::this_thread::get_id(); });
    left.swap(requests_);
    open.swap(open_);
    host = std::move(parts_.host);
    // The host's keys are the host's again; every note the window played is
    // released (the audio thread drops the words of the older generation).
    if (parts_.keys) parts_.keys->wanted.store(false);
    if (parts_.notes) parts_.notes->generation.fetch_add(1, std::memory_order_acq_rel);
  }
  if (host) {
    // What the window asked, in order (a closing window needs no size), then
    // the end of every gesture it began and did not end, once each.
    for (const Request& r : left)
      if (r.kind != Kind::Resize) deliver(*host, r);
    for (const auto& [param, count] : open)
      for (int i = 0; i < count; ++i) host->raw_end_set_parameter(param);
  }
  // A learn armed in the window ends with it, as if the window had stayed
  // open for its last frame: a controller already taken for it is assigned
  // and the host told at once, on this thread (the link is cut, so the note
  // goes the instance's own way), with no lock held.
  end_learn();
  // The host's context, and with it the instance, let go here, on the host's
  // thread.
  host.reset();
}

} // namespace zt41_plugin::editor
