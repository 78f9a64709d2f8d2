// The generic wrappers of the entity types: lifecycle, the attribute operations of every
// kind with their error order and texts, iteration, and change reports.
#include <Stage/FatalError.h>
#include <Stage/Stage.h>
#include <Vek/GenericIf.h>
#include <Vek/Registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "GenericIfErrorKind.h"

namespace {

using Vek::GenericIf;
using Vek::Ptr;
using Op = Vek::GenericIf::AttributeOp;

// T picks the wrapped type exactly, so val(1u) is an unsigned int and val(1.0) a double; several
// cases below depend on a key or value of the wrong type. v is gone once the function returns, so
// callers can use the result only if genericIf keeps no pointer to it.
template <class T>
Ptr<GenericIf> val(T v) {
  return Vek::Builtin<T>::_fwkType()->genericIf(&v, false);
}
Ptr<GenericIf> name(const char* n) {
  Vek::Name v(n);
  return Vek::Name::_fwkType()->genericIf(&v, false);
}
Ptr<GenericIf> str(const char* s) { return val(Vek::String8(s)); }

// T must be the exact type held by g. The pointer is dereferenced unchecked, and voidPtrIs either
// throws on a mismatch or gives null for a wrapper without an object. Returning by value lets
// callers pass a temporary wrapper, as most do with the result of op().
template <class T>
T as(const Ptr<const GenericIf>& g) {
  return *static_cast<const T*>(g->voidPtrIs(Vek::Builtin<T>::_fwkType()));
}
// Name has its own _fwkType() rather than one reached through Builtin, so as() cannot be used for
// it.
Vek::Name asName(const Ptr<const GenericIf>& g) {
  return *static_cast<const Vek::Name*>(g->voidPtrIs(Vek::Name::_fwkType()));
}

// The static type is only PtrInterface, yet the wrapper reports the entity's real type, as the
// first test checks. Many callers pass the pointer of a temporary factory result, which lives only
// to the end of that expression; from then on the wrapper's own hold must keep the entity.
Ptr<GenericIf> wrap(Vek::PtrInterface* e, bool isConst = false) {
  return Vek::VekType::genericIf(e, isConst);
}

// Builds the argument list for creating a member of an owned collection: the arguments are
// positional, the name first, as in list({name("boot"), str("agentA")}).
Ptr<GenericIf> list(std::initializer_list<Ptr<GenericIf>> elements) {
  return GenericIf::List_::genericIfIs(GenericIf::List(elements));
}

// A null index or value means "not given", and the tests use that to provoke the missing-argument
// errors. Owned collections take their creation arguments as value, with index left null.
Ptr<GenericIf> op(const Ptr<GenericIf>& w, Vek::AttributeId id, GenericIf::OpId o,
                  const Ptr<GenericIf>& index = nullptr, const Ptr<GenericIf>& value = nullptr) {
  return w->attributeOp(Op{id, o}, index, value);
}

// The exception a call throws: its type's name and its text (or what()).
struct Thrown {
  std::string kind;
  std::string text;
};
// Handlers are tried from top to bottom, so the one for unsupported operations has to stay ahead
// of the general GenericIfException handler. An exception of a type not listed here escapes and
// fails the test instead of being reported as "none".
Thrown thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Vek::GenericIfOpNotSupportedException& e) {
    // The operation id is appended in decimal: op 0x84 on "complete" gives "complete 132".
    return {"opNotSupported", e.text() + " " + std::to_string(e.opId())};
  } catch (const Vek::GenericIfException& e) {
    return {std::string(StageTest::genericIfErrorKind(e)), e.text()};
  } catch (const Vek::NameInUseException& e) {
    return {"nameInUse", e.what()};
  } catch (const Vek::RangeException& e) {
    return {"range", e.what()};
  }
  return {"none", ""};
}

// Records callbacks in arrival order, so comparing told checks both which changes were notified
// and how many times. The keyed callback adds its key, which gives entries such as "complete k".
struct EventLog : Stage::EventConfig::Notifiee {
  std::vector<std::string> told;
  void onTimeout() override { told.push_back("timeout"); }
  void onComplete(Vek::String8 k) override { told.push_back("complete " + k.string()); }
};

// An event log registered on e.
Ptr<EventLog> listenTo(const Ptr<Stage::EventConfig>& e) {
  auto log = Vek::make<EventLog>();
  log->isRegisteredNotifieeIs(true);
  log->notifierIs(e);
  return log;
}

TEST(EntityWrapperTest, DescriptorsWrapTheirEntitiesAndAdaptersJoinTheTail) {
  auto owner = Stage::agentConfigFactory("a");
  Ptr<Stage::EventConfig> e = owner->eventIs("boot", "agentA");
  auto plain = listenTo(e);
  // Each wrapper, the clone included, puts one adapter of its own on the entity's reactor list.
  // With the plain log registered before them, that makes the three reactors counted below.
  auto w1 = wrap(e.ptr());
  auto w2 = w1->clone();
  ASSERT_TRUE(w1 && w2);
  EXPECT_EQ(w1->type(), Stage::EventConfig::_fwkType());
  EXPECT_EQ(w1->voidPtrIs(Stage::EventConfig::_fwkType()), e.ptr());
  EXPECT_EQ(w1->voidPtrIs(Vek::Entity::_fwkType()), e.ptr());
  EXPECT_EQ(w1->voidPtrIs(Vek::PtrInterface::_fwkType()), e.ptr());
  // Asking for a type the entity does not have throws, and the text names the entity's own type,
  // not the requested one.
  EXPECT_EQ(thrown([&] { w1->voidPtrIs(Stage::Config::_fwkType()); }).text, "EventConfig");
  // The plain reactor, then the two adapters in creation order.
  const auto& list = e->vekReactorList();
  EXPECT_EQ(list.count(), 3u);
  EXPECT_EQ(list.head(), plain.ptr());
  // A wrapper keeps its entity alive.
  Stage::EventConfig* raw = e.ptr();
  // Removes the owner's hold on the event; the next line drops the test's. After that only w1 and
  // w2 keep it alive, so raw may still be read.
  owner->eventDel(Vek::Name("boot"));
  e = nullptr;
  EXPECT_EQ(w1->voidPtrIs(Stage::EventConfig::_fwkType()), raw);
  // Releasing w1 takes its adapter off the list, 3 down to 2. w2 still holds the entity, which is
  // why raw can be dereferenced on the next line.
  w1 = nullptr;
  EXPECT_EQ(raw->vekReactorList().count(), 2u);
}

TEST(EntityWrapperTest, AnotherTypeOrNullWrapsNothing) {
  // The entity is a Config but the wrapping type is EventConfig. The mismatch does not throw here:
  // the result is a wrapper without an object, whose voidPtrIs gives null, whose clone is just as
  // empty, and whose attribute operations fail with "nullObject".
  auto w = Stage::EventConfig::_fwkType()->genericIf_(Stage::configFactory("c").ptr(), false);
  EXPECT_EQ(w->voidPtrIs(Vek::Entity::_fwkType()), nullptr);
  EXPECT_EQ(w->clone()->voidPtrIs(Vek::Entity::_fwkType()), nullptr);
  EXPECT_EQ(thrown([&] { op(w, 264, Op::get); }).kind, "nullObject");
  // The const flag is kept even with no object. The get below then fails with "nullObject" and not
  // "const", because reads are not subject to the const rule.
  auto none = Stage::Config::_fwkType()->genericIf_(nullptr, true);
  EXPECT_TRUE(none->isConst());
  EXPECT_EQ(thrown([&] { op(none, 258, Op::get); }).kind, "nullObject");
}

TEST(EntityWrapperTest, ConstRuleComesBeforeEverything) {
  auto e = Vek::make<Stage::EventConfig>("s", "a");
  auto w = wrap(e.ptr(), true);
  // The ids mix a read-only name, a collection, a scalar, and 9999, which is no attribute of the
  // type. All give the same error, so the const check must come before the id is looked up.
  for (Vek::AttributeId id : {258, 261, 264, 6, 9999}) {
    // Op::set is 0x80. The other ids tried above it are refused the same way, even 0xff, so a
    // const wrapper answers "const" before it asks whether the operation is supported.
    for (GenericIf::OpId o : {0x80u, 0x81u, 0x82u, 0xffu}) {
      auto t = thrown([&] { op(w, id, o, str("k"), val(true)); });
      EXPECT_EQ(t.kind, "const") << id << " " << o;
      EXPECT_EQ(t.text, "attempting to modify a const instance");
    }
  }
  // Reads still work through a const wrapper, and constness passes on to the wrapper a get
  // returns.
  EXPECT_EQ(as<double>(op(w, 264, Op::get)), 1.0);
  EXPECT_TRUE(op(w, 264, Op::get)->isConst());
  EXPECT_EQ(as<unsigned int>(op(w, 261, Op::memberCount)), 0u);
}

TEST(EntityWrapperTest, SchemesRefuseInTheirOrder) {
  auto owner = Stage::agentConfigFactory("ag");
  auto e = owner->eventIs("boot", "agentA");
  auto w = wrap(e.ptr());
  // Serves as a value of the wrong type for the timeout case below.
  auto config = wrap(Stage::configFactory("c").ptr());
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string kind, text;
  };
  // The text tells which check failed. A refused operation, a bad index or a missing value names
  // the attribute; a value or key of the wrong type names the type that was given, but a missing
  // list names the type expected. For an owned set, a missing creation argument is named itself:
  // an empty list lacks "name", and a list with just a name lacks "agent".
  const Case cases[] = {
      {"unserved op on a collection", [&] { op(w, 261, 0x84); }, "opNotSupported", "complete 132"},
      {"exists on a scalar", [&] { op(w, 264, Op::exists); }, "opNotSupported", "timeout 3"},
      {"index before op on a scalar", [&] { op(w, 264, Op::exists, str("k")); }, "badIndex",
       "timeout"},
      {"set of a name", [&] { op(w, 258, Op::set, nullptr, name("x")); }, "opNotSupported",
       "stage 128"},
      {"set without value", [&] { op(w, 264, Op::set); }, "type", "timeout"},
      {"set with a wrong type", [&] { op(w, 264, Op::set, nullptr, config); }, "type", "Config"},
      {"collection without index", [&] { op(w, 261, Op::get); }, "type", "vek_index"},
      {"collection set without value", [&] { op(w, 261, Op::set, str("k")); }, "type", "complete"},
      {"collection key of a wrong type", [&] { op(w, 262, Op::get, val(1u)); }, "type",
       "unsigned int"},
      {"owned set with an index", [&] { op(wrap(owner.ptr()), 259, Op::set, str("k"), list({})); },
       "badIndex", "event"},
      {"owned set without a list", [&] { op(wrap(owner.ptr()), 259, Op::set, nullptr, str("x")); },
       "type", "Vek::GenericIf::List_"},
      {"owned set, empty list", [&] { op(wrap(owner.ptr()), 259, Op::set, nullptr, list({})); },
       "type", "name"},
      {"owned set, no agent",
       [&] { op(wrap(owner.ptr()), 259, Op::set, nullptr, list({name("n")})); }, "type", "agent"},
      {"owned set, surplus",
       [&] {
         // An event is created from two arguments, name and agent, so the third is surplus. The
         // error names the attribute rather than the extra argument.
         op(wrap(owner.ptr()), 259, Op::set, nullptr, list({name("n"), str("a"), str("x")}));
       },
       "unknownArg", "event"},
      {"owned get without index", [&] { op(wrap(owner.ptr()), 259, Op::get); }, "type", "name"},
  };
  for (const auto& c : cases) {
    auto t = thrown(c.call);
    EXPECT_EQ(t.kind, c.kind) << c.what;
    EXPECT_EQ(t.text, c.text) << c.what;
  }
  // None of the refused calls may leave a trace: timeout keeps its default of 1.0 and the owner
  // still has just the event made at the start.
  EXPECT_EQ(e->timeout(), 1.0);
  EXPECT_EQ(owner->event().members(), 1u);
}

TEST(EntityWrapperTest, ScalarsReferencesAndReadOnlyAttributes) {
  auto e = Vek::make<Stage::EventConfig>("boot", "agentA");
  auto r = listenTo(e);
  auto w = wrap(e.ptr());
  EXPECT_EQ(asName(op(w, 258, Op::get)), "boot");
  EXPECT_EQ(as<Vek::String8>(op(w, 259, Op::get)), "agentA");
  // Attribute 260 is derived from the two before it, name and agent joined by a colon.
  EXPECT_EQ(as<Vek::String8>(op(w, 260, Op::get)), "boot:agentA");
  auto before = op(w, 264, Op::get);
  // 1.0 is already the default, so nothing changes and no reactor is told. A scalar set also
  // returns a null wrapper.
  EXPECT_FALSE(op(w, 264, Op::set, nullptr, val(1.0)));  // unchanged: silent
  EXPECT_TRUE(r->told.empty());
  op(w, 264, Op::set, nullptr, val(2.5));
  EXPECT_EQ(e->timeout(), 2.5);
  EXPECT_EQ(r->told, std::vector<std::string>{"timeout"});
  EXPECT_EQ(as<double>(before), 1.0);  // a snapshot

  auto config = Stage::configFactory("c");
  auto cw = wrap(config.ptr());
  auto dir = Vek::dirFactory("agents");
  // A reference attribute takes a wrapped entity as its value, and the config ends up pointing at
  // that same directory, not a copy.
  op(cw, 260, Op::set, nullptr, wrap(dir.ptr()));
  EXPECT_EQ(config->agentDir(), dir);
  // Reading a reference through a const wrapper gives a const wrapper of the directory, so
  // constness follows the reference.
  auto got = op(wrap(config.ptr(), true), 260, Op::get);
  EXPECT_TRUE(got->isConst());
  EXPECT_EQ(got->voidPtrIs(Vek::Dir::_fwkType()), dir.ptr());
  // References differ from scalars here: the same call without a value on timeout is a "type"
  // error.
  op(cw, 260, Op::set);  // no value clears
  EXPECT_FALSE(config->agentDir());
  op(cw, 258, Op::set, nullptr, str("boot"));
  EXPECT_EQ(config->stageClass(), "boot");
}

TEST(EntityWrapperTest, ValueCollectionCountersAndDefaults) {
  auto e = Vek::make<Stage::EventConfig>("s", "a");
  auto r = listenTo(e);
  auto w = wrap(e.ptr());
  // Reading or deleting an absent key is not an error; it yields the default of the value type,
  // false or 0.
  EXPECT_FALSE(as<bool>(op(w, 261, Op::get, str("k"))));
  EXPECT_EQ(as<unsigned int>(op(w, 262, Op::get, str("k"))), 0u);
  EXPECT_FALSE(as<bool>(op(w, 261, Op::del, str("k"))));
  // The counter is read as a baseline instead of being assumed zero. The index and value passed
  // here have no effect on a count operation.
  const auto mods = as<unsigned int>(op(w, 261, Op::modificationCount, str("ignored"), val(true)));
  op(w, 261, Op::set, str("k"), val(true));
  // Storing the same value again changes nothing, so the two sets add one member, one modification
  // and one notification.
  op(w, 261, Op::set, str("k"), val(true));
  EXPECT_EQ(as<unsigned int>(op(w, 261, Op::memberCount)), 1u);
  EXPECT_EQ(as<unsigned int>(op(w, 261, Op::modificationCount)), mods + 1);
  EXPECT_TRUE(as<bool>(op(w, 261, Op::exists, str("k"))));
  // Deleting returns the value that was removed. It counts as the second modification and produces
  // the second "complete k", since the callback does not tell a set from a delete.
  EXPECT_TRUE(as<bool>(op(w, 261, Op::del, str("k"))));
  EXPECT_EQ(as<unsigned int>(op(w, 261, Op::memberCount)), 0u);
  EXPECT_EQ(as<unsigned int>(op(w, 261, Op::modificationCount)), mods + 2);
  EXPECT_EQ(r->told, (std::vector<std::string>{"complete k", "complete k"}));
  op(w, 262, Op::set, str("e"), val(7u));
  EXPECT_EQ(as<unsigned int>(op(w, 262, Op::del, str("e"))), 7u);
}

TEST(EntityWrapperTest, OwnedAndReferenceCollections) {
  auto dir = Stage::progressDirFactory("pd");
  auto w = wrap(dir.ptr());
  // Setting an owned collection creates the child from the argument list and returns its wrapper.
  // No index is given because the key is the name in the list.
  auto child = op(w, 258, Op::set, nullptr, list({name("p1")}));
  auto* p1 = static_cast<Stage::Progress*>(child->voidPtrIs(Stage::Progress::_fwkType()));
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->parent(), dir);
  // The same arguments again give back the existing child rather than a new one or an error.
  // Compare the event below, where a matching name with a different agent is refused.
  EXPECT_EQ(op(w, 258, Op::set, nullptr, list({name("p1")}))->voidPtrIs(Vek::Entity::_fwkType()),
            p1);
  // A progress entry is created from its name alone, so the second name is surplus and the error
  // names the attribute.
  EXPECT_EQ(thrown([&] {
              op(w, 258, Op::set, nullptr, list({name("a"), name("b")}));
            }).text,
            "progress");
  EXPECT_TRUE(as<bool>(op(w, 258, Op::exists, name("p1"))));
  // Deletion hands back the removed child and clears its parent. The wrappers child and removed
  // still hold it, so p1 stays valid for these checks.
  auto removed = op(w, 258, Op::del, name("p1"));
  EXPECT_EQ(removed->voidPtrIs(Vek::Entity::_fwkType()), p1);
  EXPECT_FALSE(p1->parent());

  auto agent = wrap(Stage::agentConfigFactory("ag").ptr());
  op(agent, 259, Op::set, nullptr, list({name("boot"), str("agentA")}));
  EXPECT_EQ(thrown([&] {
              // "boot" exists with agentA, so asking for it with agentB conflicts with the
              // existing event and is refused.
              op(agent, 259, Op::set, nullptr, list({name("boot"), str("agentB")}));
            }).kind,
            "nameInUse");

  auto stage = Stage::stageStatusFactory("s");
  auto sw = wrap(stage.ptr());
  // The text is compared exactly, closing quote included.
  EXPECT_EQ(thrown([&] { op(sw, 260, Op::set); }).text,
            "null _event parameter to mutator for Stage::StageStatus::event not allowed\"");
  // For this collection a missing key is reported by the key's own name, "agent", where the value
  // collections say "vek_index".
  EXPECT_EQ(thrown([&] { op(sw, 260, Op::get); }).text, "agent");
  auto ev = Vek::make<Stage::EventConfig>("late", "agentZ");
  // No index is passed: the key comes from the event itself. Its agent is "agentZ", so it is found
  // under "agentZ" and not under its name "late".
  op(sw, 260, Op::set, nullptr, wrap(ev.ptr()));
  EXPECT_EQ(op(sw, 260, Op::get, str("agentZ"))->voidPtrIs(Vek::Entity::_fwkType()), ev.ptr());
  auto inst = wrap(Vek::make<Stage::InstanceStatus>("i").ptr());
  EXPECT_EQ(thrown([&] { op(inst, 259, Op::get); }).text, "name");
}

TEST(EntityWrapperTest, QueueErrorsAndCounts) {
  auto il = Stage::instanceLogFactory("il");
  auto w = wrap(il.ptr());
  // Get lacks its index, while set and enq lack their value. The first error therefore names
  // "vek_index" and the other two name the attribute, "log".
  EXPECT_EQ(thrown([&] { op(w, 259, Op::get); }).text, "vek_index");
  EXPECT_EQ(thrown([&] { op(w, 259, Op::set, val(0u)); }).text, "log");
  EXPECT_EQ(thrown([&] { op(w, 259, Op::enq); }).text, "log");
  // The first entry enqueued on an empty log gets index 0, so index 0 exists below and 5 does not.
  il->logEnq(Stage::LogEntry(1.0, "a"));
  EXPECT_EQ(as<unsigned int>(op(w, 259, Op::memberCount)), 1u);
  EXPECT_TRUE(as<bool>(op(w, 259, Op::exists, val(0u))));
  EXPECT_FALSE(as<bool>(op(w, 259, Op::exists, val(5u))));
}

TEST(EntityWrapperTest, IdsByNameAndDispatchToTheBase) {
  auto config = wrap(Stage::configFactory("c").ptr());
  EXPECT_EQ(config->attributeId("enabled"), 262);
  EXPECT_EQ(wrap(Stage::fatalErrorFactory("f").ptr())->attributeId("reloadCauseDesc"), 260);
  EXPECT_EQ(wrap(Stage::stageGlobalConfigFactory("g").ptr())->attributeId("doNotStartStage"), 258);
  auto il = wrap(Stage::instanceLogFactory("il").ptr());
  EXPECT_EQ(il->attributeId("log"), 259);
  // Returns just the kind of error a get produces. The checks compare two such kinds with each
  // other, so they hold whatever the framework base answers, as long as both ids end up there.
  auto byBase = [](const Ptr<GenericIf>& w, Vek::AttributeId id) {
    auto t = thrown([&] { op(w, id, Op::get); });
    return t.kind;
  };
  // 258 of an InstanceLog and ids past a type's last go to the framework base.
  EXPECT_EQ(byBase(il, 258), byBase(il, 9999));
  EXPECT_EQ(byBase(wrap(Vek::make<Stage::EventConfig>("s", "a").ptr()), 268), byBase(il, 9999));
}

// The keys of an attribute in the order a generic iteration yields them.
std::vector<std::string> iterate(const Ptr<GenericIf>& w, Vek::AttributeId id,
                                 const std::function<void(const std::string&)>& during = {}) {
  std::vector<std::string> out;
  for (auto it = w->attributeIteratorConst(id); w->attributeIterator_nonNull(it);
       w->attributeIterator_iterInc(it)) {
    // The key is copied out before the callback runs, so during may delete the entry the iterator
    // stands on. Works for String8 keys only; the queue test has its own loop because its keys are
    // unsigned.
    out.push_back(as<Vek::String8>(w->attributeIterator_iterKey(it)).string());
    if (during) during(out.back());
  }
  return out;
}

TEST(EntityWrapperTest, IterationFollowsTheMapOrderThroughDeletesAndGrowth) {
  auto config = Stage::configFactory("c");
  std::vector<std::string> keys;
  for (int i = 0; i < 24; ++i) keys.push_back("k" + std::to_string(i));
  for (const auto& k : keys) config->enabledIs(k, true);
  auto expected = keys;
  // Computes the map's order independently: by the hash with its bits reversed, then by key on
  // equal hashes. Reversal makes the lowest bit count most, so hashes 1, 2 and 3 sort as 2, 1, 3.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    auto ha = Vek::bitReverse(Vek::StringN::hash(a)), hb = Vek::bitReverse(Vek::StringN::hash(b));
    return ha != hb ? ha < hb : a < b;
  });
  auto w = wrap(config.ptr());
  EXPECT_EQ(iterate(w, 262), expected);
  // Deleting the current entry and growing the map during a walk: every key present
  // throughout is seen once, in order.
  std::vector<std::string> seen = iterate(w, 262, [&](const std::string& k) {
    // Runs while the iterator is still on k, so the step that follows has to start from an entry
    // already deleted.
    config->enabledDel(k);
    for (int i = 0; i < 4; ++i) config->suspendedIs(k + std::to_string(i), true);
  });
  EXPECT_EQ(seen, expected);
  // Each of the 24 keys was deleted as the walk reached it, so an empty collection confirms that
  // none was skipped.
  EXPECT_EQ(config->enabled().members(), 0u);
}

TEST(EntityWrapperTest, TheQueueIteratesInItsWrappedIndexOrder) {
  auto il = Stage::instanceLogFactory("il");
  // Explicit indexes put the end of the queue at the largest unsigned value, so the next enqueue
  // has to wrap. A walk sorted by number would yield 0 first; the expected order starts at the
  // head, 0xfffffffe.
  il->logIs(0xfffffffeu, Stage::LogEntry(1.0, "a"));
  il->logIs(0xffffffffu, Stage::LogEntry(2.0, "b"));
  il->logEnq(Stage::LogEntry(3.0, "c"));  // wraps to index 0
  auto w = wrap(il.ptr());
  std::vector<unsigned int> order;
  for (auto it = w->attributeIteratorConst(259); w->attributeIterator_nonNull(it);
       w->attributeIterator_iterInc(it)) {
    order.push_back(as<unsigned int>(w->attributeIterator_iterKey(it)));
  }
  EXPECT_EQ(order, (std::vector<unsigned int>{0xfffffffeu, 0xffffffffu, 0u}));
}

TEST(EntityWrapperTest, AWrapperReleasedDuringANotificationLeavesAQuietAdapter) {
  auto config = Stage::configFactory("c");
  Ptr<GenericIf> w = wrap(config.ptr());
  struct Releaser : Stage::Config::Notifiee {
    Ptr<GenericIf>* target = nullptr;
    // Drops the test's wrapper from inside the notification pass. target points at the test's own
    // variable w, which lets the test see afterwards that it is null.
    void onStageClass() override { *target = nullptr; }
  };
  auto first = Vek::make<Releaser>();
  first->target = &w;
  // Put this reactor ahead of the wrapper's adapter: switching the wrapper off and on
  // moves its adapter to the tail.
  first->isRegisteredNotifieeIs(true);
  first->notifierIs(config);
  w->hasNotificationActiveIs(false);
  w->hasNotificationActiveIs(true);
  config->stageClassIs("x");  // the adapter, still in the pass's snapshot, reaches nothing
  EXPECT_FALSE(w);
  // Only the Releaser is left: the wrapper's adapter came off the list when the wrapper went.
  EXPECT_EQ(config->vekReactorList().count(), 1u);
  // A second change must pass without reaching the released wrapper. The Releaser runs again and
  // merely sets an already null pointer to null.
  config->stageClassIs("y");
}

TEST(EntityWrapperTest, AnIteratorKeepsItsEntityAlive) {
  auto config = Stage::configFactory("c");
  config->enabledIs("only", true);
  auto w = wrap(config.ptr());
  auto it = w->attributeIteratorConst(262);
  Stage::Config* raw = config.ptr();
  config = nullptr;
  w = nullptr;  // the iterator still holds the entity
  // raw can be read only because the iterator keeps the config alive after both the test's pointer
  // and the wrapper are gone.
  EXPECT_EQ(raw->enabled().members(), 1u);
}

// The two overloads leave different records, "262" for an attribute as a whole and "262 k" for a
// single key, so the expected lists also show which callback was used. Keys must be String8.
struct Reports : GenericIf::Client {
  std::vector<std::string> got;
  void onAttribute(GenericIf&, Vek::AttributeId id) override { got.push_back(std::to_string(id)); }
  void onAttribute(GenericIf&, Vek::AttributeId id, const Ptr<const GenericIf>& key) override {
    got.push_back(
        std::to_string(id) + " " +
        static_cast<const Vek::String8*>(key->voidPtrIs(Vek::Builtin<Vek::String8>::_fwkType()))
            ->string());
  }
};

// A config whose wrapper reports to a recording client, and an activity (not yet
// attached) to defer the reports in.
struct Reported {
  // Members are initialised in declaration order, and w is built from config, so config has to
  // stay declared before it.
  Ptr<Stage::Config> config = Stage::configFactory("c");
  Ptr<GenericIf> w = wrap(config.ptr());
  Ptr<Reports> client = Vek::make<Reports>();
  Ptr<Vek::ActivitySm> sm = Vek::make<Vek::ActivitySm>();
  Reported() { w->clientIs(client); }
};

TEST(EntityWrapperTest, ChangesAreReportedAtOnceOrAfterDeferral) {
  Reported r;
  // No activity is attached yet, so each change reaches the client at once, the collection change
  // with its key.
  r.config->stageClassIs("x");
  r.config->enabledIs("k", true);
  EXPECT_EQ(r.client->got, (std::vector<std::string>{"258", "262 k"}));

  r.client->got.clear();
  // Deferral starts before the activity is attached. The two changes that follow put one reactor
  // in the queue, not two, and deliver() then makes a single report.
  r.sm->deferringIs(true);
  r.w->activitySmIs(r.sm);
  r.config->stageClassIs("y");
  r.config->stageClassIs("z");
  EXPECT_TRUE(r.client->got.empty());
  EXPECT_EQ(r.sm->queuedReactors(), 1u);
  r.sm->deferringIs(false);
  r.sm->deliver();
  EXPECT_EQ(r.client->got, std::vector<std::string>{"258"});  // one report for the id
}

TEST(EntityWrapperTest, DeferredReportsAreDeliveredByTheRules) {
  Reported r;
  r.w->activitySmIs(r.sm);
  struct Case {
    const char* what;
    std::function<void()> changes;
    std::vector<std::string> delivered;
  };
  // The cases share one config, so each uses fresh keys and values; repeating a stored value would
  // be no change and would report nothing.
  const Case cases[] = {
      {"one keyed change: reported with its key",
       [&] { r.config->enabledIs("k1", true); },
       {"262 k1"}},
      {"two keyed changes of one collection: the collection whole",
       [&] {
         r.config->enabledIs("k2", true);
         r.config->enabledIs("k3", true);
       },
       {"262"}},
      {"changes of two attributes: every attribute, collections by their counts",
       [&] {
         // Once a second attribute changes, the scalars and references are all reported, changed
         // or not. Collections go by the changes counted since deferral began: 263 had one and is
         // reported with its key, while 262 had none and is left out although it still holds k1 to
         // k3.
         r.config->stageClassIs("new");
         r.config->suspendedIs("s", true);
       },
       {"258", "259", "260", "261", "263 s", "264", "265", "266"}},
  };
  for (const auto& c : cases) {
    r.client->got.clear();
    r.sm->deferringIs(true);
    c.changes();
    EXPECT_TRUE(r.client->got.empty()) << c.what;
    r.sm->deferringIs(false);
    r.sm->deliver();
    EXPECT_EQ(r.client->got, c.delivered) << c.what;
  }
}

TEST(EntityWrapperTest, TheDeferredCountStopsAt255) {
  Reported r;
  r.sm->deferringIs(true);
  r.w->activitySmIs(r.sm);
  // The keys all differ, so every call is a real change. A count wrapped to 0 would look like an
  // untouched collection, which is not reported.
  for (int i = 0; i < 256; ++i) r.config->enabledIs("k" + std::to_string(i), true);
  r.sm->deferringIs(false);
  r.sm->deliver();
  // 256 changes: the count stops at 255 rather than wrapping to 0, so the collection is
  // still reported, whole.
  EXPECT_EQ(r.client->got, std::vector<std::string>{"262"});
}

TEST(EntityWrapperTest, ZombieAndSwitchRules) {
  auto config = Stage::configFactory("c");
  auto w = wrap(config.ptr());
  const auto& list = config->vekReactorList();
  ASSERT_EQ(list.count(), 1u);
  // The switch adds and removes the wrapper's adapter on the entity's reactor list.
  w->hasNotificationActiveIs(false);
  EXPECT_EQ(list.count(), 0u);
  w->hasNotificationActiveIs(true);
  EXPECT_EQ(list.count(), 1u);
  // Marking for deletion also turns the switch off and takes the adapter off the list.
  w->vekDoZombieReactors(true);
  EXPECT_TRUE(w->vekMarkedForDeletion());
  EXPECT_FALSE(w->hasNotificationActive());
  EXPECT_EQ(list.count(), 0u);
  // Undoing the mark is not symmetric: the adapter returns to the list but hasNotificationActive
  // stays false. An adapter on the list therefore does not imply that the switch is on.
  w->vekDoZombieReactors(false);
  EXPECT_FALSE(w->vekMarkedForDeletion());
  EXPECT_EQ(list.count(), 1u);               // the adapter is back on
  EXPECT_FALSE(w->hasNotificationActive());  // the wrapper stays off
}

}  // namespace
