// The committed pictures, as compiled into the program, meet every check the
// panel's drawing relies on (the same checks `zt41-panel-tool pictures` prints).
#include "checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zt41_panel::skin::File;

class CommittedPicture : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CommittedPicture, MeetsItsChecks) {
    const auto file = static_cast<File>(GetParam());
    const picture_checks::Report report = picture_checks::check(file, zt41_panel::skin::file_bytes(file));
    for (const auto& c : report.checks) EXPECT_TRUE(c.pass) << c.name << ": " << c.measured;
    EXPECT_GT(report.checks.size(), 3U) << "size, colour type, decoding and a check of the content";
}

INSTANTIATE_TEST_SUITE_P(Pictures, CommittedPicture, ::testing::Range<std::size_t>(0, zt41_panel::skin::file_count),
                         [](const auto& info) {
                             std::string n(zt41_panel::skin::files[info.param].name);
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// A damaged file is reported, not passed.
TEST(PictureChecks, ATruncatedFileFails) {
    const auto bytes = zt41_panel::skin::file_bytes(File::Screw);
    const auto report = picture_checks::check(File::Screw, bytes.first(bytes.size() / 2));
    EXPECT_FALSE(report.pass());
    const auto wrong = picture_checks::check(File::Jack, zt41_panel::skin::file_bytes(File::Screw));
    EXPECT_FALSE(wrong.pass());
}

} // namespace
