/*
 * Gives a test the host-side objects a VST3 plug-in calls back into, and keeps what the plug-in
 * did in plain public fields or snapshots that the test reads afterwards. Streams, parameter
 * changes and event lists are filled by one side and read by index or position by the other; the
 * handler logs its calls under a mutex. The frame holds at most one event handler, and a
 * descriptor is served only while the test calls the pump. Since releasing never frees anything,
 * each object has to outlive the last pointer the plug-in keeps to it.
 */
#pragma once
// The host side of a VST3 instance, for the harness and the wrapper's tests:
// a memory stream with tell and seek, a recording component handler, parameter
// change and event lists, and a plug frame that is also a run loop polling the
// one descriptor registered on it. The objects live on the caller's stack or
// heap: their reference counts are kept for checks and never free them.
#include "hostwire/wrapper/vst3/abi.hpp"

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zt41_host::vst3 {

namespace abi = hostwire::wrapper::vst3::abi;

// A UTF-16 text of the format as UTF-8 (the harness's own texts are ASCII
// or BMP; a lone surrogate becomes U+FFFD).
inline std::string utf8_of(const abi::TChar* text, std::size_t capacity) {
  std::string out;
  // Ends at the first zero unit or at the capacity, so a full array without a terminator is not
  // read past its end.
  for (std::size_t i = 0; i < capacity && text[i] != 0; ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    // Units are handled one at a time, so a surrogate pair comes out as two U+FFFD, not as one
    // character.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes up to 0x7FF: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes for the rest of the BMP: 0x20AC gives 0xE2 0x82 0xAC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// F_GETFD only reads the descriptor's flags, so the probe changes nothing. It tells whether the
// number is open now, not whether it is still the same file: a number closed and reused counts as
// open.
inline bool fd_is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// A view of the id's own bytes without a copy; it is valid as long as the id is, and it is not a
// terminated text.
inline const char* iid_of(const abi::Iid& iid) { return reinterpret_cast<const char*>(iid.bytes); }

// FUnknown for one interface I with id `Id`; the count is only observed.
template <class I, const abi::Iid& Id>
class HostObject : public I {
public:
  // A successful query adds a reference the caller must release; a failed one clears the caller's
  // pointer and leaves the count alone.
  abi::tresult queryInterface(const abi::TUID iid, void** obj) override {
    if (obj == nullptr) return abi::kInvalidArgument;
    if (abi::iid_equal(iid, abi::FUnknown_iid) || abi::iid_equal(iid, Id)) {
      addRef();
      *obj = static_cast<I*>(this);
      return abi::kResultOk;
    }
    *obj = nullptr;
    return abi::kNoInterface;
  }
  abi::uint32 addRef() override { return ++refs; }
  abi::uint32 release() override { return --refs; }
  // Starts at 1 for the creator, so a plug-in that has balanced its references leaves it at 1
  // again.
  std::atomic<abi::uint32> refs{1};
};

// A growable byte stream. Writes move at most `max_write` bytes each.
class MemoryStream final : public HostObject<abi::IBStream, abi::IBStream_iid> {
public:
  std::vector<std::uint8_t> bytes;
  // Shared by reading and writing, so what was just written must be sought back to before it can
  // be read. It may lie past the end after a seek.
  std::int64_t pos = 0;
  // Lowering this makes writes come up short: with 3, a write of 8 bytes stores 3, reports 3 and
  // still returns kResultOk, so the writer has to loop on the reported count.
  abi::int32 max_write = 0x7FFFFFFF;

  abi::tresult read(void* buffer, abi::int32 n, abi::int32* got) override {
    if (buffer == nullptr || n < 0) return abi::kInvalidArgument;
    const std::int64_t left = static_cast<std::int64_t>(bytes.size()) - pos;
    // Clamps to what is left: with 10 bytes and position 8, a read of 4 gives 2; at position 12 it
    // gives 0. The end of the stream is therefore kResultOk with a short count, not an error.
    const abi::int32 k = static_cast<abi::int32>(left < n ? (left < 0 ? 0 : left) : n);
    if (k > 0) std::memcpy(buffer, bytes.data() + pos, static_cast<std::size_t>(k));
    pos += k;
    if (got != nullptr) *got = k;
    return abi::kResultOk;
  }
  abi::tresult write(void* buffer, abi::int32 n, abi::int32* wrote) override {
    if (buffer == nullptr || n < 0) return abi::kInvalidArgument;
    const abi::int32 k = n < max_write ? n : max_write;
    const auto at = static_cast<std::size_t>(pos);
    // Grows only when the write passes the end, so writing in the middle overwrites and never
    // truncates. After a seek past the end the gap is filled with zeros: size 4, position 10 and 2
    // bytes give size 12.
    if (bytes.size() < at + static_cast<std::size_t>(k)) bytes.resize(at + static_cast<std::size_t>(k));
    std::memcpy(bytes.data() + at, buffer, static_cast<std::size_t>(k));
    pos += k;
    if (wrote != nullptr) *wrote = k;
    return abi::kResultOk;
  }
  abi::tresult seek(abi::int64 to, abi::int32 mode, abi::int64* result) override {
    // The -1 stands for an unknown mode and is refused below together with targets before the
    // start. From the end of 10 bytes, an offset of -4 lands on 6.
    const std::int64_t base = mode == abi::kIBSeekSet ? 0
                              : mode == abi::kIBSeekCur ? pos
                              : mode == abi::kIBSeekEnd ? static_cast<std::int64_t>(bytes.size())
                                                        : -1;
    if (base < 0 || base + to < 0) return abi::kInvalidArgument;
    pos = base + to;
    if (result != nullptr) *result = pos;
    return abi::kResultOk;
  }
  abi::tresult tell(abi::int64* at) override {
    if (at == nullptr) return abi::kInvalidArgument;
    *at = pos;
    return abi::kResultOk;
  }
};

// Records every call as a line ("begin 5", "perform 5 0.25", "end 5", "restart 4",
// and "dirty 1" through its IComponentHandler2 face unless `offer_second` is off),
// with the thread that made it.
class RecordingHandler final : public HostObject<abi::IComponentHandler, abi::IComponentHandler_iid> {
public:
  bool offer_second = true;
  // How long beginEdit takes (a host whose call waits for its own loop).
  std::chrono::milliseconds begin_delay{0};
  // A null `obj` falls through to the base class, which refuses it.
  abi::tresult queryInterface(const abi::TUID iid, void** obj) override {
    if (obj != nullptr && offer_second && abi::iid_equal(iid, abi::IComponentHandler2_iid)) {
      addRef();
      *obj = static_cast<abi::IComponentHandler2*>(&second_);
      return abi::kResultOk;
    }
    return HostObject::queryInterface(iid, obj);
  }
  abi::tresult beginEdit(abi::ParamID id) override {
    // Sleeps before the line is noted and without the mutex, so the log stays readable during the
    // delay and shows the begin only once it is over.
    if (begin_delay.count() > 0) std::this_thread::sleep_for(begin_delay);
    return note("begin " + std::to_string(id));
  }
  abi::tresult performEdit(abi::ParamID id, abi::ParamValue v) override {
    // std::to_string writes six decimals, so a value of 0.25 is logged as 0.250000; comparisons of
    // the text must expect that.
    return note("perform " + std::to_string(id) + " " + std::to_string(v));
  }
  abi::tresult endEdit(abi::ParamID id) override { return note("end " + std::to_string(id)); }
  abi::tresult restartComponent(abi::int32 flags) override { return note("restart " + std::to_string(flags)); }

  // Returns a copy taken under the lock, since calls may arrive on other threads meanwhile.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The thread of each call, in the order of `calls`.
  std::vector<std::thread::id> call_threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

private:
  // The second face shares the handler's reference count.
  struct Second final : abi::IComponentHandler2 {
    explicit Second(RecordingHandler& h) : owner(h) {}
    // Goes back through the owner, so both faces answer the same set of interfaces.
    abi::tresult queryInterface(const abi::TUID iid, void** obj) override { return owner.queryInterface(iid, obj); }
    abi::uint32 addRef() override { return owner.addRef(); }
    abi::uint32 release() override { return owner.release(); }
    abi::tresult setDirty(abi::TBool state) override { return owner.note("dirty " + std::to_string(state)); }
    // These requests are declined and leave no line in the log.
    abi::tresult requestOpenEditor(abi::FIDString) override { return abi::kResultFalse; }
    abi::tresult startGroupEdit() override { return abi::kResultFalse; }
    abi::tresult finishGroupEdit() override { return abi::kResultFalse; }
    RecordingHandler& owner;
  };

  // Line and thread are appended under one lock, so the same index in both lists means the same
  // call.
  abi::tresult note(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    threads_.push_back(std::this_thread::get_id());
    return abi::kResultOk;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
  Second second_{*this};
};

// The points of one parameter, kept in the order they were added.
class ParamQueue final : public HostObject<abi::IParamValueQueue, abi::IParamValueQueue_iid> {
public:
  explicit ParamQueue(abi::ParamID id) : id_(id) {}
  struct Point {
    abi::int32 offset;
    abi::ParamValue value;
  };
  std::vector<Point> points;

  abi::ParamID getParameterId() override { return id_; }
  abi::int32 getPointCount() override { return static_cast<abi::int32>(points.size()); }
  abi::tresult getPoint(abi::int32 i, abi::int32& offset, abi::ParamValue& value) override {
    if (i < 0 || static_cast<std::size_t>(i) >= points.size()) return abi::kInvalidArgument;
    offset = points[static_cast<std::size_t>(i)].offset;
    value = points[static_cast<std::size_t>(i)].value;
    return abi::kResultOk;
  }
  abi::tresult addPoint(abi::int32 offset, abi::ParamValue value, abi::int32& index) override {
    // Appends without sorting by offset or merging equal offsets, so the caller adds points in the
    // order the reader should see them.
    points.push_back({offset, value});
    index = static_cast<abi::int32>(points.size() - 1);
    return abi::kResultOk;
  }

private:
  abi::ParamID id_;
};

// Holds one queue per parameter id and owns the queues. They are allocated singly, so a queue's
// address stays valid while the list grows.
class ParamChanges final : public HostObject<abi::IParameterChanges, abi::IParameterChanges_iid> {
public:
  ~ParamChanges() {
    // Deleted here because a queue's own release never frees it.
    for (auto* q : queues) delete q;
  }
  std::vector<ParamQueue*> queues;

  ParamQueue& add(abi::ParamID id) {
    abi::int32 index = 0;
    // The downcast holds because addParameterData hands out nothing but ParamQueue objects.
    return *static_cast<ParamQueue*>(addParameterData(id, index));
  }
  abi::int32 getParameterCount() override { return static_cast<abi::int32>(queues.size()); }
  abi::IParamValueQueue* getParameterData(abi::int32 i) override {
    return i < 0 || static_cast<std::size_t>(i) >= queues.size() ? nullptr : queues[static_cast<std::size_t>(i)];
  }
  abi::IParamValueQueue* addParameterData(const abi::ParamID& id, abi::int32& index) override {
    // An id already present gets its existing queue and index, so adding the same id twice
    // collects all points in one queue.
    for (std::size_t i = 0; i < queues.size(); ++i)
      if (queues[i]->getParameterId() == id) {
        index = static_cast<abi::int32>(i);
        return queues[i];
      }
    queues.push_back(new ParamQueue(id));
    index = static_cast<abi::int32>(queues.size() - 1);
    return queues.back();
  }
};

class EventList final : public HostObject<abi::IEventList, abi::IEventList_iid> {
public:
  std::vector<abi::Event> events;
  abi::int32 getEventCount() override { return static_cast<abi::int32>(events.size()); }
  abi::tresult getEvent(abi::int32 i, abi::Event& e) override {
    if (i < 0 || static_cast<std::size_t>(i) >= events.size()) return abi::kInvalidArgument;
    // Copies the event out; any pointer inside it still refers to the sender's data.
    e = events[static_cast<std::size_t>(i)];
    return abi::kResultOk;
  }
  abi::tresult addEvent(abi::Event& e) override {
    events.push_back(e);
    return abi::kResultOk;
  }

  // Fields not set here are zero from the value initialisation. An expression event reaches this
  // note by carrying the same `note_id`.
  static abi::Event note_on(abi::int32 offset, abi::int16 pitch, abi::int32 note_id, float velocity = 0.8f) {
    abi::Event e{};
    e.sampleOffset = offset;
    e.type = abi::kNoteOnEvent;
    e.noteOn = abi::NoteOnEvent{0, pitch, 0.0f, velocity, 0, note_id};
    return e;
  }
  static abi::Event expression(abi::int32 offset, abi::NoteExpressionTypeID type, abi::int32 note_id, double v) {
    abi::Event e{};
    e.sampleOffset = offset;
    e.type = abi::kNoteExpressionValueEvent;
    e.noteExpressionValue = abi::NoteExpressionValueEvent{type, note_id, v};
    return e;
  }
};

// An IPlugFrame that answers IRunLoop too (when `offers_run_loop`), with one
// registered descriptor handler, polled by `pump`.
class HostFrame final : public abi::IPlugFrame {
  // A separate object for the second interface; identity and reference count are forwarded to the
  // frame, so both count as one.
  struct RunLoop final : abi::IRunLoop {
    HostFrame* frame;
    explicit RunLoop(HostFrame* f) : frame(f) {}
    abi::tresult queryInterface(const abi::TUID iid, void** obj) override { return frame->queryInterface(iid, obj); }
    abi::uint32 addRef() override { return frame->addRef(); }
    abi::uint32 release() override { return frame->release(); }
    abi::tresult registerEventHandler(abi::IEventHandler* handler, abi::FileDescriptor fd) override {
      // A second registration is refused while one is held, even for the same handler.
      if (handler == nullptr || frame->handler != nullptr || frame->refuse_registration) return abi::kResultFalse;
      // The frame keeps this reference until the handler is unregistered.
      handler->addRef();
      frame->handler = handler;
      frame->fd = fd;
      ++frame->registrations;
      return abi::kResultOk;
    }
    abi::tresult unregisterEventHandler(abi::IEventHandler* handler) override {
      if (handler == nullptr || handler != frame->handler) return abi::kResultFalse;
      // The descriptor must still be open when the handler leaves.
      frame->fd_open_at_unregister = fd_is_open(frame->fd);
      // Cleared before the release, which may destroy the handler, so the frame never points at a
      // dead one.
      frame->handler = nullptr;
      frame->fd = -1;
      handler->release();
      return abi::kResultOk;
    }
    abi::tresult registerTimer(abi::ITimerHandler*, abi::TimerInterval) override { return abi::kNotImplemented; }
    abi::tresult unregisterTimer(abi::ITimerHandler*) override { return abi::kNotImplemented; }
  };

public:
  bool offers_run_loop = true;
  bool refuse_registration = false;
  abi::tresult resize_answer = abi::kResultOk;
  abi::IEventHandler* handler = nullptr;
  abi::FileDescriptor fd = -1;
  int registrations = 0;
  bool fd_open_at_unregister = false;
  std::vector<abi::ViewRect> resizes;
  std::atomic<abi::uint32> refs{1};

  HostFrame() : run_loop_(this) {}

  abi::tresult queryInterface(const abi::TUID iid, void** obj) override {
    if (obj == nullptr) return abi::kInvalidArgument;
    *obj = nullptr;
    if (abi::iid_equal(iid, abi::FUnknown_iid) || abi::iid_equal(iid, abi::IPlugFrame_iid))
      *obj = static_cast<abi::IPlugFrame*>(this);
    else if (offers_run_loop && abi::iid_equal(iid, abi::IRunLoop_iid))
      *obj = static_cast<abi::IRunLoop*>(&run_loop_);
    // Still null here means neither branch matched, and no reference is taken.
    if (*obj == nullptr) return abi::kNoInterface;
    addRef();
    return abi::kResultOk;
  }
  abi::uint32 addRef() override { return ++refs; }
  abi::uint32 release() override { return --refs; }
  abi::tresult resizeView(abi::IPlugView*, abi::ViewRect* rect) override {
    // The request is recorded whatever `resize_answer` says, so refused resizes are seen too.
    if (rect != nullptr) resizes.push_back(*rect);
    return resize_answer;
  }

  // Waits up to `timeout_ms` for the registered descriptor and calls the
  // handler when it is readable; true when it was called.
  bool pump(int timeout_ms) {
    if (handler == nullptr || fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout, a poll error, or a hang-up without readable data all return false without calling
    // the handler.
    if (::poll(&p, 1, timeout_ms) != 1 || !(p.revents & POLLIN)) return false;
    handler->onFDIsSet(fd);
    return true;
  }

private:
  // Keeps the address of this frame; the atomic count makes the frame impossible to copy or move,
  // so that address stays right.
  RunLoop run_loop_;
};

} // namespace zt41_host::vst3
