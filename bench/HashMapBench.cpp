// Vek::HashMap with String8 keys against std::unordered_map<std::string, bool>: insertion
// of new keys, lookup of present keys and deletion, at 1e3 and 1e6 entries; insertion of
// 20,000 keys whose hashes share their low 16 bits against 20,000 ordinary keys;
// insertion in another map's iteration order and lookups on the map so filled (a
// resynchronised mirror) against the same in a random order; a whole walk of a map whose
// entries lie in memory in a random order against one whose entries lie in map order.
//
// Both sides do the same work. Both hash with the framework's string hash; the std map
// keeps each node's hash code, as it does with std::hash<std::string>. An insertion looks
// the key up first (the std map's emplace does, and so do the collection setters) and
// hashes it in the timed loop on both sides. Lookups and deletions probe with keys built
// apart from the stored ones, whose hashes both sides computed beforehand (String8 caches
// its hash; the std side passes it along with the key).
//
// The insertion benchmarks at 1e6 report the heap bytes per entry of a full map (entries,
// keys, bucket array), as the allocator counts them.
#include <Vek/HashMap.h>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A std lookup key with its hash computed beforehand.
struct Probe {
  std::string_view key;
  std::size_t hash;
};

struct StrHash {
  using is_transparent = void;
  // Not noexcept: libstdc++ then keeps the hash code in each node, as with std::hash of a
  // std::string, and compares it before the key.
  std::size_t operator()(std::string_view s) const { return Vek::StringN::hash(s); }
  std::size_t operator()(const Probe& p) const { return p.hash; }
};

struct StrEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const Probe& a, std::string_view b) const noexcept { return a.key == b; }
  bool operator()(std::string_view a, const Probe& b) const noexcept { return a == b.key; }
};

using StdMap = std::unordered_map<std::string, bool, StrHash, StrEq>;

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

// String8 keys in blocks of their own; their hashes are computed on first use.
std::vector<Vek::String8> freshKeys(const std::vector<std::string>& k) {
  return std::vector<Vek::String8>(k.begin(), k.end());
}

// String8 keys with their hashes already computed.
std::vector<Vek::String8> hashedKeys(const std::vector<std::string>& k) {
  auto out = freshKeys(k);
  for (const auto& s : out) (void)s.hash();
  return out;
}

std::vector<Probe> stdProbes(const std::vector<std::string>& k) {
  std::vector<Probe> out;
  for (const auto& s : k) out.push_back({s, StrHash()(s)});
  return out;
}

// 20,000 keys of the form of keys() whose string hashes share their low 16 bits: their
// map hashes share the top 16 bits, so they fill one bucket of a 65,536-bucket map. Found
// by trying the names "stage-" and 10 letters with the real hash, a block of names that
// differ in their last two letters at a time (written before they are read, so that no
// load waits for the stores just made).
const std::vector<std::string>& collidingKeys() {
  static std::vector<std::string> k;
  if (!k.empty()) return k;
  constexpr std::uint32_t target = 0x5a5au;
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV";
  constexpr std::size_t radix = sizeof digits - 1;
  constexpr std::size_t first = 6, size = 16, stem = size - 2;
  char name[] = "stage-0000000000";
  std::size_t place[stem] = {};
  std::vector<std::array<char, size>> block(radix * radix);
  while (k.size() < 20000) {
    for (std::size_t i = stem - 1;; --i) {  // the next stem
      if (++place[i] < radix) {
        name[i] = digits[place[i]];
        break;
      }
      place[i] = 0;
      name[i] = digits[0];
      if (i == first) throw std::logic_error("out of names");
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
      std::memcpy(block[i].data(), name, stem);
      block[i][stem] = digits[i / radix];
      block[i][stem + 1] = digits[i % radix];
    }
    for (const auto& b : block) {
      const std::string_view s(b.data(), size);
      if ((Vek::StringN::hash(s) & 0xffffu) == target) k.emplace_back(s);
    }
  }
  k.resize(20000);
  std::shuffle(k.begin(), k.end(), std::mt19937(20000));
  return k;
}

std::size_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Inserts a new key as the collection setters do: looked up first.
void insert(Map& m, const Vek::String8& s) {
  if (!m[s]) m.newMember(Vek::make<Flag>(s, true));
}

void reportBytesPerEntry(benchmark::State& state, double bytes) {
  state.counters["bytes/entry"] = benchmark::Counter(bytes);
}

double vekBytesPerEntry(const std::vector<std::string>& k) {
  const std::size_t before = heapInUse();
  auto* m = new Map;
  for (const auto& s : k) m->newMember(Vek::make<Flag>(Vek::String8(s), true));
  const std::size_t after = heapInUse();
  delete m;
  return static_cast<double>(after - before) / static_cast<double>(k.size());
}

double stdBytesPerEntry(const std::vector<std::string>& k) {
  const std::size_t before = heapInUse();
  auto* m = new StdMap;
  for (const auto& s : k) m->emplace(s, true);
  const std::size_t after = heapInUse();
  delete m;
  return static_cast<double>(after - before) / static_cast<double>(k.size());
}

// Fills a new map with the keys k each iteration; returns whether the last map was
// indexed.
bool vekInsert(benchmark::State& state, const std::vector<std::string>& k) {
  bool indexed = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = freshKeys(k);
    auto* m = new Map;
    state.ResumeTiming();
    for (const auto& s : fresh) insert(*m, s);
    benchmark::DoNotOptimize(m->members());
    state.PauseTiming();
    indexed = m->indexed();
    delete m;
    fresh.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k.size()));
  return indexed;
}

void BM_VekInsert(benchmark::State& state) {
  const auto& k = keys(static_cast<std::size_t>(state.range(0)));
  vekInsert(state, k);
  if (state.range(0) >= 1000000) reportBytesPerEntry(state, vekBytesPerEntry(k));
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
  if (state.range(0) >= 1000000) reportBytesPerEntry(state, stdBytesPerEntry(k));
}

// 20,000 ordinary keys (0) against 20,000 keys in one bucket (1).
void BM_VekInsertColliding(benchmark::State& state) {
  vekInsert(state, state.range(0) ? collidingKeys() : keys(20000));
}

// Hits of every key of probeKeys(n, 1) on a map filled with the keys `filled`; returns
// whether the map is indexed.
bool vekLookup(benchmark::State& state, const std::vector<std::string>& filled) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Map m;
  for (const auto& s : freshKeys(filled)) insert(m, s);
  const auto probe = hashedKeys(probeKeys(n, 1));
  for (auto _ : state) {
    unsigned hits = 0;
    for (const auto& s : probe) hits += m[s]->value;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probe.size()));
  return m.indexed();
}

void BM_VekLookup(benchmark::State& state) {
  vekLookup(state, keys(static_cast<std::size_t>(state.range(0))));
}

void BM_StdLookup(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  StdMap m;
  for (const auto& s : keys(n)) m.emplace(s, true);
  const auto probeStrings = probeKeys(n, 1);
  const auto probe = stdProbes(probeStrings);
  for (auto _ : state) {
    unsigned hits = 0;
    for (const auto& p : probe) hits += m.find(p)->second;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probe.size()));
}

void BM_VekDelete(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& k = keys(n);
  const auto probe = hashedKeys(probeKeys(n, 2));
  for (auto _ : state) {
    state.PauseTiming();
    auto* m = new Map;
    for (const auto& s : freshKeys(k)) insert(*m, s);
    state.ResumeTiming();
    for (const auto& s : probe) benchmark::DoNotOptimize(m->deleteMember(s));
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probe.size()));
}

void BM_StdDelete(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& k = keys(n);
  const auto probeStrings = probeKeys(n, 2);
  const auto probe = stdProbes(probeStrings);
  for (auto _ : state) {
    state.PauseTiming();
    auto* m = new StdMap;
    for (const auto& s : k) m->emplace(s, true);
    state.ResumeTiming();
    for (const auto& p : probe) m->erase(m->find(p));
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probe.size()));
}

// The keys in the iteration order of a map that holds them: the order in which a
// resynchronisation delivers a collection to its mirror.
std::vector<std::string> mapOrderKeys(std::size_t n) {
  Map source;
  for (const auto& s : freshKeys(keys(n))) insert(source, s);
  std::vector<std::string> out;
  for (auto it = source.iterator(); it.ptr(); ++it) out.emplace_back(it->key.view());
  return out;
}

// A mirror filled in the source's map order, lookup first as the receiving side does;
// against BM_VekInsert, which fills in a random order.
void BM_VekInsertInMapOrder(benchmark::State& state) {
  const auto indexed = vekInsert(state, mapOrderKeys(static_cast<std::size_t>(state.range(0))));
  state.counters["indexed"] = indexed;
}

// Lookups on a mirror filled in the source's map order; against BM_VekLookup, on a map
// filled in a random order.
void BM_VekLookupMirror(benchmark::State& state) {
  const auto indexed = vekLookup(state, mapOrderKeys(static_cast<std::size_t>(state.range(0))));
  state.counters["indexed"] = indexed;
}

// A whole walk in map order reading each key's size and value, as a resynchronisation's
// sending side reads them, on a map whose entries (each made right after its key) were
// made in a random key order (0: the walk goes all over memory) or in map order (1: the
// walk goes through memory in order, as on a mirror).
void BM_VekWalk(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& order = state.range(1) ? mapOrderKeys(n) : keys(n);
  Map m;
  for (const auto& s : order) m.newMember(Vek::make<Flag>(Vek::String8(s), true));
  for (auto _ : state) {
    std::size_t sum = 0;
    for (auto it = m.iterator(); it.ptr(); ++it) sum += it->key.size() + it->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(m.members()));
}

BENCHMARK(BM_VekInsert)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VekInsertInMapOrder)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VekLookupMirror)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdInsert)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VekInsertColliding)
    ->ArgName("colliding")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VekWalk)
    ->ArgNames({"n", "mapOrder"})
    ->ArgsProduct({{1000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VekLookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdLookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VekDelete)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdDelete)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
