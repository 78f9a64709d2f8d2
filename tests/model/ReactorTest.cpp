/*
 * Checks how reactors join, leave and move between the reactor lists of entities, and what each
 * step does to the list's counters and the entity's reference count. The fixture supplies two
 * entities, and join binds a reactor and returns its owning pointer, so clearing that pointer
 * destroys the reactor. Calling order() changes an attribute and returns the tags in the order the
 * reactors were called, which makes the list order visible. The test outside the fixture covers
 * the default hooks.
 */
#include <Stage/FatalError.h>
#include <Stage/Stage.h>
#include <Vek/StreamAdapter.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Stage::Config;
using Stage::FatalError;

// An ordinary reactor, and one whose vekReactor() is a stream adapter.
struct Plain : FatalError::Notifiee {
  std::vector<std::string>* log = nullptr;
  std::string tag;
  void onRebootReason() override {
    if (log) log->push_back(tag);
  }
};

struct SaStub : Vek::Entity::VekNboAttrLogSa {
  SaStub() : VekNboAttrLogSa(0, 1, nullptr, nullptr) {}
};

struct Streaming : Plain {
  Vek::Ptr<SaStub> sa = Vek::make<SaStub>();
  // A non-null adapter here puts the reactor ahead of the ordinary ones in the list; sa keeps it
  // alive as long as the reactor.
  Vek::Ptr<Vek::PtrInterface::NotifieeConst> vekReactor() const override { return sa; }
};

// Overrides vekReactor() but hands out null, which has to count as an ordinary reactor and take
// its place at the tail.
struct NullReactor : Plain {
  Vek::Ptr<Vek::PtrInterface::NotifieeConst> vekReactor() const override { return nullptr; }
};

class ReactorListTest : public ::testing::Test {
 protected:
  // Registers before binding, so notifierIs does the one list insertion. The log and tag are set
  // first, so a notification finds them ready.
  template <class R = Plain>
  Vek::Ptr<R> join(const Vek::Ptr<FatalError>& e, const std::string& tag) {
    auto r = Vek::make<R>();
    r->log = &log;
    r->tag = tag;
    r->isRegisteredNotifieeIs(true);
    r->notifierIs(e);
    return r;
  }

  // Appending "x" makes the new value differ from the old one, so the assignment is a real change.
  // Clearing the log first drops tags from earlier rounds.
  std::vector<std::string> order() {
    log.clear();
    entity->rebootReasonIs(entity->rebootReason() + "x");
    return log;
  }

  Vek::Ptr<FatalError> entity = Stage::fatalErrorFactory("e");
  Vek::Ptr<FatalError> other = Stage::fatalErrorFactory("f");
  std::vector<std::string> log;
};

TEST_F(ReactorListTest, StreamAdaptersStandFirstNewestForemost) {
  auto o1 = join(entity, "O1");
  auto s1 = join<Streaming>(entity, "S1");
  auto o2 = join(entity, "O2");
  auto s2 = join<Streaming>(entity, "S2");
  auto n = join<NullReactor>(entity, "N");
  // Step by step: O1; S1 O1; S1 O1 O2; S2 S1 O1 O2; and N goes to the tail. Each of the five
  // insertions counts as one modification.
  EXPECT_EQ(order(), (std::vector<std::string>{"S2", "S1", "O1", "O2", "N"}));
  const auto& list = entity->vekReactorList();
  EXPECT_EQ(list.count(), 5u);
  EXPECT_EQ(list.modifications(), 5u);
  EXPECT_EQ(list.tail(), n.ptr());
}

TEST_F(ReactorListTest, RegisteringWhileUnboundLinksOnBinding) {
  auto r = Vek::make<Plain>();
  r->isRegisteredNotifieeIs(true);
  EXPECT_EQ(entity->vekReactorList().count(), 0u);
  r->isRegisteredNotifieeIs(true);  // same value: nothing, counters included
  EXPECT_EQ(entity->vekReactorList().modifications(), 0u);
  r->notifierIs(entity);
  EXPECT_EQ(entity->vekReactorList().count(), 1u);
  EXPECT_EQ(entity->vekReactorList().modifications(), 1u);
  r->notifierIs(entity);  // already bound: nothing
  EXPECT_EQ(entity->vekReactorList().modifications(), 1u);
}

TEST_F(ReactorListTest, LeavingKeepsTheListConsistent) {
  auto a = join(entity, "a");
  auto b = join(entity, "b");
  auto c = join(entity, "c");
  const auto& list = entity->vekReactorList();
  c->isRegisteredNotifieeIs(false);  // the tail leaves: its predecessor becomes the tail
  EXPECT_EQ(list.tail(), b.ptr());
  a->isRegisteredNotifieeIs(false);
  EXPECT_EQ(list.head(), b.ptr());
  EXPECT_EQ(list.count(), 1u);
  b->isRegisteredNotifieeIs(false);  // alone: head and tail null
  EXPECT_EQ(list.head(), nullptr);
  EXPECT_EQ(list.tail(), nullptr);
  EXPECT_EQ(list.count(), 0u);
  // Three insertions and three removals: modifications goes on rising when reactors leave, unlike
  // count.
  EXPECT_EQ(list.modifications(), 6u);
}

TEST_F(ReactorListTest, RebindingMovesARegisteredReactorBetweenLists) {
  auto plain = join(other, "p");
  auto s = join<Streaming>(entity, "s");
  // The joins above have already raised both counters, so the move is measured against these
  // values: one removal here, one insertion there.
  const auto eMods = entity->vekReactorList().modifications();
  const auto fMods = other->vekReactorList().modifications();
  s->notifierIs(other);
  EXPECT_EQ(entity->vekReactorList().count(), 0u);
  EXPECT_EQ(other->vekReactorList().count(), 2u);
  EXPECT_EQ(entity->vekReactorList().modifications(), eMods + 1);
  EXPECT_EQ(other->vekReactorList().modifications(), fMods + 1);
  // The stream adapter goes ahead of "p" although it arrived later, so a rebinding follows the
  // same placing rule as a first binding.
  EXPECT_EQ(other->vekReactorList().head(), s.ptr());
  EXPECT_EQ(entity->references(), 1u);
  // One reference from the fixture and one from each of the two bound reactors.
  EXPECT_EQ(other->references(), 3u);
  EXPECT_EQ(s->name(), "f");
}

TEST_F(ReactorListTest, AnotherTypeOrNullUnbinds) {
  auto r = join(entity, "r");
  // A Config is no FatalError, so the reactor ends up unbound: it leaves the list, gives back its
  // reference and has an empty name.
  r->notifierIs(Stage::configFactory("c"));
  EXPECT_EQ(r->notifier(), nullptr);
  EXPECT_EQ(entity->vekReactorList().count(), 0u);
  EXPECT_EQ(entity->references(), 1u);
  EXPECT_EQ(r->name(), "");
  r->notifierIs(nullptr);  // unbound already: nothing
  EXPECT_EQ(r->notifier(), nullptr);
}

TEST_F(ReactorListTest, UnregisteredReactorOnlyChangesItsNotifier) {
  auto r = Vek::make<Plain>();
  r->notifierIs(entity);
  r->notifierIs(other);
  EXPECT_EQ(entity->vekReactorList().modifications(), 0u);
  EXPECT_EQ(other->vekReactorList().modifications(), 0u);
  // A bound reactor holds a reference even when it is not registered: the fixture's one plus r's
  // makes 2.
  EXPECT_EQ(other->references(), 2u);
  r->isRegisteredNotifieeIs(true);
  EXPECT_EQ(other->vekReactorList().count(), 1u);
}

TEST_F(ReactorListTest, WeakReactorKeepsCountsAcrossRebindAndDestruction) {
  auto r = join(entity, "r");
  // Turning weak gives back the reference taken on binding, from 2 to 1. From then on rebinding
  // and destruction must not release one either, or the count would fall below the fixture's own.
  r->isWeakReferenceIs(true);
  EXPECT_EQ(entity->references(), 1u);
  r->notifierIs(other);
  EXPECT_EQ(entity->references(), 1u);
  EXPECT_EQ(other->references(), 1u);
  r = nullptr;
  EXPECT_EQ(other->references(), 1u);
  EXPECT_EQ(other->vekReactorList().count(), 0u);
}

TEST_F(ReactorListTest, DestructionLeavesTheListWhateverTheMarkedBit) {
  auto a = join(entity, "a");
  auto b = join(entity, "b");
  a = nullptr;
  EXPECT_EQ(entity->vekReactorList().count(), 1u);
  // The mark is set before the destructor runs, and the reactor must still be unlinked, or the
  // list would keep a pointer to freed memory.
  b->vekMarkedForDeletionIs(true);
  b = nullptr;
  EXPECT_EQ(entity->vekReactorList().count(), 0u);
  EXPECT_EQ(entity->vekReactorList().head(), nullptr);
  EXPECT_EQ(entity->references(), 1u);
}

TEST_F(ReactorListTest, NotificationsOffAndOnMoveAReactorToItsEnd) {
  auto a = join(entity, "a");
  auto s = join<Streaming>(entity, "s");
  auto b = join(entity, "b");
  auto t = join<Streaming>(entity, "t");
  // The list goes from t s a b to t s b, then to t s b a once a is back. Switching s off and on
  // takes it to the front: s t b a.
  a->hasNotificationActiveIs(false);
  EXPECT_EQ(order(), (std::vector<std::string>{"t", "s", "b"}));
  a->hasNotificationActiveIs(false);  // no change: nothing
  a->hasNotificationActiveIs(true);
  s->hasNotificationActiveIs(false);
  s->hasNotificationActiveIs(true);
  EXPECT_EQ(order(), (std::vector<std::string>{"s", "t", "b", "a"}));
  // An unregistered reactor stays out when switched back on.
  auto u = Vek::make<Plain>();
  u->notifierIs(entity);
  u->hasNotificationActiveIs(false);
  u->hasNotificationActiveIs(true);
  EXPECT_FALSE(u->isRegisteredNotifiee());
}

TEST_F(ReactorListTest, EntityDestroyedUnderAWeakReactorLeavesNoDanglingNotifier) {
  auto r = join(entity, "r");
  r->isWeakReferenceIs(true);
  // The weak reactor holds no count, so this destroys the entity while r is still linked. The
  // entity has to clear r's notifier on its way out.
  entity = nullptr;  // its last reference
  EXPECT_EQ(r->notifier(), nullptr);
  EXPECT_EQ(r->name(), "");
  r = nullptr;  // must not touch the freed entity
}

TEST(ReactorHooksTest, DefaultHooksDoNothing) {
  auto config = Stage::configFactory("c");
  auto r = Vek::make<Config::Notifiee>();
  r->isRegisteredNotifieeIs(true);
  r->notifierIs(config);
  // The setters act on the bound config, while the hooks below are called directly. Either way the
  // reactor's pending count and last key must keep their initial values.
  config->stageClassIs("x");
  config->resetModeIs(Stage::FatalError::resetAll);
  config->isNondestructingIs(true);
  r->onEnabled(Vek::String8("k"));
  r->onEnabledvekImmediate();
  r->onEnabled();
  r->onParent();
  r->onVersion();
  EXPECT_EQ(r->enabledPendingCount, 0u);
  EXPECT_EQ(r->suspendedLastKey, "");
  EXPECT_EQ(r->name(), "c");
  EXPECT_EQ(Vek::make<Stage::InstanceLog::Notifiee>()->logLastKey, 0u);
}

}  // namespace
