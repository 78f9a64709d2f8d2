// One change of an entity mounted on n connections: every connection's adapter writes its
// message, and a reference or a child names the other entity by its id on that
// connection. The time per connection should not grow with n. The baseline writes the
// same messages on the same outputs with the ids already at hand.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <Vek/Channel/Demuxer.h>
#include <Vek/Channel/Out.h>
#include <Vek/NboAttrLog.h>

#include <Stage/AttrLog/AgentConfig.h>
#include <Stage/AttrLog/EventConfig.h>
#include <Stage/AttrLog/StageStatus.h>
#include <Stage/Stage.h>

#include <VekTest/OutputConnection.h>

namespace {

using Sa = Vek::Entity::VekNboAttrLogSa;

struct Connection : VekTest::OutputConnection<Vek::NboAttrLog::BufferOut> {
  // The adapter of e on this connection, announced.
  Vek::Ptr<Sa> mount(Vek::Entity& e) {
    Vek::Ptr<Sa> sa = OutputConnection::mount(e);
    sa->announcedIs(true);
    return sa;
  }
};

struct Connections {
  std::vector<std::unique_ptr<Connection>> all;
  explicit Connections(long n) {
    for (long i = 0; i < n; ++i) all.push_back(std::make_unique<Connection>());
  }
  void clear() {
    for (auto& c : all) c->out->bytesDelAll();
  }
};

void perConnection(benchmark::State& state) {
  state.counters["ns/connection"] =
      benchmark::Counter(double(state.iterations()) * double(state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(state.range(0));
}

// A reference collection entry that names one of two targets by turns.
void BM_ReferenceChange(benchmark::State& state) {
  Connections cs(state.range(0));
  Vek::Ptr<Stage::AgentConfig> agents = Stage::agentConfigFactory("ac");
  Vek::Ptr<Stage::EventConfig> targets[] = {agents->eventIs("a", "ag"), agents->eventIs("b", "ag")};
  Vek::Ptr<Stage::StageStatus> s = Stage::stageStatusFactory("s");
  std::vector<Vek::Ptr<Sa>> held;
  for (auto& c : cs.all) {
    held.push_back(c->mount(*targets[0]));
    held.push_back(c->mount(*targets[1]));
    held.push_back(c->mount(*s));
  }
  unsigned i = 0;
  for (auto _ : state) {
    s->eventIs(targets[++i & 1]);
    if ((i & 63) == 0) cs.clear();
  }
  perConnection(state);
}

// The value stored in a plain pointer and the same messages written straight to the
// outputs, with each connection's ids of the source and the targets at hand.
void BM_ReferenceBaseline(benchmark::State& state) {
  Connections cs(state.range(0));
  Vek::Ptr<Stage::AgentConfig> agents = Stage::agentConfigFactory("ac");
  Vek::Ptr<Stage::EventConfig> targets[] = {agents->eventIs("a", "ag"), agents->eventIs("b", "ag")};
  Vek::Ptr<Stage::StageStatus> s = Stage::stageStatusFactory("s");
  struct Ids {
    Vek::Ptr<Sa> source, a, b;
  };
  std::vector<Ids> ids;
  for (auto& c : cs.all)
    ids.push_back({c->mount(*s), c->mount(*targets[0]), c->mount(*targets[1])});
  Vek::Ptr<Stage::EventConfig> stored;
  unsigned i = 0;
  for (auto _ : state) {
    const bool second = ++i & 1;
    stored = targets[second];
    benchmark::DoNotOptimize(stored.ptr());
    for (std::size_t k = 0; k < cs.all.size(); ++k) {
      Vek::NboAttrLog::Out& o = *cs.all[k]->out;
      o.nextHeaderIs({ids[k].source->entityId(), 260, true, 0, 0, false});
      o << Vek::NboAttrLog::Out::TransactToken::begin
        << static_cast<unsigned long long>((second ? ids[k].b : ids[k].a)->entityId())
        << Vek::NboAttrLog::Out::TransactToken::end;
    }
    if ((i & 63) == 0) cs.clear();
  }
  perConnection(state);
}

// An owned child made and deleted by turns: the owner's adapter on each connection looks
// up the child's adapter there, makes it and announces the child, then the deletion.
void BM_ChildChange(benchmark::State& state) {
  Connections cs(state.range(0));
  Vek::Ptr<Stage::AgentConfig> owner = Stage::agentConfigFactory("ac");
  std::vector<Vek::Ptr<Sa>> held;
  for (auto& c : cs.all) held.push_back(c->mount(*owner));
  unsigned i = 0;
  for (auto _ : state) {
    if (++i & 1) {
      owner->eventIs("e", "ag");
    } else {
      owner->eventDel("e");
    }
    if ((i & 63) == 0) cs.clear();
  }
  perConnection(state);
}

void connections(benchmark::internal::Benchmark* b) {
  for (long n : {1, 10, 100, 1000}) b->Arg(n);
  b->ArgName("connections");
}

BENCHMARK(BM_ReferenceChange)->Apply(connections);
BENCHMARK(BM_ReferenceBaseline)->Apply(connections);
BENCHMARK(BM_ChildChange)->Apply(connections);

}  // namespace

BENCHMARK_MAIN();
