// What a connection owes reaches the peer: every kind of change, in both modes of the
// stream adapters, made while the output has room or while it has none and the reader
// has stopped, over the in-process pair and a socketpair. Once the reader reads again
// and both ends are driven until nothing is owed, the mirror equals the source and no
// flow of either end owes anything. Random runs of every kind follow: with the output
// running full in the immediate mode, and of long texts only with a reader that pauses
// at random, in one process and across two over TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Vek/Channel/Endpoint.h>
#include <Vek/Channel/Socket.h>

#include "Harness.h"
#include "Transports.h"

namespace {

using namespace StageE2e;
using StageTest::socketPair;
using Vek::String8;
using namespace Vek::NboAttrLog;

// Output allowed, immediate mode: every change goes to prepareImmediateTransmission.
constexpr Flags immediateFlags = 0x4000000u;
constexpr std::size_t kSmallCapacity = 2 * Vek::NboAttrLog::Out::standardMaxMessageSize;

enum class Wire { localPair, socketpair };

std::size_t bufferedOut(const Endpoint& e) {
  auto* s = dynamic_cast<const SocketEndpoint*>(&e);
  return s ? s->bufferedOutBytes() : 0;
}

std::string ids(const std::vector<Vek::EntityId>& v) {
  std::string s;
  for (Vek::EntityId id : v) s += std::to_string(id) + " ";
  return s;
}

// A source end and a mirror end, with a host that keeps what the source announces.
struct Link {
  Ptr<Endpoint> source;
  Ptr<Endpoint> mirror;
  Host host;
  Loop both;
  Loop sourceOnly;  // the mirror reads nothing

  explicit Link(Wire w) {
    if (w == Wire::localPair) {
      auto [s, m] = LocalEndpoint::pair("mirror", "source", kSmallCapacity);
      source = s;
      mirror = m;
    } else {
      auto [a, b] = socketPair();
      Ptr<SocketEndpoint> s = SocketEndpoint::adopt(a, "mirror", 0);
      Ptr<SocketEndpoint> m = SocketEndpoint::adopt(b, "source", 1);
      s->socketBuffersIs(4096, 4096);
      m->socketBuffersIs(4096, 4096);
      s->out()->bufferCapacityIs(kSmallCapacity);
      source = s;
      mirror = m;
    }
    host.serve(*mirror);
    both = Loop({source, mirror});
    sourceOnly = Loop({source});
    both.timeoutMs = 10000;
    sourceOnly.timeoutMs = 10000;
  }
  ~Link() {
    host.release(*mirror);
    source->close();
    mirror->close();
  }

  // Nothing buffered, in flight or owed at either end.
  bool quiet() const {
    return bufferedOut(*source) == 0 && bufferedOut(*mirror) == 0 &&
           source->demuxer()->flowsOwed() == 0 && mirror->demuxer()->flowsOwed() == 0 &&
           mirror->in()->messagesReceived() == source->out()->messagesSent() &&
           source->in()->messagesReceived() == mirror->out()->messagesSent() &&
           !source->wantsWrite() && !mirror->wantsWrite();
  }
  ::testing::AssertionResult settle() {
    if (both.runUntil([&] { return quiet(); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "still owed: source flows " << ids(source->demuxer()->flowsOwing()) << "(scheduled "
           << source->demuxer()->flowsOwed() << ", parked " << source->demuxer()->flowsParked()
           << "), buffered " << bufferedOut(*source) << ", resume wanted "
           << source->out()->resumeWanted();
  }
};

// What a row of the table changes: the tree and roots it may add, announced as they come.
struct Scene {
  Tree& t;
  std::vector<Ptr<Vek::Entity>>& roots;
  std::function<void(const Ptr<Vek::Entity>&)> announce;
};

struct KindRow {
  const char* name;
  // Before the change, with room: what the change then deletes or changes again.
  void (*prepare)(Scene&);
  void (*change)(Scene&);
};

void nothing(Scene&) {}

Vek::Name nth(const char* prefix, int i) { return Vek::Name(prefix + std::to_string(i)); }

// The churn of an owned collection C: eight old children first; then 25 new ones (C::add),
// every fourth of them deleted again, every second old one deleted, and C::after.
struct Churn {
  static void after(Scene&) {}
};
template <class C>
KindRow churnRow(const char* name) {
  return {name,
          [](Scene& s) {
            for (int i = 0; i < 8; ++i) C::make(s, nth("old", i));
          },
          [](Scene& s) {
            for (int i = 0; i < 25; ++i) C::add(s, nth(C::prefix, i), i);
            for (int i = 0; i < 25; i += 4) C::del(s, nth(C::prefix, i));
            for (int i = 0; i < 8; i += 2) C::del(s, nth("old", i));
            C::after(s);
          }};
}
struct AgentEvents : Churn {
  static constexpr const char* prefix = "ev";
  static void make(Scene& s, const Vek::Name& n) { s.t.agent->eventIs(n, "g"); }
  static void add(Scene& s, const Vek::Name& n, int i) {
    s.t.agent->eventIs(n, String8("agent"))->timeoutIs(i);
  }
  static void del(Scene& s, const Vek::Name& n) { s.t.agent->eventDel(n); }
};
struct StatusStages : Churn {
  static constexpr const char* prefix = "st";
  static void make(Scene& s, const Vek::Name& n) { s.t.status->stageIs(n); }
  static void add(Scene& s, const Vek::Name& n, int) { s.t.status->stageIs(n)->criticalIs(true); }
  static void del(Scene& s, const Vek::Name& n) { s.t.status->stageDel(n); }
};
struct StatusInstances : Churn {
  static constexpr const char* prefix = "in";
  static void make(Scene& s, const Vek::Name& n) { s.t.status->instStatusIs(n); }
  static void add(Scene& s, const Vek::Name& n, int i) {
    s.t.status->instStatusIs(n)->completeIs(i % 2 == 0);
  }
  static void del(Scene& s, const Vek::Name& n) { s.t.status->instStatusDel(n); }
};
struct ProgressDirProgress : Churn {
  static constexpr const char* prefix = "pr";
  static void make(Scene& s, const Vek::Name& n) { s.t.progress->progressIs(n); }
  static void add(Scene& s, const Vek::Name& n, int i) {
    s.t.progress->progressIs(n)->stageIs(String8("stage0"), i % 3 == 0);
  }
  static void del(Scene& s, const Vek::Name& n) { s.t.progress->progressDel(n); }
  static void after(Scene& s) { s.t.progress->progressIs(Vek::Name("old0")); }  // made again
};
struct LogInstanceLogs : Churn {
  static constexpr const char* prefix = "il";
  static void make(Scene& s, const Vek::Name& n) { s.t.log->instanceLogIs(n); }
  static void add(Scene& s, const Vek::Name& n, int i) {
    s.t.log->instanceLogIs(n)->logEnq(Stage::LogEntry(i, String8("m")));
  }
  static void del(Scene& s, const Vek::Name& n) { s.t.log->instanceLogDel(n); }
};

std::string longText(char c, std::size_t n, int serial) {
  std::string s(n, c);
  for (std::size_t i = 0; i < n; i += 97) s[i] = static_cast<char>('a' + (i / 97 + serial) % 26);
  return s + std::to_string(serial);
}

const std::vector<KindRow> kKinds = {
    {"Scalars", nothing,
     [](Scene& s) {
       s.t.config->globalStageCompletionTimeoutIs(7.25);
       s.t.config->stageTimeoutIsFatalIs(!s.t.config->stageTimeoutIsFatal());
       Ptr<Stage::EventConfig> e(s.t.agent->event("event0"));
       e->timeoutIs(3.5);
       e->criticalIs(!e->critical());
       Ptr<Stage::StageStatus> st(s.t.status->stage("stage0"));
       st->timeoutIs(1.5);
       Ptr<Stage::InstanceStatus> in(s.t.status->instStatus("instance0"));
       in->completeIs(!in->complete());
       in->suspendedIs(!in->suspended());
       s.t.config->globalStageCompletionTimeoutIs(8.5);  // again: the last value counts
     }},
    {"Enums", nothing,
     [](Scene& s) {
       s.t.config->resetModeIs(
           static_cast<Stage::FatalError::ResetMode>((s.t.config->resetMode() + 1) % 3));
       s.t.fatal->requestRebootIs(
           static_cast<Stage::FatalError::ResetMode>((s.t.fatal->requestReboot() + 2) % 3));
       s.t.fatalGlobal->actionIs(s.t.fatalGlobal->action() == Stage::FatalErrorGlobalConfig::reload
                                     ? Stage::FatalErrorGlobalConfig::ignore
                                     : Stage::FatalErrorGlobalConfig::reload);
     }},
    {"References",
     [](Scene& s) {
       s.t.status->instStatusIs("instance1")->progressIs(s.t.progress->progressIs("p1"));
     },
     [](Scene& s) {
       // To a target made in the same breath, to a known one, and to none.
       Ptr<Stage::Progress> fresh = s.t.progress->progressIs("fresh");
       s.t.status->instStatus("instance0")->progressIs(fresh);
       Ptr<Stage::InstanceStatus> other = s.t.status->instStatusIs("instance2");
       other->progressIs(s.t.progress->progress("instance0"));
       s.t.status->instStatus("instance1")->progressIs(nullptr);
     }},
    {"ReferencesBeforeTheTargetIsAnnounced", nothing,
     [](Scene& s) {
       // The target's owner is not on the connection yet: the reference waits for it.
       Ptr<Stage::ProgressDir> late = Stage::progressDirFactory("late");
       Ptr<Stage::Progress> p = late->progressIs("p0");
       p->stageIs("stage0", true);
       s.t.status->instStatus("instance0")->progressIs(p);
       Ptr<Stage::StageStatus> st = s.t.status->stageIs("stage7");
       st->criticalIs(true);
       s.t.config->globalStageCompletionTimeoutIs(2.5);
       s.roots.push_back(late);
       s.announce(late);
     }},
    {"ChunkedTexts", [](Scene& s) { s.t.config->applicationIs(String8(longText('p', 45000, 1))); },
     [](Scene& s) {
       s.t.config->stageClassIs(String8(longText('s', 70000, 2)));
       s.t.config->applicationIs(String8("app"));
       s.t.config->reloadCauseDescIs(String8(longText('r', 40000, 3)));
       s.t.fatal->rebootReasonIs(String8(longText('b', 50000, 4)));
       s.t.fatal->reloadCauseDescIs(String8("short"));
       s.t.config->stageClassIs(String8(longText('t', 36000, 5)));  // again, while in transit
     }},
    {"ValueCollections",
     [](Scene& s) {
       for (int i = 0; i < 12; ++i) s.t.config->enabledIs(String8("old" + std::to_string(i)), true);
     },
     [](Scene& s) {
       for (int i = 0; i < 30; ++i) {
         s.t.config->enabledIs(String8("e" + std::to_string(i)), i % 2 == 0);
         s.t.config->suspendedIs(String8("s" + std::to_string(i)), true);
       }
       for (int i = 0; i < 30; i += 3) s.t.config->enabledDel(String8("e" + std::to_string(i)));
       for (int i = 0; i < 12; i += 2) s.t.config->enabledDel(String8("old" + std::to_string(i)));
       s.t.config->enabledDel(String8("stage0"));
       s.t.global->doNotStartStageIs(Stage::StageInfo(String8("c"), String8("s")), true);
       s.t.global->doNotStartStageIs(Stage::StageInfo(String8("c"), String8("t")), false);
       s.t.global->doNotStartStageDel(Stage::StageInfo(String8("c"), String8("s")));
       Ptr<Stage::EventConfig> e(s.t.agent->event("event0"));
       e->completeIs(String8("k"), true);
       e->errorIs(String8("k"), 3);
       e->dependencyIs(String8("d"), true);
       s.t.status->stage("stage0")->dependencyIs(String8("d1"), true);
       Ptr<Stage::Progress> p(s.t.progress->progress("instance0"));
       p->stageIs(String8("stage1"), false);
       p->stageDel(String8("stage0"));
     }},
    {"ReferenceCollections",
     [](Scene& s) {
       s.t.status->instStatus("instance0")->activeStageIs(s.t.status->stageIs("stage5"));
     },
     [](Scene& s) {
       Ptr<Stage::StageStatus> st(s.t.status->stage("stage0"));
       st->eventIs(s.t.agent->eventIs("event1", "agentB"));  // a target made in the same breath
       st->eventDel(String8("agentA"));
       Ptr<Stage::InstanceStatus> in(s.t.status->instStatus("instance0"));
       in->activeStageIs(s.t.status->stageIs("stage1"));
       in->activeStageDel(Vek::Name("stage0"));
       in->activeStageDel(Vek::Name("stage5"));
     }},
    {"LogQueue",
     [](Scene& s) {
       for (int i = 0; i < 10; ++i)
         s.t.log->instanceLog("instance0")->logEnq(Stage::LogEntry(i, String8("before")));
     },
     [](Scene& s) {
       Ptr<Stage::InstanceLog> l(s.t.log->instanceLog("instance0"));
       for (int i = 0; i < 60; ++i) l->logEnq(Stage::LogEntry(100.0 + i, String8("entry")));
       for (int i = 0; i < 15; ++i) l->logDeq();
       l->logIs(l->log().head()->index(), Stage::LogEntry(0.5, String8("rewritten")));
       l->logMetadataIs(l->logMetadata());
     }},
    churnRow<AgentEvents>("AgentConfigEvents"),
    churnRow<StatusStages>("StatusStages"),
    churnRow<StatusInstances>("StatusInstances"),
    churnRow<ProgressDirProgress>("ProgressDirProgress"),
    churnRow<LogInstanceLogs>("LogInstanceLogs"),
};

struct Case {
  KindRow kind;
  bool immediate;
  bool noRoom;
  Wire wire;
};

std::vector<Case> everyCase() {
  std::vector<Case> v;
  for (const KindRow& k : kKinds) {
    for (bool immediate : {false, true}) {
      for (bool noRoom : {false, true}) {
        for (Wire w : {Wire::localPair, Wire::socketpair}) v.push_back({k, immediate, noRoom, w});
      }
    }
  }
  return v;
}

std::string caseName(const ::testing::TestParamInfo<Case>& p) {
  return std::string(p.param.kind.name) + (p.param.immediate ? "_Immediate" : "_FlowControlled") +
         (p.param.noRoom ? "_NoRoomThenRoom" : "_Room") +
         (p.param.wire == Wire::localPair ? "_LocalPair" : "_Socketpair");
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << caseName(::testing::TestParamInfo<Case>(c, 0));
}

class DeferredDeliveryTest : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(EveryKind, DeferredDeliveryTest, ::testing::ValuesIn(everyCase()),
                         caseName);

TEST_P(DeferredDeliveryTest, WhatIsOwedReachesThePeerAndNothingStaysOwed) {
  const Case& c = GetParam();
  const Flags flags = c.immediate ? immediateFlags : liveFlags;
  Link link(c.wire);
  Tree t = Tree::make();
  std::vector<Ptr<Vek::Entity>> roots = t.roots();
  Scene scene{t, roots, [&](const Ptr<Vek::Entity>& e) {
                e->vekNboAttrLogSaIs(flags, 1, link.source->out(), nullptr)->doSerializeOrphan();
              }};
  for (const Ptr<Vek::Entity>& e : t.roots()) scene.announce(e);
  c.kind.prepare(scene);
  ASSERT_TRUE(link.settle());
  ASSERT_TRUE(treeText(link.host.roots) == treeText(roots))
      << textDiff(treeText(link.host.roots), treeText(roots));

  if (c.noRoom) {
    // The mirror stops reading; changes of a filler run the output out of room.
    for (int i = 0; i < 200000 && link.source->out()->hasSufficientBuffer(); ++i) {
      t.status->sortedIs(!t.status->sorted());
      link.sourceOnly.pass(0);
    }
    ASSERT_FALSE(link.source->out()->hasSufficientBuffer());
  }
  c.kind.change(scene);
  if (c.noRoom) {
    EXPECT_GT(link.source->demuxer()->flowsOwed(), 0u) << "nothing was deferred";
  }
  EXPECT_EQ(link.source->demuxer()->flowsOffSchedule(), std::vector<Vek::EntityId>{});

  ASSERT_TRUE(link.settle());
  EXPECT_EQ(link.both.failures, std::vector<std::string>{});
  const std::string mirrored = treeText(link.host.roots);
  const std::string expected = treeText(roots);
  EXPECT_TRUE(mirrored == expected) << textDiff(mirrored, expected);
  EXPECT_EQ(link.source->demuxer()->flowsOwing(), std::vector<Vek::EntityId>{});
  EXPECT_EQ(link.mirror->demuxer()->flowsOwing(), std::vector<Vek::EntityId>{});
}

// ---- Random runs ----

struct RandomRun {
  Wire wire;
  std::uint64_t seed;
};

std::string wireName(Wire w) { return w == Wire::localPair ? "LocalPair" : "Socketpair"; }

std::string randomRunName(const ::testing::TestParamInfo<RandomRun>& p) {
  return wireName(p.param.wire) + "_Seed" + std::to_string(p.param.seed);
}

void PrintTo(const RandomRun& r, std::ostream* os) {
  *os << randomRunName(::testing::TestParamInfo<RandomRun>(r, 0));
}

std::vector<RandomRun> runs(std::initializer_list<std::uint64_t> seeds) {
  std::vector<RandomRun> v;
  for (Wire w : {Wire::localPair, Wire::socketpair}) {
    for (std::uint64_t s : seeds) v.push_back({w, s});
  }
  return v;
}

// The mounted tree and a script, with the reader's pauses drawn from the seed.
struct RandomScene {
  Link link;
  Tree t = Tree::make();
  Script script;
  std::mt19937_64 rng;

  RandomScene(const RandomRun& r, Flags flags) : link(r.wire), script(r.seed), rng(r.seed) {
    for (const Ptr<Vek::Entity>& e : t.roots())
      e->vekNboAttrLogSaIs(flags, 1, link.source->out(), nullptr)->doSerializeOrphan();
  }
  // The source goes on while the reader rests now and then, for up to `pause` rounds.
  void drive(int pause) {
    if (rng() % 4 == 0) {
      for (int i = static_cast<int>(rng() % pause); i > 0; --i) link.sourceOnly.pass(0);
    } else {
      link.both.pass(0);
    }
  }
  void expectInStep() {
    ASSERT_TRUE(link.settle());
    EXPECT_EQ(link.both.failures, std::vector<std::string>{});
    const std::string mirrored = treeText(link.host.roots);
    const std::string expected = treeText(t);
    EXPECT_TRUE(mirrored == expected) << textDiff(mirrored, expected);
    EXPECT_EQ(link.source->demuxer()->flowsOwing(), std::vector<Vek::EntityId>{});
  }
};

// Changes of every kind in batches, the immediate mode, a reader that falls behind: the
// output runs full again and again.
class ImmediateFullOutputTest : public ::testing::TestWithParam<RandomRun> {};

INSTANTIATE_TEST_SUITE_P(Seeds, ImmediateFullOutputTest, ::testing::ValuesIn(runs({1, 2, 3})),
                         randomRunName);

TEST_P(ImmediateFullOutputTest, EveryKindOfChangeReachesTheMirror) {
  RandomScene s(GetParam(), immediateFlags);
  bool ranFull = false;
  while (s.script.counts().total < 20000) {
    s.script.steps(s.t, 1 + s.rng() % 400);
    ranFull = ranFull || !s.link.source->out()->hasSufficientBuffer();
    s.drive(40);
  }
  EXPECT_TRUE(ranFull) << "the output never ran full";
  s.expectInStep();
}

// Long texts on every chunked attribute, flow-controlled, a reader that pauses at random.
class ChunkedTextsPausedReaderTest : public ::testing::TestWithParam<RandomRun> {};

INSTANTIATE_TEST_SUITE_P(Seeds, ChunkedTextsPausedReaderTest,
                         ::testing::ValuesIn(runs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})),
                         randomRunName);

TEST_P(ChunkedTextsPausedReaderTest, EveryTextReachesTheMirror) {
  RandomScene s(GetParam(), liveFlags);
  while (s.script.counts().total < 1500) {
    s.script.textStep(s.t);
    s.drive(8);
  }
  s.expectInStep();
}

// The same over TCP between two processes: the source writes its texts and ends once
// nothing is owed; the mirror reads with pauses at random.
class ChunkedTextsOverTcpTest : public ::testing::TestWithParam<std::uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Seeds, ChunkedTextsOverTcpTest, ::testing::Range<std::uint64_t>(1, 13),
                         [](const ::testing::TestParamInfo<std::uint64_t>& p) {
                           return "Seed" + std::to_string(p.param);
                         });

constexpr std::uint64_t kTcpTexts = 1500;

// Small segments go at once: with 4 KiB buffers, waiting for acknowledgements would
// make the run slow, not different.
void noDelay(const SocketEndpoint& e) {
  const int on = 1;
  ::setsockopt(e.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TEST_P(ChunkedTextsOverTcpTest, EveryTextReachesTheMirrorAndTheSourceEnds) {
  const std::uint64_t seed = GetParam();
  Ptr<SocketListener> listener = SocketListener::listenTcp("127.0.0.1");
  int pid = 0;
  inChild(
      [&] {
        Ptr<SocketEndpoint> e = SocketEndpoint::connectTcp("127.0.0.1", listener->port(), "mirror");
        e->socketBuffersIs(4096, 4096);
        noDelay(*e);
        e->out()->bufferCapacityIs(kSmallCapacity);
        Tree t = Tree::make();
        mount(t, e->out());
        Script script(seed);
        Loop loop({e});
        loop.timeoutMs = 15000;
        bool ranFull = false;
        while (script.counts().total < kTcpTexts && !e->closed()) {
          script.textStep(t);
          loop.pass(0);
          ranFull = ranFull || !e->out()->hasSufficientBuffer();
        }
        // Ends only once everything is written and nothing is owed.
        if (!loop.runUntil([&] {
              return e->bufferedOutBytes() == 0 && e->demuxer()->flowsOwed() == 0 &&
                     !e->out()->resumeWanted();
            }))
          return false;
        for (const Ptr<Vek::Entity>& root : t.roots()) root->vekNboAttrLogSaDel(e->out());
        e->close();
        return ranFull;  // else the run showed nothing of the flow control
      },
      pid);
  Ptr<SocketEndpoint> mirror;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!mirror && std::chrono::steady_clock::now() < until) {
    mirror = listener->accepted("source");
    if (!mirror) ::usleep(1000);
  }
  ASSERT_TRUE(mirror) << "no source connected";
  mirror->socketBuffersIs(32768, 32768);
  noDelay(*mirror);
  Host host;
  host.serve(*mirror);
  Loop loop({mirror});
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!mirror->closed() && std::chrono::steady_clock::now() < end) {
    loop.pass(1);
    if (rng() % 4 == 0) ::usleep(static_cast<useconds_t>(rng() % 8000));
  }
  EXPECT_EQ(waitChild(pid, 20000), 0)
      << "the source did not end with nothing owed, or its output never ran full";
  EXPECT_EQ(loop.failures, std::vector<std::string>{});
  Tree t = Tree::make();
  Script script(seed);
  while (script.counts().total < kTcpTexts) script.textStep(t);
  const std::string mirrored = treeText(host.roots);
  EXPECT_TRUE(mirrored == treeText(t)) << textDiff(mirrored, treeText(t));
  host.release(*mirror);
}

}  // namespace
