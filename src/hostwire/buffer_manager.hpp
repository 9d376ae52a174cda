#pragma once
// Presents the host's audio memory of one sub-block as Buffers, degrading to
// scratch, owned storage or empty slices where the host gives no memory.
#include "hostwire/audio_setup.hpp"
#include "hostwire/buffer.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace hostwire::buffer {

// One host port for one call: the host's array of channel pointers (null when
// the host gave none) and its channel count. Single pointers may be null.
struct HostChannels {
  float* const* channels = nullptr;
  std::uint32_t count = 0;
};

// The records a wrapper fills for each call; one aux entry per layout port.
struct HostPorts {
  HostChannels main_in;
  HostChannels main_out;
  std::vector<HostChannels> aux_in;
  std::vector<HostChannels> aux_out;
};

// The buffers of one sub-block; valid until the next `create_buffers`.
struct Buffers {
  Buffer& main;
  std::span<Buffer> aux_in;
  std::span<Buffer> aux_out;
};

class BufferManager {
public:
  // All scratch and storage is allocated here, for blocks of up to
  // `max_block_size` samples. Main thread, at activation.
  static BufferManager for_audio_io_layout(std::size_t max_block_size,
                                           const audio_setup::AudioIOLayout& layout);

  // Clears the host records, lets `fill(HostPorts&)` fill them for this call and
  // lays out `samples` samples starting at `first` of the host's block. Audio
  // thread; allocates only when the host exceeds the announced block size.
  template <class F>
  Buffers create_buffers(std::size_t first, std::size_t samples, F&& fill) {
    clear_ports();
    fill(ports_);
    return lay_out(first, samples);
  }

  // The first `length` samples of `channel`, zeroed; grows the channel (and may
  // allocate) only when it is shorter.
  static std::span<float> scratch_slice(std::vector<float>& channel, std::size_t length);

private:
  void clear_ports() noexcept;
  Buffers lay_out(std::size_t first, std::size_t samples);

  bool has_main_in_ = false;
  Buffer main_;
  std::vector<std::vector<float>> main_scratch_;
  std::vector<Buffer> aux_in_;
  std::vector<std::vector<std::vector<float>>> aux_in_storage_;
  std::vector<Buffer> aux_out_;
  std::vector<std::vector<std::vector<float>>> aux_out_storage_;
  HostPorts ports_;
};

} // namespace hostwire::buffer
