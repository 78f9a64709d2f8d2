// The text form of value types: "Value('<type>', ** {'<field>': <value>, ...})".
#pragma once

#include <string>

#include <Vek/Exception.h>
#include <Vek/String.h>
#include <Vek/Text.h>

namespace Vek {

// Reads the value of one field: a double as a long double token, anything else with
// deserializeAttr; errors carry the field's name.
template <class T>
T readField(TextIter& cur, const TextIter& end, const char* name) {
  if constexpr (std::is_same_v<T, double>) {
    try {
      return static_cast<double>(sequenceToValue(cur, end, static_cast<long double*>(nullptr)));
    } catch (const RangeException& e) {
      rethrowFromDeserializeAttr(e, name);
    }
  } else {
    return deserializeAttr(cur, end, static_cast<T*>(nullptr), name);
  }
}

// Parses the text form of a value type at cur, leaving cur after it. typeLiteral is the
// quoted qualified name with a leading blank (" 'Stage::LogEntry'"), shortName the type's
// own name for the messages. readField(name) reads the value of the named field at cur
// and answers false for a name the type does not have. Pairs may come in any order.
template <class ReadField>
void parseValueText(TextIter& cur, const TextIter& end, const char* typeLiteral,
                    const char* shortName, ReadField&& readField) {
  for (const char* literal : {" Value", " (", typeLiteral, " ,", " **", " {"}) {
    needString(cur, end, literal);
  }
  for (bool first = true;; first = false) {
    needString(cur, end, " ");
    if (cur == end) throw RangeException(std::string("premature end of value type ") + shortName);
    if (*cur == '}') {
      needString(cur, end, "} ");
      needString(cur, end, ") ");
      return;
    }
    if (!first) needString(cur, end, ", ");
    const String8 name = sequenceToValue(cur, end, static_cast<String8*>(nullptr));
    needString(cur, end, " : ");
    if (!readField(name)) {
      throw RangeException(std::string(shortName) + " has no such attribute: " + name.string());
    }
  }
}

}  // namespace Vek
