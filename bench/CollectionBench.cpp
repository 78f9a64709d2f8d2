// Value-keyed collections and the instance log queue against the standard containers:
// Config::enabled against std::unordered_map<std::string, bool> with a change callback,
// and the log queue against std::deque<LogEntry>.
//
// Both sides do the same work per operation: each builds its key from the bytes (a
// fresh key, so that equality never succeeds on a shared block and every key is
// hashed), and both notify the same number of listeners (the second argument: none, or
// one that counts). Keys are longer than the short-string buffer, so both sides allocate
// one block per key.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Stage/Stage.h>

#include "HeapBytes.h"

namespace {

std::vector<std::string> keys(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back("stage/unit/" + std::to_string(i * 2654435761u));
  }
  return out;
}

// The baseline: a map with a change callback, as a hand-written collection would be.
struct StdCollection {
  std::unordered_map<std::string, bool> map;
  std::function<void(const std::string&)> onChange;

  void set(std::string k, bool v) {
    auto [it, inserted] = map.try_emplace(std::move(k), v);
    if (!inserted) {
      if (it->second == v) return;
      it->second = v;
    }
    if (onChange) onChange(it->first);
  }
  bool del(const std::string& k) {
    auto it = map.find(k);
    if (it == map.end()) return false;
    const bool v = it->second;
    if (onChange) onChange(it->first);
    map.erase(it);
    return v;
  }
};

struct EnabledCounter : Stage::Config::Notifiee {
  long* hits;
  explicit EnabledCounter(long* h) : hits(h) {}
  void onEnabled(Vek::String8) override { ++*hits; }
};

// A Config with the given number of counting reactors.
class Lib {
 public:
  explicit Lib(long reactors) : config(Stage::configFactory("c")) {
    for (long i = 0; i < reactors; ++i) {
      auto r = Vek::make<EnabledCounter>(&hits);
      r->isRegisteredNotifieeIs(true);
      r->notifierIs(config);
      reactors_.push_back(r);
    }
  }
  ~Lib() {
    for (auto& r : reactors_) r->notifierIs(nullptr);
  }

  void set(const std::string& k, bool v) { config->enabledIs(Vek::String8(k), v); }
  bool del(const std::string& k) { return config->enabledDel(Vek::String8(k)); }
  bool find(const std::string& k) const { return config->enabled()[Vek::String8(k)] != nullptr; }

  long hits = 0;
  Vek::Ptr<Stage::Config> config;

 private:
  std::vector<Vek::Ptr<EnabledCounter>> reactors_;
};

// The baseline with the given number (0 or 1) of counting callbacks.
class Std {
 public:
  explicit Std(long reactors) {
    if (reactors > 0) c.onChange = [this](const std::string&) { ++hits; };
  }
  Std(const Std&) = delete;
  Std& operator=(const Std&) = delete;

  void set(const std::string& k, bool v) { c.set(std::string(k), v); }
  bool del(const std::string& k) { return c.del(std::string(k)); }
  bool find(const std::string& k) const { return c.map.find(std::string(k)) != c.map.end(); }

  long hits = 0;
  StdCollection c;
};

template <class Side>
void BM_Insert(benchmark::State& state) {
  const auto ks = keys(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto side = std::make_unique<Side>(state.range(1));
    state.ResumeTiming();
    for (const auto& k : ks) side->set(k, true);
    state.PauseTiming();
    benchmark::DoNotOptimize(side->hits);
    side.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Heap per entry with 10^6 entries.
template <class Side>
void BM_Bytes(benchmark::State& state) {
  const auto ks = keys(state.range(0));
  double bytes = 0;
  for (auto _ : state) {
    Side side(0);
    const std::size_t before = bench::heapInUse();
    for (const auto& k : ks) side.set(k, true);
    bytes = double(bench::heapInUse() - before) / double(ks.size());
  }
  state.counters["bytes/entry"] = bytes;
}

template <class Side>
void BM_Overwrite(benchmark::State& state) {
  const auto ks = keys(state.range(0));
  Side side(state.range(1));
  for (const auto& k : ks) side.set(k, true);
  bool v = false;
  for (auto _ : state) {
    for (const auto& k : ks) side.set(k, v);
    v = !v;
  }
  benchmark::DoNotOptimize(side.hits);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Side>
void BM_Lookup(benchmark::State& state) {
  const auto ks = keys(state.range(0));
  Side side(state.range(1));
  for (const auto& k : ks) side.set(k, true);
  for (auto _ : state) {
    for (const auto& k : ks) benchmark::DoNotOptimize(side.find(k));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Side>
void BM_Delete(benchmark::State& state) {
  const auto ks = keys(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto side = std::make_unique<Side>(state.range(1));
    for (const auto& k : ks) side->set(k, true);
    state.ResumeTiming();
    for (const auto& k : ks) benchmark::DoNotOptimize(side->del(k));
    state.PauseTiming();
    benchmark::DoNotOptimize(side->hits);
    side.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Enqueue n entries, then dequeue them, moving each value out.
void BM_Log_EnqDeq(benchmark::State& state) {
  auto il = Stage::instanceLogFactory("il");
  const Stage::LogEntry e(1.0, "stage complete");
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) il->logEnq(e);
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(il->logDeq());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Deque_EnqDeq(benchmark::State& state) {
  std::deque<Stage::LogEntry> q;
  const Stage::LogEntry e(1.0, "stage complete");
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) q.push_back(e);
    for (int i = 0; i < n; ++i) {
      Stage::LogEntry v = std::move(q.front());
      q.pop_front();
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Heap per queued entry with 10^6 entries queued.
void BM_Log_Bytes(benchmark::State& state) {
  const Stage::LogEntry e(1.0, "stage complete");
  const int n = static_cast<int>(state.range(0));
  double bytes = 0;
  for (auto _ : state) {
    auto il = Stage::instanceLogFactory("il");
    const std::size_t before = bench::heapInUse();
    for (int i = 0; i < n; ++i) il->logEnq(e);
    bytes = double(bench::heapInUse() - before) / n;
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(il->logDeq());
  }
  state.counters["bytes/entry"] = bytes;
}

void BM_Deque_Bytes(benchmark::State& state) {
  const Stage::LogEntry e(1.0, "stage complete");
  const int n = static_cast<int>(state.range(0));
  double bytes = 0;
  for (auto _ : state) {
    std::deque<Stage::LogEntry> q;
    const std::size_t before = bench::heapInUse();
    for (int i = 0; i < n; ++i) q.push_back(e);
    bytes = double(bench::heapInUse() - before) / n;
    while (!q.empty()) q.pop_front();
  }
  state.counters["bytes/entry"] = bytes;
}

void collectionArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "reactors"});
  for (long n : {1000L, 1000000L}) {
    for (long r : {0L, 1L}) b->Args({n, r});
  }
  b->Unit(benchmark::kMicrosecond);
}

}  // namespace

// Bytes per entry first: memory that earlier cases gave back is reused, so a figure is
// only that of fresh memory in a process that ran no other case (--benchmark_filter).
BENCHMARK(BM_Bytes<Lib>)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes<Std>)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Log_Bytes)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deque_Bytes)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert<Lib>)->Apply(collectionArgs);
BENCHMARK(BM_Insert<Std>)->Apply(collectionArgs);
BENCHMARK(BM_Overwrite<Lib>)->Apply(collectionArgs);
BENCHMARK(BM_Overwrite<Std>)->Apply(collectionArgs);
BENCHMARK(BM_Lookup<Lib>)->Apply(collectionArgs);
BENCHMARK(BM_Lookup<Std>)->Apply(collectionArgs);
BENCHMARK(BM_Delete<Lib>)->Apply(collectionArgs);
BENCHMARK(BM_Delete<Std>)->Apply(collectionArgs);
BENCHMARK(BM_Log_EnqDeq)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deque_EnqDeq)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
