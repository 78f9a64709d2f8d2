// Replication across the in-process connection: what one side changes, the other side
// applies, and nothing comes back.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Vek/Channel/Endpoint.h>

#include "AttrLogTestSupport.h"

namespace AttrLogTest {
namespace {

using Sa = Vek::Entity::VekNboAttrLogSa;
using Vek::String8;
using Vek::NboAttrLog::LocalEndpoint;
using OutPtr = Ptr<const Vek::NboAttrLog::Out>;

// Joins two in-process endpoints and checks that a change made to an entity on side a appears on
// side b's copy. A root is announced through share, changed on a, and carried across by pump,
// which also carries b's output back so that a's received-message count exposes any echo. The
// parameterised tests take their entity, change and check from a table. The last tests make the
// copy's adapter leave in the middle of the record being applied. They step the connection by
// hand, because the outcome of each single read matters there.
struct Pair {
  Ptr<LocalEndpoint> a, b;
  std::vector<Ptr<Vek::Entity>> roots;  // announced to b

  Pair() {
    auto [x, y] = LocalEndpoint::pair("a", "b");
    a = x;
    b = y;
    // The handler captures this, so a Pair has to stay where it was built for as long as b can
    // deliver roots.
    b->demuxer()->rootHandlerIs(
        [this](const Ptr<Vek::Entity>& e, Vek::EntityId) { roots.push_back(e); });
  }
  // Closing in the destructor body means both ends shut while roots, which the handler writes to,
  // still exists.
  ~Pair() {
    a->close();
    b->close();
  }
  // Runs a fixed eight rounds and does not look for idleness. Each round goes a to b and then b to
  // a, so a reply that b produces while reading reaches a in the same round and is counted by
  // receivedByA.
  void pump() {
    for (int i = 0; i < 8; ++i) {
      a->writeBuffered();
      b->readAvailable();
      b->writeBuffered();
      a->readAvailable();
    }
  }
  // Mounts a root entity on a and announces it; returns b's copy.
  Ptr<Vek::Entity> share(const Ptr<Vek::Entity>& e) {
    // The adapter outlives this local pointer: changes made after share returns still go out, and
    // the adapter can be looked up again on the entity by a's output.
    Ptr<Sa> sa = e->vekNboAttrLogSaIs(live, 1, a->out(), nullptr);
    sa->doSerializeOrphan();
    pump();
    // The newest root is the one just announced, which lets a test share several roots in turn.
    // Null means that no root has arrived at all, so callers assert on the result.
    return roots.empty() ? nullptr : roots.back();
  }
  std::uint64_t receivedByA() const { return a->in()->messagesReceived(); }
};

template <class E>
E& as(const Ptr<Vek::Entity>& e) {
  // The reference form of the cast throws std::bad_cast when the copy has another type, so a wrong
  // type fails the test instead of yielding null.
  return dynamic_cast<E&>(*e);
}

struct Mutation {
  std::string name;
  // A factory rather than an entity, so the table holds no live entities and each test starts from
  // a fresh one.
  std::function<Ptr<Vek::Entity>()> root;
  // Changes a's entity (or its child) and tells whether b's copy shows it.
  std::function<void(Vek::Entity&)> change;
  // Has to be false on a freshly announced copy and true after change; the test asserts both, so a
  // row whose values equal the defaults fails.
  std::function<bool(Vek::Entity&)> shown;
};

std::vector<Mutation> mutations() {
  using namespace Stage;
  auto config = [] { return Ptr<Vek::Entity>(configFactory("c")); };
  return {
      {"ConfigScalars", config,
       [](Vek::Entity& e) {
         auto& c = dynamic_cast<Config&>(e);
         c.stageTimeoutIsFatalIs(true);
         c.globalStageCompletionTimeoutIs(4.5);
         c.resetModeIs(FatalError::resetAll);
         c.isNondestructingIs(true);
       },
       [](Vek::Entity& e) {
         auto& c = dynamic_cast<Config&>(e);
         return c.stageTimeoutIsFatal() && c.globalStageCompletionTimeout() == 4.5 &&
                c.resetMode() == FatalError::resetAll && c.isNondestructing();
       }},
      {"ConfigTexts", config,
       [](Vek::Entity& e) {
         auto& c = dynamic_cast<Config&>(e);
         c.stageClassIs("cls");
         c.applicationIs("app");
         c.reloadCauseDescIs("");
       },
       [](Vek::Entity& e) {
         auto& c = dynamic_cast<Config&>(e);
         return c.stageClass() == String8("cls") && c.application() == String8("app") &&
                c.reloadCauseDesc().empty();
       }},
      {"ConfigCollections", config,
       [](Vek::Entity& e) {
         auto& c = dynamic_cast<Config&>(e);
         c.enabledIs("a", true);
         c.enabledIs("b", false);
         // Key "a" is added and removed before the first pump, so the copy must end up without it,
         // while "b" stays present with the value false.
         c.enabledDel("a");
         c.suspendedIs("s", true);
       },
       [](Vek::Entity& e) {
         auto& c = dynamic_cast<Config&>(e);
         // A lookup gives something that tests as null when the key is absent. Presence of "b" is
         // therefore checked apart from its value, which is false.
         return !c.enabled()[String8("a")] && c.enabled()[String8("b")] &&
                !c.enabled()[String8("b")]->value() && c.suspended()[String8("s")];
       }},
      {"AgentConfigEventChildAndItsAttributes",
       [] { return Ptr<Vek::Entity>(agentConfigFactory("ag")); },
       [](Vek::Entity& e) {
         // The child is created after its parent was announced, so both the child and the
         // attributes set on it below have to cross.
         Ptr<EventConfig> ev = dynamic_cast<AgentConfig&>(e).eventIs("e", "A");
         ev->completeIs("k", true);
         ev->errorIs("k", 9);
         ev->dependencyIs("d", true);
         ev->timeoutIs(3.0);
         ev->criticalIs(false);
         ev->autoCompleteTimeoutIs(1.0);
         ev->enableAutoCompleteIs(true);
       },
       [](Vek::Entity& e) {
         Ptr<EventConfig> ev = dynamic_cast<AgentConfig&>(e).event("e");
         // The null test comes first: without it, a child that never arrived would be dereferenced
         // instead of making the check false.
         return ev && ev->agent() == String8("A") && ev->complete()[String8("k")] &&
                ev->error()[String8("k")] && ev->error()[String8("k")]->value() == 9 &&
                ev->dependency()[String8("d")] && ev->timeout() == 3.0 && !ev->critical() &&
                ev->autoCompleteTimeout() == 1.0 && ev->enableAutoComplete();
       }},
      {"StatusChildrenAndReferences", [] { return Ptr<Vek::Entity>(statusFactory("st")); },
       [](Vek::Entity& e) {
         auto& s = dynamic_cast<Status&>(e);
         Ptr<StageStatus> stage = s.stageIs("s1");
         stage->dependencyIs("d", true);
         stage->timeoutIs(2.0);
         stage->criticalIs(true);
         Ptr<InstanceStatus> inst = s.instStatusIs("i");
         inst->completeIs(true);
         inst->suspendedIs(true);
         s.sortedIs(true);
       },
       [](Vek::Entity& e) {
         auto& s = dynamic_cast<Status&>(e);
         Ptr<StageStatus> stage = s.stage("s1");
         Ptr<InstanceStatus> inst = s.instStatus("i");
         return stage && inst && stage->dependency()[String8("d")] && stage->timeout() == 2.0 &&
                stage->critical() && inst->complete() && inst->suspended() && s.sorted();
       }},
      {"ProgressDirChildAndItsStages", [] { return Ptr<Vek::Entity>(progressDirFactory("pd")); },
       [](Vek::Entity& e) {
         Ptr<Progress> p = dynamic_cast<ProgressDir&>(e).progressIs("p");
         p->stageIs("s", true);
       },
       [](Vek::Entity& e) {
         Ptr<Progress> p = dynamic_cast<ProgressDir&>(e).progress("p");
         return p && p->stage()[String8("s")];
       }},
      {"LogChildQueueAndMetadata", [] { return Ptr<Vek::Entity>(logFactory("l")); },
       [](Vek::Entity& e) {
         Ptr<InstanceLog> i = dynamic_cast<Log&>(e).instanceLogIs("i");
         i->logEnq(LogEntry(1.0, "one"));
         i->logEnq(LogEntry(2.0, "two"));
         // Removes "one" from the head. The remaining entry keeps its index, so the check expects
         // a count of 1 and finds "two" at index 1, not at 0.
         i->logDeq();
       },
       [](Vek::Entity& e) {
         Ptr<InstanceLog> i = dynamic_cast<Log&>(e).instanceLog("i");
         return i && i->log().count() == 1 && i->log()[1] &&
                i->log()[1]->value().msg() == String8("two");
       }},
      {"StageGlobalConfigStageInfoKeys",
       [] { return Ptr<Vek::Entity>(stageGlobalConfigFactory("g")); },
       [](Vek::Entity& e) {
         dynamic_cast<StageGlobalConfig&>(e).doNotStartStageIs(StageInfo("c", "s"), true);
       },
       [](Vek::Entity& e) {
         // The key is built anew here, so the lookup depends on both parts of the StageInfo having
         // crossed and comparing equal.
         return dynamic_cast<StageGlobalConfig&>(e).doNotStartStage()[StageInfo("c", "s")] !=
                nullptr;
       }},
      {"FatalErrorScalarsAndTexts", [] { return Ptr<Vek::Entity>(fatalErrorFactory("f")); },
       [](Vek::Entity& e) {
         auto& f = dynamic_cast<FatalError&>(e);
         f.requestRebootIs(FatalError::resetAll);
         f.rebootReasonIs("why");
         f.reloadCauseDescIs("desc");
       },
       [](Vek::Entity& e) {
         auto& f = dynamic_cast<FatalError&>(e);
         return f.requestReboot() == FatalError::resetAll && f.rebootReason() == String8("why") &&
                f.reloadCauseDesc() == String8("desc");
       }},
      {"FatalErrorGlobalConfigAction",
       [] { return Ptr<Vek::Entity>(fatalErrorGlobalConfigFactory("fg")); },
       [](Vek::Entity& e) {
         dynamic_cast<FatalErrorGlobalConfig&>(e).actionIs(FatalErrorGlobalConfig::ignore);
       },
       [](Vek::Entity& e) {
         return dynamic_cast<FatalErrorGlobalConfig&>(e).action() == FatalErrorGlobalConfig::ignore;
       }},
  };
}

class PairTest : public ::testing::TestWithParam<Mutation> {};

TEST_P(PairTest, MutationsAreAppliedOnThePeerWithoutEcho) {
  const Mutation& m = GetParam();
  Pair p;
  Ptr<Vek::Entity> mine = m.root();
  Ptr<Vek::Entity> theirs = p.share(mine);
  ASSERT_TRUE(theirs) << "the announced root was made on the other side";
  EXPECT_EQ(theirs->name(), mine->name());
  // Without this, a row whose check already holds on a new copy would pass with no replication at
  // all.
  ASSERT_FALSE(m.shown(*theirs));
  // Taken after share has pumped, so messages that belong to the announcement do not count as an
  // echo.
  const std::uint64_t before = p.receivedByA();
  m.change(*mine);
  p.pump();
  EXPECT_TRUE(m.shown(*theirs));
  EXPECT_EQ(p.receivedByA(), before) << "nothing was sent back";
}

// A reference names the peer's copy of the referenced entity.
TEST(PairReferenceTest, ReferenceToASharedRootArrivesAsThePeersCopy) {
  Pair p;
  Ptr<Stage::Progress> progress = Stage::progressFactory("pr");
  // The progress is shared before anything refers to it, so b already has a copy for the reference
  // to resolve to.
  Ptr<Vek::Entity> theirProgress = p.share(progress);
  ASSERT_TRUE(theirProgress);
  Ptr<Stage::Status> status = Stage::statusFactory("st");
  Ptr<Vek::Entity> theirStatus = p.share(status);
  ASSERT_TRUE(theirStatus);
  Ptr<Stage::InstanceStatus> inst = status->instStatusIs("i");
  p.pump();
  const std::uint64_t before = p.receivedByA();
  inst->progressIs(progress);
  p.pump();
  Ptr<Stage::InstanceStatus> theirInst = as<Stage::Status>(theirStatus).instStatus("i");
  ASSERT_TRUE(theirInst);
  // Compares addresses: the reference must lead to the very entity that b received as a root, not
  // to an equal second copy.
  EXPECT_EQ(theirInst->progress().ptr(), theirProgress.ptr());
  // Clearing a reference must cross as well; theirInst is the same child as before, so its
  // reference has to change in place.
  inst->progressIs(nullptr);
  p.pump();
  EXPECT_EQ(theirInst->progress(), nullptr);
  EXPECT_EQ(p.receivedByA(), before);
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(EveryType, PairTest, ::testing::ValuesIn(mutations()),
                         [](const ::testing::TestParamInfo<Mutation>& i) { return i.param.name; });

// A reactor of the receiving side's copy that, inside the record that changes it, takes
// the copy's adapter off its connection and drops every reference to the copy but the
// adapter's: the adapter and the entity outlive the record and go after it.
enum class Leave { adapterDeleted, demuxerClosed };

struct LeaveRow {
  const char* name;
  Leave how;
};

struct LeavingReactor : Stage::Config::Notifiee {
  std::function<void()> act;
  int calls = 0;
  // The call is counted before act runs, since act detaches this reactor from its notifier. With
  // act empty, the reactor just counts.
  void onStageTimeoutIsFatal() override {
    ++calls;
    if (act) act();
  }
};

class RecordAdapterLeavesTest : public ::testing::TestWithParam<LeaveRow> {};

TEST_P(RecordAdapterLeavesTest, InsideItsOwnRecord) {
  Pair p;
  Ptr<Stage::Config> mine = Stage::configFactory("c");
  Ptr<Vek::Entity> theirs = p.share(mine);
  ASSERT_TRUE(theirs);
  // Both sides know the entity by one id. It is read from a's adapter, so it stays usable for
  // lookups in b's demuxer after the copy's adapter has gone.
  const Vek::EntityId id = mine->vekNboAttrLogSa(OutPtr(p.a->out()))->entityId();
  const Ptr<Vek::NboAttrLog::Demuxer> demux = p.b->demuxer();
  ASSERT_TRUE(demux->adapter(id));
  auto reactor = Vek::make<LeavingReactor>();
  reactor->notifierIs(Vek::ptr_cast<Stage::Config>(theirs));
  reactor->isRegisteredNotifieeIs(true);
  // Captures by reference, so it works on the test's own locals; clearing theirs here clears the
  // variable outside too.
  reactor->act = [&] {
    if (GetParam().how == Leave::adapterDeleted) {
      theirs->vekNboAttrLogSaDel(OutPtr(p.b->out()));
    } else {
      demux->stateIs(Vek::NboAttrLog::Demuxer::closed);
    }
    // The reactor, theirs and roots each hold the copy. All three let go here, while the record
    // that triggered the call is still being applied.
    reactor->notifierIs(nullptr);
    theirs = nullptr;
    p.roots.clear();
  };
  mine->stageTimeoutIsFatalIs(true);
  // Written and read by hand instead of through pump, so the one read that applies the record can
  // be checked for exceptions by itself.
  p.a->writeBuffered();
  EXPECT_NO_THROW(p.b->readAvailable());
  EXPECT_EQ(reactor->calls, 1);
  EXPECT_EQ(demux->adapter(id), nullptr);
  // Once the read is over, the demuxer must not still hold the adapter of the record it was
  // applying.
  EXPECT_EQ(demux->recordAdapter(), nullptr);
  // A later record finds the adapter gone.
  mine->globalStageCompletionTimeoutIs(2.5);
  p.a->writeBuffered();
  // The two ways differ afterwards. With just the adapter deleted, the demuxer is still open and a
  // record for the unknown id throws; once closed, it reads without throwing and dispatches 0
  // records.
  if (GetParam().how == Leave::adapterDeleted) {
    EXPECT_THROW(p.b->readAvailable(), Vek::AttrLogEntityException);
  } else {
    EXPECT_NO_THROW(p.b->readAvailable());
    EXPECT_EQ(demux->dispatchAvailable(), 0u);
  }
  EXPECT_EQ(reactor->calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, RecordAdapterLeavesTest,
                         ::testing::Values(LeaveRow{"AdapterDeleted", Leave::adapterDeleted},
                                           LeaveRow{"DemuxerClosed", Leave::demuxerClosed}),
                         [](const ::testing::TestParamInfo<LeaveRow>& i) { return i.param.name; });

}  // namespace
}  // namespace AttrLogTest
