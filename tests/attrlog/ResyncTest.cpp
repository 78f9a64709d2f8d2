// The whole-collection passes: the resynchronisation walk with its markers, its stops at
// the output's room and its resumption at the bookmark, the dirty-key drain, the log
// queue's pass, and the gates.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResumeTestSupport.h"

namespace {

using namespace AttrLogTest;
using Stage::Config;
using Strings = std::vector<std::string>;
using Sa = Vek::Entity::VekNboAttrLogSa;

std::string key(const std::string& k) { return "string \"" + k + "\""; }

// A Config with the given keys in enabled, its adapter on the connection and a flow that
// owes every collection; the pass runs as the resume runs it.
struct ResyncFixture : ::testing::Test {
  MeteredConnection c;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Config::VekNboAttrLogSa> sa;
  Ptr<Config::VekNboAttrLogSa::FlowOut> f;

  void mountWith(const Strings& keys) {
    for (const std::string& k : keys) e->enabledIs(k, true);
    sa = c.mount(*e);
    f = c.flow(*sa);
    ASSERT_TRUE(f);
    c.forget();
  }
  // The keys of enabled in collection order.
  Strings order() const {
    Strings keys;
    for (auto it = e->enabled().iterator(); it.ptr(); ++it)
      keys.push_back(std::string(it->fwkKey().view()));
    return keys;
  }
  bool pass(Vek::AttributeId at = 262) {
    Sa::HandlingScheduledFlowOutAnchor resuming(sa.ptr(), true);
    f->attrIdIs(at);
    return sa->vekHandleEnabledSerializeColl();
  }
  bool synced() const { return f->vekDirtyBitSet0().vekEnabledHasSynced(); }
};

TEST_F(ResyncFixture, EmptyOwedCollectionWritesBothMarkersAndIsSynced) {
  mountWith({});
  EXPECT_TRUE(pass());
  EXPECT_EQ(c.summary(), (Strings{"begin 262", "end 262"}));
  EXPECT_TRUE(synced());
  EXPECT_FALSE(f->hasBookmark());
}

TEST_F(ResyncFixture, WalkOfNEntriesWritesNPlusTwoMessages) {
  Strings keys;
  for (int i = 0; i < 500; ++i) keys.push_back("k" + std::to_string(i));
  mountWith(keys);
  EXPECT_TRUE(pass());
  EXPECT_EQ(c.out->messages(), keys.size() + 2);
  EXPECT_TRUE(synced());
}

// A walk that stops after its first of three entries goes on at the second, or at the
// third when the second was deleted meanwhile.
struct StopCase {
  const char* name;
  bool deleteBookmarked;
};

class WalkStopTest : public ResyncFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(WalkStopTest, GoesOnAtTheBookmarkWithoutASecondBegin) {
  mountWith({"a", "b", "c"});
  const Strings o = order();
  c.out->roomForIs(2);  // the begin marker and one entry
  EXPECT_FALSE(pass());
  EXPECT_EQ(c.summary(), (Strings{"begin 262", "262 " + key(o[0])}));
  EXPECT_TRUE(f->hasBookmark());
  EXPECT_FALSE(synced());

  if (GetParam().deleteBookmarked) e->enabledDel(o[1]);
  c.forget();
  c.out->roomWithoutEnd();
  // The deletion of the bookmarked key is owed: the drain sends it after the end marker.
  EXPECT_TRUE(pass());
  Strings expected;
  if (!GetParam().deleteBookmarked) expected.push_back("262 " + key(o[1]));
  expected.insert(expected.end(), {"262 " + key(o[2]), "end 262"});
  if (GetParam().deleteBookmarked) expected.push_back("-262 " + key(o[1]));
  EXPECT_EQ(c.summary(), expected);
  EXPECT_TRUE(synced());
  EXPECT_FALSE(f->hasBookmark());
  EXPECT_TRUE(f->vekIsEnabledDirty().empty());
}

INSTANTIATE_TEST_SUITE_P(Resync, WalkStopTest,
                         ::testing::Values(StopCase{"BookmarkedEntryKept", false},
                                           StopCase{"BookmarkedEntryDeleted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The begin marker counts the entries that the walk sends (one-byte and longer counts),
// so that the mirror can take its size once.
TEST_F(ResyncFixture, TheBeginMarkerCountsTheEntriesOfTheWalk) {
  for (const int n : {0, 1, 127, 128, 3000}) {
    SCOPED_TRACE(n);
    e->enabledDelAll();
    Strings keys;
    for (int i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
    mountWith(keys);
    f->vekDirtyBitSet0().vekEnabledHasSyncedIs(false);
    c.forget();
    EXPECT_TRUE(pass());
    ASSERT_EQ(c.out->messages(), keys.size() + 2);
    const std::vector<std::string> begin = c.out->messageTexts(0);
    EXPECT_EQ(begin.at(1), "token 2");
    EXPECT_EQ(begin.at(2), "u32 0");
    EXPECT_EQ(begin.at(3), "u32 " + std::to_string(n));
    EXPECT_EQ(c.out->messageTexts(keys.size() + 1).at(3), "u32 0") << "the end marker";
  }
}

TEST_F(ResyncFixture, WalkThatFillsTheOutputOnItsLastEntryStillEnds) {
  mountWith({"a"});
  c.out->roomForIs(2);
  EXPECT_TRUE(pass());
  // The end marker goes out in the same call, past the room.
  EXPECT_EQ(c.summary(), (Strings{"begin 262", "262 " + key("a"), "end 262"}));
  EXPECT_TRUE(synced());
}

TEST_F(ResyncFixture, WalkOverOneEntryEndsInTheSameCall) {
  mountWith({"a"});
  f->vekIsEnabledDirtyIs("z", true);  // a key left owed: the next call drains it
  c.out->roomForIs(2);
  EXPECT_FALSE(pass());
  c.out->roomWithoutEnd();
  EXPECT_EQ(c.summary(), (Strings{"begin 262", "262 " + key("a"), "end 262"}));
  EXPECT_TRUE(synced());
  c.forget();
  EXPECT_TRUE(pass());
  EXPECT_EQ(c.summary(), (Strings{"-262 " + key("z")}));
  EXPECT_TRUE(f->vekIsEnabledDirty().empty());
}

TEST_F(ResyncFixture, DrainSendsPresentStateAndDeletions) {
  mountWith({"a"});
  f->vekDirtyBitSet0().vekEnabledHasSyncedIs(true);
  f->vekIsEnabledDirtyIs("a", true);
  f->vekIsEnabledDirtyIs("gone", true);
  EXPECT_TRUE(pass());
  Strings s = c.summary();
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (Strings{"-262 " + key("gone"), "262 " + key("a")}));
  EXPECT_EQ(c.out->messageTexts(0).size() + c.out->messageTexts(1).size(), 9u)
      << "the deletion carries the key only";
  EXPECT_TRUE(f->vekIsEnabledDirty().empty());
}

TEST_F(ResyncFixture, DrainWithoutRoomWritesNothing) {
  mountWith({"a"});
  f->vekDirtyBitSet0().vekEnabledHasSyncedIs(true);
  f->vekIsEnabledDirtyIs("a", true);
  c.out->roomForIs(0);
  EXPECT_FALSE(pass());
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_EQ(f->vekIsEnabledDirty().members(), 1u);
}

TEST_F(ResyncFixture, SkipBitEndsWithoutBeginOrWalkAndDrains) {
  mountWith({"a", "b"});
  f->vekDataBitsIs(0x4);
  f->vekIsEnabledDirtyIs("b", true);
  EXPECT_TRUE(pass());
  EXPECT_EQ(c.summary(), (Strings{"end 262", "262 " + key("b")}));
  EXPECT_TRUE(synced());
}

TEST_F(ResyncFixture, FlowAtAnotherAttributeNeitherEndsNorDrains) {
  mountWith({"a"});
  EXPECT_TRUE(pass(263));
  EXPECT_EQ(c.summary(), (Strings{"begin 262", "262 " + key("a")}));
  EXPECT_FALSE(synced());
  c.forget();
  f->vekDirtyBitSet0().vekEnabledHasSyncedIs(true);
  f->vekIsEnabledDirtyIs("a", true);
  EXPECT_TRUE(pass(263));
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_EQ(f->vekIsEnabledDirty().members(), 1u);
}

TEST_F(ResyncFixture, SyncedOrSkipPathDropsTheStaleBookmark) {
  mountWith({"a", "b", "c"});
  c.out->roomForIs(2);
  EXPECT_FALSE(pass());
  ASSERT_TRUE(f->hasBookmark());
  // The framework tells the flow to skip the walk: the bookmark of the walk goes.
  f->vekDataBitsIs(0x4);
  c.out->roomWithoutEnd();
  EXPECT_TRUE(pass());
  EXPECT_FALSE(f->hasBookmark());
  // A later walk of another collection can stop and save its own.
  f->vekDataBitsIs(0);
  e->suspendedIs("x", true);
  e->suspendedIs("y", true);
  c.forget();
  c.out->roomForIs(2);
  {
    Sa::HandlingScheduledFlowOutAnchor resuming(sa.ptr(), true);
    f->attrIdIs(263);
    EXPECT_FALSE(sa->vekHandleSuspendedSerializeColl());
  }
  EXPECT_TRUE(f->hasBookmark());
  EXPECT_EQ(f->bookmarkAttrId(), 263);
}

TEST_F(ResyncFixture, WithoutFlowEveryEntryIsHandedOverWithoutMarkers) {
  for (const char* k : {"a", "b", "c"}) e->enabledIs(k, true);
  sa = c.mount(*e);
  c.forget();
  ASSERT_FALSE(sa->flowOut());
  EXPECT_TRUE(sa->vekHandleEnabledSerializeColl());
  EXPECT_EQ(c.out->messages(), 3u);
  EXPECT_EQ(c.summary().front().substr(0, 4), "262 ");
}

TEST_F(ResyncFixture, GatesWriteNothing) {
  mountWith({"a"});
  {
    Sa::SyncModeAnchor passing(sa.ptr());
    EXPECT_FALSE(pass());
  }
  sa->flagsIs(0x20, true);
  EXPECT_TRUE(pass());
  sa->flagsIs(0x20, false);
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_FALSE(synced());
}

TEST(ResyncReferenceTest, TargetWithoutIdKeepsItsKeyAsBookmarkAndItsMark) {
  MeteredConnection c;
  Ptr<Stage::StageStatus> s = Stage::statusFactory("st")->stageIs("sg");
  s->eventIs(Stage::agentConfigFactory("a")->eventIs("e", "ag"));
  auto sa = c.mount(*s);
  auto f = c.flow(*sa);
  c.forget();
  Sa::HandlingScheduledFlowOutAnchor resuming(sa.ptr(), true);
  f->attrIdIs(260);
  EXPECT_FALSE(sa->vekHandleEventSerializeColl());
  EXPECT_EQ(c.summary(), (Strings{"begin 260"}));
  EXPECT_EQ(f->vekDataBits() & 0x10, 0x10);
  EXPECT_TRUE(f->vekIsEventDirty()[Vek::String8("ag")]);
  EXPECT_EQ(f->vekFlowOutBookmarkDeq<Vek::String8>(), Vek::String8("ag"));
}

// The log queue's pass.
struct QueueFixture : ::testing::Test {
  MeteredConnection c;
  Ptr<Stage::InstanceLog> e = Stage::instanceLogFactory("il");
  Ptr<Stage::InstanceLog::VekNboAttrLogSa> sa;
  Ptr<Stage::InstanceLog::VekNboAttrLogSa::FlowOut> f;

  void mountWith(std::initializer_list<unsigned> indices) {
    for (unsigned i : indices) e->logIs(i, Stage::LogEntry(1.0, "m"));
    sa = c.mount(*e);
    f = c.flow(*sa);
    c.forget();
  }
  bool pass() {
    Sa::HandlingScheduledFlowOutAnchor resuming(sa.ptr(), true);
    f->attrIdIs(259);
    return sa->vekHandleLogSerializeColl();
  }
};

TEST_F(QueueFixture, WholeQueueBetweenMarkersAndStopsAtTheRoom) {
  mountWith({3, 4, 5});
  c.out->roomForIs(2);
  EXPECT_FALSE(pass());
  EXPECT_EQ(c.summary(), (Strings{"begin 259", "259 u32 3"}));
  c.forget();
  c.out->roomWithoutEnd();
  EXPECT_TRUE(pass());
  EXPECT_EQ(c.summary(), (Strings{"259 u32 4", "259 u32 5", "end 259"}));
  EXPECT_FALSE(f->hasBookmark());
}

// Where a saved index places the walk against the head's and the tail's index.
struct PlaceCase {
  const char* name;
  std::vector<unsigned> indices;
  unsigned saved;
  Strings sent;
};

class QueuePlaceTest : public QueueFixture, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(QueuePlaceTest, SavedIndexPlacesTheWalk) {
  for (unsigned i : GetParam().indices) e->logIs(i, Stage::LogEntry(1.0, "m"));
  sa = c.mount(*e);
  f = c.flow(*sa);
  c.forget();
  f->attrIdIs(259);
  f->vekFlowOutBookmarkEnq(GetParam().saved);
  EXPECT_TRUE(pass());
  Strings expected = GetParam().sent;
  expected.push_back("end 259");
  EXPECT_EQ(c.summary(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Queue, QueuePlaceTest,
    ::testing::Values(
        PlaceCase{"AtTheHead", {3, 4, 5}, 3, {"259 u32 3", "259 u32 4", "259 u32 5"}},
        PlaceCase{"AtTheTail", {3, 4, 5}, 5, {"259 u32 5"}},
        PlaceCase{"Inside", {3, 5, 7}, 4, {"259 u32 5", "259 u32 7"}},
        PlaceCase{"AboveTheTail", {3, 4, 5}, 9, {}},
        PlaceCase{"BelowTheHead", {3, 4, 5}, 1, {"259 u32 3", "259 u32 4", "259 u32 5"}},
        PlaceCase{"WrappedGap", {0xfffffffeu, 0xffffffffu, 0, 1}, 5, {}},
        PlaceCase{"WrappedLow", {0xfffffffeu, 0xffffffffu, 0, 1}, 0, {"259 u32 0", "259 u32 1"}},
        PlaceCase{"WrappedHigh",
                  {0xfffffffeu, 0xffffffffu, 0, 1},
                  0xffffffffu,
                  {"259 u32 4294967295", "259 u32 0", "259 u32 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
