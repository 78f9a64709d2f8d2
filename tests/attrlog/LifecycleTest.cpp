// Creation, binding and lookup of stream adapters, their reactor adapters at the head of
// the reactor list, the switch and zombie rules, owned children and remounting.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AttrLogRuntime.h"
#include "AttrLogTestSupport.h"

namespace AttrLogTest {
namespace {

using Stage::Config;
using Sa = Vek::Entity::VekNboAttrLogSa;
using OutPtr = Ptr<const Vek::NboAttrLog::Out>;

// An ordinary reactor that joins the tail of the list.
struct Tail : Config::Notifiee {
  int changes = 0;
  void onStageTimeoutIsFatal() override { ++changes; }
};

// Walks the intrusive list from its head and collects what vekRawReactor() gives for each node.
// For a reactor adapter that is the stream adapter behind it, so the result can be compared with
// adapter pointers. The pointers hold no references and are good only while the reactors live.
std::vector<Vek::PtrInterface::NotifieeConst*> reactorsOf(const Config& e) {
  std::vector<Vek::PtrInterface::NotifieeConst*> r;
  for (auto* p = e.vekReactorList().head(); p; p = p->fwkListNext) r.push_back(p->vekRawReactor());
  return r;
}

TEST(CreationTest, SecondRequestOnOneOutputGivesTheSameAdapter) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Sa> a = e->vekNboAttrLogSaIs(live, 1, c.out, nullptr);
  Ptr<Sa> b = e->vekNboAttrLogSaIs(live, 1, c.out, nullptr);
  EXPECT_EQ(a, b);
  // One reactor in the list shows that the second request made nothing new, not even an adapter
  // that was dropped again.
  EXPECT_EQ(e->vekReactorList().count(), 1u);
  // Other notification bits are taken over; the others stay.
  Ptr<Sa> d = e->vekNboAttrLogSaIs(0x4000000u | 0x8000000u, 1, c.out, nullptr);
  EXPECT_EQ(d, a);
  EXPECT_TRUE(a->flag(0x8000000u));
  EXPECT_TRUE(a->flag(0x100000u)) << "0x100000 lies outside the notification bits";
  // Drops what was recorded so far, so the count below covers only the change that follows.
  c.forget();
  e->stageTimeoutIsFatalIs(true);
  EXPECT_EQ(c.out->messages(), 0u) << "the change waits (0x8000000), sent once";
}

TEST(CreationTest, NullOutputIsRefused) {
  Ptr<Config> e = Stage::configFactory("c");
  try {
    e->vekNboAttrLogSaIs(live, 1, nullptr, nullptr);
    // Reached only when the call returns normally. The explicit try is needed because the text of
    // the exception is checked, not just its type.
    ADD_FAILURE() << "no error";
  } catch (const Vek::RangeException& x) {
    // The message names the call, the argument and the cure.
    EXPECT_STREQ(x.what(),
                 "null ValidPtr: vekNboAttrLogSaIs of /c: the output (third argument) is null; "
                 "pass the connection's Endpoint::out()");
  }
  // The refusal comes before anything joins the entity's list, so a failed call leaves the entity
  // as it was.
  EXPECT_EQ(e->vekReactorList().count(), 0u);
}

// An adapter of a class other than the entity type's, standing in the entity's reactor
// list through a reactor of its own.
struct ForeignSa : Vek::Entity::VekNboAttrLogSa {
  using VekNboAttrLogSa::VekNboAttrLogSa;
};
// Names the foreign adapter as its raw reactor, which lets the entity's lookup arrive at that
// adapter. It keeps a plain pointer, so the adapter must outlive it; in the test below `foreign`
// is declared first and therefore goes last.
struct ForeignReactor : Config::Notifiee {
  explicit ForeignReactor(ForeignSa* sa) : sa(sa) {}
  Vek::PtrInterface::NotifieeConst* vekRawReactor() const override { return sa; }
  ForeignSa* sa;
};

TEST(CreationTest, AdapterOfAnotherClassOnTheOutputIsReplaced) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  // Built directly and not through the entity, so the demultiplexer entry and the place in the
  // reactor list have to be set up by hand in the next steps.
  auto foreign = Vek::make<ForeignSa>(live, 1u, Ptr<Vek::NboAttrLog::Out>(c.out), nullptr);
  const Vek::EntityId foreignId = c.demux->newEntityId(false);
  foreign->doEntityIdIs(foreignId, c.demux, true);
  auto reactor = Vek::make<ForeignReactor>(foreign.ptr());
  reactor->notifierIs(e);
  reactor->isRegisteredNotifieeIs(true);
  // Both ways to the foreign adapter must work beforehand, or its absence later would prove
  // nothing.
  ASSERT_EQ(e->vekNboAttrLogSa(OutPtr(c.out)), Ptr<Sa>(foreign));
  ASSERT_EQ(c.demux->adapter(foreignId), Ptr<Sa>(foreign));

  Ptr<Sa> a = e->vekNboAttrLogSaIs(live, 1, c.out, nullptr);
  // ForeignSa derives only from the general adapter class, so this cast would give null if the
  // foreign adapter had been returned again.
  EXPECT_TRUE(dynamic_cast<Config::VekNboAttrLogSa*>(a.ptr()));
  EXPECT_FALSE(c.demux->adapter(foreignId)) << "the foreign adapter left the demultiplexer";
  EXPECT_EQ(e->vekNboAttrLogSa(OutPtr(c.out)), a);
  EXPECT_EQ(e->vekNboAttrLogSaIs(live, 1, c.out, nullptr), a);
  // This reactor was registered by hand, so it is also taken off by hand while the entity is still
  // alive.
  reactor->isRegisteredNotifieeIs(false);
}

TEST(CreationTest, AdapterWithoutWeakFlagHoldsItsEntity) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  // Counts are compared with this starting value, so the test does not depend on how many
  // references a fresh entity has.
  const auto before = e->references();
  Ptr<Sa> strong = e->vekNboAttrLogSaIs(live, 1, c.out, nullptr);
  EXPECT_EQ(e->references(), before + 1);
  // A second connection is needed: a request on c.out would give back the strong adapter instead
  // of making a weak one.
  Connection d;
  Ptr<Sa> weak = e->vekNboAttrLogSaIs(live | 0x40u, 1, d.out, nullptr);
  EXPECT_EQ(e->references(), before + 1);
  // The weak adapter still reaches its entity, but through a pointer that is not counted.
  EXPECT_EQ(weak->vekNotifierEntity(), e.ptr());
}

TEST(ReactorListTest, AdaptersAtTheHeadNewestFirstOthersAtTheTail) {
  Connection c1, c2;
  Ptr<Config> e = Stage::configFactory("c");
  auto tail = Vek::make<Tail>();
  tail->notifierIs(e);
  tail->isRegisteredNotifieeIs(true);
  // The tail reactor is already listed, so the list grows from {tail} to {a1, tail} and then to
  // {a2, a1, tail}. Joining first does not keep it in front of adapters that come later.
  auto a1 = c1.mount(*e);
  auto a2 = c2.mount(*e);
  const std::vector<Vek::PtrInterface::NotifieeConst*> order = {a2.ptr(), a1.ptr(), tail.ptr()};
  EXPECT_EQ(reactorsOf(*e), order);
  e->stageTimeoutIsFatalIs(true);
  EXPECT_EQ(c1.out->messages(), 1u);
  EXPECT_EQ(c2.out->messages(), 1u);
  EXPECT_EQ(tail->changes, 1);
  // Detaches the tail reactor from the entity before either of them is destroyed.
  tail->notifierIs(nullptr);
}

TEST(ReactorListTest, SwitchOffLeavesTheListAndOnRejoinsAtTheHead) {
  Connection c1, c2;
  Ptr<Config> e = Stage::configFactory("c");
  auto a1 = c1.mount(*e);
  auto a2 = c2.mount(*e);
  // The list goes from {a2, a1} to {a2}, and after the switch back on to {a1, a2}. An adapter does
  // not get its old place back; it counts as the newest again.
  a1->hasNotificationActiveIs(false);
  EXPECT_FALSE(a1->reactorAdapter()->hasNotificationActive());
  EXPECT_EQ(reactorsOf(*e), (std::vector<Vek::PtrInterface::NotifieeConst*>{a2.ptr()}));
  EXPECT_FALSE(e->vekNboAttrLogSa(OutPtr(c1.out))) << "a switched-off adapter is not found";
  a1->reactorAdapter()->hasNotificationActiveIs(true);  // from the reactor's side
  EXPECT_TRUE(a1->hasNotificationActive());
  EXPECT_EQ(reactorsOf(*e), (std::vector<Vek::PtrInterface::NotifieeConst*>{a1.ptr(), a2.ptr()}));
}

TEST(ReactorListTest, ZombieMarkSwitchesBothOffAndBackOnlyTheReactor) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  a->vekDoZombieReactors(true);
  EXPECT_TRUE(a->vekMarkedForDeletion());
  EXPECT_TRUE(a->reactorAdapter()->vekMarkedForDeletion());
  EXPECT_FALSE(a->hasNotificationActive());
  EXPECT_EQ(e->vekReactorList().count(), 0u);
  // Clearing the mark does not restore the state from before. The reactor is switched on and
  // listed again, while the adapter's own switch stays off, so the two switches can differ after
  // this call.
  a->vekDoZombieReactors(false);
  EXPECT_FALSE(a->vekMarkedForDeletion());
  EXPECT_FALSE(a->reactorAdapter()->vekMarkedForDeletion());
  EXPECT_TRUE(a->reactorAdapter()->hasNotificationActive());
  EXPECT_FALSE(a->hasNotificationActive()) << "the marked reactor did not forward the switch";
  EXPECT_EQ(e->vekReactorList().count(), 1u);
}

TEST(ReactorListTest, ZeroReferencesSwitchesThePairOff) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  // The hook is called by hand while `a` still holds the adapter, so its effect can be read
  // without anything being destroyed.
  a->reactorAdapter()->onZeroReferences();
  EXPECT_FALSE(a->reactorAdapter()->hasNotificationActive());
  EXPECT_FALSE(a->hasNotificationActive());
  EXPECT_EQ(e->vekReactorList().count(), 0u);
}

TEST(ReactorListTest, ReactorAdapterOutlivingItsAdapterIsInert) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  // Holds only the reactor half of the pair. It does not keep the stream adapter alive.
  Ptr<Config::VekNboAttrLogSa::VekNboAttrLogSaAdapter_> r = a->reactorAdapter();
  // The demultiplexer has to let go of the adapter first, otherwise clearing `a` below would not
  // drop the last reference.
  e->vekNboAttrLogSaDel(OutPtr(c.out));
  a = nullptr;  // the last reference: the adapter goes, its reactor stays held here
  EXPECT_FALSE(r->vekReactorAdapter());
  EXPECT_EQ(e->vekReactorList().count(), 0u);
  // The hooks are called directly, past the empty reactor list, to show that each one copes with a
  // missing stream adapter. The change on the entity afterwards covers the ordinary path.
  r->onStageTimeoutIsFatal();
  r->onEnabled("k");
  r->onZeroReferences();
  e->stageTimeoutIsFatalIs(true);
  EXPECT_EQ(c.out->messages(), 0u);
}

// A weak adapter (0x40), its entity and its connection, gone in each order. The entity
// leaves no pointer to itself in the adapter, its reactor or the output's index.
enum class Gone { entity, adapter, connection };

// One order of destruction. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores; the order lists each of the three ends once.
struct WeakEndRow {
  const char* name;
  std::vector<Gone> order;
};

class WeakAdapterEndTest : public ::testing::TestWithParam<WeakEndRow> {};

TEST_P(WeakAdapterEndTest, NothingReadsTheEntityAfterItWent) {
  auto c = std::make_unique<Connection>();
  Ptr<Config> e = Stage::configFactory("c");
  const Vek::Entity* const key = e.ptr();  // compared only, never read
  Ptr<Sa> a = e->vekNboAttrLogSaIs(live | Sa::weakEntityFlag, 1, c->out, nullptr);
  // One message shows that the weak adapter works before anything is taken away.
  e->stageTimeoutIsFatalIs(true);
  ASSERT_EQ(c->out->messages(), 1u);
  // A reference of its own keeps the output alive after the connection is reset, so its index can
  // still be asked at the end.
  Ptr<VekTest::RecordingOut> out = c->out;
  bool entityGone = false;
  for (Gone g : GetParam().order) {
    switch (g) {
      case Gone::entity:
        // With exactly one reference left, clearing `e` really destroys the entity. If the adapter
        // held one too, the rest of the case would test nothing.
        ASSERT_EQ(e->references(), 1u) << "the weak adapter holds no reference";
        e = nullptr;
        entityGone = true;
        // In the orders that drop the adapter first, `a` is already null here.
        if (a) {
          EXPECT_FALSE(a->vekNotifierEntity());
          EXPECT_FALSE(a->listedIn());
          // There is no expectation on this call: it only has to return without touching the
          // entity that went.
          a->vekInstantiateSerialize();
        }
        EXPECT_EQ(out->listedAdapter(key).second, 0u);
        break;
      case Gone::adapter:
        // Off its demultiplexer, the adapter goes with this last reference.
        if (c && a->entityId()) c->demux->reactorDel(a->entityId());
        // When the connection went first, `c` is null and the demultiplexer step above is skipped.
        a = nullptr;
        if (!entityGone) {
          EXPECT_EQ(e->vekReactorList().count(), 0u);
          const auto sent = out->messages();
          // The value was set to true at the start, so false is a real change that a reactor left
          // in the list could still send.
          e->stageTimeoutIsFatalIs(false);
          EXPECT_EQ(out->messages(), sent);
        }
        break;
      case Gone::connection:
        c.reset();
        break;
    }
  }
  // Asked again after all three ends, because the check in the entity case runs before the later
  // steps of that order.
  EXPECT_EQ(out->listedAdapter(key).second, 0u);
}

// The six rows are all the orders of three ends (3 * 2 * 1), and each name spells out its order.
std::vector<WeakEndRow> weakEnds() {
  using G = Gone;
  return {
      {"EntityAdapterConnection", {G::entity, G::adapter, G::connection}},
      {"EntityConnectionAdapter", {G::entity, G::connection, G::adapter}},
      {"AdapterEntityConnection", {G::adapter, G::entity, G::connection}},
      {"AdapterConnectionEntity", {G::adapter, G::connection, G::entity}},
      {"ConnectionEntityAdapter", {G::connection, G::entity, G::adapter}},
      {"ConnectionAdapterEntity", {G::connection, G::adapter, G::entity}},
  };
}

INSTANTIATE_TEST_SUITE_P(Orders, WeakAdapterEndTest, ::testing::ValuesIn(weakEnds()),
                         [](const ::testing::TestParamInfo<WeakEndRow>& i) {
                           // Gives readable names such as
                           // Orders/WeakAdapterEndTest.NothingReadsTheEntityAfterItWent/EntityAdapterConnection
                           // in place of a running number.
                           return i.param.name;
                         });

TEST(LookupTest, MissingDemultiplexerSkipsOnlyTheUnifiedStep) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto bare = Vek::make<VekTest::RecordingOut>();  // no input, no demultiplexer
  Ptr<Sa> onBare = e->vekNboAttrLogSaIs(live, 1, bare, nullptr);
  // This adapter stands in front of the one on `bare`, so the lookups below cannot succeed by
  // simply taking the head of the list.
  auto onC = c.mount(*e);  // now first in the list
  EXPECT_EQ(e->vekNboAttrLogSa(OutPtr(bare)), onBare);
  EXPECT_EQ(e->vekNboAttrLogSaIs(live, 1, bare, nullptr), onBare)
      << "no second adapter on one output";
  EXPECT_EQ(e->vekReactorList().count(), 2u);
  e->stageTimeoutIsFatalIs(true);
  EXPECT_EQ(bare->messages(), 1u) << "each change is sent once per output";
  // Lookup and creation work without a demultiplexer, but removal goes through it, so the call
  // gives null.
  EXPECT_EQ(e->vekNboAttrLogSaDel(OutPtr(bare)), nullptr) << "no demultiplexer: nothing to remove";
}

TEST(LookupTest, NullOutputFindsAnAdapterWithoutOutput) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  // A null output is a valid question that asks for an adapter without an output. The mounted
  // adapter has one, so it does not match.
  EXPECT_FALSE(e->vekNboAttrLogSa(OutPtr()));
  // The remount takes away the output but leaves the reactor listed, which is what the null lookup
  // needs to find it.
  a->doRemountSelf(nullptr);
  EXPECT_EQ(e->vekNboAttrLogSa(OutPtr()), Ptr<Sa>(a));
}

TEST(LookupTest, UnifiedAdaptersOnMarkedInputsAreFoundWithoutOutput) {
  Connection c, d;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  auto b = d.mount(*e);
  a->doEntityIdIs(0x45, c.demux, true);
  b->doEntityIdIs(0x47, d.demux, true);
  // The ids alone are not enough. Until the inputs are marked, neither lookup gives an adapter.
  EXPECT_FALSE(e->vekNboAttrLogSa(OutPtr()));
  EXPECT_FALSE(e->vekNboAttrLogSaForMsgChannel(a));
  c.in->messageChannelMarkIs(true);
  d.in->messageChannelMarkIs(true);
  EXPECT_EQ(e->vekNboAttrLogSa(OutPtr()), Ptr<Sa>(b)) << "the newest first";
  EXPECT_EQ(e->vekNboAttrLogSaForMsgChannel(b), Ptr<Sa>(a)) << "never the adapter given";
  // A given output decides by itself: `a` is found although `b` stands in front of it and would
  // win the lookup without an output.
  EXPECT_EQ(e->vekNboAttrLogSa(OutPtr(c.out)), Ptr<Sa>(a));
}

TEST(LookupTest, DelRemovesTheAdapterFromItsDemultiplexer) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  // Read before the removal, so the demultiplexer can be asked for the same id afterwards.
  const Vek::EntityId id = a->entityId();
  ASSERT_EQ(c.demux->adapter(id), Ptr<Sa>(a));
  EXPECT_EQ(e->vekNboAttrLogSaDel(OutPtr(c.out)), Ptr<Sa>(a));
  EXPECT_FALSE(c.demux->adapter(id));
  Ptr<Config> other = Stage::configFactory("o");
  // An entity with no adapter on this output gets null back, not an error.
  EXPECT_FALSE(other->vekNboAttrLogSaDel(OutPtr(c.out)));
}

TEST(LookupTest, MessageChannelSiblingNeedsAUnifiedIdOnAMarkedInput) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  EXPECT_FALSE(e->vekNboAttrLogSaForMsgChannel(a));
  // Here null is a broken precondition and throws, unlike the null output of vekNboAttrLogSa,
  // which is a valid query.
  EXPECT_THROW(e->vekNboAttrLogSaForMsgChannel(nullptr), Vek::InternalException);
}

// The lookup of an output's adapter follows the adapter through every move of its
// reactor or its output.
TEST(LookupTest, AdapterIsFoundExactlyWhileListedOnTheOutput) {
  // `move` acts on an adapter mounted on a first connection and may use the second one, `to`. The
  // two flags say on which output the adapter must be found afterwards; no row expects both.
  struct Case {
    const char* name;
    std::function<void(Config::VekNboAttrLogSa&, Connection& to)> move;
    bool onFrom, onTo;
  };
  const std::vector<Case> cases = {
      {"mounted", [](Config::VekNboAttrLogSa&, Connection&) {}, true, false},
      {"switched off",
       [](Config::VekNboAttrLogSa& a, Connection&) { a.hasNotificationActiveIs(false); }, false,
       false},
      {"switched off and on",
       [](Config::VekNboAttrLogSa& a, Connection&) {
         a.hasNotificationActiveIs(false);
         a.hasNotificationActiveIs(true);
       },
       true, false},
      {"zombie", [](Config::VekNboAttrLogSa& a, Connection&) { a.vekDoZombieReactors(true); },
       false, false},
      {"zombie and back",
       [](Config::VekNboAttrLogSa& a, Connection&) {
         // The adapter's own switch stays off after this pair of calls, yet the adapter is
         // expected to be found: the lookup goes by the reactor's place in the list, not by that
         // switch.
         a.vekDoZombieReactors(true);
         a.vekDoZombieReactors(false);
       },
       true, false},
      {"remounted", [](Config::VekNboAttrLogSa& a, Connection& to) { a.doRemountSelf(to.out); },
       false, true},
      {"remounted while off",
       [](Config::VekNboAttrLogSa& a, Connection& to) {
         // The output changes while the reactor is in no list. Rejoining must file the adapter
         // under the new output and leave nothing under the old one.
         a.hasNotificationActiveIs(false);
         a.doRemountSelf(to.out);
         a.hasNotificationActiveIs(true);
       },
       false, true},
      {"detached", [](Config::VekNboAttrLogSa& a, Connection&) { a.doRemountSelf(nullptr); }, false,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets new connections and a new entity, so no move can influence the next row.
    Connection from, to;
    Ptr<Config> e = Stage::configFactory("c");
    auto a = from.mount(*e);
    k.move(*a, to);
    EXPECT_EQ(e->vekNboAttrLogSa(OutPtr(from.out)), k.onFrom ? Ptr<Sa>(a) : nullptr);
    EXPECT_EQ(e->vekNboAttrLogSa(OutPtr(to.out)), k.onTo ? Ptr<Sa>(a) : nullptr);
  }
}

TEST(LookupTest, AdapterThatWentIsNotFound) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  {
    // Declared in a block of its own, so the last reference goes at the closing brace and the
    // lookup below runs when the adapter no longer exists.
    auto a = c.mount(*e);
    e->vekNboAttrLogSaDel(OutPtr(c.out));
  }
  EXPECT_FALSE(e->vekNboAttrLogSa(OutPtr(c.out))) << "an adapter that went is not found";
  Ptr<Sa> b = c.mount(*e);
  EXPECT_EQ(e->vekNboAttrLogSa(OutPtr(c.out)), b);
}

TEST(LookupTest, TwoAdaptersOnOneOutputGiveTheNewest) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  // Uses the constructor because vekNboAttrLogSaIs would return `a` for an output that already has
  // an adapter.
  Ptr<Sa> b(new Config::VekNboAttrLogSa(live, e, 1, c.out, nullptr), Vek::adoptRef);
  // Switching on puts the reactor of `b` at the head of the list, which makes it the newest of the
  // two.
  b->hasNotificationActiveIs(true);
  EXPECT_EQ(e->vekNboAttrLogSa(OutPtr(c.out)), b);
  // With `b` out of the list the lookup must fall back to `a`. Forgetting the output altogether
  // when one of its adapters leaves would break this.
  b->hasNotificationActiveIs(false);
  EXPECT_EQ(e->vekNboAttrLogSa(OutPtr(c.out)), Ptr<Sa>(a));
}

// Reactors and index entries one lookup visits, on an entity mounted on n connections.
struct LookupSteps {
  // `first` is the cost for the oldest adapter, `last` for the newest, and `missing` for an output
  // on which the entity has no adapter.
  std::size_t connections;
  std::uint64_t first, last, missing;
};

LookupSteps lookupSteps(std::size_t n) {
  std::vector<std::unique_ptr<Connection>> cs;
  Ptr<Config> e = Stage::configFactory("c");
  for (std::size_t i = 0; i < n; ++i) {
    cs.push_back(std::make_unique<Connection>());
    cs.back()->mount(*e);
  }
  Connection other;
  // A reference to a running counter. Only differences are used, so steps counted earlier do not
  // matter.
  std::uint64_t& steps = Stage::AttrLog::adapterLookupSteps();
  auto cost = [&](Connection& c) {
    const std::uint64_t before = steps;
    e->vekNboAttrLogSa(OutPtr(c.out));
    return steps - before;
  };
  // For n = 1 the front and the back are the same connection, so `first` and `last` measure the
  // same lookup.
  return {n, cost(*cs.front()), cost(*cs.back()), cost(other)};
}

TEST(LookupTest, CostDoesNotGrowWithConnections) {
  const LookupSteps one = lookupSteps(1);
  // A lookup that walked the reactor list would need about 1000 times the steps for the oldest or
  // the missing adapter at n = 1000, so equality with the single connection rules such a walk out.
  for (std::size_t n : {10u, 100u, 1000u}) {
    const LookupSteps many = lookupSteps(n);
    EXPECT_EQ(many.first, one.first) << n << " connections, the oldest adapter";
    EXPECT_EQ(many.last, one.last) << n << " connections, the newest adapter";
    EXPECT_EQ(many.missing, one.missing) << n << " connections, no adapter on the output";
  }
}

TEST(LookupTest, ReferenceChangeCostsTheSameOnEachConnection) {
  auto perChange = [](std::size_t n) {
    std::vector<std::unique_ptr<Connection>> cs;
    Ptr<Stage::AgentConfig> agents = Stage::agentConfigFactory("ac");
    Ptr<Stage::EventConfig> targets[] = {agents->eventIs("a", "ag"), agents->eventIs("b", "ag")};
    Ptr<Stage::StageStatus> s = Stage::stageStatusFactory("s");
    for (std::size_t i = 0; i < n; ++i) {
      cs.push_back(std::make_unique<Connection>());
      // Both possible targets are mounted and marked as announced on each connection before the
      // status is mounted, and the change below is then expected to send a single message per
      // connection.
      for (auto& t : targets) cs.back()->mount(*t)->announcedIs(true);
      cs.back()->mount(*s);
    }
    std::uint64_t& steps = Stage::AttrLog::adapterLookupSteps();
    // Taken after all the mounting, so only the steps of the reference change are counted.
    const std::uint64_t before = steps;
    s->eventIs(targets[1]);
    // Without this check a low step count could also mean that some connection was sent nothing.
    for (auto& c : cs) EXPECT_EQ(c->out->messages(), 1u);
    return steps - before;
  };
  const std::uint64_t one = perChange(1);
  // Guards the comparison below: if the counter never moved, 0 == n * 0 would pass for every n.
  EXPECT_GT(one, 0u);
  // The total grows with n because each connection is served, but the share of each stays equal:
  // 10 connections cost 10 * one steps.
  for (std::size_t n : {10u, 100u}) EXPECT_EQ(perChange(n), n * one) << n << " connections";
}

TEST(DispatchTest, DoNotificationDrivesTheHookOfAnIdOrItsNegation) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  c.forget();
  Vek::String8 key("gone");
  // The negative id replays the deletion of an entry of 262. Only the key is sent, so the entry
  // need not exist in the entity.
  a->doNotification(-262, &key);
  EXPECT_EQ(c.items(), withId(message("{E, -262, 1, 0, 0, 0}", "string \"gone\""), a->entityId()));
  a->doNotification(999, &key);
  // A scalar takes no key. Of these last two calls only this one is expected to send, which with
  // the deletion above makes two messages.
  a->doNotification(261, nullptr);
  EXPECT_EQ(c.out->messages(), 2u);
}

// The items with the entity id of every header written as "E".
std::vector<std::string> anonymous(std::vector<std::string> items, Vek::EntityId id) {
  // The brace and the comma are part of the pattern, so id 12 does not match inside "{123,". With
  // id 300, "header {300, 262, 1, 0, 0, 0}" becomes "header {E, 262, 1, 0, 0, 0}".
  const std::string own = "{" + std::to_string(id) + ",";
  for (std::string& i : items) {
    // Items that do not contain the pattern, such as tokens and strings, pass through unchanged.
    if (auto at = i.find(own); at != std::string::npos) i.replace(at, own.size(), "{E,");
  }
  return items;
}

// doNotification replays one change to the adapter's own hook, present or deleted: a
// collection entry by its key (a StageInfo, a queue index), a scalar without one.
struct ReplayedChange {
  // `run` builds its own entity, replays one change on the given connection and returns the
  // recorded items with the id made anonymous, so `items` can be written as constants.
  std::string what;
  std::function<std::vector<std::string>(Connection&)> run;
  std::vector<std::string> items;
};

TEST(DispatchTest, DoNotificationOfEveryKeyKind) {
  const std::vector<ReplayedChange> rows = {
      {"EventConfig error entry",
       [](Connection& c) {
         // The AgentConfig is a temporary of this statement; `e` holds only the event that came
         // from it.
         auto e = Stage::agentConfigFactory("a")->eventIs("e", "g");
         // Set before the mount, and the record is cleared after it, so the 7 in the expected
         // items can only come from the replay reading the entity.
         e->errorIs("k", 7);
         auto a = c.mount(*e);
         c.forget();
         Vek::String8 key("k");
         // The key is passed by address, and its type has to suit the attribute: a String8 here,
         // an unsigned index for the log, a StageInfo for the global config.
         a->doNotification(262, &key);
         return anonymous(c.items(), a->entityId());
       },
       {"header {E, 262, 1, 0, 0, 0}", "token 1", "string \"k\"", "u32 7", "token 3"}},
      {"EventConfig timeout",
       [](Connection& c) {
         auto e = Stage::agentConfigFactory("a")->eventIs("e", "g");
         auto a = c.mount(*e);
         c.forget();
         a->doNotification(264, nullptr);
         return anonymous(c.items(), a->entityId());
       },
       message("{E, 264, 1, 0, 0, 0}", "double 1")},
      {"InstanceLog deleted index",
       [](Connection& c) {
         auto e = Stage::instanceLogFactory("l");
         auto a = c.mount(*e);
         c.forget();
         // The log has no entry 4. A deletion is sent from the key alone.
         unsigned index = 4;
         a->doNotification(-259, &index);
         return anonymous(c.items(), a->entityId());
       },
       message("{E, -259, 1, 0, 0, 0}", "u32 4")},
      {"StageGlobalConfig StageInfo entry",
       [](Connection& c) {
         auto e = Stage::stageGlobalConfigFactory("g");
         e->doNotStartStageIs(Stage::StageInfo("x", "y"), true);
         auto a = c.mount(*e);
         c.forget();
         Stage::StageInfo key("x", "y");
         a->doNotification(258, &key);
         a->doNotification(259, &key);  // not an attribute of the type
         return anonymous(c.items(), a->entityId());
       },
       {"header {E, 258, 1, 0, 0, 0}", "token 1", "string \"x\"", "string \"y\"", "bool true",
        "token 3"}},
  };
  for (const ReplayedChange& r : rows) {
    SCOPED_TRACE(r.what);
    Connection c;
    const auto items = r.run(c);
    EXPECT_EQ(items, r.items);
  }
}

// The replay ends a collection's open transaction through the adapter's own
// handleAttrTransaction, which closes the collection's FlowIn.
TEST(CreationTest, SyncModeReplaysOnlyInsideAnApplyOnAnOpenConnection) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto a = c.mount(*e);
  const Vek::EntityId id = a->entityId();
  // Puts the incoming flow of this adapter at attribute 263, as if a transaction of that
  // collection had begun and its end were still to come.
  auto open = [&] { c.demux->flowInIs(id)->aidIs(263); };
  // Asks for the flow before reading its attribute, because the flow may be missing.
  auto stillOpen = [&] { return c.demux->flowIn(id) && c.demux->flowIn(id)->aid() == 263; };

  open();
  a->syncModeIs(Vek::StreamAdapter::SyncMode::live);
  EXPECT_TRUE(stillOpen()) << "no apply running: nothing replayed";
  {
    // The apply lasts as long as this anchor, so the braces set its limits.
    Sa::IsActiveAnchor apply(a.ptr());
    a->syncModeIs(Vek::StreamAdapter::SyncMode::live);
  }
  EXPECT_FALSE(stillOpen()) << "the end of 263 was replayed";
  EXPECT_EQ(a->syncMode(), Vek::StreamAdapter::SyncMode::live);

  // The replay above closed the flow, so it has to be opened again for the second half.
  open();
  c.demux->stateIs(Vek::NboAttrLog::Demuxer::closing);
  {
    Sa::IsActiveAnchor apply(a.ptr());
    a->syncModeIs(Vek::StreamAdapter::SyncMode::live);
  }
  EXPECT_TRUE(stillOpen()) << "a connection past open replays nothing";
  EXPECT_EQ(c.out->messages(), 0u);
}

// The replays of the keyed collections' transactions: at construction and at every
// sync mode, only inside an apply. An end deletes the entries still marked, a begin (sync
// mode 2) marks every entry. `enabled` holds a marked "a", `suspended` an unmarked "b".
struct ReplayRow {
  // `aMarked` counts only when `aKept` is true, since a swept entry has no mark left to read.
  std::string what;
  std::function<void(Connection&, Config&)> act;
  bool aKept, aMarked, bMarked;
};

TEST(CreationTest, ReplaysMarkOrSweepTheKeyedCollections) {
  // Mounts and, inside an apply, sets the sync mode.
  auto syncInApply = [](Vek::StreamAdapter::SyncMode mode) {
    return [mode](Connection& c, Config& e) {
      auto a = c.mount(e);
      // The anchor comes after the mount, so the construction itself replays nothing and the
      // result is due to the sync mode alone.
      Sa::IsActiveAnchor apply(a.ptr());
      a->syncModeIs(mode);
    };
  };
  const std::vector<ReplayRow> rows = {
      {"constructed inside an apply: end",
       [](Connection& c, Config& e) { c.mount(e, live | 0x10u); }, false, false, false},
      {"constructed outside an apply", [](Connection& c, Config& e) { c.mount(e); }, true, true,
       false},
      {"sync mode 2 inside an apply: begin", syncInApply(Vek::StreamAdapter::SyncMode::resync),
       true, true, true},
      {"sync mode 1 inside an apply: end", syncInApply(Vek::StreamAdapter::SyncMode::live), false,
       false, false},
  };
  for (const ReplayRow& r : rows) {
    SCOPED_TRACE(r.what);
    Connection c;
    Ptr<Config> e = Stage::configFactory("c");
    e->enabledIs("a", true);
    e->suspendedIs("b", true);
    // The iterator of a collection with one entry stands at "a", so this marks just that entry;
    // "b" in the other collection stays unmarked.
    e->enabledIterator()->vekMarkedForDeletionIs(true);
    r.act(c, *e);
    // Looked up only after the act, because a sweep may have deleted the entry. A missing key
    // gives a null pointer.
    const auto* a = e->enabled()["a"];
    const auto* b = e->suspended()["b"];
    EXPECT_EQ(a != nullptr, r.aKept);
    if (a) {
      EXPECT_EQ(a->vekMarkedForDeletion(), r.aMarked);
    }
    // An end deletes marked entries only, so "b" must survive in all rows.
    ASSERT_TRUE(b);
    EXPECT_EQ(b->vekMarkedForDeletion(), r.bMarked);
    EXPECT_EQ(c.out->messages(), 0u) << "a replayed deletion is not sent back";
  }
}

// Owned children.

TEST(ChildTest, HandOverAnnouncesOnceAndAgainUnlessTold) {
  Connection c;
  Ptr<Stage::Status> s = Stage::statusFactory("st");
  // The owner is mounted before the child exists, so creating the child is enough to give it an
  // adapter on the same output.
  auto sa = c.mount(*s);
  Ptr<Stage::InstanceStatus> i = s->instStatusIs("i");
  auto child =
      Vek::ptr_cast<Stage::InstanceStatus::VekNboAttrLogSa>(i->vekNboAttrLogSa(OutPtr(c.out)));
  ASSERT_TRUE(child);
  // Within the notification bits, the child must carry just what the owner passes on. Bit 0x400000
  // is masked out on the child's side, so having it does not fail the comparison.
  EXPECT_EQ(child->flags() & ~0x400000u & Vek::StreamAdapter::notificationBitMask(),
            sa->flags() & Vek::StreamAdapter::inheritedFlagsMask() &
                Vek::StreamAdapter::notificationBitMask());
  c.forget();
  sa->vekHandleInstStatusSerializeSing("i", i);
  EXPECT_EQ(c.out->messages(), 1u) << "announced again";
  EXPECT_EQ(i->vekNboAttrLogSa(OutPtr(c.out)), Ptr<Sa>(child)) << "no second child adapter";
  // With this bit set, handing over a child that already has its adapter sends nothing. The bit is
  // also expected on the child afterwards.
  sa->flagsIs(0x2000000u, true);
  c.forget();
  sa->vekHandleInstStatusSerializeSing("i", i);
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_TRUE(child->flag(0x2000000u));
}

TEST(ChildTest, ApplyingAnAnnouncementBindsTheChildToThePeersId) {
  Connection c;
  Ptr<Stage::Status> s = Stage::statusFactory("st");
  auto sa = c.mount(*s);
  // The announcement as the peer sent it, read up to the child's id.
  auto peer = Vek::make<VekTest::RecordingOut>();
  // The message is written by a separate output and its bytes are then fed to the connection's
  // input, so the test reads the real encoding.
  peer->nextHeaderIs({sa->entityId(), 259, true, 0, 151, false});
  *peer << Vek::Connection::Out::TransactToken::begin << Vek::String8("i")
        << Vek::NboAttrLog::asEntityId(0x44) << Vek::Connection::Out::TransactToken::end;
  c.in->bytesAppend(peer->bytes().data(), peer->bytes().size());
  ASSERT_TRUE(c.in->nextMessage());
  // Header, token and key are consumed here, which leaves the child's id as the next item. The
  // serializer reads on from this point, so one read more or less would give it the wrong item.
  c.in->nextHeader();
  c.in->nextToken();
  c.in->nextString();
  c.forget();
  Ptr<Stage::InstanceStatus> i;
  {
    Sa::IsActiveAnchor apply(sa.ptr());
    i = s->instStatusIs("i");  // the owner's mutator reaches the serializer with 0x10 set
    // Checked inside the block, before the anchor ends, so the cleared flag must come from the
    // binding.
    EXPECT_FALSE(sa->flag(0x10)) << "the binding cleared the apply flag";
  }
  Ptr<Sa> child = i->vekNboAttrLogSa(OutPtr(c.out));
  ASSERT_TRUE(child);
  // The id is the one from the message, not a new one from the local demultiplexer; both sides
  // must use the same id for the child.
  EXPECT_EQ(child->entityId(), 0x44u);
  EXPECT_EQ(c.demux->adapter(0x44), child);
  EXPECT_FALSE(child->flag(0x20u));
  // An announcement that is being applied is not echoed to the peer.
  EXPECT_EQ(c.out->messages(), 0u);
}

TEST(ChildTest, SerializingWholeHandsOverEveryOwnedChildInIdOrder) {
  Connection c;
  Ptr<Stage::Status> s = Stage::statusFactory("st");
  // The children are made before the owner is mounted, so they have no adapters until the owner is
  // serialized whole.
  s->stageIs("g");
  s->instStatusIs("i");
  auto sa = c.mount(*s);
  c.forget();
  sa->vekInstantiateSerialize();
  // The flow owes both collections: each walk opens with its begin marker; the flow
  // stands at neither, so neither walk closes here.
  ASSERT_EQ(c.out->messages(), 4u);
  // The four messages are the begin of 258, stage "g", the begin of 259 and instance "i". In the
  // entry messages the key is item 2, after the header and the first token.
  EXPECT_EQ(c.out->messageTexts(0).at(0),
            "header {" + std::to_string(sa->entityId()) + ", 258, 0, 0, 0, 0}");
  EXPECT_EQ(c.out->messageTexts(1).at(2), "string \"g\"");
  EXPECT_EQ(c.out->messageTexts(2).at(0),
            "header {" + std::to_string(sa->entityId()) + ", 259, 0, 0, 0, 0}");
  EXPECT_EQ(c.out->messageTexts(3).at(2), "string \"i\"");
  EXPECT_TRUE(s->stage("g")->vekNboAttrLogSa(OutPtr(c.out)));
}

TEST(ChildTest, CreatorWithoutOutputOrChildIsAnInternalFault) {
  Connection c;
  Ptr<Stage::Status> s = Stage::statusFactory("st");
  auto sa = c.mount(*s);
  EXPECT_THROW(sa->instStatusNboAttrLogAdapterIs(live, nullptr, 1, c.out, nullptr),
               Vek::InternalException);
  Ptr<Stage::InstanceStatus> i = s->instStatusIs("i");
  // The child is created while the owner is still mounted; the owner then loses its output, so the
  // missing output is what the next call runs into.
  sa->doRemountSelf(nullptr);
  EXPECT_THROW(sa->instStatusNboAttrLogAdapterIs(live, i, 1, nullptr, nullptr),
               Vek::InternalException);
  EXPECT_THROW(sa->doSerializeOrphan(), Vek::InternalException);
}

TEST(ChildTest, RemountDetachesTheChildrenOnTheOldOutput) {
  Connection c;
  Ptr<Stage::Status> s = Stage::statusFactory("st");
  auto sa = c.mount(*s);
  Ptr<Stage::StageStatus> g = s->stageIs("sg");
  Ptr<Stage::InstanceStatus> i = s->instStatusIs("i");
  // Taken before the remount, because afterwards the adapters could no longer be found through the
  // old output.
  Ptr<Sa> ga = g->vekNboAttrLogSa(OutPtr(c.out));
  Ptr<Sa> ia = i->vekNboAttrLogSa(OutPtr(c.out));
  ASSERT_TRUE(ga && ia);
  sa->doRemountSelf(nullptr);
  EXPECT_FALSE(sa->nboAttrLogOut());
  EXPECT_FALSE(ga->nboAttrLogOut());
  // One child from each owned collection is checked, so a remount that handled only one of them
  // would fail.
  EXPECT_FALSE(ia->nboAttrLogOut());
}

TEST(ChildTest, ChildAdapterDelRemountsTheChildsAdapter) {
  Connection c;
  Ptr<Stage::ProgressDir> d = Stage::progressDirFactory("pd");
  auto sa = c.mount(*d);
  Ptr<Stage::Progress> p = d->progressIs("p");
  // A null child gives null here, while the creator for instances throws on one.
  EXPECT_FALSE(sa->progressNboAttrLogAdapterDel(nullptr));
  EXPECT_FALSE(sa->progressNboAttrLogAdapter(p));
  auto removed = sa->progressNboAttrLogAdapterDel(p);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->nboAttrLogOut());
  // Never added to the directory and without an adapter on the output, so there is nothing to
  // remove and the call gives null.
  Ptr<Stage::Progress> stranger = Stage::progressFactory("x");
  EXPECT_FALSE(sa->progressNboAttrLogAdapterDel(stranger));
}

// The descriptor knows the owned collection by the attribute's name. The attributes are
// made here, so the test does not depend on the registry being enabled at load.
Ptr<const Vek::VekAttr> attributeOf(const Vek::VekType* owner, const char* name,
                                    Vek::AttributeId id) {
  return Vek::make<Vek::VekAttr>(owner, Vek::Name(name), Stage::EventConfig::_fwkType(), nullptr,
                                 Vek::VekAttr::AttrFlags(),
                                 Vek::VekAttr::VekAttrIntrospectionFlags(), id);
}

TEST(ChildTest, DescriptorMakesTheChildAdapterWithoutBit0x400) {
  Connection c;
  Ptr<Stage::AgentConfig> a = Stage::agentConfigFactory("ac");
  Ptr<Stage::EventConfig> ev = a->eventIs("s", "ag");
  const Vek::VekType* type = Stage::AgentConfig::_fwkType();
  const Ptr<const Vek::VekAttr> attr = attributeOf(type, "event", 259);
  EXPECT_THROW(type->childAttrLogIs(attr, ev, c.out), Vek::InternalException)
      << "no owner adapter on the output";
  EXPECT_THROW(type->childAttrLogIs(attr, a, c.out), Vek::InternalException)
      << "a child of another type";
  // An attribute the type does not own goes to the base type, which makes nothing.
  EXPECT_NO_THROW(type->childAttrLogIs(attributeOf(type, "unknown", 300), ev, c.out));
  EXPECT_NO_THROW(type->childAttrLogIs(nullptr, ev, c.out));
  EXPECT_FALSE(ev->vekNboAttrLogSa(OutPtr(c.out)));
  // With 0x400 on the owner, mounting does not hand the child over. That leaves the child without
  // an adapter, so the descriptor call below has to make it.
  auto sa = c.mount(*a, live | 0x400u);
  ASSERT_FALSE(ev->vekNboAttrLogSa(OutPtr(c.out)));
  c.forget();
  // This attribute has the id of the real collection but another name, the reverse of the pair
  // needed to tell which of the two is used.
  type->childAttrLogIs(attributeOf(type, "unknown", 259), ev, c.out);
  EXPECT_FALSE(ev->vekNboAttrLogSa(OutPtr(c.out))) << "the name decides, not the id";
  EXPECT_EQ(c.out->messages(), 0u);
  type->childAttrLogIs(attr, ev, c.out);
  Ptr<Sa> child = ev->vekNboAttrLogSa(OutPtr(c.out));
  ASSERT_TRUE(child);
  // The owner has 0x400 set, but the child made through the descriptor must not take it over.
  EXPECT_FALSE(child->flag(0x400u));
  // Making the child's adapter also announces the child, once.
  EXPECT_EQ(c.out->messages(), 1u);
}

}  // namespace
}  // namespace AttrLogTest
