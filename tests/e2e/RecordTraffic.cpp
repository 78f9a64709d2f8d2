// Writes recordings of the end-to-end script's traffic, the seeds of the replication
// fuzz target: record_traffic <folder> writes one file per (seed, changes) pair.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "Harness.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const struct {
    std::uint64_t seed;
    std::uint64_t changes;
  } runs[] = {{1, 0}, {2, 20}, {3, 60}, {4, 120}, {5, 250}};
  for (const auto& r : runs) {
    const std::string path = std::string(argv[1]) + "/recorded-" + std::to_string(r.seed) + "-" +
                             std::to_string(r.changes);
    std::ofstream f(path, std::ios::binary);
    const std::string bytes = StageE2e::recordedTraffic(r.seed, r.changes);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) return 1;
  }
  return 0;
}
