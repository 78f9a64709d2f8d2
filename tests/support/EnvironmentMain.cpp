// The main of a test program whose libraries read the environment when they are loaded:
// the variables the program needs (STAGE_TEST_ENVIRONMENT, "NAME=value" items joined by
// ",") that are not set are set, and the program starts again with them, so that it runs
// by hand as it runs under ctest. A variable that is set already is left as it is.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets the missing variables; true when one was missing.
bool setMissing(const std::string& list) {
  bool missing = false;
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) {
      const std::string name = item.substr(0, eq);
      if (!std::getenv(name.c_str())) {
        ::setenv(name.c_str(), item.c_str() + eq + 1, 0);
        missing = true;
      }
    }
    at = end + 1;
  }
  return missing;
}

}  // namespace

int main(int argc, char** argv) {
  if (setMissing(STAGE_TEST_ENVIRONMENT)) {
    ::execv("/proc/self/exe", argv);
    std::perror("restarting the test program with its environment");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
