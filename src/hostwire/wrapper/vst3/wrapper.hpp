#pragma once
// One VST3 plug-in instance around a plug-in type P. `WrapperInner<P>` holds
// everything the instance owns (the plug-in behind its mutex, the parameter
// tables, the process queues, the editor, the host's component handler and the
// attached view); `Wrapper<P>` is the object the host receives: one reference
// count and seven interface tables, each a small forwarding class, so every
// pointer handed out is its own interface's subobject.
//
// Threads: the host's main thread creates the instance and calls the
// component, controller and view methods; the audio thread processes and
// usually switches processing; the editor's window thread uses the GUI context;
// the shared "bg-worker" runs tasks posted from threads other than the main
// thread when the host's run loop cannot take them. The audio thread reaches
// the attached view and its run-loop handler through try-locks only (busy: the
// task goes to the worker). Locks: the plug-in mutex, the editor mutex, the
// task-executor mutex, the component-handler mutex and the attached-view lock;
// the view's window-handle lock is taken before the editor mutex.
#include "hostwire/buffer_manager.hpp"
#include "hostwire/log.hpp"
#include "hostwire/plugin.hpp"
#include "hostwire/state_object.hpp"
#include "hostwire/wrapper/background.hpp"
#include "hostwire/wrapper/cells.hpp"
#include "hostwire/wrapper/channel.hpp"
#include "hostwire/wrapper/clap/wrapper.hpp"
#include "hostwire/wrapper/ftz.hpp"
#include "hostwire/wrapper/host_call.hpp"
#include "hostwire/wrapper/queue.hpp"
#include "hostwire/wrapper/refusals.hpp"
#include "hostwire/wrapper/strings.hpp"
#include "hostwire/wrapper/vst3/abi.hpp"
#include "hostwire/wrapper/vst3/controller_data.hpp"
#include "hostwire/wrapper/vst3/note_expressions.hpp"
#include "hostwire/wrapper/vst3/stream.hpp"
#include "zt41_rt/held.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace hostwire::wrapper::vst3 {

inline constexpr std::size_t NOTE_QUEUE_CAPACITY = 1024;
inline constexpr std::size_t PROCESS_EVENTS_CAPACITY = 4096;
// Tasks asked on the main thread inside a process call the host makes there.
inline constexpr std::size_t AFTER_PROCESS_CAPACITY = 4096;

// Project time in beats, bar position, cycle, tempo, time signature, transport state.
inline constexpr abi::uint32 PROCESS_CONTEXT_REQUIREMENTS =
    abi::kNeedProjectTimeMusic | abi::kNeedBarPositionMusic | abi::kNeedCycleMusic | abi::kNeedTempo |
    abi::kNeedTimeSignature | abi::kNeedTransportState;
static_assert(PROCESS_CONTEXT_REQUIREMENTS == 1244);

// A queued editor value slot holding no value.
inline constexpr std::uint32_t NO_QUEUED_VALUE = 0xFFFFFFFFu;

// A hidden MIDI parameter's answer record (see `answer_hidden_midi`): the
// flag that an answer was given, and the width of the call number it holds.
inline constexpr std::uint64_t HIDDEN_ANSWERED = std::uint64_t{1} << 63;
inline constexpr std::uint32_t CALL_NUMBER_MASK = 0x7FFFFFFFu;

// A controller value slot (see `set_controller_value`): the value's bits in
// the low 32 bits, and bit 32 set once a process call has started after the
// value was set. Empty: all bits set (the value bits a NaN, which the
// controller never takes).
inline constexpr std::uint64_t NO_CONTROLLER_VALUE = ~std::uint64_t{0};
inline constexpr std::uint64_t CONTROLLER_VALUE_OLDER = std::uint64_t{1} << 32;

// A host's process mode as a render mode; none for a value the format does
// not define.
inline std::optional<audio_setup::RenderMode> render_mode_of(abi::int32 process_mode) noexcept {
  switch (process_mode) {
  case abi::kRealtime: return audio_setup::RenderMode::Realtime;
  case abi::kPrefetch: return audio_setup::RenderMode::Buffered;
  case abi::kOffline: return audio_setup::RenderMode::Offline;
  default: return std::nullopt;
  }
}

// The main-thread work of an instance.
struct Task {
  enum class Kind : std::uint8_t {
    RunPluginTask,     // the plug-in's task function
    AllValuesChanged,  // editor: every value may have changed
    ValueChanged,      // editor: one value (host_id, value)
    RestartComponent,  // host: restartComponent(flags)
    ResizeRequest,     // the attached view's resize handshake
    Reinitialize,      // initialize and reset after a state loaded off the main thread
    MarkDirty,         // host: IComponentHandler2::setDirty(true), where offered
    WriteRefusals,     // log the host mistakes recorded and not yet logged
    EditorWork,        // what the open editor asked of the host, on the thread that attached its view
  };
  Kind kind = Kind::RunPluginTask;
  std::uint32_t host_id = 0;
  float value = 0.0f;
  abi::int32 flags = 0;
};

// The host's pointer behind a reference parameter. Hosts may pass null where
// the interface declares a reference; the barrier keeps the null test.
template <class T>
T* host_ptr(T& ref) noexcept {
  T* p = &ref;
  __asm__("" : "+r"(p));
  return p;
}

// Runs `f` and gives `fallback` when it throws: no exception crosses a host call.
template <class F, class R>
R guarded(R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

template <plugin::Plugin P>
class WrapperInner;
template <plugin::Plugin P>
class WrapperView;

// The instance's way to its main thread when the host's run loop is not
// there: tasks run at once on the creating thread, and go to the shared
// background thread from any other.
template <plugin::Plugin P>
class LinuxEventLoop {
public:
  LinuxEventLoop(std::weak_ptr<WrapperInner<P>> executor, background::BackgroundThread<Task> background)
      : main_thread_(std::this_thread::get_id()), executor_(std::move(executor)),
        background_(std::move(background)) {}

  bool is_main_thread() const noexcept { return std::this_thread::get_id() == main_thread_; }

  // True when the task ran (or its instance is gone) on the main thread, or
  // the background thread accepted it.
  bool schedule_gui(const Task& task) noexcept {
    if (is_main_thread()) {
      if (auto inner = executor_.lock()) inner->execute(task);
      return true;
    }
    return background_.schedule(task);
  }

  background::BackgroundThread<Task>& background() noexcept { return background_; }

private:
  std::thread::id main_thread_;
  std::weak_ptr<WrapperInner<P>> executor_;
  background::BackgroundThread<Task> background_;
};

// One entry of a block's event list: a parameter change or a note event, with
// its timing in samples from the start of the host block.
struct ProcessEvent {
  struct ParamChange {
    std::uint32_t timing;
    std::uint32_t host_id;
    float normalized;
  };
  std::variant<ParamChange, midi::NoteEvent> event;

  std::uint32_t timing() const noexcept {
    if (const auto* p = std::get_if<ParamChange>(&event)) return p->timing;
    return std::get<midi::NoteEvent>(event).timing();
  }
  bool is_param() const noexcept { return std::holds_alternative<ParamChange>(event); }
};

// The note events of one sub-block and the read position of `pop_event`.
struct NoteInput {
  std::vector<midi::NoteEvent> events;
  std::size_t next = 0;
  void clear() noexcept {
    events.clear();
    next = 0;
  }
};

template <plugin::Plugin P>
class WrapperProcessContext;

template <plugin::Plugin P>
class WrapperInner final : public background::MainThreadExecutor<Task>,
                           public std::enable_shared_from_this<WrapperInner<P>> {
  friend class WrapperProcessContext<P>;

public:
  // Builds the instance on the calling thread, which becomes its main thread.
  static std::shared_ptr<WrapperInner> make() {
    std::shared_ptr<WrapperInner> inner(new WrapperInner());
    inner->event_loop_.emplace(
        inner, background::BackgroundThread<Task>::template get_or_create<WrapperInner>(
                   std::weak_ptr<background::MainThreadExecutor<Task>>(inner)));
    std::weak_ptr<WrapperInner> weak = inner;
    plugin::AsyncExecutor executor{[weak] {
                                     if (auto s = weak.lock()) s->event_loop_->background().schedule(
                                         {Task::Kind::RunPluginTask});
                                   },
                                   [weak] {
                                     if (auto s = weak.lock()) s->schedule_gui({Task::Kind::RunPluginTask});
                                   },
                                   [weak] {
                                     if (auto s = weak.lock()) s->schedule_gui({Task::Kind::MarkDirty});
                                   }};
    std::lock_guard lock(inner->plugin_mutex_);
    std::unique_ptr<editor::Editor> editor = inner->plugin_.editor(std::move(executor));
    inner->editor_ = std::move(editor);
    return inner;
  }

  ~WrapperInner() override {
    refusals_.write_pending();
    state_handover_.close();
    if (component_handler_ != nullptr) component_handler_->release();
  }

  // --- operations shared by the interfaces -----------------------------------

  bool is_main_thread() const noexcept { return event_loop_->is_main_thread(); }

  // Runs the task now on the main thread; elsewhere offers it to the attached
  // view's run loop and then to the background thread.
  bool schedule_gui(const Task& task) noexcept;

  void execute(const Task& task) noexcept override;

  // The single way host and editor values reach a parameter.
  abi::tresult set_normalized_value_by_hash(std::uint32_t host_id, float normalized,
                                            const std::optional<float>& sample_rate) noexcept {
    const auto found = maps_.ptr_by_hash.find(host_id);
    if (found == maps_.ptr_by_hash.end() || !std::isfinite(normalized)) return abi::kInvalidArgument;
    if (!found->second.set_normalized_value(normalized)) return abi::kResultOk;
    if (sample_rate) found->second.update_smoother(false, *sample_rate);
    schedule_gui({Task::Kind::ValueChanged, host_id, normalized});
    return abi::kResultOk;
  }

  // Applies a loaded state. On the main thread a known setup re-initialises
  // and resets the plug-in now; elsewhere that is left to a task (never the
  // audio thread's work). False when re-initialisation fails.
  bool set_state_inner(state::PluginState& state, bool on_audio_thread = false);

  // The editor's `set_state`: handed to the audio thread while processing,
  // applied here otherwise; then the host is told that values changed.
  void set_state_object_from_gui(state::PluginState state);

  std::optional<audio_setup::BlockSetup> block_setup() const noexcept {
    const KnownSetup s = block_setup_.load();
    return s.known ? std::optional(s.setup) : std::nullopt;
  }
  std::optional<float> known_sample_rate() const noexcept {
    if (const auto s = block_setup()) return s->sample_rate;
    return std::nullopt;
  }
  std::optional<std::uint32_t> host_id_of(params::internals::ParamPtr param) const noexcept {
    const auto found = maps_.hash_by_ptr.find(param);
    if (found == maps_.hash_by_ptr.end()) return std::nullopt;
    return found->second;
  }
  bool processing() const noexcept { return processing_.load(std::memory_order_acquire); }
  // The host mistakes refused so far (for tests and tools).
  const Refusals& refusals() const noexcept { return refusals_; }
  // Records a host mistake. Its line (the first of each kind) is written off
  // the calling thread, which may be the audio thread: by the background
  // thread, or else by the next main-thread call. Any thread, never blocks.
  void refuse(Refusal kind, StaticText message) noexcept {
    if (refusals_.refuse(kind, message)) event_loop_->background().schedule({Task::Kind::WriteRefusals});
  }
  // The values to save: each parameter's own, or the newer value set for it
  // while processing and not yet superseded: the host's on the controller,
  // else the editor's still queued. Both are read before the parameters: a
  // value the audio thread applies or supersedes meanwhile is then either
  // still seen or already in its parameter, never missed.
  state::PluginState current_state() const {
    std::vector<std::pair<std::size_t, float>> queued;
    for (std::size_t i = 0; i < maps_.order.size(); ++i) {
      if (const auto host = controller_value_at(i)) {
        queued.emplace_back(i, *host);
        continue;
      }
      const std::uint32_t bits = queued_gui_values_[i].load(std::memory_order_acquire);
      if (bits != NO_QUEUED_VALUE) queued.emplace_back(i, std::bit_cast<float>(bits));
    }
    state::PluginState state = state::serialize_object(*param_set_, maps_, P::VERSION);
    for (const auto& [slot, normalized] : queued) {
      const std::uint32_t host_id = maps_.order[slot];
      const auto text_id = text_id_by_host_id_.find(host_id);
      const auto param = maps_.ptr_by_hash.find(host_id);
      if (text_id == text_id_by_host_id_.end() || param == maps_.ptr_by_hash.end()) continue;
      state.params.insert_or_assign(text_id->second, saved_value(param->second, normalized));
    }
    return state;
  }

  // Whether the host gave a component handler (nothing of it is called).
  bool has_handler() const noexcept {
    std::lock_guard lock(handler_mutex_);
    return component_handler_ != nullptr;
  }
  // The component handler with one reference taken for the caller, or null.
  abi::IComponentHandler* acquire_handler() noexcept {
    std::lock_guard lock(handler_mutex_);
    if (component_handler_ != nullptr) component_handler_->addRef();
    return component_handler_;
  }

  // Held while the editor's newest value is noted and played, and while a
  // value told to the host is compared with it and played again: never
  // while the host is called. Not the audio thread.
  zt41_rt::held::Mutex& editor_values_mutex() noexcept { return editor_values_mutex_; }
  // The editor's newest value of a parameter, whether or not the host has
  // heard it yet (see tell_parameter_normalized). Any thread.
  void note_editor_value(std::uint32_t host_id, float normalized) noexcept {
    const auto slot = slot_by_host_id_.find(host_id);
    if (slot != slot_by_host_id_.end())
      editor_values_[slot->second].store(std::bit_cast<std::uint32_t>(normalized), std::memory_order_release);
  }
  std::optional<float> newest_editor_value(std::uint32_t host_id) const noexcept {
    return value_in(editor_values_.get(), host_id);
  }

  // Stores an editor value for the audio thread, which applies it at its next
  // process call; false for a parameter the instance does not know. It is the
  // newest value: a controller value set before it gives way.
  bool queue_gui_value(std::uint32_t host_id, float normalized) noexcept {
    const auto slot = slot_by_host_id_.find(host_id);
    if (slot == slot_by_host_id_.end()) return false;
    controller_values_[slot->second].store(NO_CONTROLLER_VALUE, std::memory_order_release);
    queued_gui_values_[slot->second].store(std::bit_cast<std::uint32_t>(normalized), std::memory_order_release);
    gui_values_pending_.store(true, std::memory_order_release);
    return true;
  }

  // --- values the host sets on the controller while processing ---------------
  //
  // While the host processes, a value it sets on the controller reaches the
  // sound only through the process call, as the format has the host deliver
  // it (hosts also pass values the processor already played or reported back
  // to the controller, up to a second late, and such a value must never move
  // the sound back). Until the process call gives that parameter a value of
  // its own, the controller's value is what the controller answers and what a
  // save holds: the newest value the host gave, which it may save at once.
  // The slot of a parameter holds the value until then (see
  // NO_CONTROLLER_VALUE); every process call first marks the values set
  // before it as older than itself, and a value it gives a parameter then
  // replaces that parameter's older slot, never one set during the call.

  // The host's value on the controller while processing; false for a
  // parameter the instance does not know.
  bool set_controller_value(std::uint32_t host_id, float normalized) noexcept {
    const auto slot = slot_by_host_id_.find(host_id);
    if (slot == slot_by_host_id_.end()) return false;
    controller_values_[slot->second].store(std::bit_cast<std::uint32_t>(normalized), std::memory_order_release);
    return true;
  }
  // The controller's value of slot i, if one stands.
  std::optional<float> controller_value_at(std::size_t i) const noexcept {
    const std::uint64_t v = controller_values_[i].load(std::memory_order_acquire);
    if (v == NO_CONTROLLER_VALUE) return std::nullopt;
    return std::bit_cast<float>(static_cast<std::uint32_t>(v));
  }
  std::optional<float> controller_value(std::uint32_t host_id) const noexcept {
    const auto slot = slot_by_host_id_.find(host_id);
    if (slot == slot_by_host_id_.end()) return std::nullopt;
    return controller_value_at(slot->second);
  }
  // At the start of a process call (audio thread): the values standing now
  // were set before it.
  void age_controller_values() noexcept {
    for (std::size_t i = 0; i < maps_.order.size(); ++i) {
      std::uint64_t v = controller_values_[i].load(std::memory_order_acquire);
      if (v == NO_CONTROLLER_VALUE || (v & CONTROLLER_VALUE_OLDER) != 0) continue;
      // A value set meanwhile is newer than the call and stays as it is.
      controller_values_[i].compare_exchange_strong(v, v | CONTROLLER_VALUE_OLDER, std::memory_order_acq_rel);
    }
  }
  // The process call gave `host_id` a value (audio thread): a controller
  // value set before the call gives way to it.
  void supersede_controller_value(std::uint32_t host_id) noexcept {
    const auto slot = slot_by_host_id_.find(host_id);
    if (slot == slot_by_host_id_.end()) return;
    std::atomic<std::uint64_t>& cell = controller_values_[slot->second];
    std::uint64_t v = cell.load(std::memory_order_acquire);
    if (v != NO_CONTROLLER_VALUE && (v & CONTROLLER_VALUE_OLDER) != 0)
      cell.compare_exchange_strong(v, NO_CONTROLLER_VALUE, std::memory_order_acq_rel);
  }
  // Once processing stops, the values standing on the controller are set on
  // their parameters (a value set meanwhile stays).
  void apply_controller_values(const std::optional<float>& sample_rate) noexcept {
    for (std::size_t i = 0; i < maps_.order.size(); ++i) {
      std::uint64_t v = controller_values_[i].load(std::memory_order_acquire);
      if (v == NO_CONTROLLER_VALUE) continue;
      set_normalized_value_by_hash(maps_.order[i], std::bit_cast<float>(static_cast<std::uint32_t>(v)), sample_rate);
      controller_values_[i].compare_exchange_strong(v, NO_CONTROLLER_VALUE, std::memory_order_acq_rel);
    }
  }
  // A value set directly, or a loaded state, replaces the controller's.
  void discard_controller_value(std::uint32_t host_id) noexcept {
    const auto slot = slot_by_host_id_.find(host_id);
    if (slot != slot_by_host_id_.end())
      controller_values_[slot->second].store(NO_CONTROLLER_VALUE, std::memory_order_release);
  }

  // --- the hidden MIDI parameters ------------------------------------------------
  //
  // A value a process call gives a hidden parameter is a controller a track
  // or a player plays, and is delivered as a controller event every time,
  // repeats and a first value equal to the default included: a value equal
  // to the last one is still the musician's (a loop playing its controllers
  // again, a controller set again after its parameter moved another way, a
  // bend after the controllers were reset).
  //
  // The one exception is a host passing back what the controller answered.
  // A hidden parameter answers the last value the host gave it (its default
  // before any), so a host that keeps its own copy of what it sent, as Ardour
  // 7.3 does, finds nothing to pass back. A host that restores every
  // parameter it read after a load sends the answers at offset 0 of its first
  // process call once processing starts again (traced on Ardour 7.3 when the
  // answers differed from its copy): a value there equal to what the
  // controller answered for that parameter since the previous process call
  // began is taken as that, and delivers nothing. Anywhere else, and for a
  // parameter not asked since, a value is delivered.

  // What the controller answers for hidden parameter k: where it stands,
  // recorded with the number of process calls begun so far (any thread).
  float answer_hidden_midi(std::uint32_t k) const noexcept {
    const float v = midi_values_[k].load(std::memory_order_acquire);
    const std::uint64_t calls = process_calls_.load(std::memory_order_acquire) & CALL_NUMBER_MASK;
    midi_answers_[k].store(HIDDEN_ANSWERED | calls << 32 | std::bit_cast<std::uint32_t>(v), std::memory_order_release);
    return v;
  }
  // A process call gave hidden parameter k `value` at the host's `offset`:
  // the parameter stands there. True when it is the host passing back the
  // controller's answer (see above), which delivers nothing; `first_call` is
  // the number of the call when it is the first since processing started
  // (audio thread).
  bool hidden_midi_passed_back(std::uint32_t k, abi::int32 offset, float value,
                               std::optional<std::uint32_t> first_call) noexcept {
    midi_values_[k].store(value, std::memory_order_release);
    if (!first_call || offset != 0) return false;
    const std::uint64_t answer = midi_answers_[k].load(std::memory_order_acquire);
    if ((answer & HIDDEN_ANSWERED) == 0) return false;
    const auto answered_at = static_cast<std::uint32_t>(answer >> 32) & CALL_NUMBER_MASK;
    const bool since_previous_call = ((*first_call - answered_at) & CALL_NUMBER_MASK) <= 1;
    return since_previous_call && std::bit_cast<float>(static_cast<std::uint32_t>(answer)) == value;
  }

  // Drops the editor value queued for one parameter (a value set directly
  // replaces it), or every queued and controller value (a loaded state
  // replaces them).
  void discard_queued_value(std::uint32_t host_id) noexcept {
    const auto slot = slot_by_host_id_.find(host_id);
    if (slot != slot_by_host_id_.end()) queued_gui_values_[slot->second].store(NO_QUEUED_VALUE, std::memory_order_release);
  }
  void discard_queued_values() noexcept {
    for (std::size_t i = 0; i < maps_.order.size(); ++i) {
      queued_gui_values_[i].store(NO_QUEUED_VALUE, std::memory_order_release);
      controller_values_[i].store(NO_CONTROLLER_VALUE, std::memory_order_release);
    }
  }
  // Applies the editor values queued while processing (audio thread, or the
  // thread that stops processing). A value stored meanwhile survives. A state
  // being loaded wins: its loader discards the queue and waits for an apply
  // already under way before it writes the values, and an apply that starts
  // meanwhile leaves the queue to the next call.
  void apply_queued_gui_values(const std::optional<float>& sample_rate) noexcept {
    if (!gui_values_pending_.exchange(false, std::memory_order_acq_rel)) return;
    applying_queued_.fetch_add(1, std::memory_order_seq_cst);
    if (states_loading_.load(std::memory_order_seq_cst) > 0) {
      applying_queued_.fetch_sub(1, std::memory_order_seq_cst);
      gui_values_pending_.store(true, std::memory_order_release);
      return;
    }
    for (std::size_t i = 0; i < maps_.order.size(); ++i) {
      std::uint32_t bits = queued_gui_values_[i].load(std::memory_order_acquire);
      if (bits == NO_QUEUED_VALUE) continue;
      set_normalized_value_by_hash(maps_.order[i], std::bit_cast<float>(bits), sample_rate);
      queued_gui_values_[i].compare_exchange_strong(bits, NO_QUEUED_VALUE, std::memory_order_acq_rel);
    }
    applying_queued_.fetch_sub(1, std::memory_order_seq_cst);
  }
  std::optional<float> queued_gui_value(std::uint32_t host_id) const noexcept {
    return value_in(queued_gui_values_.get(), host_id);
  }
  // A parameter's value in one of the per-slot tables, if it holds one.
  std::optional<float> value_in(const std::atomic<std::uint32_t>* table, std::uint32_t host_id) const noexcept {
    const auto slot = slot_by_host_id_.find(host_id);
    if (slot == slot_by_host_id_.end()) return std::nullopt;
    const std::uint32_t bits = table[slot->second].load(std::memory_order_acquire);
    if (bits == NO_QUEUED_VALUE) return std::nullopt;
    return std::bit_cast<float>(bits);
  }

  // The editor object (null without one) and its mutex.
  const std::shared_ptr<editor::Editor>& editor() const noexcept { return editor_; }
  zt41_rt::held::Mutex& editor_mutex() const noexcept { return editor_mutex_; }

  // --- the open editor's requests to the host ----------------------------------
  //
  // The editor's calls of the host (gestures, resizes, setDirty, a state) are
  // made on the thread that attached its view, the host's UI thread: the
  // editor leaves them as work (GuiContext::run_on_host_thread), run there as
  // the EditorWork task after a wake. The wake posts the task to the view's
  // run loop; without one (or while it is being replaced, or full) the work
  // is marked pending and run at the next call the host makes into the view
  // on that thread, and at the latest when the view is removed. It never
  // goes to the background thread.

  // The thread that attached the view: the editor's work runs there only.
  void set_editor_thread() noexcept { editor_thread_.store(std::this_thread::get_id()); }
  bool on_editor_thread() const noexcept { return editor_thread_.load() == std::this_thread::get_id(); }
  // The open editor's work (the newest given; held weakly).
  void set_editor_work(std::weak_ptr<context::gui::HostThreadWork> work) {
    std::lock_guard lock(editor_work_mutex_);
    editor_work_ = std::move(work);
  }
  // Any thread, never blocks, never runs the work itself.
  bool wake_editor_work() noexcept {
    {
      std::shared_lock lock(open_view_mutex_, std::try_to_lock);
      if (lock.owns_lock() && open_view_ != nullptr && open_view_->do_maybe_in_run_loop({Task::Kind::EditorWork}))
        return true;
    }
    editor_work_pending_.store(true, std::memory_order_release);
    return true;
  }
  // Runs the editor's work when it is pending (on the editor's thread).
  void run_pending_editor_work() noexcept {
    if (on_editor_thread() && editor_work_pending_.exchange(false, std::memory_order_acq_rel)) run_editor_work();
  }

  // The attached view: made the instance's view by `attached`, cleared by
  // `removed` only while it still holds that view.
  void set_open_view(WrapperView<P>* view) noexcept;
  void clear_open_view(WrapperView<P>* view) noexcept;
  void drop_open_view() noexcept { set_open_view(nullptr); }
  // The view attached now with one reference taken for the caller, or null.
  WrapperView<P>* acquire_open_view() noexcept;
  bool view_attached(bool may_wait) const noexcept {
    std::shared_lock lock(open_view_mutex_, std::defer_lock);
    if (may_wait) lock.lock();
    else if (!lock.try_lock()) return false;
    return open_view_ != nullptr;
  }

  LinuxEventLoop<P>& event_loop() noexcept { return *event_loop_; }
  P& plugin_for_testing() noexcept { return plugin_; }
  zt41_rt::held::Mutex& plugin_mutex() noexcept { return plugin_mutex_; }

  // --- IComponent ------------------------------------------------------------
  abi::int32 getBusCount(abi::MediaType type, abi::BusDirection dir) const noexcept;
  abi::tresult getBusInfo(abi::MediaType type, abi::BusDirection dir, abi::int32 index,
                          abi::BusInfo* info) const noexcept;
  abi::tresult getRoutingInfo(abi::RoutingInfo* in, abi::RoutingInfo* out) const noexcept;
  abi::tresult activateBus(abi::MediaType type, abi::BusDirection dir, abi::int32 index) const noexcept {
    if (type == abi::kAudio && (dir == abi::kInput || dir == abi::kOutput) && index >= 0 &&
        index < getBusCount(type, dir))
      return abi::kResultOk;
    if (type == abi::kEvent && dir == abi::kInput && index == 0) return abi::kResultOk;
    return abi::kInvalidArgument;
  }
  abi::tresult setActive(bool state);
  abi::tresult setState(abi::IBStream* stream);
  abi::tresult getState(abi::IBStream* stream) const;

  // --- IAudioProcessor ---------------------------------------------------------
  abi::tresult setBusArrangements(const abi::SpeakerArrangement* inputs, abi::int32 num_ins,
                                  const abi::SpeakerArrangement* outputs, abi::int32 num_outs) noexcept;
  abi::tresult getBusArrangement(abi::BusDirection dir, abi::int32 index,
                                 abi::SpeakerArrangement* arr) const noexcept {
    if (arr == nullptr) return abi::kInvalidArgument;
    const auto bus = audio_bus(audio_layout_.load(), dir, index);
    if (!bus) return abi::kInvalidArgument;
    *arr = speaker_arrangement(bus->channels);
    return abi::kResultOk;
  }
  abi::uint32 getLatencySamples() const noexcept { return latency_.load(std::memory_order_relaxed); }
  abi::tresult setupProcessing(const abi::ProcessSetup* setup) noexcept;
  abi::tresult setProcessing(bool state) noexcept;
  abi::tresult process(abi::ProcessData* data);
  // Brackets the host's process call (the component's face): tasks asked on
  // the main thread inside it wait for its end, where `serve_after_process`
  // runs them with no lock of the plug-in held (a host may process on its
  // main thread; the plug-in's own changes are made inside Plugin::process,
  // under its mutex, which a call from the host takes).
  struct InProcessCall {
    InProcessCall() noexcept { ++in_process_call_; }
    ~InProcessCall() { --in_process_call_; }
    InProcessCall(const InProcessCall&) = delete;
    InProcessCall& operator=(const InProcessCall&) = delete;
  };
  void serve_after_process() noexcept {
    if (in_process_call_ != 0 || !is_main_thread()) return;
    if (dirty_after_process_.exchange(false, std::memory_order_acq_rel)) execute({Task::Kind::MarkDirty});
    while (auto task = after_process_.try_pop()) execute(*task);
  }
  // The transport of the sub-block starting `start` samples into the host's
  // block; the rate is the block setup's, not the host context's.
  transport::Transport make_transport(const abi::ProcessContext* context, float sample_rate,
                                      std::uint32_t start) const noexcept;
  abi::uint32 getTailSamples() const noexcept {
    const auto last = last_result_.load();
    switch (last.kind) {
    case plugin::ProcessResult::Kind::Tail: return last.tail_samples;
    case plugin::ProcessResult::Kind::KeepAlive: return abi::kInfiniteTail;
    default: return abi::kNoTail;
    }
  }

  // --- IEditController -------------------------------------------------------
  abi::int32 getParameterCount() const noexcept {
    return static_cast<abi::int32>(maps_.order.size()) + kMidiHiddenParams;
  }
  abi::tresult getParameterInfo(abi::int32 index, abi::ParameterInfo* info) const noexcept;
  abi::tresult getParamStringByValue(abi::ParamID id, abi::ParamValue value, abi::TChar* string) const;
  abi::tresult getParamValueByString(abi::ParamID id, const abi::TChar* string, abi::ParamValue* value) const;
  abi::ParamValue normalizedParamToPlain(abi::ParamID id, abi::ParamValue value) const noexcept {
    const auto found = maps_.ptr_by_hash.find(id);
    if (found == maps_.ptr_by_hash.end() || !std::isfinite(value)) return value;
    return found->second.preview_plain(clap::host_f32(value));
  }
  abi::ParamValue plainParamToNormalized(abi::ParamID id, abi::ParamValue value) const noexcept {
    const auto found = maps_.ptr_by_hash.find(id);
    if (found == maps_.ptr_by_hash.end() || !std::isfinite(value)) return value;
    return found->second.preview_normalized(clap::host_f32(value));
  }
  // The newest value of a parameter (see `set_controller_value`); a hidden
  // MIDI parameter's last value from the host (see `answer_hidden_midi`).
  abi::ParamValue getParamNormalized(abi::ParamID id) const noexcept {
    if (const auto host = controller_value(id)) return *host;
    if (const auto queued = queued_gui_value(id)) return *queued;
    const auto found = maps_.ptr_by_hash.find(id);
    if (found != maps_.ptr_by_hash.end()) return found->second.modulated_normalized_value();
    if (id >= kMidiCcStart && id - kMidiCcStart < static_cast<abi::uint32>(kMidiHiddenParams))
      return answer_hidden_midi(id - kMidiCcStart);
    return 0.5;
  }
  abi::tresult setParamNormalized(abi::ParamID id, abi::ParamValue value) noexcept {
    if (!std::isfinite(value)) return abi::kInvalidArgument;
    const float normalized = clap::host_f32(value);
    if (processing()) {
      // The audio thread owns the parameters' values and smoothers: the value
      // is the controller's until the process call gives one.
      return set_controller_value(id, normalized) ? abi::kResultOk : abi::kInvalidArgument;
    }
    discard_controller_value(id);
    discard_queued_value(id);
    return set_normalized_value_by_hash(id, normalized, known_sample_rate());
  }
  abi::tresult setComponentHandler(abi::IComponentHandler* handler) noexcept {
    if (handler != nullptr) handler->addRef();
    abi::IComponentHandler* old = nullptr;
    {
      std::lock_guard lock(handler_mutex_);
      old = component_handler_;
      component_handler_ = handler;
    }
    if (old != nullptr) old->release();
    return abi::kResultOk;
  }
  abi::IPlugView* createView();

  // --- IUnitInfo ---------------------------------------------------------------
  abi::int32 getUnitCount() const noexcept { return static_cast<abi::int32>(unit_tree_.units.size()); }
  abi::tresult getUnitInfo(abi::int32 index, abi::UnitInfo* info) const noexcept {
    if (info == nullptr || static_cast<std::uint32_t>(index) >= unit_tree_.units.size())
      return abi::kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    const auto& unit = unit_tree_.units[static_cast<std::size_t>(index)];
    info->id = index + 1;
    info->parentUnitId = unit.parent;
    u16strlcpy(info->name, std::size(info->name), unit.name);
    info->programListId = abi::kNoProgramListId;
    return abi::kResultOk;
  }

private:
  WrapperInner()
      : param_set_(plugin_.params()), maps_(params::ParamMaps::from(*param_set_)),
        audio_layout_(P::AUDIO_IO_LAYOUTS[0]), last_result_(plugin::ProcessResult::normal()),
        buffers_("buffers", buffer::BufferManager::for_audio_io_layout(0, P::AUDIO_IO_LAYOUTS[0])),
        note_input_("note_input"), note_output_("note_output"), own_changes_("own_changes"),
        note_expressions_("note_expressions"), process_events_("process_events") {
    std::vector<std::pair<std::uint32_t, std::string>> groups;
    for (auto& entry : param_set_->param_map()) {
      const std::uint32_t id = param_id_hash(entry.id);
      text_id_by_host_id_.insert_or_assign(id, entry.id);
      groups.emplace_back(id, entry.group);
    }
    const std::size_t n = maps_.order.size();
    queued_gui_values_ = std::make_unique<std::atomic<std::uint32_t>[]>(n);
    controller_values_ = std::make_unique<std::atomic<std::uint64_t>[]>(n);
    editor_values_ = std::make_unique<std::atomic<std::uint32_t>[]>(n);
    for (std::size_t i = 0; i < n; ++i) {
      queued_gui_values_[i].store(NO_QUEUED_VALUE, std::memory_order_relaxed);
      editor_values_[i].store(NO_QUEUED_VALUE, std::memory_order_relaxed);
      controller_values_[i].store(NO_CONTROLLER_VALUE, std::memory_order_relaxed);
      slot_by_host_id_.insert_or_assign(maps_.order[i], i);
    }
    for (std::size_t k = 0; k < midi_values_.size(); ++k)
      midi_values_[k].store(hidden_midi_default(static_cast<abi::int32>(k)), std::memory_order_relaxed);
    // The groups are the plug-in type's own constants, checked by its tests.
    auto units = ParamUnits::from_param_groups(groups);
    if (!units) log::panic("Inconsistent parameter groups: " + units.error());
    unit_tree_ = std::move(*units);
    // Nothing else holds the cells yet, so every borrow here succeeds.
    (*note_input_.try_borrow())->events.reserve(NOTE_QUEUE_CAPACITY);
    (*note_output_.try_borrow())->reserve(NOTE_QUEUE_CAPACITY);
    (*own_changes_.try_borrow())->reserve(context::process::MAX_OWN_PARAM_CHANGES);
    (*process_events_.try_borrow())->reserve(PROCESS_EVENTS_CAPACITY);
  }

  // The value a parameter is saved with once `normalized` is set on it (the
  // conversions of its setter, as `serialize_object` records it).
  static state::ParamValue saved_value(const params::internals::ParamPtr& param, float normalized) {
    using Kind = params::internals::ParamKind;
    switch (param.kind()) {
    case Kind::Float: return param.preview_plain(normalized);
    case Kind::Int: return static_cast<std::int32_t>(param.preview_plain(normalized));
    case Kind::Bool: return normalized > 0.5f;
    case Kind::Enum: break;
    }
    const auto* e = param.as_enum();
    const auto index = static_cast<std::int32_t>(param.preview_plain(normalized));
    const auto ids = e->ids();
    if (index >= 0 && static_cast<std::size_t>(index) < ids.size())
      return std::string(ids[static_cast<std::size_t>(index)]);
    return index;
  }

  struct AudioBus {
    bool main;
    std::uint32_t channels;
    std::size_t aux_index;
  };
  // Bus `index` of a direction: the main bus first when the layout has one,
  // then the auxiliary ports.
  static std::optional<AudioBus> audio_bus(const audio_setup::AudioIOLayout& layout, abi::BusDirection dir,
                                           abi::int32 index) noexcept {
    if (index < 0 || (dir != abi::kInput && dir != abi::kOutput)) return std::nullopt;
    const auto& main = dir == abi::kInput ? layout.main_in : layout.main_out;
    const auto& aux = dir == abi::kInput ? layout.aux_in : layout.aux_out;
    auto i = static_cast<std::size_t>(index);
    if (main) {
      if (i == 0) return AudioBus{true, *main, 0};
      --i;
    }
    if (i >= aux.size()) return std::nullopt;
    return AudioBus{false, aux[i], i};
  }

  // Stores a latency `initialize` reported and tells the host on a change.
  void apply_latency(const context::init::InitContext& init) noexcept {
    if (const auto reported = init.reported_latency()) {
      const std::uint32_t previous = latency_.exchange(*reported, std::memory_order_relaxed);
      if (previous != *reported) schedule_gui({Task::Kind::RestartComponent, 0, 0.0f, abi::kLatencyChanged});
    }
  }

  // With a known setup: initialize and, on success, reset, under the plug-in
  // mutex with flush-to-zero on. Not on the audio thread.
  bool reinitialize() noexcept {
    const auto setup = block_setup();
    if (!setup) return true;
    const auto layout = audio_layout_.load();
    context::init::InitContext init;
    bool ok = false;
    {
      std::lock_guard lock(plugin_mutex_);
      FtzGuard ftz;
      ok = plugin_.initialize(layout, *setup, init);
      if (ok) plugin_.reset();
    }
    if (!ok) active_.store(false, std::memory_order_release);
    apply_latency(init);
    return ok;
  }

  // The editor's work, on the editor's thread (elsewhere it is left pending).
  void run_editor_work() noexcept {
    if (!on_editor_thread()) {
      editor_work_pending_.store(true, std::memory_order_release);
      return;
    }
    editor_work_pending_.store(false, std::memory_order_release);
    std::shared_ptr<context::gui::HostThreadWork> work;
    {
      std::lock_guard lock(editor_work_mutex_);
      work = editor_work_.lock();
    }
    if (work) work->run();
  }

  // Process helpers (process.hpp).
  // `deliver`: the plug-in is called with the events (not a flush).
  // `first_call`: this call's number when it is the first since processing
  // started (see `hidden_midi_passed_back`).
  void collect_events(const abi::ProcessData& data, std::vector<ProcessEvent>& events, std::uint32_t total,
                      bool deliver, std::optional<std::uint32_t> first_call);
  static void silence_outputs(const abi::ProcessData& data) noexcept;

  Rendezvous<state::PluginState> state_handover_;
  zt41_rt::held::Mutex plugin_mutex_{"the plug-in mutex"};
  P plugin_;
  zt41_rt::held::Mutex task_executor_mutex_{"the task-executor mutex"};
  std::function<void()> task_executor_ = plugin_.task_executor();
  std::shared_ptr<params::Params> param_set_;
  // hash_by_id: host id by text id; ptr_by_hash: parameter by host id;
  // hash_by_ptr: host id by parameter; order: host ids in parameter order.
  params::ParamMaps maps_;
  std::unordered_map<std::uint32_t, std::string> text_id_by_host_id_;
  std::unordered_map<std::uint32_t, std::size_t> slot_by_host_id_;
  // One slot per parameter (in `maps_.order`): the bits of a value the editor
  // set while processing, or NO_QUEUED_VALUE.
  std::unique_ptr<std::atomic<std::uint32_t>[]> queued_gui_values_;
  // One slot per parameter: the host's value set on the controller while
  // processing (see `set_controller_value`).
  std::unique_ptr<std::atomic<std::uint64_t>[]> controller_values_;
  // One slot per parameter: the bits of the editor's newest value, or
  // NO_QUEUED_VALUE.
  std::unique_ptr<std::atomic<std::uint32_t>[]> editor_values_;
  // Where each hidden MIDI parameter stands: the last value the host gave
  // it (written by the audio thread).
  std::array<std::atomic<float>, kMidiHiddenParams> midi_values_;
  // What the controller last answered for each hidden MIDI parameter and
  // when: HIDDEN_ANSWERED, the number of process calls begun by then (31
  // bits) and the value's bits; 0 before any answer.
  mutable std::array<std::atomic<std::uint64_t>, kMidiHiddenParams> midi_answers_{};
  // Process calls begun (numbered from 1, modulo 2^31 where compared), and
  // whether the next call is the first since processing started.
  std::atomic<std::uint32_t> process_calls_{0};
  std::atomic<bool> first_call_pending_{false};
  // Process calls under way on this thread (of any instance), and the tasks
  // asked on the main thread inside one ("the saved state changed" as a
  // flag, never lost to a full queue).
  static inline thread_local int in_process_call_ = 0;
  BoundedQueue<Task> after_process_{AFTER_PROCESS_CAPACITY};
  std::atomic<bool> dirty_after_process_{false};
  // States being loaded, and applies of the queue under way (see
  // `apply_queued_gui_values`).
  std::atomic<int> states_loading_{0};
  std::atomic<int> applying_queued_{0};
  ParamUnits unit_tree_;

  mutable zt41_rt::held::Mutex editor_mutex_{"the editor mutex"};
  zt41_rt::held::Mutex editor_values_mutex_{"the editor-values mutex"};
  std::shared_ptr<editor::Editor> editor_;
  zt41_rt::held::Mutex editor_work_mutex_{"the editor-work mutex"};
  std::weak_ptr<context::gui::HostThreadWork> editor_work_;
  std::atomic<bool> editor_work_pending_{false};
  std::atomic<std::thread::id> editor_thread_{};
  mutable zt41_rt::held::Mutex handler_mutex_{"the component-handler mutex"};
  abi::IComponentHandler* component_handler_ = nullptr;
  mutable zt41_rt::held::SharedMutex open_view_mutex_{"the attached-view lock"};
  WrapperView<P>* open_view_ = nullptr;  // one reference held
  std::optional<LinuxEventLoop<P>> event_loop_;

  AtomicCell<audio_setup::AudioIOLayout> audio_layout_;
  AtomicCell<plugin::ProcessResult> last_result_;
  struct KnownSetup {
    bool known = false;
    audio_setup::BlockSetup setup{};
  };
  AtomicCell<KnownSetup> block_setup_{KnownSetup{}};
  ExclusiveCell<buffer::BufferManager> buffers_;
  ExclusiveCell<NoteInput> note_input_;
  ExclusiveCell<std::vector<midi::NoteEvent>> note_output_;
  ExclusiveCell<std::vector<plugin::OwnParamChange>> own_changes_;
  ExclusiveCell<NoteExpressionController> note_expressions_;
  ExclusiveCell<std::vector<ProcessEvent>> process_events_;
  std::atomic<std::uint32_t> latency_{0};
  std::atomic<bool> processing_{false};
  // The plug-in is initialised: a successful setActive(true) not yet undone.
  std::atomic<bool> active_{false};
  std::atomic<bool> gui_values_pending_{false};
  // The mode setupProcessing announced; each process call may say otherwise.
  std::atomic<audio_setup::RenderMode> render_mode_{audio_setup::RenderMode::Realtime};
  mutable Refusals refusals_;
};

// The GUI context handed to the editor; holds the instance alive. Its slots
// call the host's component handler and frame, and are for the host's UI
// thread: the editor's requests are run there (see the editor's work in
// WrapperInner), in the order asked.
template <plugin::Plugin P>
class WrapperGuiContext final : public context::gui::GuiContext {
public:
  explicit WrapperGuiContext(std::shared_ptr<WrapperInner<P>> inner) : inner_(std::move(inner)) {}

  bool run_on_host_thread(std::weak_ptr<context::gui::HostThreadWork> work) override {
    inner_->set_editor_work(std::move(work));
    return true;
  }
  bool wake_host_thread() override { return inner_->wake_editor_work(); }

  context::gui::HostApi plugin_api() const override { return context::gui::HostApi::Vst3; }
  bool native_window_occlusion_reliable() const override { return true; }
  bool request_resize() override;
  bool resize_response_will_follow() const override { return true; }
  void raw_begin_set_parameter(params::internals::ParamPtr param) override {
    with_handler(param, [](abi::IComponentHandler& h, std::uint32_t id) { h.beginEdit(id); });
  }
  void raw_set_parameter_normalized(params::internals::ParamPtr param, float normalized) override {
    if (!std::isfinite(normalized)) return;
    with_handler(param, [&](abi::IComponentHandler& h, std::uint32_t id) {
      apply(id, normalized);
      h.performEdit(id, static_cast<double>(normalized));
    });
  }
  // Any thread but the audio thread: the value is the instance's at once
  // (while processing, the next block's, before the host's changes of that
  // block); the component handler is not called here.
  void apply_parameter_normalized(params::internals::ParamPtr param, float normalized) override {
    if (!std::isfinite(normalized)) return;
    // The handler is only looked at: not even its reference count is touched
    // off the host's thread.
    const auto id = inner_->host_id_of(param);
    if (!id || !inner_->has_handler()) return;
    const std::lock_guard lock(inner_->editor_values_mutex());
    inner_->note_editor_value(*id, normalized);
    apply(*id, normalized);
  }
  // The host's UI thread: performEdit of a value applied before. Which value
  // wins, the host's or the editor's, is the one the host heard last: a host
  // change made before it hears this value (in a block since the editor made
  // it, or on the controller) gives way to it, so the sound plays what the
  // host holds; a host change made after it wins in turn, also one the host
  // makes inside performEdit (the value is played again before the host
  // hears it, never after). A value the editor has made again since is left
  // to its own performEdit.
  void tell_parameter_normalized(params::internals::ParamPtr param, float normalized) override {
    if (!std::isfinite(normalized)) return;
    with_handler(param, [&](abi::IComponentHandler& h, std::uint32_t id) {
      {
        // Looked at and played at once, so a newer value the editor makes
        // meanwhile is never played over by this older one.
        const std::lock_guard lock(inner_->editor_values_mutex());
        if (inner_->newest_editor_value(id) == normalized) apply(id, normalized);
      }
      h.performEdit(id, static_cast<double>(normalized));
    });
  }
  void raw_end_set_parameter(params::internals::ParamPtr param) override {
    with_handler(param, [](abi::IComponentHandler& h, std::uint32_t id) { h.endEdit(id); });
  }
  state::PluginState get_state() override { return inner_->current_state(); }
  void set_state(state::PluginState state) override { inner_->set_state_object_from_gui(std::move(state)); }

private:
  void apply(std::uint32_t id, float normalized) {
    if (inner_->processing()) {
      inner_->queue_gui_value(id, normalized);
    } else {
      inner_->discard_controller_value(id);
      inner_->set_normalized_value_by_hash(id, normalized, inner_->known_sample_rate());
    }
  }

  // Calls f(handler, host id) when a handler is set and the parameter is known.
  template <class F>
  void with_handler(params::internals::ParamPtr param, F&& f) {
    const auto id = inner_->host_id_of(param);
    if (!id) return;
    abi::IComponentHandler* handler = inner_->acquire_handler();
    if (handler == nullptr) return;
    f(*host(handler), *id);
    handler->release();
  }

  std::shared_ptr<WrapperInner<P>> inner_;
};

// ---------------------------------------------------------------------------

template <plugin::Plugin P>
bool WrapperInner<P>::schedule_gui(const Task& task) noexcept {
  if (is_main_thread()) {
    if (in_process_call_ > 0) {
      if (task.kind == Task::Kind::MarkDirty) dirty_after_process_.store(true, std::memory_order_release);
      else if (!after_process_.try_push(task)) return false;
      return true;
    }
    execute(task);
    return true;
  }
  {
    // The audio thread must not wait for a thread attaching or removing a view.
    std::shared_lock lock(open_view_mutex_, std::try_to_lock);
    if (lock.owns_lock() && open_view_ != nullptr && open_view_->do_maybe_in_run_loop(task)) return true;
  }
  return event_loop_->schedule_gui(task);
}

template <plugin::Plugin P>
void WrapperInner<P>::execute(const Task& task) noexcept {
  using K = Task::Kind;
  switch (task.kind) {
  case K::RunPluginTask: {
    std::lock_guard lock(task_executor_mutex_);
    if (task_executor_) task_executor_();
    return;
  }
  case K::AllValuesChanged:
  case K::ValueChanged: {
    if (!editor_ || !view_attached(true)) return;
    if (task.kind == K::AllValuesChanged) {
      std::lock_guard lock(editor_mutex_);
      editor_->param_values_changed();
      return;
    }
    const auto found = text_id_by_host_id_.find(task.host_id);
    if (found == text_id_by_host_id_.end()) log::panic("no entry found for key");
    std::lock_guard lock(editor_mutex_);
    editor_->param_value_changed(found->second, task.value);
    return;
  }
  case K::RestartComponent:
    if (abi::IComponentHandler* handler = acquire_handler()) {
      host(handler)->restartComponent(task.flags);
      handler->release();
    }
    return;
  case K::ResizeRequest:
    if (WrapperView<P>* view = acquire_open_view()) {
      view->request_resize();
      view->release();
    }
    return;
  case K::Reinitialize:
    reinitialize();
    return;
  case K::WriteRefusals:
    refusals_.write_pending();
    return;
  case K::EditorWork:
    run_editor_work();
    return;
  case K::MarkDirty:
    if (abi::IComponentHandler* handler = acquire_handler()) {
      void* second = nullptr;
      if (host(handler)->queryInterface(reinterpret_cast<const char*>(abi::IComponentHandler2_iid.bytes), &second) == abi::kResultOk &&
          second != nullptr) {
        auto* h2 = static_cast<abi::IComponentHandler2*>(second);
        host(h2)->setDirty(1);
        h2->release();
      }
      handler->release();
    }
    return;
  }
}

template <plugin::Plugin P>
bool WrapperInner<P>::set_state_inner(state::PluginState& state, bool on_audio_thread) {
  const auto setup = block_setup();
  // Values queued before the state are older than it. An apply of the queue
  // already under way on the audio thread ends before the state is written,
  // and one starting meanwhile waits for the next block.
  states_loading_.fetch_add(1, std::memory_order_seq_cst);
  discard_queued_values();
  if (!on_audio_thread)
    while (applying_queued_.load(std::memory_order_seq_cst) > 0) std::this_thread::yield();
  const bool loaded = state::deserialize_object<P>(state, *param_set_, maps_, setup);
  states_loading_.fetch_sub(1, std::memory_order_seq_cst);
  if (!loaded) return false;
  bool result = true;
  if (setup) {
    if (!on_audio_thread && is_main_thread()) result = reinitialize();
    else schedule_gui({Task::Kind::Reinitialize});
  }
  schedule_gui({Task::Kind::AllValuesChanged});
  // A size the state carries is the open editor's to ask for: its window
  // follows the host's answer (see Editor).
  return result;
}

template <plugin::Plugin P>
void WrapperInner<P>::set_state_object_from_gui(state::PluginState state) {
  for (;;) {
    if (!processing()) {
      set_state_inner(state);
      break;
    }
    const SendResult sent = state_handover_.send_timeout(state, std::chrono::seconds(1));
    if (sent == SendResult::Closed) return;
    if (sent == SendResult::Sent) {
      // The audio thread applies it and hands it back to be released here.
      if (!state_handover_.receive()) return;
      break;
    }
  }
  // Through the view's run loop first, so the host hears it on its GUI thread.
  schedule_gui({Task::Kind::RestartComponent, 0, 0.0f, abi::kParamValuesChanged});
}

template <plugin::Plugin P>
abi::int32 WrapperInner<P>::getBusCount(abi::MediaType type, abi::BusDirection dir) const noexcept {
  if (type == abi::kEvent) return dir == abi::kInput ? 1 : 0;
  if (type != abi::kAudio) return 0;
  const auto layout = audio_layout_.load();
  if (dir == abi::kInput) return (layout.main_in ? 1 : 0) + static_cast<abi::int32>(layout.aux_in.size());
  if (dir == abi::kOutput) return (layout.main_out ? 1 : 0) + static_cast<abi::int32>(layout.aux_out.size());
  return 0;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::getBusInfo(abi::MediaType type, abi::BusDirection dir, abi::int32 index,
                                         abi::BusInfo* info) const noexcept {
  if (info == nullptr) return abi::kInvalidArgument;
  std::memset(info, 0, sizeof *info);
  if (type == abi::kEvent) {
    if (dir != abi::kInput || index != 0) return abi::kInvalidArgument;
    info->mediaType = abi::kEvent;
    info->direction = abi::kInput;
    info->channelCount = 16;
    u16strlcpy(info->name, std::size(info->name), "Note Input");
    info->busType = abi::kMain;
    info->flags = abi::kDefaultActive;
    return abi::kResultOk;
  }
  if (type != abi::kAudio) return abi::kInvalidArgument;
  const auto layout = audio_layout_.load();
  const auto bus = audio_bus(layout, dir, index);
  if (!bus) return abi::kInvalidArgument;
  return guarded(abi::kResultFalse, [&] {
    std::string name;
    if (dir == abi::kInput)
      name = bus->main ? layout.main_input_name() : layout.aux_input_name(bus->aux_index).value_or("");
    else
      name = bus->main ? layout.main_output_name() : layout.aux_output_name(bus->aux_index).value_or("");
    info->mediaType = abi::kAudio;
    info->direction = dir;
    info->channelCount = static_cast<abi::int32>(bus->channels);
    u16strlcpy(info->name, std::size(info->name), name);
    info->busType = bus->main ? abi::kMain : abi::kAux;
    info->flags = abi::kDefaultActive;
    return abi::kResultOk;
  });
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::getRoutingInfo(abi::RoutingInfo* in, abi::RoutingInfo* out) const noexcept {
  if (in == nullptr || out == nullptr) return abi::kInvalidArgument;
  *out = abi::RoutingInfo{};
  const auto layout = audio_layout_.load();
  if (in->mediaType == abi::kAudio && in->busIndex == 0 && layout.main_in && layout.main_out) {
    *out = abi::RoutingInfo{abi::kAudio, 0, in->channel};
    return abi::kResultOk;
  }
  return abi::kResultFalse;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::setActive(bool state) {
  // The host's main thread: lines of refusals still pending are written here.
  refusals_.write_pending();
  if (!state) {
    active_.store(false, std::memory_order_release);
    std::lock_guard lock(plugin_mutex_);
    plugin_.deactivate();
    return abi::kResultOk;
  }
  const auto setup = block_setup();
  if (!setup) return abi::kResultFalse;
  for (const std::uint32_t id : maps_.order) maps_.ptr_by_hash.at(id).update_smoother(true, setup->sample_rate);
  const auto layout = audio_layout_.load();
  context::init::InitContext init;
  bool ok = false;
  {
    std::lock_guard lock(plugin_mutex_);
    ok = plugin_.initialize(layout, *setup, init);
    if (ok) {
      // A process call running meanwhile (the format forbids it) holds the
      // buffers: the activation is refused.
      if (auto buffers = buffers_.try_borrow()) {
        **buffers = buffer::BufferManager::for_audio_io_layout(setup->max_buffer_size, layout);
      } else {
        refuse(Refusal::Overlap, "setActive(true) called while a process call runs; refused");
        ok = false;
      }
    }
  }
  active_.store(ok, std::memory_order_release);
  // A host that never switches processing starts with this call.
  if (ok) first_call_pending_.store(true, std::memory_order_release);
  refusals_.write_pending();
  apply_latency(init);
  return ok ? abi::kResultOk : abi::kResultFalse;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::getState(abi::IBStream* stream) const {
  if (stream == nullptr) return abi::kInvalidArgument;
  refusals_.write_pending();
  stream->addRef();
  abi::tresult result = abi::kResultFalse;
  // Not valid UTF-8 in a text: nothing is written.
  if (const auto json = state::write_json(current_state()))
    result = write_all(*stream, std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()));
  stream->release();
  return result;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::setState(abi::IBStream* stream) {
  if (stream == nullptr) return abi::kInvalidArgument;
  refusals_.write_pending();
  stream->addRef();
  abi::tresult result = abi::kResultFalse;
  if (const auto bytes = read_rest(*stream, state::MAX_STATE_BYTES)) {
    auto state =
        state::read_from_host(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (state && set_state_inner(*state)) result = abi::kResultOk;
  } else {
    log::warn("Saved state refused: the host's stream could not be read or holds more than " +
              std::to_string(state::MAX_STATE_BYTES) + " bytes");
  }
  stream->release();
  return result;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::setBusArrangements(const abi::SpeakerArrangement* inputs, abi::int32 num_ins,
                                                 const abi::SpeakerArrangement* outputs,
                                                 abi::int32 num_outs) noexcept {
  if (inputs == nullptr || outputs == nullptr || num_ins < 0 || num_outs < 0) return abi::kInvalidArgument;
  if (num_ins != 1 || num_outs != 1) return abi::kResultFalse;
  // Only the number of speakers is compared: the layout whose one input bus
  // and one output bus have those channel counts.
  const auto ins = static_cast<std::uint32_t>(std::popcount(inputs[0]));
  const auto outs = static_cast<std::uint32_t>(std::popcount(outputs[0]));
  for (const auto& layout : P::AUDIO_IO_LAYOUTS) {
    const auto in = audio_bus(layout, abi::kInput, 0);
    const auto out = audio_bus(layout, abi::kOutput, 0);
    const bool one_each = (layout.main_in ? 1u : 0u) + layout.aux_in.size() == 1 &&
                          (layout.main_out ? 1u : 0u) + layout.aux_out.size() == 1;
    if (one_each && in && out && in->channels == ins && out->channels == outs) {
      audio_layout_.store(layout);
      return abi::kResultOk;
    }
  }
  return abi::kResultFalse;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::setupProcessing(const abi::ProcessSetup* setup) noexcept {
  // A block size the unsigned field cannot hold, or a rate that is not finite
  // and positive, cannot be prepared for.
  if (setup == nullptr || setup->maxSamplesPerBlock <= 0 || !std::isfinite(setup->sampleRate) ||
      !(setup->sampleRate > 0.0) || setup->sampleRate > static_cast<double>(std::numeric_limits<float>::max()))
    return abi::kInvalidArgument;
  const auto mode = render_mode_of(setup->processMode).value_or(audio_setup::RenderMode::Realtime);
  render_mode_.store(mode, std::memory_order_relaxed);
  block_setup_.store(KnownSetup{true, audio_setup::BlockSetup{static_cast<float>(setup->sampleRate), std::nullopt,
                                                             static_cast<std::uint32_t>(setup->maxSamplesPerBlock),
                                                             mode}});
  return abi::kResultOk;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::setProcessing(bool state) noexcept {
  last_result_.store(plugin::ProcessResult::normal());
  processing_.store(state, std::memory_order_release);
  if (state) {
    first_call_pending_.store(true, std::memory_order_release);
    // Only an initialised plug-in is reset, and never by waiting for the lock.
    std::unique_lock lock(plugin_mutex_, std::try_to_lock);
    if (lock.owns_lock() && active_.load(std::memory_order_acquire)) {
      FtzGuard ftz;
      plugin_.reset();
    }
  } else {
    // The editor's values, then the host's newer ones on the controller: the
    // parameters hold what the controller answers while processing stops.
    const auto rate = known_sample_rate();
    apply_queued_gui_values(rate);
    apply_controller_values(rate);
  }
  return abi::kResultOk;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::getParameterInfo(abi::int32 index, abi::ParameterInfo* info) const noexcept {
  const auto n = static_cast<abi::int32>(maps_.order.size());
  if (index < 0 || info == nullptr || index >= n + kMidiHiddenParams) return abi::kInvalidArgument;
  if (index >= n) {
    *info = hidden_midi_param_info(index - n);
    return abi::kResultOk;
  }
  std::memset(info, 0, sizeof *info);
  const std::uint32_t id = maps_.order[static_cast<std::size_t>(index)];
  const auto& param = maps_.ptr_by_hash.at(id);
  info->id = id;
  u16strlcpy(info->title, std::size(info->title), param.name());
  u16strlcpy(info->shortTitle, std::size(info->shortTitle), param.name());
  const bool has_unit =
      param.kind() == params::internals::ParamKind::Float || param.kind() == params::internals::ParamKind::Int;
  u16strlcpy(info->units, std::size(info->units), has_unit ? param.unit() : std::string_view());
  info->stepCount = static_cast<abi::int32>(param.step_count().value_or(0));
  info->defaultNormalizedValue = param.default_normalized_value();
  info->unitId = unit_tree_.unit_of(id);
  const std::uint32_t flags = param.flags();
  abi::int32 out = 0;
  if (flags & params::HIDDEN) out = abi::kIsReadOnly | abi::kIsHidden;
  else if (!(flags & params::NOT_AUTOMATABLE)) out = abi::kCanAutomate;
  if (flags & params::IS_BYPASS) out |= abi::kIsBypass;
  info->flags = out;
  return abi::kResultOk;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::getParamStringByValue(abi::ParamID id, abi::ParamValue value,
                                                    abi::TChar* string) const {
  const auto found = maps_.ptr_by_hash.find(id);
  if (found == maps_.ptr_by_hash.end() || string == nullptr) return abi::kInvalidArgument;
  const float normalized = std::isfinite(value) ? clap::host_f32(value) : 0.0f;
  u16strlcpy(string, 128, found->second.normalized_value_to_string(normalized, false));
  return abi::kResultOk;
}

template <plugin::Plugin P>
abi::tresult WrapperInner<P>::getParamValueByString(abi::ParamID id, const abi::TChar* string,
                                                    abi::ParamValue* value) const {
  if (string == nullptr || value == nullptr) return abi::kInvalidArgument;
  const auto text = utf16_to_utf8(string);
  if (!text) return abi::kInvalidArgument;
  const auto found = maps_.ptr_by_hash.find(id);
  if (found == maps_.ptr_by_hash.end()) return abi::kInvalidArgument;
  const auto normalized = found->second.string_to_normalized_value(*text);
  if (!normalized) return abi::kResultFalse;
  *value = static_cast<double>(*normalized);
  return abi::kResultOk;
}

} // namespace hostwire::wrapper::vst3

#include "hostwire/wrapper/vst3/view.hpp"
#include "hostwire/wrapper/vst3/process.hpp"
#include "hostwire/wrapper/vst3/component.hpp"
