#pragma once
// What the module needs of the C library beyond glibc 2.34, done with older
// calls so that it loads on every distribution with glibc 2.34 or later. The
// C++ runtime linked into the module asks for `_dl_find_object` (2.35; the
// unwinder finds the frame tables of the object a return address lies in
// with it, on every throw) and `arc4random` (2.36; std::random_device);
// module_libc.cpp routes those calls here.
//
// Any thread. The C library's lookup takes no lock; the walk takes only the
// loader's list lock (dl_iterate_phdr's) and no other lock while it holds it,
// so neither waits for a thread inside dlopen or dlclose.
#include <dlfcn.h>

#include <cstdint>

namespace zt41_plugin::libc_floor {

// As glibc's `_dl_find_object`: 0 and `result` filled (the object's mapped
// address range and its PT_GNU_EH_FRAME table, null when it has none) when a
// loaded object maps `address`; -1 otherwise.
//
// Where the C library has `_dl_find_object` (2.35 and later; looked up once,
// when the module is loaded) it answers, without a lock, and `dlfo_link_map`
// is filled too. Otherwise (2.34) the answer is `find_object_by_walk`'s.
int find_object(void* address, dl_find_object* result) noexcept;

// The answer of a walk over the loaded objects (dl_iterate_phdr), as the
// unwinder did before `_dl_find_object`: the mapped range and the frame
// table, with `dlfo_link_map` null (the unwinder reads only the frame table,
// and the link map could not be found without taking the loader's other lock
// inside the walk, which is the order in which dlopen and dlclose take them).
int find_object_by_walk(void* address, dl_find_object* result) noexcept;

// Four random bytes from the kernel's generator, as `arc4random`. A kernel
// without getrandom (before Linux 3.17) ends the process, as glibc does.
std::uint32_t random_word() noexcept;

} // namespace zt41_plugin::libc_floor
