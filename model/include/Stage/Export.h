// Symbol visibility for libstage: the library is built with hidden visibility and
// exports what carries STAGE_EXPORT. A class nested in an exported class takes its
// visibility; STAGE_INTERNAL on the nested declaration keeps it inside the library.
#pragma once

#define STAGE_EXPORT __attribute__((visibility("default")))
#define STAGE_INTERNAL __attribute__((visibility("hidden")))
