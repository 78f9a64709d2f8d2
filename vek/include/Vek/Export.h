// Symbol visibility for libvek: the library is built with hidden visibility and
// exports what carries this macro.
#pragma once

#define VEK_EXPORT __attribute__((visibility("default")))
