#pragma once
// The shared background thread: one "bg-worker" thread per instance type (one
// per plug-in format) in the process, serving every instance of that type. It
// runs tasks that may run on any thread but the audio thread.
//
// - `MainThreadExecutor<Task>`: what an instance implements to run its tasks.
// - `Message<Task>`: a task with a weak handle on the instance that sent it (so
//   a queued task never keeps an instance alive), or a shutdown request.
// - `WorkerThread<Task>`: the bounded channel of 4096 messages and the thread.
//   Dropping the last shared reference stops and joins the thread; when that
//   happens on the worker itself (its task held the last instance reference)
//   the thread is left to finish on its own instead of joining itself. The
//   stop is a flag beside the channel, not a message in it, so it never waits
//   for room: a full channel on the worker itself would never drain.
// - `BackgroundThread<Task>`: one instance's handle on its type's worker.
//
// Sending never blocks or allocates, so any thread may schedule (the audio
// thread included); the worker wakes through a semaphore.
#include "hostwire/log.hpp"
#include "hostwire/wrapper/queue.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <typeindex>

namespace hostwire::wrapper::background {

inline constexpr std::size_t CHANNEL_CAPACITY = 4096;
inline constexpr const char* WORKER_NAME = "bg-worker";

template <class Task>
class MainThreadExecutor {
public:
  virtual ~MainThreadExecutor() = default;
  // Performs one task on the calling thread.
  virtual void execute(const Task& task) noexcept = 0;
};

template <class Task>
struct Message {
  bool shutdown = false;
  Task task{};
  std::weak_ptr<MainThreadExecutor<Task>> executor;
};

namespace detail {

// Registers `spawn()`'s result under `type` unless a live worker is there;
// returns the live one. Process-wide, never destroyed.
std::shared_ptr<void> get_or_register(std::type_index type, std::shared_ptr<void> (*spawn)());

// Names a thread (at most 15 bytes on Linux).
void name_thread(std::thread& thread, const char* name) noexcept;

} // namespace detail

template <class Task>
class WorkerThread {
  struct Shared {
    BoundedQueue<Message<Task>> channel{CHANNEL_CAPACITY};
    std::counting_semaphore<> pending{0};
    // Set once by the destructor; the worker ends when it finds the channel
    // empty with the flag set, so tasks sent before the stop still run.
    std::atomic<bool> stop{false};
  };

public:
  // Starts a worker. When the system refuses a thread (its limit reached),
  // that is logged and the worker has none: every task sent to it is refused,
  // and the instance goes on without its background work.
  static std::shared_ptr<WorkerThread> spawn() {
    auto worker = std::shared_ptr<WorkerThread>(new WorkerThread());
    try {
      worker->thread_ = std::thread([shared = worker->shared_] { run(*shared); });
      detail::name_thread(worker->thread_, WORKER_NAME);
    } catch (const std::system_error& e) {
      log::error(std::string("Could not start the background worker thread: ") + e.what());
    }
    return worker;
  }

  ~WorkerThread() {
    shared_->stop.store(true, std::memory_order_release);
    shared_->pending.release();
    if (!thread_.joinable()) return;  // it never started
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }

  // Any thread; never blocks or allocates. False (task dropped) when full or
  // when the worker has no thread.
  bool try_send(const Task& task, std::weak_ptr<MainThreadExecutor<Task>> executor) noexcept {
    if (!thread_.joinable()) return false;
    if (!shared_->channel.try_push(Message<Task>{false, task, std::move(executor)})) return false;
    shared_->pending.release();
    return true;
  }

  std::thread::id thread_id() const noexcept { return thread_.get_id(); }

private:
  WorkerThread() : shared_(std::make_shared<Shared>()) {}

  static void run(Shared& shared) noexcept {
    for (;;) {
      shared.pending.acquire();
      auto message = shared.channel.try_pop();
      if (!message) {
        if (shared.stop.load(std::memory_order_acquire)) return;
        continue;
      }
      if (message->shutdown) return;
      // The instance is kept alive while its task runs; a task whose instance
      // is gone is skipped and the worker keeps serving the others.
      if (auto executor = message->executor.lock()) executor->execute(message->task);
    }
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

template <class Task>
class BackgroundThread {
public:
  // The worker registered for `Instance`, started when there is none alive.
  template <class Instance>
  static BackgroundThread get_or_create(std::weak_ptr<MainThreadExecutor<Task>> executor) {
    auto any = detail::get_or_register(std::type_index(typeid(Instance)), [] {
      return std::static_pointer_cast<void>(WorkerThread<Task>::spawn());
    });
    return BackgroundThread(std::static_pointer_cast<WorkerThread<Task>>(std::move(any)), std::move(executor));
  }

  // Sends a task for this instance without waiting; false when the channel
  // is full and the task is dropped.
  bool schedule(const Task& task) noexcept { return worker_->try_send(task, executor_); }

  const std::shared_ptr<WorkerThread<Task>>& worker() const noexcept { return worker_; }

private:
  BackgroundThread(std::shared_ptr<WorkerThread<Task>> worker, std::weak_ptr<MainThreadExecutor<Task>> executor)
      : worker_(std::move(worker)), executor_(std::move(executor)) {}

  std::shared_ptr<WorkerThread<Task>> worker_;
  std::weak_ptr<MainThreadExecutor<Task>> executor_;
};

} // namespace hostwire::wrapper::background
