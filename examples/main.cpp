// A small hosting program for libstage.
#include <iostream>

#include <Stage/Version.h>

int main() {
  std::cout << "libstage " << Stage::version() << "\n";
  return 0;
}
