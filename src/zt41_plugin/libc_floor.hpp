#pragma once
// What the module needs of the C library beyond glibc 2.34, done with older
// calls so that it loads on every distribution with glibc 2.34 or later. The
// C++ runtime linked into the module asks for `_dl_find_object` (2.35; the
// unwinder finds the frame tables of the object a return address lies in
// with it) and `arc4random` (2.36; std::random_device); module_libc.cpp
// routes those calls here.
//
// Any thread; async-signal-safe as far as the C library's dl_iterate_phdr is.
#include <dlfcn.h>

#include <cstdint>

namespace zt41_plugin::libc_floor {

// As glibc's `_dl_find_object`: 0 and `result` filled (the object's mapped
// address range, its link map and its PT_GNU_EH_FRAME table, null when it
// has none) when a loaded object maps `address`; -1 otherwise.
int find_object(void* address, dl_find_object* result) noexcept;

// Four random bytes from the kernel's generator, as `arc4random`. A kernel
// without getrandom (before Linux 3.17) ends the process, as glibc does.
std::uint32_t random_word() noexcept;

} // namespace zt41_plugin::libc_floor
