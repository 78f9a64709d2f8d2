// Value-keyed collections and the instance log queue against the standard containers:
// Config::enabled against std::unordered_map<std::string, bool> with a notification
// callback, and the log queue against std::deque<LogEntry>.
#include <benchmark/benchmark.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Stage/Stage.h>

namespace {

std::vector<std::string> keys(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back("stage/" + std::to_string(i * 2654435761u));
  return out;
}

std::vector<Vek::String8> keys8(std::size_t n) {
  std::vector<Vek::String8> out;
  for (const auto& k : keys(n)) out.emplace_back(k);
  return out;
}

// The baseline: a map with a change callback, as a hand-written collection would be.
struct StdCollection {
  std::unordered_map<std::string, bool> map;
  std::function<void(const std::string&)> onChange = [](const std::string&) {};

  void set(const std::string& k, bool v) {
    auto [it, inserted] = map.try_emplace(k, v);
    if (!inserted) {
      if (it->second == v) return;
      it->second = v;
    }
    onChange(k);
  }
  bool del(const std::string& k) {
    auto it = map.find(k);
    if (it == map.end()) return false;
    bool v = it->second;
    map.erase(it);
    onChange(k);
    return v;
  }
};

void BM_Enabled_Insert(benchmark::State& state) {
  const auto ks = keys8(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto config = Stage::configFactory("c");
    state.ResumeTiming();
    for (const auto& k : ks) config->enabledIs(k, true);
    state.PauseTiming();
    config = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Std_Insert(benchmark::State& state) {
  const auto ks = keys(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<StdCollection>();
    state.ResumeTiming();
    for (const auto& k : ks) c->set(k, true);
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Enabled_Overwrite(benchmark::State& state) {
  const auto ks = keys8(state.range(0));
  auto config = Stage::configFactory("c");
  for (const auto& k : ks) config->enabledIs(k, true);
  bool v = false;
  for (auto _ : state) {
    for (const auto& k : ks) config->enabledIs(k, v);
    v = !v;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Std_Overwrite(benchmark::State& state) {
  const auto ks = keys(state.range(0));
  StdCollection c;
  for (const auto& k : ks) c.set(k, true);
  bool v = false;
  for (auto _ : state) {
    for (const auto& k : ks) c.set(k, v);
    v = !v;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Enabled_Lookup(benchmark::State& state) {
  const auto ks = keys8(state.range(0));
  auto config = Stage::configFactory("c");
  for (const auto& k : ks) config->enabledIs(k, true);
  const auto& map = config->enabled();
  for (auto _ : state) {
    for (const auto& k : ks) benchmark::DoNotOptimize(map[k]);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Std_Lookup(benchmark::State& state) {
  const auto ks = keys(state.range(0));
  StdCollection c;
  for (const auto& k : ks) c.set(k, true);
  for (auto _ : state) {
    for (const auto& k : ks) benchmark::DoNotOptimize(c.map.find(k));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Enabled_Delete(benchmark::State& state) {
  const auto ks = keys8(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto config = Stage::configFactory("c");
    for (const auto& k : ks) config->enabledIs(k, true);
    state.ResumeTiming();
    for (const auto& k : ks) benchmark::DoNotOptimize(config->enabledDel(k));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Std_Delete(benchmark::State& state) {
  const auto ks = keys(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    StdCollection c;
    for (const auto& k : ks) c.set(k, true);
    state.ResumeTiming();
    for (const auto& k : ks) benchmark::DoNotOptimize(c.del(k));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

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
      benchmark::DoNotOptimize(q.front());
      q.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_Enabled_Insert)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_Insert)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enabled_Overwrite)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_Overwrite)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enabled_Lookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_Lookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enabled_Delete)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_Delete)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Log_EnqDeq)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deque_EnqDeq)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
