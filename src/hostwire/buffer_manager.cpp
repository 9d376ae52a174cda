/*
 * Presents the host's channel pointers to the plug-in as per-port buffers, one sub-block at a
 * time. Setup sizes the buffers and their backing storage from the layout; lay_out then reads the
 * host pointers held in ports_ and aims each channel at host memory, at own storage or at nothing.
 * Main input travels through the main output slots, so processing is in place, while auxiliary
 * inputs are copied. The auxiliary spans returned point into the manager and are rewritten by the
 * next lay_out.
 */
#include "hostwire/buffer_manager.hpp"

#include <algorithm>
#include <cstring>

namespace hostwire::buffer {
namespace {

void zero(std::span<float> s) noexcept { std::fill(s.begin(), s.end(), 0.0f); }

std::vector<std::vector<float>> channels(std::size_t count, std::size_t samples) {
  return std::vector<std::vector<float>>(count, std::vector<float>(samples, 0.0f));
}

} // namespace

// Storage is allocated here at the largest block size, so sub-blocks within that size need no
// further allocation.
BufferManager BufferManager::for_audio_io_layout(std::size_t max_block_size,
                                                 const audio_setup::AudioIOLayout& layout) {
  BufferManager m;
  // Only the presence of a main input is kept. Its channels share the output slots, so inputs
  // beyond the output count are not passed on.
  m.has_main_in_ = layout.main_in.has_value();
  const std::size_t outs = layout.main_out.value_or(0);
  m.main_ = Buffer(outs);
  m.main_scratch_ = channels(outs, max_block_size);
  for (const std::uint32_t count : layout.aux_in) {
    m.aux_in_.emplace_back(count);
    m.aux_in_storage_.push_back(channels(count, max_block_size));
  }
  for (const std::uint32_t count : layout.aux_out) {
    m.aux_out_.emplace_back(count);
    m.aux_out_storage_.push_back(channels(count, max_block_size));
  }
  m.ports_.aux_in.resize(layout.aux_in.size());
  m.ports_.aux_out.resize(layout.aux_out.size());
  return m;
}

// Grows only for a length beyond what setup allowed for. The slice is cleared on every use,
// because the last sub-block may have left samples in it.
std::span<float> BufferManager::scratch_slice(std::vector<float>& channel, std::size_t length) {
  if (channel.size() < length) channel.resize(length, 0.0f);
  const std::span<float> s(channel.data(), length);
  zero(s);
  return s;
}

// Drops the host pointers but keeps the number of auxiliary entries, which lay_out uses to bound
// its loops.
void BufferManager::clear_ports() noexcept {
  ports_.main_in = {};
  ports_.main_out = {};
  std::fill(ports_.aux_in.begin(), ports_.aux_in.end(), HostChannels{});
  std::fill(ports_.aux_out.begin(), ports_.aux_out.end(), HostChannels{});
}

Buffers BufferManager::lay_out(std::size_t first, std::size_t n) {
  // Main output: host memory, scratch for a null channel, empty past the host's count.
  main_.set_samples(n);
  const HostChannels& out = ports_.main_out;
  for (std::size_t c = 0; c < main_.channels(); ++c) {
    if (out.channels == nullptr || c >= out.count) {
      main_.set_channel(c, {});
    } else if (float* p = out.channels[c]) {
      // first is the sub-block's offset in the host's block: with first = 64 and n = 32 the slice
      // covers samples 64 to 95.
      main_.set_channel(c, std::span<float>(p + first, n));
    } else {
      main_.set_channel(c, scratch_slice(main_scratch_[c], n));
    }
  }

  // Main input (layouts with one): copied into the output slots unless shared.
  const HostChannels& in = ports_.main_in;
  if (has_main_in_ && in.channels != nullptr) {
    for (std::size_t c = 0; c < main_.channels(); ++c) {
      const std::span<float> slot = main_.channel(c);
      if (slot.empty()) continue;  // nowhere to copy this input to
      // Output channels without a matching input start silent: mono in and stereo out leaves
      // channel 1 zeroed.
      if (c >= in.count) {
        zero(slot);
        continue;
      }
      const float* p = in.channels[c];
      if (p == nullptr) zero(slot);
      else if (p + first != slot.data()) std::memmove(slot.data(), p + first, n * sizeof(float));
    }
  }

  // Auxiliary inputs: always the plug-in's own copy.
  const std::size_t ins = std::min({aux_in_.size(), aux_in_storage_.size(), ports_.aux_in.size()});
  for (std::size_t port = 0; port < ins; ++port) {
    Buffer& buffer = aux_in_[port];
    auto& storage = aux_in_storage_[port];
    const HostChannels& host = ports_.aux_in[port];
    buffer.set_samples(n);
    for (std::size_t c = 0; c < storage.size() && c < buffer.channels(); ++c) {
      // Shrinking a vector keeps its capacity, so a short sub-block does not force an allocation
      // when a longer one follows.
      storage[c].resize(n, 0.0f);
      const std::span<float> dst(storage[c].data(), n);
      // A missing port, a channel past the host's count and a null channel all end up as null here
      // and read as silence.
      const float* p = host.channels != nullptr && c < host.count ? host.channels[c] : nullptr;
      if (p != nullptr) std::memcpy(dst.data(), p + first, n * sizeof(float));
      else zero(dst);
      buffer.set_channel(c, dst);
    }
  }

  // Auxiliary outputs: host memory (scratch for a null channel), zeroed first.
  const std::size_t outs = std::min({aux_out_.size(), aux_out_storage_.size(), ports_.aux_out.size()});
  for (std::size_t port = 0; port < outs; ++port) {
    Buffer& buffer = aux_out_[port];
    auto& storage = aux_out_storage_[port];
    const HostChannels& host = ports_.aux_out[port];
    buffer.set_samples(n);
    for (std::size_t c = 0; c < buffer.channels(); ++c) {
      if (host.channels == nullptr || c >= host.count || c >= storage.size()) {
        buffer.set_channel(c, {});
      } else if (float* p = host.channels[c]) {
        const std::span<float> s(p + first, n);
        // Channels the plug-in leaves unwritten thus come out silent. This runs after the
        // auxiliary inputs are copied, so clearing cannot erase an input that shares the memory.
        zero(s);
        buffer.set_channel(c, s);
      } else {
        buffer.set_channel(c, scratch_slice(storage[c], n));
      }
    }
  }

  return Buffers{main_, std::span<Buffer>(aux_in_.data(), ins),
                 std::span<Buffer>(aux_out_.data(), outs)};
}

} // namespace hostwire::buffer
