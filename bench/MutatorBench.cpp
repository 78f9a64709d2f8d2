// Scalar mutators of an entity against a plain C++ baseline: a struct field with an
// observer list of std::function copied before each notification.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include <Stage/Stage.h>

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

struct Baseline {
  double timeout = 0.0;
  std::vector<std::function<void()>> observers;

  void timeoutIs(double v) {
    if (timeout == v) return;
    timeout = v;
    if (observers.empty()) return;
    auto copy = observers;
    for (auto& f : copy) f();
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
    state_.counters["allocs/op"] = benchmark::Counter(
        double(allocations.load() - start_) / double(state_.iterations()));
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

void BM_Plain_FieldCompare(benchmark::State& state) {
  Baseline b;
  b.timeout = 1.0;
  double v = 1.0;
  AllocationCount count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    b.timeoutIs(v);
    benchmark::DoNotOptimize(b.timeout);
  }
}
BENCHMARK(BM_Plain_FieldCompare);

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

void BM_Plain_Changed(benchmark::State& state) {
  Baseline b;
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
BENCHMARK(BM_Plain_Changed)->Arg(0)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
