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

// Logs each received change of x: the timeout, and entries with their values.
struct ChangeLog : Config::Notifiee {
  std::vector<std::string>* log = nullptr;
  void onGlobalStageCompletionTimeout() override {
    log->push_back("timeout " + std::to_string(notifier()->globalStageCompletionTimeout()));
  }
  void onStageClass() override { log->push_back("class " + notifier()->stageClass().string()); }
  void onEnabled(String8 key) override { entry("enabled", notifier()->enabled()[key], key); }
  void onSuspended(String8 key) override { entry("suspended", notifier()->suspended()[key], key); }
  template <class E>
  void entry(const char* what, const E* e, const String8& key) {
    log->push_back(std::string(what) + " " + key.string() + " " +
                   (e ? std::to_string(e->value()) : std::string("gone")));
  }
};

// What x received: the changes in order and the exceptions out of the dispatch.
struct Received {
  std::vector<std::string> log;
  int failures = 0;
};

// The records of a row, each of x's, written in order.
using RecordsFn = std::function<void(Peer&, Vek::EntityId)>;

// Writes the records to a new connection's x, all at once (together: one dispatch takes
// them in turn) or one at a time, each dispatched before the next arrives.
Received receive(const RecordsFn& records, bool together) {
  Connection c;
  const Ptr<Config> e = Stage::configFactory("x");
  const Ptr<Sa> a = c.mount(*e);
  Received got;
  const Ptr<ChangeLog> r = Vek::make<ChangeLog>();
  r->log = &got.log;
  r->notifierIs(e);
  r->isRegisteredNotifieeIs(true);
  Peer all;
  records(all, a->entityId());
  // Each record alone: the frames of the stream, one by one.
  const std::string& bytes = all.w->bytes();
  std::vector<std::string> frames;
  if (together) {
    frames.push_back(bytes);
  } else {
    Vek::NboAttrLog::In split;
    split.bytesAppend(bytes.data(), bytes.size());
    for (std::size_t at = 0; split.nextMessage(); at += frames.back().size())
      frames.push_back(bytes.substr(at, split.frameSize()));
  }
  for (const auto& f : frames) {
    c.in->bytesAppend(f.data(), f.size());
    for (int calls = 0; calls < 20; ++calls) {
      try {
        if (c.demux->dispatchAvailable() == 0) break;
      } catch (const Vek::Exception&) {
        ++got.failures;
      }
    }
  }
  EXPECT_FALSE(a->flag(0x10));
  return got;
}

struct MixRow {
  const char* name;
  RecordsFn records;
};

class DispatchMixedRunTest : public ::testing::TestWithParam<MixRow> {};

// Records of one adapter that follow each other with headers alike or not: a run of them
// leaves what each leaves alone.
TEST_P(DispatchMixedRunTest, ARunLeavesWhatEachRecordLeavesAlone) {
  const Received together = receive(GetParam().records, true);
  const Received alone = receive(GetParam().records, false);
  EXPECT_EQ(together.log, alone.log);
  EXPECT_EQ(together.failures, alone.failures);
  EXPECT_FALSE(together.log.empty());
}

constexpr Vek::AttributeId stageClassId = 258;
constexpr Vek::AttributeId enabledId = 262;
constexpr Vek::AttributeId suspendedId = 263;

INSTANTIATE_TEST_SUITE_P(
    Headers, DispatchMixedRunTest,
    ::testing::Values(MixRow{"OneAttributeOtherSizes",
                             [](Peer& p, Vek::EntityId x) {
                               p.record(x, timeoutId, 1.0);
                               p.record(x, timeoutId, 3u);
                               p.record(x, timeoutId, 2.0);
                               p.record(x, timeoutId);
                               p.record(x, timeoutId, 4.0);
                             }},
                      MixRow{"EntriesAndTheirDeletions",
                             [](Peer& p, Vek::EntityId x) {
                               p.record(x, enabledId, String8("a"), true);
                               p.record(x, -enabledId, String8("a"));
                               p.record(x, enabledId, String8("b"), true);
                               p.record(x, enabledId, String8("a"), false);
                               p.record(x, -enabledId, String8("b"));
                               p.record(x, -enabledId, String8("b"));
                             }},
                      MixRow{"KeysOfOtherLengths",
                             [](Peer& p, Vek::EntityId x) {
                               p.record(x, enabledId, String8("a"), true);
                               p.record(x, enabledId, String8("bbbbbbbbbbbbbbbbbbbbbbbb"), true);
                               p.record(x, enabledId, String8(""), true);
                               p.record(x, enabledId, String8("a"), false);
                             }},
                      MixRow{"TextsOfOtherLengths",
                             [](Peer& p, Vek::EntityId x) {
                               for (const char* t : {"ab", "abcdefgh", "", "cd"}) {
                                 Vek::NboAttrLog::TextCursor c{String8(t), 0};
                                 p.begin(x, stageClassId) << c;
                                 p.end();
                               }
                               p.record(x, stageClassId);
                             }},
                      MixRow{"AttributesInTurn",
                             [](Peer& p, Vek::EntityId x) {
                               p.record(x, timeoutId, 1.0);
                               p.record(x, enabledId, String8("a"), true);
                               p.record(x, suspendedId, String8("a"), true);
                               p.record(x, timeoutId, 2.0);
                               p.record(x, suspendedId, String8("a"), false);
                               p.record(x, enabledId, String8("a"), false);
                             }}),
    [](const ::testing::TestParamInfo<MixRow>& i) { return std::string(i.param.name); });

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
