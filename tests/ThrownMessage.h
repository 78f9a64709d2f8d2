// The message of the exception a piece of test code throws.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace StageTest {

// The message of the E that f throws, which must carry the exception id `id`; a test
// failure and "" when f throws none.
template <class E, class F>
std::string thrownMessage(F&& f, int id) {
  try {
    f();
  } catch (const E& e) {
    EXPECT_TRUE(e.hasId(id));
    return e.message();
  }
  ADD_FAILURE() << "no exception with id " << id;
  return {};
}

}  // namespace StageTest
