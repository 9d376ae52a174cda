#pragma once
// Opening an X connection, one thread at a time.
//
// Setting up a connection reads the X authority file through libXau, whose
// lookup of the file's name fills a static buffer with no lock of its own:
// two threads connecting at once (the host's thread making a window's
// closing connection while the window's thread makes its own, two editors
// opening side by side) write into the same buffer. Every X connection of
// the plug-in opens through `open_connection`, which holds one process-wide
// lock for that call alone. It lives here, in the window shell, the lowest
// library that every part of the plug-in talking to the X server links. The
// module hides its symbols, so a host's own connections are not serialised
// with these: the lock covers the connections of one linked program.
//
// Closing a connection (xcb_disconnect) reads nothing of libXau and is not
// serialised.
//
// Any thread. Waits only while another thread of the process is opening a
// connection (the lock is held for nothing else).
#include <xcb/xcb.h>

#include <string>

namespace xshell {

// `xcb_connect` on `display` (empty: the one $DISPLAY names) under the
// process's connection lock; `screen`, when given, receives the screen the
// name chose. Like `xcb_connect` it never returns null: a failed connection
// answers xcb_connection_has_error and is still freed with xcb_disconnect.
xcb_connection_t* open_connection(const std::string& display = {}, int* screen = nullptr);

} // namespace xshell
