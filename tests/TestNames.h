// Readable, stable names for the cases of parameterised suites.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace StageTest {

// A case's description as a test name: its words in upper camel case, every character
// but letters and digits dropped ("head dequeued, no wrap" gives "HeadDequeuedNoWrap").
inline std::string caseName(std::string_view text) {
  std::string name;
  bool wordStart = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(u)) : c;
    wordStart = false;
  }
  return name;
}

// The name generator of a suite whose cases describe themselves in a member `what`.
struct NameFromWhat {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    std::string name = caseName(info.param.what);
    return name.empty() ? "Case" + std::to_string(info.index) : name;
  }
};

}  // namespace StageTest
