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
    const std::uint64_t old = bits_.exchange(pack(value, unmodulated));
    return {low(old), high(old)};
  }
  // The stored pair as one word, and the two values of such a word.
  std::uint64_t load_word() const noexcept { return bits_.load(); }
  static T value_of(std::uint64_t word) noexcept { return low(word); }
  static T unmodulated_of(std::uint64_t word) noexcept { return high(word); }
  // Replaces the value of the pair `word` (bit for bit) by `value`; false when
  // the stored pair is no longer `word`.
  bool replace_value(std::uint64_t word, T value) noexcept {
    return bits_.compare_exchange_strong(word, pack(value, high(word)));
  }
  static bool same(T a, T b) noexcept { return to_bits(a) == to_bits(b); }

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

// What a parameter stores for one unmodulated plain value under one
// modulation offset.
template <class T>
struct Derived {
  T value;
  float normalized;
  float unmodulated_normalized;
};

// Fields common to the four kinds. T is the plain value type.
//
// The unmodulated value and the modulation offset are the parameter's state;
// the modulated value and the two normalized values follow from them through
// the kind's `derive`(unmodulated, offset) → Derived<T>. Setters on several
// threads may interleave: each one that changes the state then settles the
// derived fields against the state it reads back, retrying until the state
// stays put across its stores, so after every interleaving the fields are
// those of the final state. Lock-free and allocation-free; the fields that are
// checked against each other use sequentially consistent operations.
template <class T>
struct ParamState {
  using Callback = std::shared_ptr<const std::function<void(T)>>;

  ParamState(std::string name_, T default_plain, float default_normalized) noexcept
      : name(std::move(name_)), values(default_plain, default_plain),
        normals(pack_normals(default_normalized, default_normalized)),
        default_value(default_plain) {}
  ParamState(ParamState&& o) noexcept
      : name(std::move(o.name)), values(o.values),
        normals(o.normals.load(std::memory_order_relaxed)),
        modulation_offset(o.modulation_offset.load(std::memory_order_relaxed)),
        default_value(o.default_value), flags(o.flags),
        poly_modulation_id(o.poly_modulation_id), value_changed(std::move(o.value_changed)) {}

  float normalized() const noexcept {
    return std::bit_cast<float>(static_cast<std::uint32_t>(normals.load(std::memory_order_relaxed)));
  }
  float unmodulated_normalized() const noexcept {
    return std::bit_cast<float>(static_cast<std::uint32_t>(normals.load(std::memory_order_relaxed) >> 32));
  }
  float offset() const noexcept { return modulation_offset.load(std::memory_order_relaxed); }

  // Stores `unmodulated` as the new unmodulated value. Reports false when the
  // pair (value, unmodulated) was already stored; the callback runs once, with
  // the settled value, when the modulated value changed.
  template <class F>
  bool set(T unmodulated, const F& derive) noexcept {
    const Derived<T> d = derive(unmodulated, modulation_offset.load());
    const auto [old_value, old_unmodulated] = values.exchange(d.value, unmodulated);
    if (ValuePair<T>::same(old_value, d.value) && ValuePair<T>::same(old_unmodulated, unmodulated)) return false;
    const auto [value, fixed] = settle(derive);
    if ((fixed || !(old_value == d.value)) && value_changed) (*value_changed)(value);
    return true;
  }

  // Stores a new modulation offset and applies it to the stored unmodulated
  // value. Reports whether this call changed the modulated value.
  template <class F>
  bool modulate(float offset, const F& derive) noexcept {
    modulation_offset.store(offset);
    const auto [value, fixed] = settle(derive);
    if (fixed && value_changed) (*value_changed)(value);
    return fixed;
  }

  std::string name;
  ValuePair<T> values;
  std::atomic<std::uint64_t> normals;  // normalized (low half) and unmodulated normalized, as float bits
  std::atomic<float> modulation_offset{0.0f};
  T default_value;
  std::uint32_t flags = 0;
  std::optional<std::uint32_t> poly_modulation_id;
  Callback value_changed;

private:
  static std::uint64_t pack_normals(float normalized, float unmodulated_normalized) noexcept {
    return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(normalized)) |
           (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(unmodulated_normalized)) << 32);
  }

  // Makes the value and the normalized values those of the stored state. A
  // thread whose stores were the last ones has read back an unchanged state
  // after them, so the final fields belong to the final state. Returns the
  // value settled on and whether this call replaced the stored value.
  template <class F>
  std::pair<T, bool> settle(const F& derive) noexcept {
    bool fixed = false;
    for (;;) {
      const float offset = modulation_offset.load();
      std::uint64_t word = values.load_word();
      const T unmodulated = ValuePair<T>::unmodulated_of(word);
      const Derived<T> d = derive(unmodulated, offset);
      if (!ValuePair<T>::same(ValuePair<T>::value_of(word), d.value)) {
        if (!values.replace_value(word, d.value)) continue;
        fixed = true;
        word = values.load_word();
        if (!ValuePair<T>::same(ValuePair<T>::value_of(word), d.value) ||
            !ValuePair<T>::same(ValuePair<T>::unmodulated_of(word), unmodulated))
          continue;
      }
      normals.store(pack_normals(d.normalized, d.unmodulated_normalized));
      if (values.load_word() == word &&
          std::bit_cast<std::uint32_t>(modulation_offset.load()) == std::bit_cast<std::uint32_t>(offset))
        return {d.value, fixed};
    }
  }
};

// clamp(x, 0, 1) for finite x.
inline float clamp_unit(float x) noexcept { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

} // namespace detail
} // namespace hostwire::params
