#pragma once
// The audio of one port for one sub-block.
#include <cstddef>
#include <span>
#include <vector>

namespace hostwire::buffer {

// A sample count and one slice per channel. Each slice is either exactly the
// sample count long or empty (the host gave no memory for that channel). The
// plug-in may read and overwrite the samples in place. Valid for one sub-block.
class Buffer {
public:
  Buffer() = default;
  explicit Buffer(std::size_t channels) : slices_(channels) {}

  std::size_t samples() const noexcept { return samples_; }
  std::size_t channels() const noexcept { return slices_.size(); }
  std::span<float> channel(std::size_t c) const noexcept { return slices_[c]; }
  std::span<const std::span<float>> as_slice() const noexcept { return slices_; }

  // Used by the buffer manager when it lays out a sub-block.
  void set_samples(std::size_t n) noexcept { samples_ = n; }
  void set_channel(std::size_t c, std::span<float> slice) noexcept { slices_[c] = slice; }

private:
  std::size_t samples_ = 0;
  std::vector<std::span<float>> slices_;
};

} // namespace hostwire::buffer
