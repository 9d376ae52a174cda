#pragma once
// State shared by every parameter kind: the atomic value fields and the setter
// step that publishes a new value.
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace hostwire::params {

// Parameter flags as the format wrappers read them.
enum ParamFlags : std::uint32_t {
  IS_BYPASS = 1,        // the plug-in's bypass switch
  NOT_AUTOMATABLE = 2,  // the host must not automate it
  HIDDEN = 4,           // the host must not list it
};

namespace detail {

// The modulated and the unmodulated plain value in one 64-bit atomic, so that a
// setter exchanges both at once: of two threads storing the same pair exactly
// one sees a change.
template <class T>
class ValuePair {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::int32_t> ||
                std::is_same_v<T, bool>);

public:
  ValuePair(T value, T unmodulated) noexcept : bits_(pack(value, unmodulated)) {}
  ValuePair(const ValuePair& other) noexcept : bits_(other.bits_.load(std::memory_order_relaxed)) {}

  T value() const noexcept { return low(bits_.load(std::memory_order_relaxed)); }
  T unmodulated() const noexcept { return high(bits_.load(std::memory_order_relaxed)); }
  // Stores (value, unmodulated); returns the previous pair.
  std::pair<T, T> exchange(T value, T unmodulated) noexcept {
    const std::uint64_t old = bits_.exchange(pack(value, unmodulated), std::memory_order_relaxed);
    return {low(old), high(old)};
  }

private:
  static std::uint32_t to_bits(T v) noexcept {
    if constexpr (std::is_same_v<T, float>) return std::bit_cast<std::uint32_t>(v);
    else if constexpr (std::is_same_v<T, bool>) return v ? 1u : 0u;
    else return static_cast<std::uint32_t>(v);
  }
  static T from_bits(std::uint32_t b) noexcept {
    if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(b);
    else if constexpr (std::is_same_v<T, bool>) return b != 0;
    else return static_cast<std::int32_t>(b);
  }
  static std::uint64_t pack(T value, T unmodulated) noexcept {
    return static_cast<std::uint64_t>(to_bits(value)) |
           (static_cast<std::uint64_t>(to_bits(unmodulated)) << 32);
  }
  static T low(std::uint64_t b) noexcept { return from_bits(static_cast<std::uint32_t>(b)); }
  static T high(std::uint64_t b) noexcept { return from_bits(static_cast<std::uint32_t>(b >> 32)); }

  std::atomic<std::uint64_t> bits_;
};

// Fields common to the four kinds. T is the plain value type.
template <class T>
struct ParamState {
  using Callback = std::shared_ptr<const std::function<void(T)>>;

  ParamState(std::string name_, T default_plain, float default_normalized) noexcept
      : name(std::move(name_)), values(default_plain, default_plain),
        normalized(default_normalized), unmodulated_normalized(default_normalized),
        default_value(default_plain) {}
  ParamState(ParamState&& o) noexcept
      : name(std::move(o.name)), values(o.values),
        normalized(o.normalized.load(std::memory_order_relaxed)),
        unmodulated_normalized(o.unmodulated_normalized.load(std::memory_order_relaxed)),
        modulation_offset(o.modulation_offset.load(std::memory_order_relaxed)),
        default_value(o.default_value), flags(o.flags),
        poly_modulation_id(o.poly_modulation_id), value_changed(std::move(o.value_changed)) {}

  // Publishes a new (value, unmodulated) pair and its normalized values.
  // Reports false when both plain values were already stored; the callback runs
  // only when the modulated value changed.
  bool publish(T value, T unmodulated, float new_normalized, float new_unmodulated_normalized) noexcept {
    const auto [old_value, old_unmodulated] = values.exchange(value, unmodulated);
    if (old_value == value && old_unmodulated == unmodulated) return false;
    normalized.store(new_normalized, std::memory_order_relaxed);
    unmodulated_normalized.store(new_unmodulated_normalized, std::memory_order_relaxed);
    if (!(old_value == value) && value_changed) (*value_changed)(value);
    return true;
  }

  std::string name;
  ValuePair<T> values;
  std::atomic<float> normalized;
  std::atomic<float> unmodulated_normalized;
  std::atomic<float> modulation_offset{0.0f};
  T default_value;
  std::uint32_t flags = 0;
  std::optional<std::uint32_t> poly_modulation_id;
  Callback value_changed;
};

// clamp(x, 0, 1) for finite x.
inline float clamp_unit(float x) noexcept { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

} // namespace detail
} // namespace hostwire::params
