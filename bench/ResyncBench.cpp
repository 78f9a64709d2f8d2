// The resynchronisation walk of a keyed collection against a baseline that writes the
// same begin marker, the same entry messages through the same single-entry serializer
// and the same end marker in a plain loop: the difference is the walk's bookkeeping
// (the flow's synced bit, the room test per entry, the dirty-key map).
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include <Vek/Channel/Demuxer.h>
#include <Vek/Channel/Out.h>
#include <Vek/NboAttrLog.h>

#include <Stage/AttrLog/Config.h>
#include <Stage/Stage.h>

namespace {

using Sa = Vek::Entity::VekNboAttrLogSa;

struct Setup {
  Vek::Ptr<Vek::NboAttrLog::BufferOut> out = Vek::make<Vek::NboAttrLog::BufferOut>();
  Vek::Ptr<Vek::NboAttrLog::In> in = Vek::make<Vek::NboAttrLog::In>();
  Vek::Ptr<Vek::NboAttrLog::Demuxer> demux;
  Vek::Ptr<Stage::Config> e = Stage::configFactory("c");
  Vek::Ptr<Stage::Config::VekNboAttrLogSa> sa;
  Vek::Ptr<Stage::Config::VekNboAttrLogSa::FlowOut> f;

  explicit Setup(long n) {
    out->reverseLogIs(in);
    demux = Vek::NboAttrLog::Demuxer::demuxerNew(out);
    for (long i = 0; i < n; ++i)
      e->enabledIs(Vek::String8("stage" + std::to_string(i)), (i & 1) != 0);
    sa = Vek::ptr_cast<Stage::Config::VekNboAttrLogSa>(
        e->vekNboAttrLogSaIs(0x4000000u | 0x100000u, 1, out, nullptr));
    demux->createFlowOut(Vek::Ptr<Sa>(sa), {}, false, 0);
    f = sa->flowOut();
    f->attrIdIs(262);
  }
  ~Setup() { demux->stateIs(Vek::NboAttrLog::Demuxer::closed); }
};

void BM_ResyncWalk(benchmark::State& state) {
  Setup s(state.range(0));
  Sa::HandlingScheduledFlowOutAnchor resuming(s.sa.ptr(), true);
  for (auto _ : state) {
    s.f->vekDirtyBitSet0().vekEnabledHasSyncedIs(false);
    benchmark::DoNotOptimize(s.sa->vekHandleEnabledSerializeColl());
    s.out->bytesDelAll();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ResyncBaselineLoop(benchmark::State& state) {
  Setup s(state.range(0));
  Sa::HandlingScheduledFlowOutAnchor resuming(s.sa.ptr(), true);
  for (auto _ : state) {
    s.sa->sendTransactionMarker(262, Vek::StreamAdapter::begin, 0);
    for (auto it = s.e->enabled().iterator(); it.ptr(); ++it)
      s.sa->vekHandleEnabledSerializeSing(it->fwkKey(), it->value(), false);
    s.sa->sendTransactionMarker(262, Vek::StreamAdapter::end, 0);
    s.out->bytesDelAll();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The physical reference of a whole resynchronisation: the source map walked in map
// order, each key's bytes copied into a new key, hashed with the same hash and inserted
// into a fresh map after one lookup; no wire, no markers. What it costs more per entry
// at 10^6 than at 10^3 is the memory's share.
struct KeyHash {
  std::size_t operator()(const std::string& s) const noexcept { return Vek::StringN::hash(s); }
};

Vek::Ptr<Stage::Config> sourceOf(long n) {
  Vek::Ptr<Stage::Config> e = Stage::configFactory("c");
  for (long i = 0; i < n; ++i)
    e->enabledIs(Vek::String8("stage" + std::to_string(i)), (i & 1) != 0);
  return e;
}

void BM_ResyncReferenceStd(benchmark::State& state) {
  const Vek::Ptr<Stage::Config> source = sourceOf(state.range(0));
  for (auto _ : state) {
    auto mirror = std::make_unique<std::unordered_map<std::string, bool, KeyHash>>();
    for (auto it = source->enabled().iterator(); it.ptr(); ++it)
      mirror->try_emplace(std::string(it->fwkKey().view()), it->value());
    benchmark::DoNotOptimize(mirror->size());
    state.PauseTiming();
    mirror.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ResyncReferenceOurs(benchmark::State& state) {
  const Vek::Ptr<Stage::Config> source = sourceOf(state.range(0));
  for (auto _ : state) {
    Vek::Ptr<Stage::Config> mirror = Stage::configFactory("m");
    for (auto it = source->enabled().iterator(); it.ptr(); ++it)
      mirror->enabledIs(Vek::String8(it->fwkKey().view()), it->value());
    benchmark::DoNotOptimize(mirror->enabled().members());
    state.PauseTiming();
    mirror = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ResyncWalk)
    ->RangeMultiplier(8)
    ->Range(8, 32768)
    ->Arg(1000000)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ResyncBaselineLoop)
    ->RangeMultiplier(8)
    ->Range(8, 32768)
    ->Arg(1000000)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ResyncReferenceStd)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_ResyncReferenceOurs)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
