// Scalar mutators of an entity against plain C++: a struct field compared inline, with an
// observer list of std::function, either copied before each pass (the common idiom that
// survives an observer removed during the pass) or walked in a plain loop. Both sides
// notify the same number of listeners, each of which counts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <Stage/Stage.h>

#include "HeapBytes.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

enum class Pass { copying, plain };

template <Pass pass>
struct Baseline {
  double timeout = 0.0;
  std::vector<std::function<void()>> observers;

  void timeoutIs(double v) {
    if (timeout == v) return;
    timeout = v;
    if (observers.empty()) return;
    if constexpr (pass == Pass::copying) {
      auto copy = observers;
      for (auto& f : copy) f();
    } else {
      for (auto& f : observers) f();
    }
  }
};

struct Counter : Stage::Config::Notifiee {
  long* hits;
  explicit Counter(long* h) : hits(h) {}
  void onGlobalStageCompletionTimeout() override { ++*hits; }
};

// Reports allocations per iteration of the timed loop.
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state) : state_(state), start_(allocations.load()) {}
  ~AllocationCount() {
    state_.counters["allocs/op"] =
        benchmark::Counter(double(allocations.load() - start_) / double(state_.iterations()));
  }

 private:
  benchmark::State& state_;
  long start_;
};

void BM_Entity_Unchanged(benchmark::State& state) {
  auto config = Stage::configFactory("c");
  config->globalStageCompletionTimeoutIs(1.0);
  double v = 1.0;
  AllocationCount count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    config->globalStageCompletionTimeoutIs(v);
  }
}
BENCHMARK(BM_Entity_Unchanged);

// The compare inlined into the loop, as a plain field's setter is.
void BM_Plain_Unchanged(benchmark::State& state) {
  Baseline<Pass::copying> b;
  b.timeout = 1.0;
  double v = 1.0;
  AllocationCount count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    b.timeoutIs(v);
  }
  benchmark::DoNotOptimize(b.timeout);
}
BENCHMARK(BM_Plain_Unchanged);

void BM_Entity_Changed(benchmark::State& state) {
  auto config = Stage::configFactory("c");
  long hits = 0;
  std::vector<Vek::Ptr<Counter>> reactors;
  for (int i = 0; i < state.range(0); ++i) {
    auto r = Vek::make<Counter>(&hits);
    r->isRegisteredNotifieeIs(true);
    r->notifierIs(config);
    reactors.push_back(r);
  }
  double v = 0.0;
  AllocationCount count(state);
  for (auto _ : state) {
    v += 1.0;
    config->globalStageCompletionTimeoutIs(v);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_Entity_Changed)->Arg(0)->Arg(1)->Arg(4);

template <Pass pass>
void BM_Plain_Changed(benchmark::State& state) {
  Baseline<pass> b;
  long hits = 0;
  for (int i = 0; i < state.range(0); ++i) b.observers.push_back([&hits] { ++hits; });
  double v = 0.0;
  AllocationCount count(state);
  for (auto _ : state) {
    v += 1.0;
    b.timeoutIs(v);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_Plain_Changed<Pass::copying>)->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(BM_Plain_Changed<Pass::plain>)->Arg(0)->Arg(1)->Arg(4);

// Heap per object with 10^6 objects, each with one listener. Memory that earlier cases
// gave back is reused, so the figure is that of a process that ran no other case.
void BM_Entity_Bytes(benchmark::State& state) {
  const long n = state.range(0);
  long hits = 0;
  double bytes = 0;
  for (auto _ : state) {
    std::vector<Vek::Ptr<Stage::Config>> configs;
    std::vector<Vek::Ptr<Counter>> reactors;
    configs.reserve(n);
    reactors.reserve(n);
    const std::size_t before = bench::heapInUse();
    for (long i = 0; i < n; ++i) {
      configs.push_back(Stage::configFactory("c"));
      auto r = Vek::make<Counter>(&hits);
      r->isRegisteredNotifieeIs(true);
      r->notifierIs(configs.back());
      reactors.push_back(std::move(r));
    }
    bytes = double(bench::heapInUse() - before) / double(n);
    for (auto& r : reactors) r->notifierIs(nullptr);
  }
  state.counters["bytes/entry"] = bytes;
}
BENCHMARK(BM_Entity_Bytes)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Plain_Bytes(benchmark::State& state) {
  const long n = state.range(0);
  long hits = 0;
  double bytes = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Baseline<Pass::copying>>> objects;
    objects.reserve(n);
    const std::size_t before = bench::heapInUse();
    for (long i = 0; i < n; ++i) {
      objects.push_back(std::make_unique<Baseline<Pass::copying>>());
      objects.back()->observers.push_back([&hits] { ++hits; });
    }
    bytes = double(bench::heapInUse() - before) / double(n);
  }
  state.counters["bytes/entry"] = bytes;
}
BENCHMARK(BM_Plain_Bytes)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
