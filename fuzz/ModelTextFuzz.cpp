// Drives the text parsers of the model's value types and enums with arbitrary text. A
// text that parses must print to a form that parses back to an equal value (the types
// without fields print nothing, which is no value text, so they are only parsed); every
// other text must fail with a RangeException.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the type; a text that names no type exercises all of them.
  const Vek::String8 text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      roundTrip<Stage::LogEntry>(text);
      break;
    case 1:
      roundTrip<Stage::StageInfo>(text);
      break;
    case 2:
      parseOnly<Stage::StageInstance>(text);
      break;
    case 3:
      parseOnly<Stage::FatalErrorConstants>(text);
      break;
    case 4:
      enumTrip<Stage::FatalError::ResetMode>(text);
      break;
    case 5:
      enumTrip<Stage::FatalErrorGlobalConfig::Action>(text);
      break;
    default:
      roundTrip<Stage::LogEntry>(text);
      roundTrip<Stage::StageInfo>(text);
      enumTrip<Stage::FatalError::ResetMode>(text);
      break;
  }
  return 0;
}
