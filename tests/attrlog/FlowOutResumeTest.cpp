// The deferred-output resume: handleAttrFlowOut of every type over its resumable
// attributes, its continuation rules, the pending aborts, and the demultiplexer's
// resumption of owed flows as the output's room comes and goes.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResumeTestSupport.h"

namespace {

using namespace AttrLogTest;
using Strings = std::vector<std::string>;
using Sa = Vek::Entity::VekNboAttrLogSa;

struct TypeRow {
  std::string name;
  std::function<Ptr<Vek::Entity>()> make;
  Vek::AttributeId first;  // the first resumable id after isNondestructing
  Vek::AttributeId last;   // the last resumable id
};

std::vector<TypeRow> everyType() {
  return {
      {"EventConfig",
       [] { return Ptr<Vek::Entity>(Stage::agentConfigFactory("a")->eventIs("s", "g")); }, 261,
       267},
      {"AgentConfig", [] { return Ptr<Vek::Entity>(Stage::agentConfigFactory("a")); }, 259, 259},
      {"Config", [] { return Ptr<Vek::Entity>(Stage::configFactory("c")); }, 258, 266},
      {"StageGlobalConfig", [] { return Ptr<Vek::Entity>(Stage::stageGlobalConfigFactory("g")); },
       258, 258},
      {"StageStatus", [] { return Ptr<Vek::Entity>(Stage::statusFactory("st")->stageIs("sg")); },
       259, 262},
      {"Progress", [] { return Ptr<Vek::Entity>(Stage::progressFactory("p")); }, 259, 259},
      {"ProgressDir", [] { return Ptr<Vek::Entity>(Stage::progressDirFactory("pd")); }, 258, 258},
      {"InstanceLog", [] { return Ptr<Vek::Entity>(Stage::instanceLogFactory("il")); }, 258, 259},
      {"Log", [] { return Ptr<Vek::Entity>(Stage::logFactory("l")); }, 258, 258},
      {"InstanceStatus",
       [] { return Ptr<Vek::Entity>(Stage::statusFactory("st")->instStatusIs("i")); }, 259, 262},
      {"Status", [] { return Ptr<Vek::Entity>(Stage::statusFactory("st")); }, 258, 260},
      {"FatalError", [] { return Ptr<Vek::Entity>(Stage::fatalErrorFactory("f")); }, 258, 260},
      {"FatalErrorGlobalConfig",
       [] { return Ptr<Vek::Entity>(Stage::fatalErrorGlobalConfigFactory("fg")); }, 258, 258},
  };
}

class ResumeTest : public ::testing::TestWithParam<TypeRow> {
 protected:
  MeteredConnection c;
  Ptr<Vek::Entity> e = GetParam().make();
  Ptr<Sa> sa = e->vekNboAttrLogSaIs(live, 1, c.out, nullptr);

  Ptr<Vek::NboAttrLog::FlowOut> flow(Vek::AttributeId start) {
    c.demux->createFlowOut(sa, {}, false, start);
    c.forget();
    return sa->flowOut();
  }
};

TEST_P(ResumeTest, FreshFlowGoesOutWholeAndThenOwesNothing) {
  auto f = flow(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(sa->handleAttrFlowOut(0), 0);
  EXPECT_FALSE(f->hasDirtyAttributes());
  EXPECT_GE(c.out->messages(), 2u);
  EXPECT_EQ(c.summary().front(), "6 bool false");
  EXPECT_FALSE(sa->flag(0x400000)) << "the resume flag is put back";
  // A second call finds nothing owed.
  c.forget();
  EXPECT_EQ(sa->handleAttrFlowOut(6), 0);
  EXPECT_EQ(c.out->messages(), 0u);
}

TEST_P(ResumeTest, OutputFullAfterIsNondestructingReturnsTheFirstStep) {
  flow(0);
  c.out->roomForIs(1);
  EXPECT_EQ(sa->handleAttrFlowOut(6), GetParam().first);
  EXPECT_EQ(c.summary(), (Strings{"6 bool false"}));
}

TEST_P(ResumeTest, IdsThatAreNotResumableSendOnlyThePendingAborts) {
  auto f = flow(0);
  f->pendingAbortIs(GetParam().first);
  for (Vek::AttributeId from : {Vek::AttributeId(7), GetParam().last + 1}) {
    c.forget();
    EXPECT_EQ(sa->handleAttrFlowOut(from), 0) << from;
    EXPECT_TRUE(f->pendingAborts().empty());
  }
  EXPECT_EQ(c.out->messages(), 0u) << "the abort went with the first call";
  EXPECT_TRUE(f->hasDirtyAttributes()) << "nothing owed was sent";
}

TEST_P(ResumeTest, WithoutFlowNothingIsOwedFromSixOn) {
  ASSERT_FALSE(sa->flowOut());
  EXPECT_EQ(sa->handleAttrFlowOut(6), 0);
  EXPECT_EQ(sa->handleAttrFlowOut(GetParam().first), 0);
  EXPECT_EQ(c.out->messages(), 0u);
}

TEST_P(ResumeTest, DemultiplexerResumesWhenRoomAppearsAndStopsWhenNothingIsOwed) {
  c.out->roomForIs(0);
  auto f = flow(0);
  ASSERT_EQ(c.demux->flowsOwed(), 1u);
  c.demux->flowsResume();
  EXPECT_EQ(c.out->messages(), 0u) << "no room, no output";
  EXPECT_EQ(c.demux->flowsOwed(), 1u);

  c.out->roomWithoutEnd();
  c.demux->flowsResume();
  const std::size_t sent = c.out->messages();
  EXPECT_GE(sent, 2u);
  EXPECT_FALSE(f->hasDirtyAttributes());
  EXPECT_EQ(c.demux->flowsOwed(), 0u);

  c.demux->flowsResume();
  EXPECT_EQ(c.out->messages(), sent) << "a flow that owes nothing is not resumed";
}

INSTANTIATE_TEST_SUITE_P(AllTypes, ResumeTest, ::testing::ValuesIn(everyType()),
                         [](const auto& info) { return info.param.name; });

// The continuation rules, on EventConfig (collections, then scalars) and Config (a
// reference scalar).
struct EventResume : ::testing::Test {
  MeteredConnection c;
  Ptr<Stage::EventConfig> e = Stage::agentConfigFactory("a")->eventIs("s", "g");
  Ptr<Stage::EventConfig::VekNboAttrLogSa> sa;
  Ptr<Stage::EventConfig::VekNboAttrLogSa::FlowOut> f;

  void mountFrom(Vek::AttributeId start) {
    sa = c.mount(*e);
    f = c.flow(*sa, start);
    c.forget();
  }
};

TEST_F(EventResume, StartInTheMiddleSkipsTheStepsBeforeIt) {
  e->completeIs("x", true);
  mountFrom(0);
  EXPECT_EQ(sa->handleAttrFlowOut(263), 0);
  const Strings s = c.summary();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front(), "begin 263");
  for (const std::string& m : s) EXPECT_EQ(m.find("261"), std::string::npos) << m;
  EXPECT_TRUE(f->vekDirtyBitSet0().bit(0x1)) << "isNondestructing still owed";
  EXPECT_FALSE(f->vekDirtyBitSet0().vekCompleteHasSynced());
}

TEST_F(EventResume, CollectionThatPausesReturnsItsOwnId) {
  for (const char* k : {"x", "y", "z"}) e->completeIs(k, true);
  mountFrom(0);
  c.out->roomForIs(2);
  EXPECT_EQ(sa->handleAttrFlowOut(261), 261);
  EXPECT_TRUE(f->hasBookmark());
  c.out->roomWithoutEnd();
  c.forget();
  EXPECT_EQ(sa->handleAttrFlowOut(261), 0);
  EXPECT_EQ(c.summary().front().substr(0, 4), "261 ") << "no second begin marker";
}

TEST_F(EventResume, CollectionCompletingAsTheOutputFillsGoesOnOnlyWhenOwed) {
  e->completeIs("x", true);
  mountFrom(0);  // everything owed
  c.out->roomForIs(2);
  EXPECT_EQ(sa->handleAttrFlowOut(261), 262);

  // Only complete owed.
  MeteredConnection d;
  sa = d.mount(*e);
  f = d.flow(*sa, Vek::NboAttrLog::FlowOut::owesNothing);
  f->vekDirtyBitSet0().vekCompleteHasSyncedIs(false);
  d.forget();
  d.out->roomForIs(2);
  EXPECT_EQ(sa->handleAttrFlowOut(261), 0);
  EXPECT_EQ(d.summary(), (Strings{"begin 261", "261 string \"x\"", "end 261"}));
}

TEST_F(EventResume, PendingAbortsGoFirstAndAllInOneCall) {
  mountFrom(Vek::NboAttrLog::FlowOut::owesNothing);
  f->pendingAbortIs(262);
  f->pendingAbortIs(261);
  c.out->roomForIs(1);
  // The room ends after the first abort; the second goes all the same, then the closed
  // output ends the call after the first (clean) scalar.
  EXPECT_EQ(sa->handleAttrFlowOut(264), 265);
  EXPECT_EQ(c.summary(), (Strings{"abort 262", "abort 261"}));
  EXPECT_TRUE(f->pendingAborts().empty());
}

TEST(ConfigResume, ScalarReferenceWithoutIdReturnsItsOwnId) {
  MeteredConnection c;
  Ptr<Stage::Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  auto f = c.flow(*sa, Vek::NboAttrLog::FlowOut::owesNothing);
  e->agentDirIs(Vek::dirFactory("d"));  // written at once: the Dir has no id yet
  ASSERT_TRUE(f->vekDirtyBitSet0().vekIsAgentDirDirty());
  c.forget();
  EXPECT_EQ(sa->handleAttrFlowOut(260), 260);
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_TRUE(f->vekDirtyBitSet0().vekIsAgentDirDirty());
  EXPECT_EQ(f->vekDataBits() & 0x10, 0x10);
  // Each call starts by clearing the bit, and tries the reference again.
  EXPECT_EQ(sa->handleAttrFlowOut(260), 260);
}

TEST(ConfigResume, CursorOfAnotherTextLeavesACleanTextUnsent) {
  MeteredConnection c;
  Ptr<Stage::Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  auto f = c.flow(*sa, Vek::NboAttrLog::FlowOut::owesNothing);
  e->reloadCauseDescIs(Vek::String8(std::string(70000, 'r')));  // 266 in transit
  ASSERT_TRUE(f->valueIter());
  c.forget();
  c.out->roomWithoutEnd();
  EXPECT_EQ(sa->handleAttrFlowOut(258), 0);
  EXPECT_FALSE(f->vekDirtyBitSet0().vekIsStageClassDirty());
  EXPECT_FALSE(f->vekDirtyBitSet0().vekIsApplicationDirty());
  EXPECT_EQ(c.out->messages(), 2u) << "only the rest of 266";
  EXPECT_FALSE(f->hasDirtyAttributes());
}

TEST(ConfigResume, TextsResumeAtTheirCursorAcrossCalls) {
  MeteredConnection c;
  Ptr<Stage::Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  auto f = c.flow(*sa, Vek::NboAttrLog::FlowOut::owesNothing);
  // The setter sends the first of three slices and leaves the cursor on the flow.
  e->stageClassIs(Vek::String8(std::string(70000, 's')));
  ASSERT_EQ(c.out->messages(), 1u);
  c.forget();
  c.out->roomForIs(1);
  EXPECT_EQ(sa->handleAttrFlowOut(258), 258);
  ASSERT_TRUE(f->valueIter());
  c.out->roomWithoutEnd();
  EXPECT_EQ(sa->handleAttrFlowOut(258), 0);
  EXPECT_FALSE(f->valueIter());
  EXPECT_FALSE(f->vekDirtyBitSet0().vekIsStageClassDirty());
  EXPECT_EQ(c.out->messages(), 2u);
  EXPECT_TRUE(c.out->items().at(c.out->items().size() - 2).last) << "the last slice ends the text";
}

}  // namespace

namespace {

using namespace AttrLogTest;

// A flow that owed nothing left the schedule; a later change it must keep puts it back.
TEST(DemuxResume, ChangeDeferredOnARestingFlowIsResumed) {
  MeteredConnection c;
  Ptr<Stage::Config> e = Stage::configFactory("c");
  e->enabledIs("a", true);
  auto sa = c.mount(*e);
  c.flow(*sa);
  c.demux->flowsResume();
  ASSERT_FALSE(c.demux->flowOwed(sa->entityId()));
  ASSERT_TRUE(sa->flowOut());

  c.forget();
  c.out->roomForIs(0);
  e->enabledDel("a");
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_TRUE(c.demux->flowOwed(sa->entityId()));
  c.out->roomWithoutEnd();
  c.demux->flowsResume();
  EXPECT_EQ(c.summary(), (std::vector<std::string>{"-262 string \"a\""}));
  EXPECT_FALSE(sa->flowOut()->hasDirtyAttributes());
}

}  // namespace

namespace {

using namespace AttrLogTest;
using Strings = std::vector<std::string>;

// Resumes as an endpoint does, for as long as a resume is wanted.
void resumeWhileWanted(MeteredConnection& c) {
  for (int i = 0; i < 100 && c.out->resumeWanted(); ++i) {
    c.out->resumeWantedIs(false);
    c.demux->flowsResume();
  }
}

std::size_t firstWith(const Strings& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return lines.size();
}

// The schedule of the deferred output: a flow that owes anything stays on it until it
// has sent what it owes.
TEST(OwedSchedule, AReferenceWaitsParkedUntilItsTargetIsAnnouncedAndThenGoesOut) {
  MeteredConnection c;
  Ptr<Stage::Status> st = Stage::statusFactory("st");
  Ptr<Stage::InstanceStatus> in = st->instStatusIs("i");
  Ptr<Stage::ProgressDir> pd = Stage::progressDirFactory("pd");
  Ptr<Stage::Progress> p = pd->progressIs("p");
  c.mount(*st)->doSerializeOrphan();
  resumeWhileWanted(c);
  Ptr<Vek::Entity::VekNboAttrLogSa> isa = in->vekNboAttrLogSa(c.out);
  ASSERT_TRUE(isa);
  c.forget();

  in->progressIs(p);  // p's owner is not on the connection: p has no id yet
  resumeWhileWanted(c);
  EXPECT_EQ(firstWith(c.summary(), "260 "), c.summary().size()) << "sent before it had an id";
  EXPECT_TRUE(c.demux->flowOwed(isa->entityId()));
  EXPECT_TRUE(c.demux->flowParked(isa->entityId())) << "a waiting flow is not resumed in vain";
  EXPECT_EQ(c.demux->flowsOffSchedule(), std::vector<Vek::EntityId>{});

  // The owner's announcement hands p over; the waiting reference follows it.
  c.mount(*pd)->doSerializeOrphan();
  resumeWhileWanted(c);
  const Strings s = c.summary();
  const std::size_t announced = firstWith(s, "258 string \"p\"");
  const std::size_t sent = firstWith(s, "260 ");
  ASSERT_LT(announced, s.size());
  ASSERT_LT(sent, s.size()) << "the reference never went out";
  EXPECT_LT(announced, sent);
  EXPECT_FALSE(c.demux->flowOwed(isa->entityId()));
  EXPECT_EQ(c.demux->flowsOwing(), std::vector<Vek::EntityId>{});
}

// Only the reference waits: what the flow owes after it goes out.
TEST(OwedSchedule, AWaitingReferenceHoldsBackNothingElseOfItsFlow) {
  MeteredConnection c;
  Ptr<Stage::Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e, immediate);
  c.demux->flowsResume();
  c.forget();
  c.out->roomForIs(0);
  e->agentDirIs(Vek::dirFactory("d"));  // a Dir never gets an id on the connection
  e->resetModeIs(Stage::FatalError::resetAll);
  e->enabledIs("k", true);
  c.out->roomWithoutEnd();
  resumeWhileWanted(c);
  Strings s = c.summary();
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (Strings{"262 string \"k\"", "265 int 2"}));
  EXPECT_TRUE(c.demux->flowParked(sa->entityId()));
  EXPECT_TRUE(sa->flowOut()->vekDirtyBitSet0().vekIsAgentDirDirty());
}

// A new text's rest is queued behind the point a paused resume stands at: the resume
// starts over and sends it, and the text it stood at after it.
TEST(OwedSchedule, ATextQueuedBehindThePausedResumeIsSent) {
  MeteredConnection c;
  Ptr<Stage::Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  auto f = c.flow(*sa, Vek::NboAttrLog::FlowOut::owesNothing);
  f->vekDirtyBitSet0().vekIsResetModeDirtyIs(true);
  f->vekDirtyBitSet0().vekIsReloadCauseDescDirtyIs(true);
  c.out->roomForIs(1);
  c.demux->flowsResume();  // sends 265 and stops before 266
  ASSERT_EQ(c.summary(), (Strings{"265 int 1"}));
  c.forget();
  c.out->roomWithoutEnd();
  e->stageClassIs(Vek::String8(std::string(70000, 's')));  // one slice; the rest queued
  ASSERT_TRUE(f->valueIter());
  ASSERT_EQ(f->valueIterAttrId(), 258);
  resumeWhileWanted(c);
  const Strings s = c.summary();
  EXPECT_EQ(std::count_if(s.begin(), s.end(),
                          [](const std::string& l) { return l.rfind("258 ", 0) == 0; }),
            3);
  EXPECT_LT(firstWith(s, "266 "), s.size()) << "the text the resume stood at was not sent";
  EXPECT_FALSE(f->hasDirtyAttributes());
  EXPECT_FALSE(c.demux->flowOwed(sa->entityId()));
}

// The immediate mode with no room: a child made or deleted is owed on a scheduled flow,
// and goes out once there is room.
TEST(OwedSchedule, AnOwnedChildOwedInTheImmediateModeIsScheduledAndSent) {
  MeteredConnection c;
  Ptr<Stage::ProgressDir> pd = Stage::progressDirFactory("pd");
  pd->progressIs("old");
  auto sa = c.mount(*pd, immediate);
  sa->doSerializeOrphan();
  resumeWhileWanted(c);
  c.forget();
  c.out->roomForIs(0);
  pd->progressIs("new");
  pd->progressDel("old");
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_TRUE(c.demux->flowOwed(sa->entityId()));
  EXPECT_TRUE(c.out->resumeWanted());
  c.out->roomWithoutEnd();
  resumeWhileWanted(c);
  const Strings s = c.summary();
  EXPECT_LT(firstWith(s, "258 string \"new\""), s.size());
  EXPECT_LT(firstWith(s, "-258 string \"old\""), s.size());
  EXPECT_EQ(c.demux->flowsOwing(), std::vector<Vek::EntityId>{});
}

// The check itself: a debt put on a flow behind the schedule's back is found.
TEST(OwedSchedule, ADebtOffTheScheduleIsReported) {
  MeteredConnection c;
  Ptr<Stage::Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  auto f = c.flow(*sa, Vek::NboAttrLog::FlowOut::owesNothing);
  c.demux->flowsResume();
  ASSERT_FALSE(c.demux->flowOwed(sa->entityId()));
  f->vekDirtyBitSet0().vekIsResetModeDirtyIs(true);
  EXPECT_EQ(c.demux->flowsOffSchedule(), std::vector<Vek::EntityId>{sa->entityId()});
  const bool checks = Vek::NboAttrLog::Demuxer::flowChecks();
  Vek::NboAttrLog::Demuxer::flowChecksIs(true);
  EXPECT_THROW(c.demux->flowCheck(sa.ptr()), Vek::InternalException);
  Vek::NboAttrLog::Demuxer::flowChecksIs(false);
  EXPECT_NO_THROW(c.demux->flowCheck(sa.ptr()));
  Vek::NboAttrLog::Demuxer::flowChecksIs(checks);
}

}  // namespace
