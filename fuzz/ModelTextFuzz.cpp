// Drives the text parsers of the model's value types and enums with arbitrary text. A
// text that parses must print to a form that parses back to an equal value (the types
// without fields print nothing, which is no value text, so they are only parsed); every
// other text must fail with a RangeException.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <Stage/FatalError.h>
#include <Stage/Stage.h>
#include <Vek/Text.h>

namespace {

template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}

bool same(const Stage::LogEntry& a, const Stage::LogEntry& b) {
  const bool nans = std::isnan(a.timestamp()) && std::isnan(b.timestamp());
  return (nans || a.timestamp() == b.timestamp()) && a.msg() == b.msg();
}

template <class T>
void roundTrip(const Vek::String8& text) {
  T value;
  try {
    value = Vek::strepToValue<T>(text);
  } catch (const Vek::RangeException&) {
    return;
  }
  const Vek::String8 printed = Stage::valueToStrep(value);
  T again;
  try {
    again = Vek::strepToValue<T>(printed);
  } catch (const Vek::RangeException&) {
    std::abort();  // a printed form that its own parser refuses
  }
  if (!same(value, again)) std::abort();
}

template <class T>
void parseOnly(const Vek::String8& text) {
  try {
    Vek::strepToValue<T>(text);
  } catch (const Vek::RangeException&) {
  }
}

template <class E>
void enumTrip(const Vek::String8& text) {
  try {
    const E value = Vek::strepToValue<E>(text);
    if (Vek::strepToValue<E>(Stage::valueToStrep(value)) != value) std::abort();
  } catch (const Vek::RangeException&) {
  }
}

// The checks the first byte picks from, one type each.
using Check = void (*)(const Vek::String8&);
constexpr Check checks[] = {
    roundTrip<Stage::LogEntry>,
    roundTrip<Stage::StageInfo>,
    parseOnly<Stage::StageInstance>,
    parseOnly<Stage::FatalErrorConstants>,
    enumTrip<Stage::FatalError::ResetMode>,
    enumTrip<Stage::FatalErrorGlobalConfig::Action>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the type; a byte past the table runs three round trips at once.
  const Vek::String8 text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t pick = data[0] % (std::size(checks) + 1);
  if (pick < std::size(checks)) {
    checks[pick](text);
  } else {
    roundTrip<Stage::LogEntry>(text);
    roundTrip<Stage::StageInfo>(text);
    enumTrip<Stage::FatalError::ResetMode>(text);
  }
  return 0;
}
