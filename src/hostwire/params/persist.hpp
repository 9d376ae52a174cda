#pragma once
// Persisted non-parameter fields: values saved in the state's "fields" map as
// JSON texts of their own.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "zt41_rt/held.hpp"

namespace hostwire::params::persist {

template <class T>
class PersistentField {
public:
  virtual ~PersistentField() = default;
  // Stores a restored value.
  virtual void set(T value) = 0;
  // Runs `f` on the current value while the field guards it.
  virtual void with_value(const std::function<void(const T&)>& f) const = 0;
  // Checks that `json` reads as the field's type, storing nothing.
  virtual std::expected<void, std::string> validate(std::string_view json) const = 0;

  // Runs `f` on the current value and returns its result.
  template <class F>
  auto map(F&& f) const -> std::invoke_result_t<F, const T&> {
    using R = std::invoke_result_t<F, const T&>;
    if constexpr (std::is_void_v<R>) {
      with_value([&](const T& v) { f(v); });
    } else {
      std::optional<R> out;
      with_value([&](const T& v) { out.emplace(f(v)); });
      return std::move(*out);
    }
  }
};

namespace detail {
// A JSON scalar of T's type: true or false for bool, an integer within T's range
// for integers, a string for std::string. Never throws.
template <class T>
std::optional<T> read_scalar(std::string_view json) noexcept;
// The JSON text of a value of T's type (strings quoted and escaped; none when
// the text is not valid UTF-8).
template <class T>
std::optional<std::string> write_scalar(const T& value);
} // namespace detail

// An atomic boolean or integer shared with the rest of the plug-in.
template <class T>
class AtomicField final : public PersistentField<T> {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                std::is_same_v<T, std::intptr_t> || std::is_same_v<T, std::uint32_t> ||
                std::is_same_v<T, std::uint64_t>);

public:
  explicit AtomicField(std::shared_ptr<std::atomic<T>> value) noexcept : value_(std::move(value)) {}
  void set(T value) override { value_->store(value, std::memory_order_seq_cst); }
  void with_value(const std::function<void(const T&)>& f) const override {
    const T v = value_->load(std::memory_order_seq_cst);
    f(v);
  }
  std::expected<void, std::string> validate(std::string_view json) const override {
    if (detail::read_scalar<T>(json)) return {};
    return std::unexpected(std::string("not a valid value: ") + std::string(json));
  }

private:
  std::shared_ptr<std::atomic<T>> value_;
};

// A text guarded by a read-write lock.
struct SharedText {
  mutable zt41_rt::held::SharedMutex lock{"a saved text field"};
  std::string text;
};

class TextField final : public PersistentField<std::string> {
public:
  explicit TextField(std::shared_ptr<SharedText> value) noexcept : value_(std::move(value)) {}
  void set(std::string value) override;
  // Holds the read lock while `f` runs.
  void with_value(const std::function<void(const std::string&)>& f) const override;
  std::expected<void, std::string> validate(std::string_view json) const override;

private:
  std::shared_ptr<SharedText> value_;
};

// The field's current value as JSON text (none when a text is not valid UTF-8).
template <class T>
std::optional<std::string> to_json(const PersistentField<T>& field) {
  return field.map([](const T& v) { return detail::write_scalar<T>(v); });
}

// Reads `json` and stores it; false (nothing stored) when it does not read.
template <class T>
bool from_json(PersistentField<T>& field, std::string_view json) {
  auto v = detail::read_scalar<T>(json);
  if (!v) return false;
  field.set(std::move(*v));
  return true;
}

} // namespace hostwire::params::persist
