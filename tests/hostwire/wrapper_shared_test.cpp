// The format-independent pieces the wrappers share: queues, the rendezvous
// channel, the cells, the flush-to-zero guard, the bounded text copies and the
// shared background thread.
#include "hostwire/wrapper/background.hpp"
#include "hostwire/wrapper/cells.hpp"
#include "hostwire/wrapper/channel.hpp"
#include "hostwire/wrapper/ftz.hpp"
#include "hostwire/wrapper/queue.hpp"
#include "hostwire/wrapper/strings.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <latch>
#include <thread>

namespace {

using namespace hostwire::wrapper;

// The number of threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++n;
    }
    closedir(dir);
  }
  return n;
}

// Waits up to 5 s for `pred`.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

TEST(BoundedQueue, RefusesTheNewestWhenFullAndKeepsOrderAcrossProducers) {
  BoundedQueue<int> q(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.try_push(i));
  EXPECT_FALSE(q.try_push(99));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.try_pop(), i);
  EXPECT_FALSE(q.try_pop());

  // Four producers, one consumer: every item arrives once, each producer's in order.
  BoundedQueue<std::uint64_t> mq(64);
  constexpr int kPer = 20000;
  std::vector<std::thread> producers;
  for (std::uint64_t p = 0; p < 4; ++p)
    producers.emplace_back([&mq, p] {
      for (std::uint64_t i = 0; i < kPer; ++i)
        while (!mq.try_push((p << 32) | i)) std::this_thread::yield();
    });
  std::vector<std::uint64_t> next(4, 0);
  for (int got = 0; got < 4 * kPer;) {
    if (auto v = mq.try_pop()) {
      const auto p = *v >> 32;
      ASSERT_EQ(*v & 0xFFFFFFFFu, next[p]);
      ++next[p];
      ++got;
    }
  }
  for (auto& t : producers) t.join();
}

TEST(Rendezvous, SendCompletesOnlyWhenTakenAndHandsBackOnTimeOutOrClose) {
  Rendezvous<std::string> ch;
  std::string value = "state";
  EXPECT_EQ(ch.send_timeout(value, std::chrono::milliseconds(5)), SendResult::TimedOut);
  EXPECT_EQ(value, "state");
  EXPECT_FALSE(ch.try_receive());

  std::thread receiver([&] {
    auto got = ch.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "state");
    std::string back = "back";
    EXPECT_EQ(ch.send(back), SendResult::Sent);
  });
  EXPECT_EQ(ch.send_timeout(value, std::chrono::seconds(10)), SendResult::Sent);
  EXPECT_EQ(ch.receive(), "back");
  receiver.join();

  ch.close();
  EXPECT_EQ(ch.send_timeout(value, std::chrono::seconds(10)), SendResult::Closed);
  EXPECT_FALSE(ch.receive());
}

TEST(AtomicCell, ReadersNeverSeeATornRecord) {
  struct Wide {
    std::uint64_t a, b, c, d, e;
  };
  AtomicCell<Wide> cell(Wide{0, 0, 0, 0, 0});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t i = 1; !stop.load(); ++i) cell.store(Wide{i, i, i, i, i});
  });
  for (int i = 0; i < 200000; ++i) {
    const Wide w = cell.load();
    ASSERT_TRUE(w.a == w.b && w.b == w.c && w.c == w.d && w.d == w.e) << i;
  }
  stop = true;
  writer.join();
}

TEST(ExclusiveCell, ASecondSimultaneousUserIsRefusedAndTheFirstKeepsTheValue) {
  ExclusiveCell<int> cell("note_input", 3);
  {
    auto a = cell.try_borrow();
    ASSERT_TRUE(a);
    EXPECT_EQ(**a, 3);
  }
  auto b = cell.try_borrow();  // released borrows can be taken again
  ASSERT_TRUE(b);
  **b = 4;
  EXPECT_FALSE(cell.try_borrow());
  EXPECT_FALSE(cell.try_borrow());  // a refusal does not release the live borrow
  EXPECT_EQ(**b, 4);
  b.reset();
  auto c = cell.try_borrow();
  ASSERT_TRUE(c);
  EXPECT_EQ(**c, 4);
}

TEST(FtzGuard, SwitchesOnForTheScopeAndOffOnlyIfItWasOff) {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved & ~kFtzBits);
  {
    FtzGuard g;
    EXPECT_TRUE(flush_to_zero_on());
    volatile float tiny = 1e-38f;
    EXPECT_EQ(tiny * 1e-3f, 0.0f);  // a denormal result is flushed
  }
  EXPECT_FALSE(flush_to_zero_on());
  _mm_setcsr(saved | kFtzBits);
  { FtzGuard g; }
  EXPECT_TRUE(flush_to_zero_on());
  _mm_setcsr(saved);
}

TEST(TextCopies, BoundedAndTerminated) {
  struct Case {
    std::string_view text;
    std::size_t capacity;
    std::string_view expect;
  };
  const Case cases[] = {{"Gain", 5, "Gain"}, {"Level", 5, "Leve"}, {"x", 1, ""}, {"\xC3\xA9t\xC3\xA9", 3, "\xC3\xA9"}};
  for (const auto& c : cases) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    strlcpy(buf, c.capacity, c.text);
    EXPECT_EQ(std::string_view(buf), c.expect) << c.text;
  }
  char untouched[2] = {'a', 'b'};
  strlcpy(untouched, 0, "zzz");
  EXPECT_EQ(untouched[0], 'a');

  // 70 characters into 64 units keep 63; 200 into 128 keep 127.
  const std::string seventy(70, 'n');
  char16_t u[128];
  u16strlcpy(u, 64, seventy);
  EXPECT_EQ(std::u16string_view(u).size(), 63u);
  u16strlcpy(u, 128, std::string(200, 'n'));
  EXPECT_EQ(std::u16string_view(u).size(), 127u);
  // Non-ASCII becomes UTF-16; a surrogate pair for U+1D11E.
  u16strlcpy(u, 128, "\xC3\xA9\xF0\x9D\x84\x9E");
  EXPECT_EQ(std::u16string_view(u), std::u16string_view(u"\u00E9\U0001D11E"));
  // A NUL inside the text writes nothing.
  char16_t zero[8] = {};
  u16strlcpy(zero, 8, std::string_view("ab\0cd", 5));
  for (char16_t c : zero) EXPECT_EQ(c, 0);
}

// A background executor that records its tasks and can be held inside one.
struct Recorder final : background::MainThreadExecutor<int> {
  std::atomic<int> sum{0};
  std::latch* entered = nullptr;
  std::latch* release = nullptr;
  void execute(const int& task) noexcept override {
    if (entered) entered->count_down();
    if (release) release->wait();
    sum += task;
  }
};
struct InstanceA {};
struct InstanceB {};

TEST(BackgroundThread, OneWorkerPerTypeSharedUntilTheLastHandleGoes) {
  ASSERT_EQ(threads_named("bg-worker"), 0);
  auto r1 = std::make_shared<Recorder>();
  auto r2 = std::make_shared<Recorder>();
  {
    auto a1 = background::BackgroundThread<int>::get_or_create<InstanceA>(r1);
    auto a2 = background::BackgroundThread<int>::get_or_create<InstanceA>(r2);
    auto b = background::BackgroundThread<int>::get_or_create<InstanceB>(r1);
    EXPECT_EQ(a1.worker(), a2.worker());
    EXPECT_NE(a1.worker(), std::static_pointer_cast<background::WorkerThread<int>>(b.worker()));
    EXPECT_TRUE(eventually([] { return threads_named("bg-worker") == 2; }));
    EXPECT_TRUE(a1.schedule(2));
    EXPECT_TRUE(a2.schedule(3));
    EXPECT_TRUE(eventually([&] { return r1->sum == 2 && r2->sum == 3; }));

    // A task whose instance is gone is skipped; the worker goes on.
    auto gone = std::make_shared<Recorder>();
    auto g = background::BackgroundThread<int>::get_or_create<InstanceA>(gone);
    std::weak_ptr<Recorder> weak = gone;
    gone.reset();
    EXPECT_TRUE(g.schedule(100));
    EXPECT_TRUE(a1.schedule(5));
    EXPECT_TRUE(eventually([&] { return r1->sum == 7; }));
  }
  EXPECT_EQ(threads_named("bg-worker"), 0);
  {
    auto a3 = background::BackgroundThread<int>::get_or_create<InstanceA>(r1);
    EXPECT_EQ(threads_named("bg-worker"), 1);
  }
  EXPECT_EQ(threads_named("bg-worker"), 0);
}

TEST(BackgroundThread, TheLastReferenceDroppedOnTheWorkerDoesNotJoinItself) {
  // With the channel empty, and with every place of it taken by tasks sent
  // while the worker was busy: the stop must not wait for room that only the
  // worker itself could make.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full channel" : "empty channel");
    std::latch entered(1), release(1);
    auto r = std::make_shared<Recorder>();
    r->entered = &entered;
    r->release = &release;
    struct Holder final : background::MainThreadExecutor<int> {
      std::shared_ptr<Recorder> inner;
      std::optional<background::BackgroundThread<int>> handle;
      void execute(const int& t) noexcept override {
        auto keep = handle;  // copy: the worker's last reference after main drops its own
        handle.reset();
        inner->execute(t);
      }
    };
    auto holder = std::make_shared<Holder>();
    holder->inner = r;
    holder->handle.emplace(background::BackgroundThread<int>::get_or_create<Holder>(holder));
    std::optional<background::BackgroundThread<int>> sender = *holder->handle;
    ASSERT_TRUE(sender->schedule(1));
    entered.wait();
    if (full) {
      std::size_t sent = 0;
      while (sender->schedule(0)) ++sent;
      EXPECT_EQ(sent, background::CHANNEL_CAPACITY);
    }
    sender.reset();
    holder.reset();  // the worker now holds the instance and, through it, the worker
    release.count_down();
    EXPECT_TRUE(eventually([] { return threads_named("bg-worker") == 0; }));
    EXPECT_EQ(r->sum, 1);
  }
}

} // namespace
