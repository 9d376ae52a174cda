/*
 * Checks how size requests are matched with the host's answers and with the view really on screen.
 * issue() numbers a request, answer() brings the verdict for that number, and finish() reports the
 * view shown; an accepted request becomes the confirmed view only once both have arrived, in
 * either order. A refusal leaves the confirmed view as it was and offers it once through
 * take_restore(). The fixture opens at width 1000, so that is the view a refusal returns to.
 */
#include "zt41_plugin/resizing.hpp"

#include <gtest/gtest.h>

namespace zt41_plugin::resizing {
namespace {

// Views that differ in width; `editor_panel` equals `panel_applied` unless said.
View view(std::uint32_t width, bool drawer = false) {
  return View{width, width, true, true, true, drawer};
}

class ResizingTest : public ::testing::Test {
protected:
  void SetUp() override { r.opening(opened); }
  Resizing r;
  const View opened = view(1000);
};

TEST_F(ResizingTest, AnAcceptedNewerRequestSupersedesTheOlderOne) {
  const auto first = r.issue(1200, 686);
  const auto second = r.issue(1400, 800);
  r.answer(second, true);
  EXPECT_EQ(r.state().requests.count(first), 0u) << "dropped unresolved";
  EXPECT_EQ(r.state().confirmed, opened) << "nothing resolves before the view is shown";
  r.finish(view(1400));
  EXPECT_EQ(r.state().confirmed, view(1400));
  EXPECT_EQ(r.take_restore(), std::nullopt);
  r.answer(first, false);  // superseded: ignored
  EXPECT_EQ(r.state().confirmed, view(1400));
}

TEST_F(ResizingTest, ARefusedNewestRequestRestoresTheConfirmedViewOnce) {
  const auto n = r.issue(1400, 800);
  r.finish(view(1400));
  r.answer(n, false);
  // Taking the view also clears it, so the editor cannot be sent back twice for one refusal.
  EXPECT_EQ(r.take_restore(), opened);
  EXPECT_EQ(r.take_restore(), std::nullopt);
  EXPECT_EQ(r.state().confirmed, opened);
}

TEST_F(ResizingTest, AnAnswerWaitsForTheShownView) {
  const auto n = r.issue(1400, 800);
  r.answer(n, true);
  EXPECT_EQ(r.requested(), (std::pair{n, Size{1400, 800}})) << "still pending";
  r.finish(view(1400));
  EXPECT_EQ(r.state().confirmed, view(1400));
  EXPECT_EQ(r.requested(), std::nullopt) << "resolved";
}

TEST_F(ResizingTest, FinishWhilePanelFlagsDifferRecordsNothing) {
  View half = view(1400);
  half.panel_applied = false;
  const auto n = r.issue(1400, 800);
  r.finish(half);
  r.answer(n, true);
  // The accepted answer alone does not resolve the request: the half-applied view was not counted
  // as shown, so the request is still listed.
  EXPECT_FALSE(r.state().requests.at(n).shown);
  EXPECT_EQ(r.state().confirmed, opened);

  // With no request pending the same rule guards the confirmed view; a change
  // that needs no new size (the drawer) replaces it.
  r.finish(view(1400));
  ASSERT_EQ(r.state().confirmed, view(1400));
  View drawer = view(1400, true);
  drawer.panel_applied = false;
  r.finish(drawer);
  EXPECT_EQ(r.state().confirmed, view(1400));
  r.finish(view(1400, true));
  EXPECT_EQ(r.state().confirmed, view(1400, true));
  r.finish(view(1500));  // a new width never confirms itself without the host
  EXPECT_EQ(r.state().confirmed, view(1400, true));
}

TEST_F(ResizingTest, RequestedReturnsOnlyThePendingNewest) {
  EXPECT_EQ(r.requested(), std::nullopt);
  const auto n = r.issue(1400, 800);
  EXPECT_EQ(r.requested(), (std::pair{n, Size{1400, 800}}));
  r.finish(view(1400));
  r.answer(n, true);
  EXPECT_EQ(r.requested(), std::nullopt);
}

TEST_F(ResizingTest, ReopeningIgnoresALateAnswerOfTheOldWindow) {
  const auto old = r.issue(1400, 800);
  r.finish(view(1400));
  r.close();
  r.opening(view(900));
  r.answer(old, false);
  EXPECT_EQ(r.take_restore(), std::nullopt);
  EXPECT_EQ(r.state().confirmed, view(900));
  // The counter runs on across close() and opening(). Starting it anew would let a late answer to
  // an old number hit a request of the new window.
  EXPECT_GT(r.state().counter, old);
}

} // namespace
} // namespace zt41_plugin::resizing
