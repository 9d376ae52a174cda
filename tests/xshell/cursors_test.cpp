// Named cursors with and without the X cursor library of the system.
#include <gtest/gtest.h>

#include "xshell/cursors.hpp"
#include "xvfb.hpp"

namespace {

using namespace xshell;

class CursorsTest : public xshell_test::XFixture {
protected:
  // True when the server accepts `cursor` as a window's cursor.
  bool usable(xcb_cursor_t cursor) {
    const xcb_window_t w = top_level(10, 10);
    const xshell_test::Reply<xcb_generic_error_t> error(xcb_request_check(
        c_, xcb_change_window_attributes_checked(c_, w, XCB_CW_CURSOR, &cursor)));
    xcb_destroy_window(c_, w);
    return !error;
  }
};

// Without the library (a desktop without libxcb-cursor) the resize cursor
// comes from the core cursor font.
TEST_F(CursorsTest, WithoutTheLibraryTheCoreFontDrawsTheNamedCursors) {
  Cursors cursors(c_, screen_, nullptr);
  EXPECT_FALSE(cursors.themed());
  const xcb_cursor_t resize = cursors.get("bd_double_arrow");
  ASSERT_NE(resize, XCB_NONE);
  EXPECT_TRUE(usable(resize));
  EXPECT_EQ(cursors.get("bd_double_arrow"), resize);  // made once
  EXPECT_NE(cursors.get("left_ptr"), resize);
  EXPECT_EQ(cursors.get(""), XCB_NONE);
  EXPECT_EQ(cursors.get("no_such_cursor"), XCB_NONE);
}

// A library whose context cannot be made falls back the same way.
TEST_F(CursorsTest, ALibraryThatCannotStartFallsBackToTheCoreFont) {
  CursorLibrary broken;
  broken.context_new = [](xcb_connection_t*, xcb_screen_t*, void**) { return -1; };
  broken.load_cursor = [](void*, const char*) -> xcb_cursor_t { ADD_FAILURE() << "no context"; return XCB_NONE; };
  broken.context_free = [](void*) { ADD_FAILURE() << "no context"; };
  Cursors cursors(c_, screen_, &broken);
  EXPECT_FALSE(cursors.themed());
  const xcb_cursor_t resize = cursors.get("bd_double_arrow");
  ASSERT_NE(resize, XCB_NONE);
  EXPECT_TRUE(usable(resize));
}

TEST_F(CursorsTest, TheSystemLibraryIsUsedWhenPresent) {
  const CursorLibrary* library = system_cursor_library();
  if (!library) GTEST_SKIP() << "libxcb-cursor.so.0 is not installed";
  EXPECT_EQ(system_cursor_library(), library);  // opened once
  Cursors cursors(c_, screen_, library);
  EXPECT_TRUE(cursors.themed());
  const xcb_cursor_t arrow = cursors.get("left_ptr");
  ASSERT_NE(arrow, XCB_NONE);
  EXPECT_TRUE(usable(arrow));
}

} // namespace
