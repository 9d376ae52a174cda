// State transfers through a host stream, and speaker arrangements.
#include "hostwire/wrapper/vst3/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
using hostwire::wrapper::vst3::read_rest;
using hostwire::wrapper::vst3::speaker_arrangement;
using hostwire::wrapper::vst3::write_all;

// A memory stream: one position for reading and writing, each transfer capped
// at `max_io` bytes, optionally failing writes or claiming a false end.
class MemoryStream final : public abi::IBStream {
public:
  std::vector<std::uint8_t> data;
  abi::int64 pos = 0;
  abi::int32 max_io = std::numeric_limits<abi::int32>::max();
  bool fail_writes = false;
  std::optional<abi::int64> claimed_end;

  abi::tresult queryInterface(const abi::TUID, void** obj) override {
    *obj = nullptr;
    return abi::kNoInterface;
  }
  abi::uint32 addRef() override { return 1; }
  abi::uint32 release() override { return 1; }
  abi::tresult read(void* buffer, abi::int32 n, abi::int32* got) override {
    const abi::int64 k = std::clamp<abi::int64>(std::min<abi::int64>(n, max_io),
                                                0, static_cast<abi::int64>(data.size()) - pos);
    if (k > 0) std::memcpy(buffer, data.data() + pos, static_cast<std::size_t>(k));
    pos += k;
    if (got != nullptr) *got = static_cast<abi::int32>(k);
    return abi::kResultOk;
  }
  abi::tresult write(void* buffer, abi::int32 n, abi::int32* wrote) override {
    if (fail_writes) return abi::kResultFalse;
    const abi::int32 k = std::min(n, max_io);
    if (static_cast<std::size_t>(pos + k) > data.size()) data.resize(static_cast<std::size_t>(pos + k));
    if (k > 0) std::memcpy(data.data() + pos, buffer, static_cast<std::size_t>(k));
    pos += k;
    if (wrote != nullptr) *wrote = k;
    return abi::kResultOk;
  }
  abi::tresult seek(abi::int64 p, abi::int32 mode, abi::int64* result) override {
    const abi::int64 end = claimed_end.value_or(static_cast<abi::int64>(data.size()));
    pos = mode == abi::kIBSeekEnd ? end + p : mode == abi::kIBSeekCur ? pos + p : p;
    if (result != nullptr) *result = pos;
    return abi::kResultOk;
  }
  abi::tresult tell(abi::int64* p) override {
    *p = pos;
    return abi::kResultOk;
  }
};

std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

TEST(Vst3Stream, ShortWritesAreContinuedAndFailedOrEmptyWritesAreNotSuccess) {
  const auto state = bytes(1000);
  MemoryStream s;
  s.max_io = 3;
  EXPECT_EQ(write_all(s, state), abi::kResultOk);
  EXPECT_EQ(s.data, state);

  MemoryStream failing;
  failing.fail_writes = true;
  EXPECT_EQ(write_all(failing, state), abi::kResultFalse);

  MemoryStream stuck;
  stuck.max_io = 0; // accepts nothing
  EXPECT_EQ(write_all(stuck, state), abi::kResultFalse);
  EXPECT_EQ(write_all(s, {}), abi::kResultFalse);
}

TEST(Vst3Stream, ReadsFromThePositionToTheEndInChunks) {
  MemoryStream s;
  s.data = bytes(200000); // more than one chunk
  s.pos = 1234;           // after some other data of the host's
  s.max_io = 1000;        // every read is short
  const auto got = read_rest(s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::uint8_t>(s.data.begin() + 1234, s.data.end()));
}

TEST(Vst3Stream, ImpossibleOrTruncatedStreamsGiveNothing) {
  MemoryStream behind; // the end lies before the position
  behind.data = bytes(10);
  behind.pos = 10;
  behind.claimed_end = 4;
  EXPECT_FALSE(read_rest(behind).has_value());

  MemoryStream huge; // a claimed end far beyond the data: read until the end, then refuse
  huge.data = bytes(100);
  huge.claimed_end = std::numeric_limits<abi::int64>::max() / 2;
  EXPECT_FALSE(read_rest(huge).has_value());

  // More than the limit after the position is refused before a read; the
  // limit itself is read.
  MemoryStream limited;
  limited.data = bytes(1100);
  limited.pos = 100;
  EXPECT_TRUE(read_rest(limited, 1000).has_value());
  limited.pos = 99;
  EXPECT_FALSE(read_rest(limited, 1000).has_value());

  MemoryStream empty;
  const auto none = read_rest(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Vst3Stream, SpeakerArrangementsByChannelCount) {
  const std::pair<std::uint32_t, abi::SpeakerArrangement> table[] = {
      {1, 0x80000}, {2, 0x3}, {3, 0x7}, {4, 0xF}, {5, 0x37}, {6, 0x3F}, {7, 0xF7}, {8, 0xFF}, {0, 0}};
  for (const auto& [n, arr] : table) EXPECT_EQ(speaker_arrangement(n), arr) << n;
}

} // namespace
