// Fuzz target for the text readers: token readers, needString and strepToValue of the
// builtin values on arbitrary bytes. A reader may only throw RangeException, must keep
// its cursor inside the text, and every printed form must read back to its value.
#include <Vek/Text.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "FuzzCheck.h"

namespace {

using Vek::TextIter;

const char* const literals[] = {
    " Value", " (", " ,", " **", " {", " ", "} ", ") ", ", ", " : ", " 'Stage::LogEntry'", "a b"};

template <class T>
void readWhole(const Vek::String8& text) {
  try {
    (void)Vek::strepToValue<T>(text);
  } catch (const Vek::RangeException&) {
  }
}

// Reads a mix of tokens and literals from the raw bytes (libFuzzer's copy is exactly
// sized, so a look past the end is caught), steered by the bytes of `plan`.
void walk(const char* begin, const char* end, const std::uint8_t* plan, std::size_t planSize) {
  TextIter cur = begin;
  for (std::size_t i = 0; i < 64; ++i) {
    const TextIter before = cur;
    const unsigned op = planSize ? plan[i % planSize] : i;
    try {
      switch (op % 6) {
        case 0:
          (void)Vek::sequenceToValue(cur, end, static_cast<Vek::String8*>(nullptr));
          break;
        case 1:
          (void)Vek::sequenceToValue(cur, end, static_cast<long double*>(nullptr));
          break;
        case 2:
          (void)Vek::sequenceToValue(cur, end, static_cast<unsigned*>(nullptr));
          break;
        case 3:
          (void)Vek::sequenceToValue(cur, end, static_cast<bool*>(nullptr));
          break;
        case 4:
          (void)Vek::deserializeAttr(cur, end, static_cast<double*>(nullptr), "timestamp");
          break;
        default:
          Vek::needString(cur, end, literals[(op / 6) % (sizeof literals / sizeof *literals)]);
      }
    } catch (const Vek::RangeException&) {
      FUZZ_CHECK(cur == before);  // a failed read leaves the cursor
      return;
    }
    FUZZ_CHECK(cur >= before && cur <= end);
    if (cur == end) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* const bytes = reinterpret_cast<const char*>(data);
  const std::string_view view(bytes, size);
  const Vek::String8 text(view);

  // Every byte string survives its printed form.
  FUZZ_CHECK(Vek::strepToValue<Vek::String8>(Vek::valueToStrep(text)) == text);
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    const Vek::String8 form = Vek::valueToStrep(d);
    const double back = static_cast<double>(Vek::strepToValue<long double>(form));
    FUZZ_CHECK(std::isnan(d) ? std::isnan(back) : std::memcmp(&d, &back, sizeof d) == 0);
  }

  // Whole texts of every builtin.
  readWhole<Vek::String8>(text);
  readWhole<Vek::Name>(text);
  readWhole<long double>(text);
  readWhole<double>(text);
  readWhole<bool>(text);
  readWhole<int>(text);
  readWhole<unsigned>(text);
  readWhole<unsigned long long>(text);

  // A string read from the text prints and reads back to itself.
  try {
    const Vek::String8 s = Vek::strepToValue<Vek::String8>(text);
    FUZZ_CHECK(Vek::strepToValue<Vek::String8>(Vek::valueToStrep(s)) == s);
  } catch (const Vek::RangeException&) {
  }

  // Token walks over the raw bytes: steered by the first bytes, and plain.
  const std::size_t planSize = size ? data[0] % 8 : 0;
  if (1 + planSize <= size) walk(bytes + 1 + planSize, bytes + size, data + 1, planSize);
  walk(bytes, bytes + size, nullptr, 0);

  // The bytes as a literal (up to a NUL), matched against themselves and the rest.
  const std::string literal(bytes, strnlen(bytes, size));
  try {
    TextIter cur = bytes;
    Vek::needString(cur, bytes + size, literal.c_str());
  } catch (const Vek::RangeException&) {
  }
  return 0;
}
