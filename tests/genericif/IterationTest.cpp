// The iterator objects of the generic wrappers: the queue's re-find in wrapped index
// order and the map iterator placed at a key.
#include <Vek/GenericIfWrapper.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <Stage/Stage.h>

#include "Iteration.h"
#include "TestNames.h"

namespace {

using Stage::InstanceLog;
using Stage::LogEntry;
using QueueIt = Stage::GenericIfRt::QueueIteratorConst<InstanceLog::LogQueue>;

// The largest unsigned index. Adding 1 to it gives 0, so the indices kMax - 1, kMax, 0, 1 follow
// one another across the wrap.
constexpr unsigned kMax = 0xffffffffu;

// Puts an entry at each given index with logIs, so a test picks where the queue starts and may
// leave gaps, as {1, 3} does. An empty list gives an empty queue.
Vek::Ptr<InstanceLog> logWith(const std::vector<unsigned>& indices) {
  auto log = Stage::instanceLogFactory(Vek::Name("log"));
  for (unsigned i : indices) log->logIs(i, LogEntry(0.0, Vek::String8("m")));
  return log;
}

// Takes the iterator by value, so the caller's own stays where it was. The result starts with the
// entry it stands on and is empty for an iterator at the end.
std::vector<unsigned> walk(QueueIt it) {
  std::vector<unsigned> out;
  for (; it; it.step()) out.push_back(it.ptr()->index());
  return out;
}

TEST(QueueIteration, RunsHeadToTailAcrossTheWrap) {
  auto log = logWith({kMax - 1, kMax, 0, 1});
  EXPECT_EQ(walk(QueueIt(&log->log())), (std::vector<unsigned>{kMax - 1, kMax, 0, 1}));
  EXPECT_FALSE(QueueIt(&logWith({})->log()));
}

// Standing on `stand`, remove `removed` (by index, or the head when it is -1), then step.
struct RefindCase {
  const char* what;
  std::vector<unsigned> queue;
  unsigned stand;
  std::int64_t removed;  // -1: dequeue the head
  // The indices expected from the entry the iterator stands on after the step up to the end of its
  // walk.
  std::vector<unsigned> rest;
};

class QueueRefind : public testing::TestWithParam<RefindCase> {};

TEST_P(QueueRefind, GoesOnFromTheIndex) {
  const RefindCase& c = GetParam();
  auto log = logWith(c.queue);
  QueueIt it = QueueIt::at(&log->log(), c.stand);
  ASSERT_TRUE(it);
  if (c.removed < 0) {
    log->logDeq();
  } else {
    log->logDel(static_cast<unsigned>(c.removed));
  }
  // The entry under the iterator may be gone by now, so the step has to find its place again from
  // the index. Standing on 6 of {5, 6, 7, 8} with 6 removed, it reaches 7 and the walk gives {7,
  // 8}.
  it.step();
  EXPECT_EQ(walk(it), c.rest) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueRefind,
    testing::Values(
        RefindCase{"current removed", {5, 6, 7, 8}, 6, 6, {7, 8}},
        RefindCase{"another removed", {5, 6, 7, 8}, 6, 8, {7}},
        RefindCase{"head dequeued, no wrap", {5, 6, 7}, 5, -1, {6, 7}},
        RefindCase{"tail removed under it", {5, 6, 7}, 7, 7, {}},
        RefindCase{"head dequeued, wrapped", {kMax - 1, kMax, 0, 1}, kMax - 1, -1, {}},
        RefindCase{"current removed before the wrap", {kMax - 1, kMax, 0, 1}, kMax, kMax, {0, 1}},
        RefindCase{"current removed after the wrap", {kMax - 1, kMax, 0, 1, 2}, 0, 0, {1, 2}},
        RefindCase{"removed into the gap", {kMax, 0, 1}, 0, kMax, {1}}),
    StageTest::NameFromWhat());

// The new entry gets index 3, one after the tail, though the iterator was made while the queue
// ended at 2.
TEST(QueueIteration, AnInsertionBehindTheCurrentIsVisited) {
  auto log = logWith({1, 2});
  QueueIt it(&log->log());
  log->logEnq(LogEntry(1.0, Vek::String8("n")));
  it.step();
  EXPECT_EQ(walk(it), (std::vector<unsigned>{2, 3}));
}

TEST(QueueIteration, AtAnAbsentIndexIsTheEnd) {
  auto log = logWith({1, 3});
  EXPECT_FALSE(QueueIt::at(&log->log(), 2));
  EXPECT_EQ(QueueIt::at(&log->log(), 3).ptr()->index(), 3u);
}

TEST(MapIteration, AtAKeyStandsOnItsEntryOrAtTheEnd) {
  auto config = Stage::configFactory(Vek::Name("c"));
  for (const char* k : {"a", "b", "c", "d"}) config->enabledIs(Vek::String8(k), true);
  auto it = Vek::genericIfPositionOf(config->enabled(), Vek::String8("c"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->fwkKey(), Vek::String8("c"));
  EXPECT_FALSE(Vek::genericIfPositionOf(config->enabled(), Vek::String8("zz")));
}

TEST(MapIteration, StageInfoKeysNeedBothFields) {
  auto g = Stage::stageGlobalConfigFactory(Vek::Name("g"));
  // The lookups below share the class "c" and differ in the stage alone, so a match on the class
  // by itself would show up here.
  g->doNotStartStageIs(Stage::StageInfo(Vek::String8("c"), Vek::String8("s")), true);
  EXPECT_TRUE(Vek::genericIfPositionOf(g->doNotStartStage(),
                                       Stage::StageInfo(Vek::String8("c"), Vek::String8("s"))));
  EXPECT_FALSE(Vek::genericIfPositionOf(g->doNotStartStage(),
                                        Stage::StageInfo(Vek::String8("c"), Vek::String8("t"))));
}

}  // namespace
