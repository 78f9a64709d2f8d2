// The receiving side of the stream adapters: every inbound kind applied (and echoed),
// the guards, enums, references, chunked texts, owned children and bundles, the sync
// mode, and hostile records that must change nothing.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Vek/Channel/MsgChannel.h>

#include "InboundSupport.h"
#include "TestNames.h"

namespace AttrLogTest {
namespace {

using Vek::NboAttrLog::TextCursor;

// An id of the peer's side: never one that the test connection makes.
constexpr Vek::EntityId peerChildId = 502;

// Two connections of one entity and the entities that records may name.
struct World {
  Connection c1, c2;
  Ptr<Vek::Dir> dir = Vek::dirFactory("d");
  Ptr<Stage::Progress> progress = Stage::progressFactory("p");
  Ptr<Stage::AgentConfig> agent = Stage::agentConfigFactory("ag");
  Ptr<Stage::EventConfig> event = agent->eventIs("e", "A");
  Ptr<Stage::StageStatus> stage = Stage::stageStatusFactory("s1");
  Ptr<Stage::Status> status = Stage::statusFactory("st");

  // Ids of the referenced entities, as the peer of c1 names them.
  static constexpr Vek::EntityId dirId = 101, progressId = 102, eventId = 103, stageId = 104;

  World() {
    name(*c1.in);
    // The targets are known to both peers, so references to them can travel.
    for (Connection* c : {&c1, &c2}) {
      for (Vek::Entity* t :
           {static_cast<Vek::Entity*>(progress.ptr()), static_cast<Vek::Entity*>(event.ptr()),
            static_cast<Vek::Entity*>(stage.ptr())}) {
        t->vekNboAttrLogSaIs(live, 1, c->out, nullptr)->announcedIs(true);
      }
    }
  }
  // Lets an input name the targets.
  void name(Vek::NboAttrLog::In& in) {
    in.entityIs(dirId, dir);
    in.entityIs(progressId, progress);
    in.entityIs(eventId, event);
    in.entityIs(stageId, stage);
  }
};

Vek::EntityId boundId(Vek::Entity& child, Connection& c) {
  Ptr<Sa> a = child.vekNboAttrLogSa(OutPtr(c.out));
  return a ? a->entityId() : 0;
}

// The attribute id of each message a recording output holds.
std::vector<Vek::AttributeId> attributesOf(const VekTest::RecordingOut& out) {
  std::vector<Vek::AttributeId> ids;
  for (const auto& item : out.items()) {
    if (item.tag == Vek::NboAttrLog::ItemTag::header) ids.push_back(item.header.attributeId);
  }
  return ids;
}

struct InRow {
  std::string name;
  std::function<Ptr<Vek::Entity>(World&)> make;
  Vek::AttributeId id;
  std::function<void(Peer&, World&)> payload;
  // The record's change is there.
  std::function<bool(Vek::Entity&, World&)> applied;
  // The change goes on to the entity's other peers; a Vek::Dir has no adapter, so a
  // reference to one stays owed there.
  bool forwarded = true;
};

template <class E>
E& as(Vek::Entity& e) {
  return dynamic_cast<E&>(e);
}

std::vector<InRow> inRows() {
  using namespace Stage;
  return {
      {"ConfigBoolStageTimeoutIsFatal", [](World&) { return Ptr<Vek::Entity>(configFactory("c")); },
       261, [](Peer& p, World&) { p << true; },
       [](Vek::Entity& e, World&) { return as<Config>(e).stageTimeoutIsFatal(); }},
      {"LogIsNondestructing", [](World&) { return Ptr<Vek::Entity>(logFactory("l")); }, 6,
       [](Peer& p, World&) { p << true; },
       [](Vek::Entity& e, World&) { return e.isNondestructing(); }},
      {"EventConfigTimeTimeout",
       [](World& w) { return Ptr<Vek::Entity>(w.agent->eventIs("x", "B")); }, 264,
       [](Peer& p, World&) { p << 2.5; },
       [](Vek::Entity& e, World&) { return as<EventConfig>(e).timeout() == 2.5; }},
      {"ConfigEnumResetMode", [](World&) { return Ptr<Vek::Entity>(configFactory("c")); }, 265,
       [](Peer& p, World&) { p << 2u; },
       [](Vek::Entity& e, World&) { return as<Config>(e).resetMode() == FatalError::resetAll; }},
      {"FatalErrorGlobalConfigEnumAction",
       [](World&) { return Ptr<Vek::Entity>(fatalErrorGlobalConfigFactory("g")); }, 258,
       [](Peer& p, World&) { p << 0u; },
       [](Vek::Entity& e, World&) {
         return as<FatalErrorGlobalConfig>(e).action() == FatalErrorGlobalConfig::ignore;
       }},
      {"ConfigReferenceAgentDir", [](World&) { return Ptr<Vek::Entity>(configFactory("c")); }, 260,
       [](Peer& p, World&) { p << asEntityId(World::dirId); },
       [](Vek::Entity& e, World& w) { return as<Config>(e).agentDir() == w.dir; }, false},
      {"InstanceStatusReferenceProgress",
       [](World& w) { return Ptr<Vek::Entity>(w.status->instStatusIs("i")); }, 260,
       [](Peer& p, World&) { p << asEntityId(World::progressId); },
       [](Vek::Entity& e, World& w) { return as<InstanceStatus>(e).progress() == w.progress; }},
      {"ConfigTextStageClass", [](World&) { return Ptr<Vek::Entity>(configFactory("c")); }, 258,
       [](Peer& p, World&) {
         TextCursor t{String8("cls"), 0};
         p << t;
       },
       [](Vek::Entity& e, World&) { return as<Config>(e).stageClass() == String8("cls"); }},
      {"FatalErrorTextRebootReason",
       [](World&) { return Ptr<Vek::Entity>(fatalErrorFactory("f")); }, 259,
       [](Peer& p, World&) {
         TextCursor t{String8("why"), 0};
         p << t;
       },
       [](Vek::Entity& e, World&) { return as<FatalError>(e).rebootReason() == String8("why"); }},
      {"ConfigValueEntryEnabled", [](World&) { return Ptr<Vek::Entity>(configFactory("c")); }, 262,
       [](Peer& p, World&) { p << String8("a") << true; },
       [](Vek::Entity& e, World&) {
         auto* x = as<Config>(e).enabled()[String8("a")];
         return x && x->value();
       }},
      {"ConfigValueDeletionSuspended",
       [](World&) {
         Ptr<Config> c = configFactory("c");
         c->suspendedIs("a", true);
         return Ptr<Vek::Entity>(c);
       },
       -263, [](Peer& p, World&) { p << String8("a"); },
       [](Vek::Entity& e, World&) { return !as<Config>(e).suspended()[String8("a")]; }},
      {"EventConfigValueEntryError",
       [](World& w) { return Ptr<Vek::Entity>(w.agent->eventIs("x", "B")); }, 262,
       [](Peer& p, World&) { p << String8("k") << 7u; },
       [](Vek::Entity& e, World&) {
         auto* x = as<EventConfig>(e).error()[String8("k")];
         return x && x->value() == 7u;
       }},
      {"StageGlobalConfigValueEntryWithStageInfoKey",
       [](World&) { return Ptr<Vek::Entity>(stageGlobalConfigFactory("g")); }, 258,
       [](Peer& p, World&) { p << StageInfo("c", "s") << true; },
       [](Vek::Entity& e, World&) {
         return as<StageGlobalConfig>(e).doNotStartStage()[StageInfo("c", "s")] != nullptr;
       }},
      {"StageGlobalConfigValueDeletionWithStageInfoKey",
       [](World&) {
         Ptr<StageGlobalConfig> g = stageGlobalConfigFactory("g");
         g->doNotStartStageIs(StageInfo("c", "s"), true);
         return Ptr<Vek::Entity>(g);
       },
       -258, [](Peer& p, World&) { p << StageInfo("c", "s"); },
       [](Vek::Entity& e, World&) {
         return as<StageGlobalConfig>(e).doNotStartStage()[StageInfo("c", "s")] == nullptr;
       }},
      {"ProgressValueEntryStage", [](World&) { return Ptr<Vek::Entity>(progressFactory("p2")); },
       259, [](Peer& p, World&) { p << String8("s") << true; },
       [](Vek::Entity& e, World&) { return as<Progress>(e).stage()[String8("s")] != nullptr; }},
      {"StageStatusReferenceEntryEvent",
       [](World&) { return Ptr<Vek::Entity>(stageStatusFactory("s")); }, 260,
       [](Peer& p, World&) { p << asEntityId(World::eventId); },
       [](Vek::Entity& e, World& w) { return as<StageStatus>(e).event("A") == w.event; }},
      {"StageStatusReferenceDeletionEvent",
       [](World& w) {
         Ptr<StageStatus> s = stageStatusFactory("s");
         s->eventIs(w.event);
         return Ptr<Vek::Entity>(s);
       },
       -260, [](Peer& p, World&) { p << String8("A"); },
       [](Vek::Entity& e, World&) { return !as<StageStatus>(e).event("A"); }},
      {"InstanceStatusReferenceEntryActiveStage",
       [](World& w) { return Ptr<Vek::Entity>(w.status->instStatusIs("i")); }, 259,
       [](Peer& p, World&) { p << asEntityId(World::stageId); },
       [](Vek::Entity& e, World& w) { return as<InstanceStatus>(e).activeStage("s1") == w.stage; }},
      {"InstanceLogMetadata", [](World&) { return Ptr<Vek::Entity>(instanceLogFactory("il")); },
       258, [](Peer& p, World&) { p << InstanceLog::LogMetadata(3, 5); },
       [](Vek::Entity& e, World&) { return as<InstanceLog>(e).logMetadata().headIndex() == 3; }},
      {"InstanceLogQueueEntry", [](World&) { return Ptr<Vek::Entity>(instanceLogFactory("il")); },
       259, [](Peer& p, World&) { p << 4u << LogEntry(1.5, "m"); },
       [](Vek::Entity& e, World&) {
         auto* x = as<InstanceLog>(e).log()[4];
         return x && x->value().msg() == String8("m");
       }},
      {"InstanceLogQueueDeletion",
       [](World&) {
         Ptr<InstanceLog> l = instanceLogFactory("il");
         l->logIs(4, LogEntry(1.0, "m"));
         return Ptr<Vek::Entity>(l);
       },
       -259, [](Peer& p, World&) { p << 4u; },
       [](Vek::Entity& e, World&) { return !as<InstanceLog>(e).log()[4]; }},
      {"ProgressDirChildAnnouncement",
       [](World&) { return Ptr<Vek::Entity>(progressDirFactory("pd")); }, 258,
       [](Peer& p, World&) { p << String8("p") << asEntityId(peerChildId); },
       [](Vek::Entity& e, World& w) {
         Ptr<Progress> c = as<ProgressDir>(e).progress("p");
         return c && boundId(*c, w.c1) == peerChildId;
       }},
      {"AgentConfigChildAnnouncementWithAgent",
       [](World&) { return Ptr<Vek::Entity>(agentConfigFactory("a2")); }, 259,
       [](Peer& p, World&) { p << String8("e2") << String8("ag") << asEntityId(peerChildId); },
       [](Vek::Entity& e, World& w) {
         Ptr<EventConfig> c = as<AgentConfig>(e).event("e2");
         return c && c->agent() == String8("ag") && boundId(*c, w.c1) == peerChildId;
       }},
      {"StatusChildDeletionStage",
       [](World&) {
         Ptr<Status> s = statusFactory("s");
         s->stageIs("x");
         return Ptr<Vek::Entity>(s);
       },
       -258, [](Peer& p, World&) { p << String8("x"); },
       [](Vek::Entity& e, World&) { return !as<Status>(e).stage("x"); }},
      {"LogChildAnnouncementInstanceLog", [](World&) { return Ptr<Vek::Entity>(logFactory("l")); },
       258, [](Peer& p, World&) { p << String8("i") << asEntityId(peerChildId); },
       [](Vek::Entity& e, World& w) {
         Ptr<InstanceLog> c = as<Log>(e).instanceLog("i");
         return c && boundId(*c, w.c1) == peerChildId;
       }},
  };
}

class InboundKindTest : public ::testing::TestWithParam<InRow> {};

// Apply mode applies the record, forwards it to the entity's other connections and
// echoes nothing, on the dispatch's own path and on the general one, which a FlowIn of
// another entity id on the connection forces.
TEST_P(InboundKindTest, ApplyModeAppliesAndForwardsWithoutEcho) {
  const InRow& row = GetParam();
  for (const bool general : {false, true}) {
    SCOPED_TRACE(general ? "general path" : "dispatched path");
    World w;
    Ptr<Vek::Entity> e = row.make(w);
    Ptr<Sa> a = e->vekNboAttrLogSaIs(live, 1, w.c1.out, nullptr);
    e->vekNboAttrLogSaIs(live, 1, w.c2.out, nullptr);
    w.c1.forget();
    w.c2.forget();
    if (general) w.c1.demux->flowInIs(a->entityId() + 1000);
    Peer p;
    p.begin(a->entityId(), row.id);
    row.payload(p, w);
    p.end().deliver(w.c1);
    EXPECT_TRUE(row.applied(*e, w));
    EXPECT_EQ(w.c1.out->messages(), 0u) << "no echo to the sender";
    const auto forwarded = attributesOf(*w.c2.out);
    if (row.forwarded) {
      ASSERT_FALSE(forwarded.empty()) << "the other connection's adapter was told";
      EXPECT_EQ(forwarded.front(), row.id);
    } else {
      EXPECT_TRUE(forwarded.empty());
    }
    EXPECT_FALSE(a->flag(0x10));
    EXPECT_EQ(w.c1.demux->flowIns(), general ? 1u : 0u);
    EXPECT_FALSE(w.c1.demux->flowIn(a->entityId()));
  }
}

// Echo mode: the record is read and dropped; the adapter sends its own state of the
// attribute (or key) back and changes nothing.
TEST_P(InboundKindTest, EchoModeSendsLocalStateAndChangesNothing) {
  const InRow& row = GetParam();
  World w;
  Ptr<Vek::Entity> e = row.make(w);
  Ptr<Sa> a = e->vekNboAttrLogSaIs(live, 1, w.c1.out, nullptr);
  w.c1.forget();
  Peer p;
  p.begin(a->entityId(), row.id);
  row.payload(p, w);
  p.end();
  unsigned size = 0;
  Ptr<Vek::NboAttrLog::In> in = p.input(size);
  w.name(*in);
  a->handleAttrDeserialization(row.id, 0, size, in);
  EXPECT_FALSE(row.applied(*e, w));
  const auto sent = attributesOf(*w.c1.out);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::abs(sent.front()), std::abs(row.id));
  EXPECT_FALSE(a->flag(0x10));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, InboundKindTest, ::testing::ValuesIn(inRows()),
                         [](const ::testing::TestParamInfo<InRow>& i) { return i.param.name; });

// A reactor behind the adapters that answers each change it is told with another change.
struct ConfigAnswer : Config::Notifiee {
  std::function<void(Config&)> answer;
  void onGlobalStageCompletionTimeout() override { answer(const_cast<Config&>(*notifier())); }
  void onEnabled(String8) override { answer(const_cast<Config&>(*notifier())); }
};
struct LogAnswer : Stage::InstanceLog::Notifiee {
  std::function<void(Stage::InstanceLog&)> answer;
  void onLog(unsigned) override { answer(const_cast<Stage::InstanceLog&>(*notifier())); }
};

struct AnswerRow {
  std::string name;
  Vek::AttributeId id;
  std::function<void(Peer&)> payload;
  // The answer of a reactor on a Config or, when that is null, on an InstanceLog, and the
  // attribute it changes.
  std::function<void(Config&)> configAnswer;
  std::function<void(Stage::InstanceLog&)> logAnswer;
  Vek::AttributeId answerId;
};

std::vector<AnswerRow> answerRows() {
  return {
      {"Scalar", 264, [](Peer& p) { p << 2.5; }, [](Config& e) { e.stageTimeoutIsFatalIs(true); },
       nullptr, 261},
      {"ValueEntry", 262, [](Peer& p) { p << String8("k") << true; },
       [](Config& e) { e.suspendedIs("k", true); }, nullptr, 263},
      {"LogEntry", 259, [](Peer& p) { p << 4u << Stage::LogEntry(1.5, "m"); }, nullptr,
       [](Stage::InstanceLog& e) { e.isNondestructingIs(true); }, 6},
  };
}

void PrintTo(const AnswerRow& row, std::ostream* os) { *os << row.name; }

class InboundAnswerTest : public ::testing::TestWithParam<AnswerRow> {};

// The applied change ends the apply before the reactors after the adapter run: a change
// one of them makes in answer goes to the peer, and the applied one does not go back.
TEST_P(InboundAnswerTest, AReactorsAnswerGoesToThePeer) {
  const AnswerRow& row = GetParam();
  Connection c;
  Ptr<Config> config = Stage::configFactory("c");
  Ptr<Stage::InstanceLog> log = Stage::instanceLogFactory("il");
  const bool onLog = !row.configAnswer;
  Ptr<Sa> a = onLog ? Ptr<Sa>(c.mount(*log)) : Ptr<Sa>(c.mount(*config));
  auto configAnswer = Vek::make<ConfigAnswer>();
  configAnswer->answer = row.configAnswer;
  auto logAnswer = Vek::make<LogAnswer>();
  logAnswer->answer = row.logAnswer;
  if (onLog) {
    logAnswer->notifierIs(log);
    logAnswer->isRegisteredNotifieeIs(true);
  } else {
    configAnswer->notifierIs(config);
    configAnswer->isRegisteredNotifieeIs(true);
  }
  c.forget();
  Peer p;
  p.begin(a->entityId(), row.id);
  row.payload(p);
  p.end().deliver(c);
  const auto sent = attributesOf(*c.out);
  EXPECT_NE(std::find(sent.begin(), sent.end(), row.answerId), sent.end()) << "the answer was sent";
  EXPECT_EQ(std::find(sent.begin(), sent.end(), row.id), sent.end()) << "no echo of the record";
  EXPECT_FALSE(a->flag(0x10));
  configAnswer->notifierIs(nullptr);
  logAnswer->notifierIs(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InboundAnswerTest, ::testing::ValuesIn(answerRows()),
                         [](const ::testing::TestParamInfo<AnswerRow>& i) { return i.param.name; });

// ---- Entry and guards.

TEST(InboundGuardTest, ApplyWhileAnApplyRunsIsRefusedAndLeavesItsFlag) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Sa> a = c.mount(*e);
  {
    Sa::IsActiveAnchor running(a.ptr());
    try {
      Peer().record(a->entityId(), 261, true).deliver(c);
      FAIL() << "no exception";
    } catch (const Vek::InternalException& x) {
      EXPECT_STREQ(x.what(), "entity reactor is already active");
    }
    EXPECT_TRUE(a->flag(0x10)) << "the flag belongs to the running apply";
    EXPECT_FALSE(e->stageTimeoutIsFatal());
  }
  EXPECT_FALSE(a->flag(0x10));
  Peer().record(a->entityId(), 261, true).deliver(c);
  EXPECT_TRUE(e->stageTimeoutIsFatal());
}

TEST(InboundGuardTest, ReadOnlyProxyRefusesWritesWithThePeerName) {
  Connection c;
  c.out->peerNameIs("remote");
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Sa> a = c.mount(*e);
  a->flagsIs(0x8, true);
  try {
    Peer().record(a->entityId(), 261, true).deliver(c);
    FAIL() << "no exception";
  } catch (const Vek::InternalException& x) {
    EXPECT_STREQ(x.what(), "write-update from readonly proxy: /c peerName: remote");
  }
  EXPECT_FALSE(e->stageTimeoutIsFatal());
  EXPECT_FALSE(a->flag(0x10));
  // The sync mode is taken all the same; a converted proxy takes everything.
  EXPECT_NO_THROW(Peer().record(a->entityId(), 135, 1u).deliver(c));
  a->convertedToWritable(true);
  Peer().record(a->entityId(), 261, true).deliver(c);
  EXPECT_TRUE(e->stageTimeoutIsFatal());
}

TEST(InboundGuardTest, RecordForAnAdapterWithoutItsEntityIsRefused) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Sa> a = c.mount(*e);
  a->notifierIs(nullptr);
  try {
    Peer().record(a->entityId(), 261, true).deliver(c);
    FAIL() << "no exception";
  } catch (const Vek::InternalException& x) {
    EXPECT_STREQ(x.what(), "attribute-log record 261 for a stream adapter without its entity");
  }
  EXPECT_FALSE(a->flag(0x10));
  EXPECT_FALSE(e->stageTimeoutIsFatal());
}

// A reactor that lets the last reference of its entity go while a received change of it
// is applied, and then looks whether the entity is still there (a weak reactor's
// notifier is cleared when its entity goes).
struct LetGo : Config::Notifiee {
  std::function<void()> letGo;
  bool aliveAfter = false;
  void onGlobalStageCompletionTimeout() override {
    letGo();
    aliveAfter = notifier() != nullptr;
  }
};

struct LastReferenceRow {
  const char* name;
  Flags flags;
  // Lets the last reference go: the host's (e), or the adapter's by a change of its
  // notifier after what else the row does.
  std::function<void(Connection&, Sa&, Ptr<Config>&)> letGo;
};

class InboundLastReferenceTest : public ::testing::TestWithParam<LastReferenceRow> {};

// The entity lives to the end of its record: held by the dispatch once a counting adapter
// leaves it during the record (also after the adapter left its output or the
// demultiplexer closed), or by the record itself for a weak adapter whose host lets it
// go. It goes once the record ends.
TEST_P(InboundLastReferenceTest, TheEntityOfARecordLivesToItsEnd) {
  const LastReferenceRow& row = GetParam();
  const bool weak = (row.flags & Sa::weakEntityFlag) != 0;
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Sa> a = c.mount(*e, row.flags);
  auto r = Vek::make<LetGo>();
  r->notifierIs(e);
  r->isRegisteredNotifieeIs(true);
  r->isWeakReferenceIs(true);
  r->letGo = [&] { row.letGo(c, *a, e); };
  if (!weak) e = nullptr;  // the adapter holds the only reference
  Peer().record(a->entityId(), 264, 2.5).deliver(c);
  EXPECT_TRUE(r->aliveAfter);
  EXPECT_EQ(r->notifier(), nullptr) << "the entity went at the record's end";
  EXPECT_FALSE(a->flag(0x10));
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, InboundLastReferenceTest,
    ::testing::Values(LastReferenceRow{"NotifierChanged", live,
                                       [](Connection&, Sa& a, Ptr<Config>&) {
                                         a.notifierIs(nullptr);
                                       }},
                      LastReferenceRow{"AdapterRemountedThenNotifierChanged", live,
                                       [](Connection&, Sa& a, Ptr<Config>&) {
                                         a.doRemountSelf(nullptr);
                                         a.notifierIs(nullptr);
                                       }},
                      LastReferenceRow{"ConnectionClosedThenNotifierChanged", live,
                                       [](Connection& c, Sa& a, Ptr<Config>&) {
                                         c.demux->stateIs(Vek::NboAttrLog::Demuxer::closed);
                                         a.notifierIs(nullptr);
                                       }},
                      LastReferenceRow{"WeakAdapterHostLetsGo", live | Sa::weakEntityFlag,
                                       [](Connection&, Sa&, Ptr<Config>& e) { e = nullptr; }}),
    [](const ::testing::TestParamInfo<LastReferenceRow>& i) { return i.param.name; });

TEST(InboundGuardTest, UnhandledIdsReachTheBaseHandler) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Sa> a = c.mount(*e);
  // 144 is no bundle for a type without owned children; -261 negates a scalar.
  Peer().record(a->entityId(), 144, 1u).deliver(c);
  Peer().record(a->entityId(), -261, true).deliver(c);
  Peer().record(a->entityId(), 999, true).deliver(c);
  EXPECT_EQ(c.demux->unhandledRecords(), 3u);
  EXPECT_FALSE(e->stageTimeoutIsFatal());
}

TEST(InboundGuardTest, UnchangedValueNotifiesNothing) {
  World w;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Sa> a = w.c1.mount(*e);
  w.c2.mount(*e);
  w.c2.forget();
  Peer().record(a->entityId(), 261, false).deliver(w.c1);
  EXPECT_EQ(w.c2.out->messages(), 0u);
  EXPECT_FALSE(a->flag(0x10));
}

// ---- Enums and references.

TEST(InboundEnumTest, NumberOutsideTheEnumIsCountedAndStored) {
  Connection c;
  Ptr<Stage::FatalErrorGlobalConfig> e = Stage::fatalErrorGlobalConfigFactory("g");
  Ptr<Sa> a = c.mount(*e);
  Peer().record(a->entityId(), 258, 7u).deliver(c);
  EXPECT_EQ(c.demux->unknownEnums(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(e->action()), 7u);
  EXPECT_EQ(Stage::stringValue(e->action()), "FatalErrorGlobalConfig::Action(7)");
  Peer().record(a->entityId(), 258, 1u).deliver(c);
  EXPECT_EQ(c.demux->unknownEnums(), 1u);
  EXPECT_EQ(e->action(), Stage::FatalErrorGlobalConfig::reload);
}

TEST(InboundReferenceTest, WrongTypeAndUnknownIdKeepTheOldValueNullClearsIt) {
  World w;
  Ptr<Config> e = Stage::configFactory("c");
  e->agentDirIs(w.dir);
  auto entry = Vek::make<Vek::MsgChannel::Constrainer>()->entryNew();
  Ptr<Sa> a = Vek::ptr_cast<Sa>(e->vekNboAttrLogSaIs(live, 1, w.c1.out, entry.ptr()));
  try {
    Peer().record(a->entityId(), 260, asEntityId(102)).deliver(w.c1);
    FAIL() << "no exception";
  } catch (const Vek::AttrLogEntityException& x) {
    EXPECT_STREQ(x.what(), "Entity is the wrong type");
  }
  EXPECT_THROW(Peer().record(a->entityId(), 260, asEntityId(9999)).deliver(w.c1),
               Vek::AttrLogEntityException);
  EXPECT_EQ(e->agentDir(), w.dir);
  EXPECT_EQ(entry->modeChanges(), 0u) << "no constrainer mode before the type check";
  Peer().record(a->entityId(), 260, asEntityId(0)).deliver(w.c1);
  EXPECT_EQ(e->agentDir(), nullptr);
  EXPECT_EQ(entry->mode(), 1u);
  EXPECT_FALSE(a->flag(0x10));
}

TEST(InboundReferenceTest, CollectionEntryRulesOfReferences) {
  World w;
  Ptr<Stage::StageStatus> s = Stage::stageStatusFactory("s");
  Ptr<Sa> a = w.c1.mount(*s);
  // Filed under the target's agent; a second target with that agent replaces it.
  Ptr<Stage::EventConfig> other = w.agent->eventIs("e2", "A");
  w.c1.in->entityIs(105, other);
  Peer().record(a->entityId(), 260, asEntityId(103)).deliver(w.c1);
  Peer().record(a->entityId(), 260, asEntityId(105)).deliver(w.c1);
  EXPECT_EQ(s->event().members(), 1u);
  EXPECT_EQ(s->event("A"), other);
  // A null target is refused by the mutator, nothing is filed.
  Ptr<Stage::InstanceStatus> i = w.status->instStatusIs("i");
  Ptr<Sa> b = w.c1.mount(*i);
  try {
    Peer().record(b->entityId(), 259, asEntityId(0)).deliver(w.c1);
    FAIL() << "no exception";
  } catch (const Vek::RangeException& x) {
    EXPECT_STREQ(x.what(),
                 "null _activeStage parameter to mutator for Stage::InstanceStatus::activeStage "
                 "not allowed\"");
  }
  EXPECT_TRUE(i->activeStage().empty());
  // The echo of a null target has no key to send: refused, nothing sent.
  w.c1.forget();
  Peer p;
  p.record(a->entityId(), 260, asEntityId(0));
  unsigned size = 0;
  auto in = p.input(size);
  EXPECT_THROW(a->handleAttrDeserialization(260, 0, size, in), Vek::AttrLogEntityException);
  EXPECT_EQ(w.c1.out->messages(), 0u);
  // A deletion of an absent key changes nothing and raises nothing.
  Peer().record(a->entityId(), -260, String8("nobody")).deliver(w.c1);
  EXPECT_EQ(s->event().members(), 1u);
}

// ---- Chunked texts.

// Writes a text in records of at most `max` bytes each.
void writeTextInChunks(Peer& p, Vek::EntityId eid, Vek::AttributeId id, const std::string& text,
                       std::size_t max) {
  p.w->maxMessageSizeIs(max);
  TextCursor c{String8(text), 0};
  do {
    p.begin(eid, id);
    p << c;
    p.end();
  } while (!c.atEnd());
  p.w->maxMessageSizeIs(Vek::NboAttrLog::Out::standardMaxMessageSize);
}

// The bytes of a text that one record of at most `max` bytes carries.
std::size_t sliceBytes(Peer& p, std::size_t max) {
  p.w->maxMessageSizeIs(max);
  TextCursor c{String8(std::string(max, 'x')), 0};
  p.begin(1, 258) << c;
  p.end();
  p.w->recordDelAll();
  p.w->maxMessageSizeIs(Vek::NboAttrLog::Out::standardMaxMessageSize);
  return c.position;
}

struct TextTail : Stage::FatalError::Notifiee {
  std::vector<std::string> reasons;
  void onRebootReason() override { reasons.push_back(notifier()->rebootReason().string()); }
};

TEST(InboundTextTest, ThreeRecordTextIsAppliedOnceWhole) {
  Connection c;
  Ptr<Stage::FatalError> e = Stage::fatalErrorFactory("f");
  Ptr<Sa> a = c.mount(*e);
  auto tail = Vek::make<TextTail>();
  tail->notifierIs(e);
  tail->isRegisteredNotifieeIs(true);
  Peer p;
  const std::string text(3 * sliceBytes(p, 40) - 1, 'r');
  writeTextInChunks(p, a->entityId(), 259, text, 40);
  ASSERT_EQ(p.w->messages(), 3u);
  p.deliver(c);
  EXPECT_TRUE(tail->reasons == std::vector<std::string>{text});
  EXPECT_EQ(e->rebootReason(), String8(text));
  EXPECT_EQ(c.demux->flowIns(), 0u);
  tail->notifierIs(nullptr);
}

TEST(InboundTextTest, PartialTextLivesInTheFlowInBetweenChunks) {
  PendingText t;  // only the first of three records
  Ptr<Vek::NboAttrLog::FlowIn> f = t.c.demux->flowIn(t.a->entityId());
  ASSERT_TRUE(f);
  ASSERT_NE(f->partial(259), nullptr);
  EXPECT_TRUE(t.e->rebootReason().empty());
  // A text of the other attribute in one record, in between: applied, 259 still pending.
  Peer().text(t.c, t.a->entityId(), 260, String8("desc"));
  EXPECT_EQ(t.e->reloadCauseDesc(), String8("desc"));
  EXPECT_NE(t.c.demux->flowIn(t.a->entityId())->partial(259), nullptr);
  // A size-0 record while a partial text is pending changes nothing.
  Peer().record(t.a->entityId(), 259).deliver(t.c);
  EXPECT_TRUE(t.e->rebootReason().empty());
  EXPECT_NE(t.c.demux->flowIn(t.a->entityId())->partial(259), nullptr);
}

TEST(InboundTextTest, EmptyRecordWithNothingPendingSetsTheEmptyText) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  e->stageClassIs("old");
  Ptr<Sa> a = c.mount(*e);
  Peer().record(a->entityId(), 258).deliver(c);
  EXPECT_TRUE(e->stageClass().empty());
  EXPECT_EQ(c.demux->flowIns(), 0u);
}

TEST(InboundTextTest, FailedChunkDropsThePartialText) {
  PendingText t;
  ASSERT_TRUE(t.c.demux->flowIn(t.a->entityId()));
  // The next chunk of 259 is no slice at all.
  EXPECT_THROW(Peer().record(t.a->entityId(), 259, 5u).deliver(t.c), Vek::AttrLogRecordException);
  EXPECT_EQ(t.c.demux->flowIns(), 0u) << "the half-read text is gone";
  // A fresh text arrives whole.
  Peer().text(t.c, t.a->entityId(), 259, String8("fresh"));
  EXPECT_EQ(t.e->rebootReason(), String8("fresh"));
}

// A text past the limit is refused once and dropped whole: the slices after the refusal,
// up to the last one, are taken without error and make no value of the text's tail.
TEST(InboundTextTest, OversizedTextIsRefusedOnceAndDroppedUpToItsLastSlice) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  e->applicationIs("before");
  Ptr<Sa> a = c.mount(*e);
  const std::size_t limit = Vek::NboAttrLog::maxTextSize;
  const std::string piece(30000, 'z');
  auto slice = [&](bool last) {
    Peer p;
    p.w->maxMessageSizeIs(piece.size() + 64);
    TextCursor cur{String8(last ? piece : piece + std::string(200, '!')), 0};
    p.begin(a->entityId(), 259) << cur;
    p.end();
    ASSERT_EQ(cur.atEnd(), last);
    p.deliver(c);
  };
  std::size_t refusals = 0;
  std::size_t sent = 0;
  for (; sent <= limit + piece.size() && refusals == 0; sent += piece.size()) {
    try {
      slice(false);
    } catch (const Vek::AttrLogRecordException& x) {
      EXPECT_NE(std::string(x.what()).find("dropped up to its last slice"), std::string::npos);
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 1u);
  EXPECT_GT(sent, limit - piece.size());
  EXPECT_EQ(c.demux->textBytes(), 0u) << "the refused text's bytes are released";
  // The tail: many slices, less than the limit together, then the last one.
  for (int i = 0; i < 140; ++i) EXPECT_NO_THROW(slice(false));
  EXPECT_NO_THROW(slice(true));
  EXPECT_EQ(e->application(), String8("before")) << "no part of the text is the value";
  EXPECT_EQ(c.demux->flowIns(), 0u);
  // The next text arrives whole.
  Peer q;
  TextCursor t{String8("after"), 0};
  q.begin(a->entityId(), 259) << t;
  q.end().deliver(c);
  EXPECT_EQ(e->application(), String8("after"));
}

// ---- Owned children.

TEST(InboundChildTest, ExistingChildIsReboundWithoutNotificationAndSurvivesItsMark) {
  Connection c;
  Ptr<Stage::ProgressDir> d = Stage::progressDirFactory("pd");
  Ptr<Stage::Progress> child = d->progressIs("p");
  Ptr<Sa> a = c.mount(*d);
  Ptr<Sa> childSa = c.mount(*child);
  childSa->flagsIs(0x20, true);
  child->vekMarkedForDeletionIs(true);
  c.forget();
  Peer().record(a->entityId(), 258, String8("p"), asEntityId(peerChildId)).deliver(c);
  EXPECT_EQ(d->progress("p"), child);
  EXPECT_EQ(boundId(*child, c), peerChildId);
  EXPECT_FALSE(child->vekNboAttrLogSa(OutPtr(c.out))->flag(0x20));
  EXPECT_FALSE(child->vekMarkedForDeletion());
  EXPECT_EQ(c.out->messages(), 0u);
}

TEST(InboundChildTest, AnnouncementWithAnotherAgentMakesTheChildAgain) {
  Connection c;
  Ptr<Stage::AgentConfig> ag = Stage::agentConfigFactory("ag");
  Ptr<Stage::EventConfig> old = ag->eventIs("e", "x");
  auto entry = Vek::make<Vek::MsgChannel::Constrainer>()->entryNew();
  Ptr<Sa> a = Vek::ptr_cast<Sa>(ag->vekNboAttrLogSaIs(live, 1, c.out, entry.ptr()));
  c.forget();
  Peer().record(a->entityId(), 259, String8("e"), String8("y"), asEntityId(peerChildId)).deliver(c);
  Ptr<Stage::EventConfig> now = ag->event("e");
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_EQ(now->agent(), String8("y"));
  EXPECT_EQ(boundId(*now, c), peerChildId);
  EXPECT_FALSE(now->vekNboAttrLogSa(OutPtr(c.out))->flag(0x10))
      << "the child's adapter is not left applying";
  EXPECT_EQ(entry->mode(), 1u);
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_FALSE(a->flag(0x10));
}

TEST(InboundChildTest, BindThatFailsInsideTheNotificationIsReported) {
  Connection c;
  Ptr<Stage::ProgressDir> d = Stage::progressDirFactory("pd");
  Ptr<Sa> a = c.mount(*d);
  // The announced id is the owner's own: the child's adapter cannot take it.
  EXPECT_THROW(
      Peer().record(a->entityId(), 258, String8("p"), asEntityId(a->entityId())).deliver(c),
      Vek::AttrLogRecordException);
  EXPECT_EQ(c.demux->adapter(a->entityId()), a);
  EXPECT_FALSE(a->flag(0x10));
}

TEST(InboundChildTest, EchoOfAnAnnouncementLeavesTheIdUnreadAndCreatesNothing) {
  Connection c;
  Ptr<Stage::Log> l = Stage::logFactory("l");
  Ptr<Sa> a = c.mount(*l);
  c.forget();
  Peer p;
  p.record(a->entityId(), 258, String8("i"), asEntityId(peerChildId));
  unsigned size = 0;
  auto in = p.input(size);
  a->handleAttrDeserialization(258, 0, size, in);
  EXPECT_TRUE(l->instanceLog().empty());
  EXPECT_EQ(in->nextItemTag(), Vek::NboAttrLog::ItemTag::entityId);
  EXPECT_EQ(attributesOf(*c.out), std::vector<Vek::AttributeId>{-258});
}

// ---- Bundles.

// Byte sizes of the wire's items: a u16, an int, the u32 0xdead (a varint of 3 bytes), a
// string of n < 128 bytes.
constexpr std::size_t u16Item = 3, intItem = 5, u32Item = 4, entityIdItem = 9;
constexpr std::size_t stringItem(std::size_t n) { return 2 + n; }

TEST(InboundBundleTest, ScannedDeletionIdNamesTheEmbeddedRecord) {
  Connection c;
  Ptr<Stage::Status> s = Stage::statusFactory("s");
  s->instStatusIs("i");
  Ptr<Sa> a = c.mount(*s);
  const std::size_t length = 2 * u16Item + 2 * intItem;
  Peer()
      .record(a->entityId(), -144, std::uint16_t(length), std::uint16_t(0), 7, -259, String8("i"))
      .deliver(c);
  EXPECT_FALSE(s->instStatus("i"));
  // A deletion reads no child id, so its offset is not looked at.
  s->instStatusIs("j");
  Peer()
      .record(a->entityId(), 144, std::uint16_t(length), std::uint16_t(4000), 7, -259, String8("j"))
      .deliver(c);
  EXPECT_FALSE(s->instStatus("j"));
}

TEST(InboundBundleTest, ScannedAnnouncementMovesToTheChildIdOffset) {
  Connection c;
  Ptr<Stage::Status> s = Stage::statusFactory("s");
  Ptr<Sa> a = c.mount(*s);
  // Words, then at the length the discarded word, the name, padding, and at the
  // offset the child's id.
  const std::size_t length = 2 * u16Item + intItem;
  const std::size_t offset = length + u32Item + stringItem(2) + intItem;
  Peer()
      .record(a->entityId(), 144, std::uint16_t(length), std::uint16_t(offset), 258, 0xdeadu,
              String8("st"), 77, asEntityId(peerChildId))
      .deliver(c);
  Ptr<Stage::StageStatus> child = s->stage("st");
  ASSERT_TRUE(child);
  EXPECT_EQ(boundId(*child, c), peerChildId);
}

TEST(InboundBundleTest, BundleWithoutScannedIdGoesToTheBaseHandler) {
  Connection c;
  Ptr<Stage::ProgressDir> d = Stage::progressDirFactory("pd");
  Ptr<Sa> a = c.mount(*d);
  Peer()
      .record(a->entityId(), 144, std::uint16_t(2 * u16Item + intItem), std::uint16_t(0), 7, 1u)
      .deliver(c);
  EXPECT_EQ(c.demux->unhandledRecords(), 1u);
}

struct BadBundle {
  std::string what;
  std::size_t length;
  std::size_t offset;
};

class InboundBadBundleTest : public ::testing::TestWithParam<BadBundle> {};

// Offsets from the peer that leave the record, or point into its bundle header, are
// refused before anything is applied, and the record's bytes stay as they were.
TEST_P(InboundBadBundleTest, RefusedBeforeAnyMutator) {
  const BadBundle& b = GetParam();
  Connection c;
  Ptr<Stage::Status> s = Stage::statusFactory("s");
  Ptr<Sa> a = c.mount(*s);
  Peer p;
  p.record(a->entityId(), 144, std::uint16_t(b.length), std::uint16_t(b.offset), 258, 1u,
           String8("st"), asEntityId(peerChildId));
  const std::string sent = p.w->bytes();
  EXPECT_THROW(p.deliver(c), Vek::AttrLogRecordException);
  EXPECT_TRUE(s->stage().empty());
  EXPECT_EQ(c.demux->adapters(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, InboundBadBundleTest,
    ::testing::Values(BadBundle{"length past the record", 4000, 0},
                      BadBundle{"length inside its own header", 4, 0},
                      BadBundle{"offset past the record", 2 * u16Item + intItem, 4000},
                      BadBundle{"offset leaving less than an id", 2 * u16Item + intItem,
                                2 * u16Item + intItem + u32Item + stringItem(2) + entityIdItem - 4},
                      BadBundle{"offset inside the bundle header", 2 * u16Item + intItem, 2}),
    [](const ::testing::TestParamInfo<BadBundle>& i) { return StageTest::caseName(i.param.what); });

// ---- Hostile records.

struct Hostile {
  std::string what;
  Vek::AttributeId id;
  std::function<void(Peer&)> payload;
};

class InboundHostileTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(InboundHostileTest, ThrowsAndChangesNothing) {
  const Hostile& h = GetParam();
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  e->enabledIs("a", true);
  e->stageClassIs("cls");
  Ptr<Sa> a = c.mount(*e);
  Peer p;
  p.begin(a->entityId(), h.id);
  h.payload(p);
  p.end();
  EXPECT_THROW(p.deliver(c), Vek::AttrLogRecordException);
  EXPECT_EQ(e->enabled().members(), 1u);
  EXPECT_TRUE(e->enabled()[String8("a")]->value());
  EXPECT_FALSE(e->stageTimeoutIsFatal());
  EXPECT_EQ(e->resetMode(), Stage::FatalError::resetLocal);
  EXPECT_EQ(e->stageClass(), String8("cls"));
  EXPECT_FALSE(a->flag(0x10));
}

INSTANTIATE_TEST_SUITE_P(
    Records, InboundHostileTest,
    ::testing::Values(Hostile{"bool record without its value", 261, [](Peer&) {}},
                      Hostile{"bool record with an int", 261, [](Peer& p) { p << 1; }},
                      Hostile{"enum record with a double", 265, [](Peer& p) { p << 1.0; }},
                      Hostile{"entry without its value", 262, [](Peer& p) { p << String8("a"); }},
                      Hostile{"entry with a u32 value", 262,
                              [](Peer& p) { p << String8("a") << 0u; }},
                      Hostile{"deletion with a number key", -262, [](Peer& p) { p << 1u; }},
                      Hostile{"text record with a string", 258, [](Peer& p) { p << String8("x"); }},
                      Hostile{"reference with a bool", 260, [](Peer& p) { p << true; }}),
    [](const ::testing::TestParamInfo<Hostile>& i) { return StageTest::caseName(i.param.what); });

// ---- Sync mode.

TEST(InboundSyncModeTest, UnifiedIdPassesTheModeNonUnifiedSetsOnlyTheConstrainer) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto entry = Vek::make<Vek::MsgChannel::Constrainer>()->entryNew();
  Ptr<Sa> a = Vek::ptr_cast<Sa>(e->vekNboAttrLogSaIs(live, 1, c.out, entry.ptr()));
  ASSERT_FALSE(a->hasUnifiedEntityId());
  Peer().record(a->entityId(), 135, 2u).deliver(c);
  EXPECT_EQ(a->syncMode(), Vek::StreamAdapter::SyncMode::none);
  EXPECT_EQ(entry->mode(), 3u);
  // Bound to a unified id, the adapter takes the mode.
  const Vek::EntityId unified = c.demux->newEntityId(true);
  a->doEntityIdIs(unified, c.demux, true);
  Peer().record(unified, 135, 2u).deliver(c);
  EXPECT_EQ(a->syncMode(), Vek::StreamAdapter::SyncMode::resync);
  EXPECT_FALSE(a->flag(0x2000));
  EXPECT_THROW(Peer().record(unified, 135, 9u).deliver(c), Vek::RangeException);
  EXPECT_EQ(a->syncMode(), Vek::StreamAdapter::SyncMode::resync);
}

// A directory entry that records what the attribute log reports to it, and whether the
// adapter was still applying when it did.
class RecordingDirEntry : public Vek::Dir::Entry {
 public:
  RecordingDirEntry(const Vek::Name& n, const Ptr<Vek::Entity>& e, const Sa* const& sa)
      : Entry(n, e), sa_(sa) {}
  void syncStateIs(std::uint32_t state) override {
    reports.push_back(state);
    applyingWhenTold = sa_ && sa_->flag(0x10);
    Entry::syncStateIs(state);
  }
  std::vector<std::uint32_t> reports;
  bool applyingWhenTold = false;

 private:
  const Sa* const& sa_;
};

// A sync-mode record for an entity whose parent may be a directory: which entity the
// directory's entry of the entity's name refers to, and the mode.
struct DirCase {
  std::string what;
  bool parentIsDir;
  bool entryIsTheEntity;
  std::uint32_t mode;
  bool told;
};

class InboundSyncModeDirTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(InboundSyncModeDirTest, LiveModeTellsTheEntitysOwnDirectoryEntry) {
  const DirCase& k = GetParam();
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Config> other = Stage::configFactory("c");
  Ptr<Vek::Dir> dir = Vek::dirFactory("d");
  Ptr<Config> notDir = Stage::configFactory("p");
  const Sa* sa = nullptr;
  auto entry = Vek::make<RecordingDirEntry>(
      e->name(), k.entryIsTheEntity ? Ptr<Vek::Entity>(e) : Ptr<Vek::Entity>(other), sa);
  dir->entryIs(entry);
  if (k.parentIsDir) {
    e->parentIs(dir);
  } else {
    e->parentIs(notDir);
  }
  Ptr<Sa> a = Vek::ptr_cast<Sa>(e->vekNboAttrLogSaIs(live, 1, c.out, nullptr));
  sa = a.ptr();
  Peer().record(a->entityId(), 135, k.mode).deliver(c);
  EXPECT_EQ(entry->reports, k.told ? std::vector<std::uint32_t>{3u} : std::vector<std::uint32_t>{});
  EXPECT_EQ(entry->syncState(), k.told ? 3u : 0u);
  EXPECT_FALSE(entry->applyingWhenTold);
  EXPECT_FALSE(a->flag(0x10));
  e->parentIs(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InboundSyncModeDirTest,
    ::testing::Values(DirCase{"own entry in a directory, live", true, true, 1, true},
                      DirCase{"entry of the name referring to another entity", true, false, 1,
                              false},
                      DirCase{"parent that is no directory", false, true, 1, false},
                      DirCase{"own entry, resync mode", true, true, 2, false},
                      DirCase{"own entry, mode none", true, true, 0, false}),
    [](const ::testing::TestParamInfo<DirCase>& i) { return StageTest::caseName(i.param.what); });

}  // namespace
}  // namespace AttrLogTest
