// Symbol visibility for libstage: the library is built with hidden visibility and
// exports what carries this macro.
#pragma once

#define STAGE_EXPORT __attribute__((visibility("default")))
