// Vek::HashMap with String8 keys against std::unordered_map<std::string, bool>: insertion
// of new keys, lookup of present keys and deletion, at 1e3 and 1e6 entries.
#include <Vek/HashMap.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Flag : Vek::PtrInterface {
  Flag(const Vek::String8& k, bool v) : key(k), value(v) {}
  const Vek::String8& fwkKey() const { return key; }
  Flag* fwkHmNext() const { return fwkHmNext_.ptr(); }

  Vek::String8 key;
  bool value;
  Vek::Ptr<Flag> fwkHmNext_;
};
using Map = Vek::HashMap<Flag, Vek::String8, bool>;
using StdMap = std::unordered_map<std::string, bool>;

// Keys like the names of stages and instances, in a random order.
const std::vector<std::string>& keys(std::size_t n) {
  static std::unordered_map<std::size_t, std::vector<std::string>> cache;
  auto& k = cache[n];
  if (k.empty()) {
    std::mt19937 rng(static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; ++i) k.push_back("stage-" + std::to_string(rng() % 100000000u));
    std::sort(k.begin(), k.end());
    k.erase(std::unique(k.begin(), k.end()), k.end());
    std::shuffle(k.begin(), k.end(), rng);
  }
  return k;
}

// The keys in another random order: the lookup and deletion order.
std::vector<std::string> probeKeys(std::size_t n, unsigned seed) {
  auto k = keys(n);
  std::shuffle(k.begin(), k.end(), std::mt19937(seed));
  return k;
}

// String8 keys with their hashes already cached, as keys that travel through the
// system are. Lookup keys are made apart from the stored ones (their own blocks, like
// keys that arrive from outside), in the order in which they are used.
std::vector<Vek::String8> vekKeys(const std::vector<std::string>& k) {
  std::vector<Vek::String8> out;
  for (const auto& s : k) {
    out.emplace_back(s);
    (void)out.back().hash();
  }
  return out;
}

void fill(Map& m, const std::vector<Vek::String8>& k) {
  for (const auto& s : k) m.newMember(Vek::make<Flag>(s, true));
}

void BM_VekInsert(benchmark::State& state) {
  const auto k = vekKeys(keys(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto* m = new Map;
    for (const auto& s : k) m->newMember(Vek::make<Flag>(s, true));
    benchmark::DoNotOptimize(m->members());
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k.size()));
}

void BM_StdInsert(benchmark::State& state) {
  const auto& k = keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto* m = new StdMap;
    for (const auto& s : k) m->emplace(s, true);
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k.size()));
}

void BM_VekLookup(benchmark::State& state) {
  const auto k = vekKeys(keys(static_cast<std::size_t>(state.range(0))));
  Map m;
  fill(m, k);
  const auto probe = vekKeys(probeKeys(static_cast<std::size_t>(state.range(0)), 1));
  for (auto _ : state) {
    unsigned hits = 0;
    for (const auto& s : probe) hits += m[s]->value;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probe.size()));
}

void BM_StdLookup(benchmark::State& state) {
  const auto& k = keys(static_cast<std::size_t>(state.range(0)));
  StdMap m;
  for (const auto& s : k) m.emplace(s, true);
  const auto probe = probeKeys(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    unsigned hits = 0;
    for (const auto& s : probe) hits += m.find(s)->second;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probe.size()));
}

void BM_VekDelete(benchmark::State& state) {
  const auto k = vekKeys(keys(static_cast<std::size_t>(state.range(0))));
  const auto probe = vekKeys(probeKeys(static_cast<std::size_t>(state.range(0)), 2));
  for (auto _ : state) {
    state.PauseTiming();
    auto* m = new Map;
    fill(*m, k);
    state.ResumeTiming();
    for (const auto& s : probe) benchmark::DoNotOptimize(m->deleteMember(s));
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probe.size()));
}

void BM_StdDelete(benchmark::State& state) {
  const auto& k = keys(static_cast<std::size_t>(state.range(0)));
  const auto probe = probeKeys(static_cast<std::size_t>(state.range(0)), 2);
  for (auto _ : state) {
    state.PauseTiming();
    auto* m = new StdMap;
    for (const auto& s : k) m->emplace(s, true);
    state.ResumeTiming();
    for (const auto& s : probe) benchmark::DoNotOptimize(m->erase(s));
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probe.size()));
}

BENCHMARK(BM_VekInsert)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdInsert)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VekLookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdLookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VekDelete)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdDelete)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
