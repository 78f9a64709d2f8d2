// Symbol visibility for libvek: the library is built with hidden visibility and
// exports what carries this macro.
#pragma once

#if __cplusplus < 202002L
#error "libvek and libstage need C++20 or later: compile with -std=c++20"
#endif

#define VEK_EXPORT __attribute__((visibility("default")))
