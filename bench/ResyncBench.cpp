// The resynchronisation walk of a keyed collection against a baseline that writes the
// same begin marker, the same entry messages through the same single-entry serializer
// and the same end marker in a plain loop: the difference is the walk's bookkeeping
// (the flow's synced bit, the room test per entry, the dirty-key map).
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
