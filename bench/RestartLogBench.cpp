// The restart-log replay through the default system-log sink, which escapes the control
// bytes of every record: the escaping and the sink alone on 1 MiB records (all control
// bytes, as a sparse file yields, and text with a few tabs), and the replay of a 64 MiB
// sparse record file through the default sink and through a sink that only counts.
#include <Stage/PersistentRestartLog.h>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <Vek/Log.h>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t recordBytes = std::size_t(1) << 20;
constexpr std::size_t sparseFileBytes = std::size_t(64) << 20;

const Vek::LogHandle& handle() {
  static const Vek::LogHandle h("BENCH_RECORD", Vek::LogSeverity::warning, "Record (%s)",
                                "A benchmark record.", Vek::NoActionRequired, 0.0, 1.0, 0);
  return h;
}

std::string controlBytes() { return std::string(recordBytes, '\0'); }

std::string text() {
  std::string bytes;
  while (bytes.size() < recordBytes) bytes += "stage 17 failed to start: \\ timeout\tretrying ";
  bytes.resize(recordBytes);
  return bytes;
}

void escapeOf(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(Vek::escapedText(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_EscapeControlBytes(benchmark::State& state) { escapeOf(state, controlBytes()); }
BENCHMARK(BM_EscapeControlBytes)->Unit(benchmark::kMillisecond);

void BM_EscapeText(benchmark::State& state) { escapeOf(state, text()); }
BENCHMARK(BM_EscapeText)->Unit(benchmark::kMillisecond);

void sinkOn(benchmark::State& state, const std::string& bytes) {
  Vek::logSinkIs({});  // the default sink
  const Vek::String8 text(bytes);
  const std::array<Vek::String8, 1> args{text};
  const Vek::LogRecord record{handle(), args, text};
  for (auto _ : state) Vek::systemLog(record);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DefaultSinkControlBytes(benchmark::State& state) { sinkOn(state, controlBytes()); }
BENCHMARK(BM_DefaultSinkControlBytes)->Unit(benchmark::kMillisecond);

void BM_DefaultSinkText(benchmark::State& state) { sinkOn(state, text()); }
BENCHMARK(BM_DefaultSinkText)->Unit(benchmark::kMillisecond);

// A record file without a single newline byte, made anew for each replay, through the
// default sink or through one that only counts the bytes (the replay's own cost).
void replaySparseFile(benchmark::State& state, Vek::LogSink sink) {
  std::string pattern = (fs::temp_directory_path() / "restartlog-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path base = pattern;
  ::setenv("PERSISTENT_LOG_DIR", base.c_str(), 1);
  Vek::logSinkIs(std::move(sink));
  Stage::persistentRestartLogSmFactory();  // makes the directory
  const fs::path file = base / "persistentRestartLog" / "agent";
  for (auto _ : state) {
    state.PauseTiming();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sparseFileBytes)) != 0) {
      state.SkipWithError("cannot make the record file");
      break;
    }
    ::close(fd);
    state.ResumeTiming();
    Stage::persistentRestartLogSmFactory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sparseFileBytes));
  Vek::logSinkIs({});
  std::error_code ec;
  fs::remove_all(base, ec);
}

void BM_ReplaySparseFile(benchmark::State& state) { replaySparseFile(state, {}); }
BENCHMARK(BM_ReplaySparseFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReplaySparseFileCountingSink(benchmark::State& state) {
  std::size_t bytes = 0;
  replaySparseFile(state, [&](const Vek::LogRecord& r) { bytes += r.text.size(); });
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ReplaySparseFileCountingSink)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
