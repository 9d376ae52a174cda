#pragma once
// Cells shared between an instance's threads:
// - `AtomicCell<T>`: a small plain record any thread may read and write whole,
//   without a lock (a sequence lock over atomic words, so a reader never sees a
//   torn value and never blocks a writer).
// - `ExclusiveCell<T>`: a value only one thread may use at a time; a second
//   simultaneous user is refused (a host calling two functions at once that
//   the format says never overlap must not stop the program).
#include "hostwire/log.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace hostwire::wrapper {

template <class T>
class AtomicCell {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::size_t kWords = (sizeof(T) + 7) / 8;

public:
  explicit AtomicCell(const T& value = T{}) noexcept { write_words(value); }
  AtomicCell(const AtomicCell&) = delete;
  AtomicCell& operator=(const AtomicCell&) = delete;

  // Any thread; spins only while a store is halfway.
  T load() const noexcept {
    for (;;) {
      const std::uint64_t before = sequence_.load(std::memory_order_acquire);
      if ((before & 1u) == 0) {
        std::array<std::uint64_t, kWords> copy;
        for (std::size_t i = 0; i < kWords; ++i) copy[i] = words_[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) {
          T out;
          std::memcpy(static_cast<void*>(&out), copy.data(), sizeof(T));
          return out;
        }
      }
      std::this_thread::yield();
    }
  }

  // Any thread; stores are serialised among themselves by the sequence word.
  void store(const T& value) noexcept {
    std::uint64_t seq = sequence_.load(std::memory_order_relaxed);
    for (;;) {
      if ((seq & 1u) == 0 &&
          sequence_.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed))
        break;
      std::this_thread::yield();
      seq = sequence_.load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_release);
    write_words(value);
    sequence_.store(seq + 2, std::memory_order_release);
  }

private:
  void write_words(const T& value) noexcept {
    std::array<std::uint64_t, kWords> copy{};
    std::memcpy(copy.data(), static_cast<const void*>(&value), sizeof(T));
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(copy[i], std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> sequence_{0};
  std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

template <class T>
class ExclusiveCell {
public:
  template <class... A>
  explicit ExclusiveCell(std::string_view name, A&&... args)
      : name_(name), value_(std::forward<A>(args)...) {}

  class Borrow {
  public:
    explicit Borrow(ExclusiveCell& cell) noexcept : cell_(&cell) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { cell_->in_use_.store(false, std::memory_order_release); }
    T& operator*() const noexcept { return cell_->value_; }
    T* operator->() const noexcept { return &cell_->value_; }

  private:
    ExclusiveCell* cell_;
  };

  // The value for this thread until the borrow ends; none while another
  // borrow is live (the caller refuses its work). Never blocks.
  std::optional<Borrow> try_borrow() noexcept {
    if (in_use_.exchange(true, std::memory_order_acquire)) return std::nullopt;
    return std::optional<Borrow>(std::in_place, *this);
  }

  std::string_view name() const noexcept { return name_; }

private:
  std::string_view name_;
  std::atomic<bool> in_use_{false};
  T value_;
};

} // namespace hostwire::wrapper
