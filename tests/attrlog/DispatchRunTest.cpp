// Records that arrive together for one adapter, with a reactor that changes the connection
// during one of them: each record after it goes as it would had it arrived alone.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InboundSupport.h"

namespace AttrLogTest {
namespace {

constexpr Vek::AttributeId timeoutId = 264;

// Logs each received timeout and runs `act` at the one given.
struct TimeoutReactor : Config::Notifiee {
  std::vector<double>* seen = nullptr;
  double at = 0;
  std::function<void()> act;
  void onGlobalStageCompletionTimeout() override {
    const double v = notifier()->globalStageCompletionTimeout();
    seen->push_back(v);
    if (v == at && act) act();
  }
};

struct Receiver {
  Ptr<Config> e;
  Ptr<Sa> a;
  Ptr<TimeoutReactor> r = Vek::make<TimeoutReactor>();

  Receiver(Connection& c, const char* name, std::vector<double>& seen)
      : e(Stage::configFactory(name)), a(c.mount(*e)) {
    r->seen = &seen;
    r->notifierIs(e);
    r->isRegisteredNotifieeIs(true);
    r->isWeakReferenceIs(true);
  }
};

struct RunRow {
  const char* name;
  // Done by the reactor at the second record of x.
  std::function<void(Connection&, Receiver& x)> act;
  std::vector<double> seen;  // x's 1 to 5, y's 10
  int failures;              // exceptions out of the dispatch
  std::size_t delivered;     // the records counted by the calls that returned
  // x's third record carries a number of another kind, which its handler refuses.
  bool badThird = false;
};

class DispatchRunTest : public ::testing::TestWithParam<RunRow> {};

TEST_P(DispatchRunTest, EachRecordAfterAChangeGoesAsItWouldAlone) {
  const RunRow& row = GetParam();
  Connection c;
  std::vector<double> seen;
  Receiver x(c, "x", seen);
  Receiver y(c, "y", seen);
  x.r->at = 2;
  x.r->act = [&] { row.act(c, x); };
  Peer p;
  p.record(x.a->entityId(), timeoutId, 1.0);
  p.record(x.a->entityId(), timeoutId, 2.0);
  if (row.badThird) {
    p.record(x.a->entityId(), timeoutId, 3u);
  } else {
    p.record(x.a->entityId(), timeoutId, 3.0);
  }
  p.record(y.a->entityId(), timeoutId, 10.0);
  for (double v : {4.0, 5.0}) p.record(x.a->entityId(), timeoutId, v);
  c.in->bytesAppend(p.w->bytes().data(), p.w->bytes().size());

  int failures = 0;
  std::size_t delivered = 0;
  for (int calls = 0; calls < 10; ++calls) {
    try {
      const std::size_t n = c.demux->dispatchAvailable();
      if (n == 0) break;
      delivered += n;
    } catch (const Vek::Exception&) {
      ++failures;
    }
  }
  EXPECT_EQ(seen, row.seen);
  EXPECT_EQ(failures, row.failures);
  EXPECT_EQ(delivered, row.delivered);
  EXPECT_FALSE(x.a->flag(0x10));
  EXPECT_FALSE(y.a->flag(0x10));
  EXPECT_EQ(c.demux->recordAdapter(), nullptr);
}

const std::vector<double> all{1, 2, 3, 10, 4, 5};

INSTANTIATE_TEST_SUITE_P(
    Changes, DispatchRunTest,
    ::testing::Values(
        RunRow{"Nothing", [](Connection&, Receiver&) {}, all, 0, 6},
        // The notification pass keeps a reactor's exception to itself.
        RunRow{"ReactorThrows",
               [](Connection&, Receiver&) { throw Vek::RangeException("from the reactor"); }, all,
               0, 6},
        RunRow{"NextRecordIsRefused", [](Connection&, Receiver&) {}, {1, 2, 10, 4, 5}, 1, 3, true},
        RunRow{"AdapterLeaves",
               [](Connection& c, Receiver& x) { c.demux->reactorDel(x.a->entityId()); },
               {1, 2, 10},
               3,
               0},
        RunRow{"AdapterBecomesAReadOnlyProxy",
               [](Connection&, Receiver& x) { x.a->flagsIs(0x8, true); },
               {1, 2, 10},
               3,
               0},
        RunRow{"AdapterGetsAFlowIn",
               [](Connection& c, Receiver& x) { c.demux->flowInIs(x.a->entityId()); }, all, 0, 6},
        RunRow{"ConnectionCloses",
               [](Connection& c, Receiver&) { c.demux->stateIs(Vek::NboAttrLog::Demuxer::closed); },
               {1, 2},
               0,
               2},
        RunRow{"InboundBudgetShrinks",
               [](Connection& c, Receiver&) { c.demux->inboundBudgetIs(1); },
               {1, 2},
               1,
               0},
        RunRow{"ReactorDispatches",
               [](Connection& c, Receiver&) { EXPECT_EQ(c.demux->dispatchAvailable(), 0u); }, all,
               0, 6}),
    [](const ::testing::TestParamInfo<RunRow>& i) { return std::string(i.param.name); });

// A long stream fed in pieces that cut frames anywhere, some far larger than the point
// where the input drops its consumed front: every record arrives once and in order, and
// each call dispatches every whole record it holds.
TEST(DispatchLongStreamTest, RecordsArriveInOrderAcrossEveryCompaction) {
  const std::vector<std::size_t> pieces{1, 5, 4096, 65536, 65537, 200000, 13, 300000, 131072};
  Connection c;
  std::vector<double> seen;
  Receiver x(c, "x", seen);
  Peer p;
  constexpr int n = 60000;  // about 14 bytes each
  for (int i = 0; i < n; ++i) p.record(x.a->entityId(), timeoutId, i + 0.5);
  const std::string bytes(p.w->bytes().begin(), p.w->bytes().end());
  ASSERT_GT(bytes.size(), 700000u);
  std::size_t at = 0;
  std::size_t delivered = 0;
  for (std::size_t k = 0; at < bytes.size(); ++k) {
    const std::size_t m = std::min(pieces[k % pieces.size()], bytes.size() - at);
    c.in->bytesAppend(bytes.data() + at, m);
    at += m;
    delivered += c.demux->dispatchAvailable();
    ASSERT_EQ(delivered, seen.size());
    // What stays is one cut frame at most.
    ASSERT_LT(c.in->bufferedBytes(), 16u) << "after " << at << " bytes";
  }
  ASSERT_EQ(seen.size(), std::size_t{n});
  for (int i = 0; i < n; ++i) ASSERT_EQ(seen[std::size_t(i)], i + 0.5) << i;
}

}  // namespace
}  // namespace AttrLogTest
