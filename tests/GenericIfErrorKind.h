// The kinds of the generic interface's errors, by the names the tests give them.
#pragma once

#include <Vek/GenericIf.h>

#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace StageTest {

// "const", "badIndex", "opNotSupported", "type", "unknownArg", "unknownAttr" or
// "nullObject": the kind of e (each kind is a final class); "unknown" for any other.
inline std::string_view genericIfErrorKind(const Vek::GenericIfException& e) {
  static const std::pair<std::type_index, std::string_view> kinds[] = {
      {typeid(Vek::GenericIfConstException), "const"},
      {typeid(Vek::GenericIfBadIndexAttrException), "badIndex"},
      {typeid(Vek::GenericIfOpNotSupportedException), "opNotSupported"},
      {typeid(Vek::GenericIfTypeException), "type"},
      {typeid(Vek::GenericIfUnknownArgException), "unknownArg"},
      {typeid(Vek::GenericIfUnknownAttrException), "unknownAttr"},
      {typeid(Vek::GenericIfNullObjectException), "nullObject"},
  };
  for (const auto& [type, kind] : kinds) {
    if (type == typeid(e)) return kind;
  }
  return "unknown";
}

}  // namespace StageTest
