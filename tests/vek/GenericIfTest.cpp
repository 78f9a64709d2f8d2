/*
 * Drives attribute reads, writes, iteration, change reports and construction through type-erased
 * wrappers, and checks results, reference counts and error texts. The fixture makes one entity and
 * binds a writable and a const wrapper to it; a wrapper's adapter joins the entity's reactor list,
 * hears its changes and passes them to the wrapper's client. The report fixture adds a recording
 * client and an activity that can defer reports, so its tests change the entity first and then
 * deliver. Later tests cover argument lists, wrapped plain values, objects named in text and a
 * counted object that is no entity. Error checks compare both the kind and the text of what was
 * thrown.
 */
#include "GenericIfTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "GenericIfErrorKind.h"

#include <VekTest/DoubledList.h>

namespace {

using gitest::Thing;
using gitest::ThingGenericIf;
using Vek::AttributeId;
using Vek::GenericIf;
using Vek::Name;
using Vek::Ptr;
using Vek::String8;
using Op = GenericIf::AttributeOp;
using VekTest::doubledList;

// ---- helpers ----

template <class T>
Ptr<GenericIf> val(const T& v, bool isConst = false) {
  // The const flag belongs to the wrapper, not to the value, so the same value can be wrapped
  // either way.
  return GenericIf::wrapValue(v, isConst);
}
Ptr<GenericIf> str(const char* s) { return val(String8(s)); }
Ptr<GenericIf> nam(const char* s) { return val(Name(s)); }
Ptr<GenericIf> num(unsigned int v) { return val(v); }

// Asks the wrapper for a pointer to its value by the descriptor of T and copies the value out. A
// wrapper of another type throws a generic type error here. A null wrapper records a failure and
// yields T(), so the test can go on to its next check.
template <class T, class G>
T valueOf(const Ptr<G>& w) {
  EXPECT_TRUE(w);
  return w ? *static_cast<const T*>(w->voidPtrIs(GenericIf::fwkTypeOf<T>())) : T();
}

// Builds the wrapper from a finished list, so the nesting check runs at once: a list that would
// nest too deep throws RangeException from this call, and the depth tests rely on that.
Ptr<GenericIf::List_> list(std::initializer_list<Ptr<GenericIf>> elements) {
  return GenericIf::List_::genericIfIs(GenericIf::List(elements));
}

// The order is tied to the name table in errName, which is indexed by the enumerator's value.
// nullObject has to stay last because errorOf uses it as the end of its search; a kind added
// behind it would never be matched.
enum class Err {
  none,
  constant,
  badIndex,
  opNotSupported,
  type,
  unknownArg,
  unknownAttr,
  nullObject
};

const char* errName(Err e) {
  // These strings are compared with what genericIfErrorKind returns, so they have to match its
  // spelling and not that of the enumerators: constant is looked up as "const".
  static const char* const names[] = {"none", "const",      "badIndex",    "opNotSupported",
                                      "type", "unknownArg", "unknownAttr", "nullObject"};
  return names[static_cast<int>(e)];
}

// The kind and text of the generic error that f throws; {none, ""} when it throws none.
std::pair<Err, std::string> errorOf(const std::function<void()>& f) {
  // GenericIfException alone is handled. An exception of an unrelated class passes through to the
  // calling test, which keeps a range error from being taken for "no error".
  try {
    f();
  } catch (const Vek::GenericIfException& e) {
    const std::string_view kind = StageTest::genericIfErrorKind(e);
    // Searches by name and turns the position back into the enumerator. The loop starts with
    // "none", so a kind reported under that name would count as no error.
    for (int k = 0; k <= static_cast<int>(Err::nullObject); ++k) {
      if (kind == errName(static_cast<Err>(k))) return {static_cast<Err>(k), e.text()};
    }
    // A kind missing from the table is recorded as a failure, and the function then returns the
    // same pair as for no error.
    ADD_FAILURE() << "an error of no known kind: " << e.what();
  }
  return {Err::none, ""};
}

// Runs the expression once, in a lambda, and keeps the result so that kind and text come from the
// same throw. Kinds are compared as strings so that a failed check prints their names instead of
// numbers. Both checks are non-fatal, and a table-driven test goes on with its next row.
#define EXPECT_GENERIC_ERROR(expr, kind, txt)                  \
  do {                                                         \
    const auto got_ = errorOf([&] { (void)(expr); });          \
    EXPECT_STREQ(errName(got_.first), errName(kind)) << #expr; \
    EXPECT_EQ(got_.second, txt) << #expr;                      \
  } while (0)

// Records reports as "id" or "id:key" (key text, "c" appended for a const key wrapper),
// and the redispatches between them as "|".
struct Recorder : GenericIf::Client {
  std::vector<std::string> events;
  void onAttribute(GenericIf&, AttributeId id) override { events.push_back(std::to_string(id)); }
  // The key's text form keeps its quotes for strings, so key k of attribute 259 gives "259:'k'"
  // and index 0 of attribute 260 gives "260:0". With a const key the first one ends in an extra c:
  // "259:'k'c".
  void onAttribute(GenericIf&, AttributeId id, const Ptr<const GenericIf>& key) override {
    events.push_back(std::to_string(id) + ":" + key->strRep().string() +
                     (key->isConst() ? "c" : ""));
  }
};

struct RecordingActivity : Vek::ActivitySm {
  // A plain pointer without a count: the recorder has to live as long as the activity may still
  // redispatch. The report fixture holds both.
  Recorder* recorder;
  explicit RecordingActivity(Recorder* r) : recorder(r) {}
  void redispatch(Vek::PtrInterface::NotifieeConst& reactor) override {
    // The base call comes first, so whatever it causes to be reported stands before the bar.
    ActivitySm::redispatch(reactor);
    recorder->events.push_back("|");
  }
};

// Gives each test a fresh entity with two wrappers on it. Both wrappers hold a counted reference
// to the entity, so with the test's own pointer its count starts at 3.
class GenericIfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thing = gitest::thingFactory("t");
    // The order of these two lines decides the reactor list: the adapter of w is at the head and
    // that of cw at the tail. The lifecycle tests check these places.
    w = wrap(thing, false);
    cw = wrap(thing, true);
  }

  static Ptr<ThingGenericIf> wrap(const Ptr<Thing>& t, bool isConst) {
    return Vek::ptr_cast<ThingGenericIf>(Vek::VekType::genericIf(t.ptr(), isConst));
  }

  static Ptr<GenericIf> op(GenericIf& g, AttributeId attr, Op::OpId o,
                           const Ptr<const GenericIf>& index = nullptr,
                           const Ptr<GenericIf>& value = nullptr) {
    // The result is null for a set and for reading a null reference, such as the parent of an
    // entity without one, so a test has to know which of the two it asked for.
    return g.attributeOp(Op{attr, o}, index, value);
  }

  // Returns a plain pointer that does not keep the adapter alive. A test that needs the adapter
  // after its wrapper is gone has to put it in a counted pointer first.
  ThingGenericIf::Adapter* adapterOf(const Ptr<ThingGenericIf>& g) { return g->adapter(); }

  Ptr<Thing> thing;
  Ptr<ThingGenericIf> w;
  Ptr<ThingGenericIf> cw;
};

// ---- attribute operations: the frame ----

TEST_F(GenericIfTest, ConstWrapperRefusesEveryModifyingOperationBeforeDispatch) {
  // 6000 and -5 are no attributes of the entity, yet they give the same error as the known ids.
  // The const check therefore has to come before the id is looked up.
  for (AttributeId attr : {Thing::levelAttrId, Thing::flagAttrId, Thing::logAttrId,
                           Vek::isNondestructingAttrId, AttributeId{6000}, AttributeId{-5}}) {
    for (Op::OpId o : {Op::set, Op::del, Op::enq, Op::deq, Op::OpId{0xff}}) {
      EXPECT_GENERIC_ERROR(op(*cw, attr, o, str("k"), str("v")), Err::constant,
                           "attempting to modify a const instance");
    }
  }
  // Reads pass, and results of a const wrapper are const.
  Ptr<GenericIf> level = op(*cw, Thing::levelAttrId, Op::get);
  EXPECT_TRUE(level->isConst());
  // The count is still 0 after all the attempts above, which shows that no refused set got through
  // to the collection.
  EXPECT_EQ(valueOf<unsigned>(op(*cw, Thing::flagAttrId, Op::memberCount)), 0u);
  EXPECT_FALSE(valueOf<bool>(op(*cw, Thing::logAttrId, Op::exists, num(0))));
  EXPECT_EQ(thing->flag().modifications(), 0u);
}

TEST_F(GenericIfTest, ErrorsComeInOrderWithTheirTexts) {
  struct Case {
    AttributeId attr;
    Op::OpId op;
    Ptr<GenericIf> index;
    Ptr<GenericIf> value;
    Err err;
    const char* text;
  };
  // The text tells which rule failed. A missing value names the attribute, a missing index gives
  // "vek_index", and an argument of the wrong type names the type that was passed. Rows with two
  // faults fix the order of the checks: operation 3 on level with an index reports the index, not
  // the operation. The own attributes have the ids 258 to 260, so 261 is the first one past them.
  const Case cases[] = {
      // scalar: the index before the operation, the value's presence, then its type
      {Thing::levelAttrId, 3, nullptr, nullptr, Err::opNotSupported, "level"},
      {Thing::levelAttrId, 3, str("i"), nullptr, Err::badIndex, "level"},
      {Thing::levelAttrId, Op::set, nullptr, nullptr, Err::type, "level"},
      {Thing::levelAttrId, Op::set, nullptr, nam("x"), Err::type, "Name"},
      {Thing::levelAttrId, Op::set, nullptr, list({}), Err::type, "List"},
      // value collection
      {Thing::flagAttrId, 0x84, str("k"), val(true), Err::opNotSupported, "flag"},
      {Thing::flagAttrId, Op::enq, nullptr, val(true), Err::opNotSupported, "flag"},
      {Thing::flagAttrId, Op::get, nullptr, nullptr, Err::type, "vek_index"},
      {Thing::flagAttrId, Op::set, str("k"), nullptr, Err::type, "flag"},
      {Thing::flagAttrId, Op::set, nam("k"), nullptr, Err::type, "Name"},
      {Thing::flagAttrId, Op::set, str("k"), num(1), Err::type, "unsigned int"},
      // queue
      {Thing::logAttrId, Op::set, nullptr, str("v"), Err::type, "vek_index"},
      {Thing::logAttrId, Op::set, num(0), nullptr, Err::type, "log"},
      {Thing::logAttrId, Op::enq, nullptr, nullptr, Err::type, "log"},
      {Thing::logAttrId, Op::del, str("0"), nullptr, Err::type, "String8"},
      {Thing::logAttrId, 0x100, num(0), nullptr, Err::opNotSupported, "log"},
      // the framework attributes of the base, and unknown ids
      {Vek::entityNameAttrId, Op::set, nullptr, nam("n"), Err::opNotSupported, "name"},
      {Vek::entityNameAttrId, Op::get, num(1), nullptr, Err::badIndex, "name"},
      {Vek::isNondestructingAttrId, Op::set, nullptr, nullptr, Err::type, "isNondestructing"},
      {261, Op::get, nullptr, nullptr, Err::unknownAttr, "Thing"},
      {-1, Op::get, nullptr, nullptr, Err::unknownAttr, "Thing"},
  };
  for (const Case& c : cases) {
    // The check below reports the same place for each row, so the trace is what tells a failing
    // row by its attribute and operation.
    SCOPED_TRACE("attr " + std::to_string(c.attr) + " op " + std::to_string(c.op));
    EXPECT_GENERIC_ERROR(op(*w, c.attr, c.op, c.index, c.value), c.err, c.text);
  }
  // A refused operation changes nothing.
  EXPECT_EQ(thing->level(), 0.0);
  // The modification counters are checked rather than the contents, because they would also show
  // an insertion that was undone again.
  EXPECT_EQ(thing->flag().modifications(), 0u);
  EXPECT_EQ(thing->log().modifications(), 0u);
  EXPECT_FALSE(thing->isNondestructing());
}

TEST_F(GenericIfTest, ScalarGetSetAndSnapshots) {
  Ptr<GenericIf> before = op(*w, Thing::levelAttrId, Op::get);
  EXPECT_EQ(op(*w, Thing::levelAttrId, Op::set, nullptr, val(2.5)), nullptr);
  EXPECT_EQ(thing->level(), 2.5);
  EXPECT_EQ(valueOf<double>(before), 0.0);  // a result is a copy
  EXPECT_EQ(valueOf<double>(op(*w, Thing::levelAttrId, Op::get)), 2.5);
  EXPECT_FALSE(op(*w, Thing::levelAttrId, Op::get)->isConst());

  // The framework attributes through the base.
  EXPECT_EQ(valueOf<Name>(op(*w, Vek::entityNameAttrId, Op::get)), Name("t"));
  // The full name is made from the parents' names, each after a slash; without a parent it is a
  // slash and the own name.
  EXPECT_EQ(valueOf<String8>(op(*w, Vek::entityFullNameAttrId, Op::get)), String8("/t"));
  EXPECT_EQ(op(*w, Vek::entityParentAttrId, Op::get), nullptr);
  op(*w, Vek::isNondestructingAttrId, Op::set, nullptr, val(true));
  EXPECT_TRUE(thing->isNondestructing());
  // Written through w and read through cw: both wrappers refer to the same entity, and the const
  // flag blocks writing through cw without freezing the entity.
  EXPECT_TRUE(valueOf<bool>(op(*cw, Vek::isNondestructingAttrId, Op::get)));
}

TEST_F(GenericIfTest, ParentsAndDirectoriesAreWrappedLive) {
  auto root = Vek::dirFactory("root");
  thing->parentIs(root);
  // The parent comes back as a wrapper of the directory itself, not as a copy, and takes its const
  // flag from the wrapper that was asked.
  Ptr<GenericIf> parent = op(*cw, Vek::entityParentAttrId, Op::get);
  auto* dw = dynamic_cast<Vek::GenericIfDir*>(parent.ptr());
  ASSERT_NE(dw, nullptr);
  EXPECT_TRUE(dw->isConst());
  EXPECT_EQ(dw->obj(), root.ptr());
  EXPECT_EQ(dw->voidPtrIs(Vek::Dir::_fwkType()), root.ptr());
  EXPECT_EQ(valueOf<String8>(op(*dw, Vek::entityFullNameAttrId, Op::get)), String8("/root"));
  EXPECT_EQ(valueOf<String8>(op(*w, Vek::entityFullNameAttrId, Op::get)), String8("/root/t"));
  // A failed cast names the wrapper's own type, not the type that was asked for.
  EXPECT_GENERIC_ERROR(dw->voidPtrIs(Thing::_fwkType()), Err::type, "Dir");
  EXPECT_GENERIC_ERROR(op(*dw, Thing::levelAttrId, Op::get), Err::unknownAttr, "Dir");
  // A Dir is no Thing: a Thing wrapper refuses it as its argument, a Dir wrapper is
  // refused by the Thing wrappers' arguments.
  EXPECT_GENERIC_ERROR(op(*w, Thing::levelAttrId, Op::set, nullptr, parent), Err::type, "Dir");
  // The two references are the local variable and the wrapper. The link from the child to its
  // parent adds none, although it is set at this point.
  EXPECT_EQ(root->references(), 2u);
  dw->notifierIs(thing);  // not a directory: bound to none
  EXPECT_EQ(dw->obj(), nullptr);
  EXPECT_EQ(root->references(), 1u);
  // The link does not keep the directory alive, as the counts above show, so it is cut while root
  // still exists. The entity belongs to the fixture and outlives this function.
  thing->parentIs(nullptr);
}

TEST_F(GenericIfTest, ValueCollectionOperations) {
  std::vector<std::string> heard;
  // Takes the notifications straight from the entity, without a wrapper, so that the test sees
  // what the operations cause in the object itself.
  struct Listener : Thing::Notifiee {
    std::vector<std::string>* heard;
    void onFlag(String8 k) override { heard->push_back(k.string()); }
    void onFlag() override {}
  };
  auto l = Vek::make<Listener>();
  l->heard = &heard;
  l->isRegisteredNotifieeIs(true);
  l->notifierIs(thing);

  // Reading an absent key gives the default value and inserts nothing: the member count below is 1
  // after the single key that is set.
  EXPECT_FALSE(valueOf<bool>(op(*w, Thing::flagAttrId, Op::get, str("a"))));
  op(*w, Thing::flagAttrId, Op::set, str("a"), val(true));
  op(*w, Thing::flagAttrId, Op::set, str("a"), val(true));  // unchanged: no notification
  // The count takes neither an index nor a value, and the two passed here are ignored instead of
  // refused.
  EXPECT_EQ(valueOf<unsigned>(op(*w, Thing::flagAttrId, Op::memberCount, str("x"), str("y"))), 1u);
  EXPECT_EQ(valueOf<unsigned>(op(*w, Thing::flagAttrId, Op::modificationCount)), 1u);
  EXPECT_TRUE(valueOf<bool>(op(*w, Thing::flagAttrId, Op::exists, str("a"))));
  EXPECT_TRUE(valueOf<bool>(op(*w, Thing::flagAttrId, Op::del, str("a"))));
  EXPECT_FALSE(valueOf<bool>(op(*w, Thing::flagAttrId, Op::del, str("a"))));  // absent: false
  // One insertion and one deletion. The repeated set and the deletion of the absent key did not
  // count, and the listener heard nothing for them either.
  EXPECT_EQ(thing->flag().modifications(), 2u);
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "a"}));
}

TEST_F(GenericIfTest, QueueOperations) {
  op(*w, Thing::logAttrId, Op::enq, num(77), str("x"));  // the index is not read
  op(*w, Thing::logAttrId, Op::enq, nullptr, str("y"));
  // The index is a stable key and not a position. After x at 0 and y at 1, storing z at 5 gives a
  // count of 3, with nothing at 2 to 4. Index 5 still finds z below after x has been dequeued.
  op(*w, Thing::logAttrId, Op::set, num(5), str("z"));
  EXPECT_EQ(valueOf<unsigned>(op(*w, Thing::logAttrId, Op::memberCount)), 3u);
  EXPECT_EQ(valueOf<String8>(op(*w, Thing::logAttrId, Op::get, num(1))), String8("y"));
  // An index that is not in use reads as the default value. An argument list differs here: it
  // throws RangeException for an index past its end.
  EXPECT_EQ(valueOf<String8>(op(*w, Thing::logAttrId, Op::get, num(9))), String8());
  EXPECT_EQ(valueOf<String8>(op(*w, Thing::logAttrId, Op::deq)), String8("x"));
  // Deleting from the queue returns the removed value, while deleting from the keyed collection
  // returns whether the key was there.
  EXPECT_EQ(valueOf<String8>(op(*w, Thing::logAttrId, Op::del, num(5))), String8("z"));
  EXPECT_EQ(valueOf<String8>(op(*w, Thing::logAttrId, Op::deq)), String8("y"));
  EXPECT_EQ(valueOf<String8>(op(*w, Thing::logAttrId, Op::deq)), String8());  // empty
  EXPECT_EQ(thing->log().count(), 0u);
}

TEST_F(GenericIfTest, AttributeNamesAndIds) {
  EXPECT_EQ(w->attributeId("level"), Thing::levelAttrId);
  EXPECT_EQ(w->attributeId("log"), Thing::logAttrId);
  EXPECT_EQ(w->attributeId("isNondestructing"), Vek::isNondestructingAttrId);
  EXPECT_EQ(w->attributeId("fullName"), Vek::entityFullNameAttrId);
  EXPECT_GENERIC_ERROR(w->attributeId("nope"), Err::unknownAttr, "nope");
  EXPECT_EQ(w->attributeString(Thing::flagAttrId), String8("flag"));
  EXPECT_EQ(w->attributeString(Vek::vekHasAttrLogInterfaceAttrId),
            String8("vekHasAttrLogInterface"));
  // Turning an unknown id into text falls back to its decimal digits, whereas looking up an
  // unknown name is an error.
  EXPECT_EQ(w->attributeString(999), String8("999"));
  EXPECT_EQ(w->strRep(), String8("'/t'"));
}

// ---- wrapper and adapter lifecycle ----

TEST_F(GenericIfTest, AdaptersStandAtTheTailAndFollowTheWrapper) {
  auto& reactors = thing->vekReactorList();
  // One adapter for each of the two wrappers. The wrappers themselves are not registered with the
  // entity.
  ASSERT_EQ(reactors.count(), 2u);
  EXPECT_EQ(reactors.head(), adapterOf(w));
  EXPECT_EQ(reactors.tail(), adapterOf(cw));
  EXPECT_FALSE(w->isRegisteredNotifiee());

  // Off and on again: the adapter goes behind the one registered meanwhile.
  w->hasNotificationActiveIs(false);
  EXPECT_FALSE(adapterOf(w)->hasNotificationActive());
  EXPECT_EQ(reactors.count(), 1u);
  Ptr<ThingGenericIf> third = wrap(thing, false);
  // Traced from the head: switching w off leaves cw, the new wrapper makes it cw, third, and
  // switching w on makes it cw, third, w.
  w->hasNotificationActiveIs(true);
  EXPECT_EQ(reactors.tail(), adapterOf(w));
  EXPECT_EQ(reactors.count(), 3u);

  // Zombies: both marked and off; reviving switches only the adapter back on.
  w->vekDoZombieReactors(true);
  EXPECT_TRUE(w->vekMarkedForDeletion());
  EXPECT_TRUE(adapterOf(w)->vekMarkedForDeletion());
  EXPECT_FALSE(w->hasNotificationActive());
  // Marking takes the adapter out of the list as well, so cw and third remain.
  EXPECT_EQ(reactors.count(), 2u);
  w->vekDoZombieReactors(false);
  EXPECT_FALSE(adapterOf(w)->vekMarkedForDeletion());
  EXPECT_TRUE(adapterOf(w)->hasNotificationActive());
  EXPECT_FALSE(w->hasNotificationActive());
  EXPECT_EQ(reactors.count(), 3u);
}

TEST_F(GenericIfTest, WrapperKeepsItsEntityAliveAndItsAdapterDoesNot) {
  // Leaves a single wrapper, so that the reference counts below can be read without the second
  // one.
  cw = nullptr;
  Thing* raw = thing.ptr();
  EXPECT_EQ(raw->references(), 2u);  // the test and the wrapper; the adapter holds none
  thing = nullptr;
  // The plain pointer stays usable because the remaining wrapper holds the entity; it must not be
  // used after the last line of this test.
  EXPECT_EQ(raw->references(), 1u);
  EXPECT_EQ(w->obj(), raw);
  EXPECT_EQ(raw->vekReactorList().count(), 1u);
  w = nullptr;  // the entity goes with the wrapper; ASan checks that nothing dangles
}

TEST_F(GenericIfTest, ReleasingTheWrapperDuringANotificationLeavesAHarmlessAdapter) {
  auto recorder = Vek::make<Recorder>();
  w->clientIs(recorder);
  cw = nullptr;
  // A reactor ahead of the adapter releases the wrapper while the pass runs; the adapter
  // lives on (here held by the test, otherwise by a longer pass) with a null back pointer.
  struct Dropper : Thing::Notifiee {
    // Points at the fixture's own variable, so clearing it releases the last reference to the
    // wrapper from within the notification.
    Ptr<ThingGenericIf>* victim;
    void onLevel() override { *victim = nullptr; }
  };
  auto d = Vek::make<Dropper>();
  d->victim = &w;
  d->isRegisteredNotifieeIs(true);
  d->notifierIs(thing);
  // Moves the wrapper's adapter behind the dropper. Left in the place it got in SetUp, it would be
  // called first, and the wrapper would report the change before being released.
  w->hasNotificationActiveIs(false);
  w->hasNotificationActiveIs(true);
  ASSERT_EQ(thing->vekReactorList().tail(), adapterOf(w));
  // Keeps the adapter alive past its wrapper, so that its state and handlers can be examined
  // below.
  const Ptr<ThingGenericIf::Adapter> keep(adapterOf(w));
  thing->levelIs(1.0);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(keep->wrapper(), nullptr);
  EXPECT_EQ(keep->vekReactor(), nullptr);
  EXPECT_EQ(keep->vekReactorAdapter(), nullptr);
  EXPECT_EQ(keep->notifier(), nullptr);
  // Called directly, because the adapter is no longer in the entity's list. With no wrapper to
  // report to, each handler has to return without doing anything.
  keep->onLevel();
  keep->onFlag(String8("k"));
  keep->onZeroReferences();
  // Covers both the notification pass that released the wrapper and the direct calls above.
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(thing->vekReactorList().count(), 1u);
}

TEST_F(GenericIfTest, UnboundWrapperNeverReachesAnObject) {
  auto dir = Vek::dirFactory("d");
  // Two ways to end up without an object: a null pointer, and a pointer to an object that is not
  // of the descriptor's type. Neither throws; the wrapper is made and bound to none.
  const Ptr<GenericIf> made[] = {Thing::_fwkType()->genericIf_(nullptr, true),
                                 Thing::_fwkType()->genericIf_(dir.ptr(), false)};
  for (const Ptr<GenericIf>& g : made) {
    auto* tw = dynamic_cast<ThingGenericIf*>(g.ptr());
    ASSERT_NE(tw, nullptr);
    EXPECT_EQ(tw->obj(), nullptr);
    // The type is tested before the object. A base type of the wrapped class gives a null pointer
    // here, while a type outside its bases is a type error, also with nothing bound.
    EXPECT_EQ(tw->voidPtrIs(Vek::Entity::_fwkType()), nullptr);
    EXPECT_EQ(dynamic_cast<ThingGenericIf*>(g->clone().ptr())->obj(), nullptr);
    EXPECT_GENERIC_ERROR(op(*g, Thing::flagAttrId, Op::memberCount), Err::nullObject, "Thing");
    // Own attributes, collection operations, attributes of the base and iterators all have to look
    // for the object before they touch it, and the error then names the wrapped type.
    EXPECT_GENERIC_ERROR(op(*g, Thing::levelAttrId, Op::get), Err::nullObject, "Thing");
    EXPECT_GENERIC_ERROR(op(*g, Vek::entityNameAttrId, Op::get), Err::nullObject, "Thing");
    EXPECT_GENERIC_ERROR(g->attributeIteratorConst(Thing::flagAttrId), Err::nullObject, "Thing");
    EXPECT_GENERIC_ERROR(g->voidPtrIs(Vek::Dir::_fwkType()), Err::type, "Thing");
  }
  // The directory that was refused was not kept: only the local variable refers to it.
  EXPECT_EQ(dir->references(), 1u);
  EXPECT_TRUE(made[0]->isConst());
}

TEST_F(GenericIfTest, RebindingToAnotherTypeBindsToNothing) {
  // Taken relative to the current value, so that the check depends only on the one reference that
  // w gives up.
  const Vek::PtrInterface::Word before = thing->references();
  w->notifierIs(Vek::dirFactory("d"));
  EXPECT_EQ(w->obj(), nullptr);
  EXPECT_EQ(adapterOf(w)->notifier(), nullptr);
  EXPECT_EQ(thing->references(), before - 1);
  EXPECT_EQ(thing->vekReactorList().count(), 1u);  // only cw's adapter is left
  // Binding again works after a failed binding, and the adapter then joins at the tail behind that
  // of cw, although it was made first.
  w->notifierIs(thing);
  EXPECT_EQ(w->obj(), thing.ptr());
  EXPECT_EQ(thing->vekReactorList().tail(), adapterOf(w));
  EXPECT_EQ(w->voidPtrIs(Thing::_fwkType()), thing.ptr());
  EXPECT_EQ(w->voidPtrIs(Vek::PtrInterface::_fwkType()), thing.ptr());
}

// ---- iteration ----

std::vector<std::string> walk(GenericIf::AttributeIteratorConst it) {
  std::vector<std::string> keys;
  // Steps a copy of the iterator, so the caller's own one stays where it is. Entries read as
  // key=value in text form, as in 'k0'=true for a string key with a bool.
  for (; it; ++it) keys.push_back(it.key()->strRep().string() + "=" + it.obj()->strRep().string());
  return keys;
}

TEST_F(GenericIfTest, IterationRunsInMapOrderAndFindsItsPlaceAfterChanges) {
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) thing->flagIs(String8("k" + std::to_string(i)), i % 2 == 0);
  // The expected order is read from the map itself, because the map does not keep the order of
  // insertion.
  for (const Thing::VekFlag& e : thing->flag()) {
    expected.push_back("'" + e.key().string() + "'=" + (e.value() ? "true" : "false"));
  }
  EXPECT_EQ(walk(w->attributeIteratorConst(Thing::flagAttrId)), expected);

  // Delete the current entry, then insert enough to grow the map, between two steps.
  GenericIf::AttributeIteratorConst it = w->attributeIteratorConst(Thing::flagAttrId);
  ++it;
  const String8 current = valueOf<String8>(it.key());
  // The hash is kept because the map runs in ascending hash order. It marks the deleted key's
  // place even after the key is gone and the map has grown.
  const std::uint32_t mapHash = Vek::vekMapHash(current);
  op(*w, Thing::flagAttrId, Op::del, val(current));
  for (int i = 0; i < 40; ++i) thing->flagIs(String8("n" + std::to_string(i)), true);
  std::vector<std::uint32_t> hashes;
  // The first step starts from an entry that no longer exists, so the iterator has to find its
  // place again in the changed map.
  for (++it; it; ++it) {
    hashes.push_back(Vek::vekMapHash(valueOf<String8>(it.key())));
  }
  std::size_t after = 0;
  // Adds 1 for each entry whose hash lies beyond the deleted one. New keys that fall behind the
  // place are included, and those before it must not be visited.
  for (const Thing::VekFlag& e : thing->flag()) after += Vek::vekMapHash(e.key()) > mapHash;
  EXPECT_EQ(hashes.size(), after);  // everything after the deleted key, nothing before
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
}

TEST_F(GenericIfTest, IteratorValuesKeysAndElements) {
  thing->flagIs("a", true);
  GenericIf::AttributeIteratorConst it = cw->attributeIteratorConst(Thing::flagAttrId);
  EXPECT_TRUE(it.key()->isConst());
  EXPECT_TRUE(it.obj()->isConst());
  GenericIf::AttributeIteratorConst nit = w->attributeIteratorKeyConst(Thing::flagAttrId, str("a"));
  EXPECT_TRUE(nit.key()->isConst());  // keys are always const
  EXPECT_FALSE(nit.obj()->isConst());
  // Overwriting a value does not raise the modification count, which is still 1 at the end of this
  // test, so the iterator keeps its entry and reads the value from it.
  thing->flagIs("a", false);  // an overwrite: no re-find, the new value shows
  EXPECT_FALSE(valueOf<bool>(nit.obj()));

  // A copy steps on its own.
  GenericIf::AttributeIteratorConst copy = nit;
  ++copy;
  EXPECT_FALSE(copy);
  EXPECT_TRUE(nit);
  ++copy;  // stepping at the end does nothing
  EXPECT_EQ(copy.key(), nullptr);
  EXPECT_EQ(copy.obj(), nullptr);

  // A key that is absent, like an empty collection, gives an iterator that is already at its end.
  // A missing key argument or one of the wrong type is an error instead.
  EXPECT_FALSE(w->attributeIteratorKeyConst(Thing::flagAttrId, str("zz")));
  EXPECT_FALSE(w->attributeIteratorConst(Thing::logAttrId));
  EXPECT_GENERIC_ERROR(w->attributeIteratorKeyConst(Thing::flagAttrId, nullptr), Err::type,
                       "vek_index");
  EXPECT_GENERIC_ERROR(w->attributeIteratorKeyConst(Thing::logAttrId, str("1")), Err::type,
                       "String8");
  EXPECT_GENERIC_ERROR(w->attributeIteratorConst(Thing::levelAttrId), Err::opNotSupported, "level");
  EXPECT_EQ(thing->flag().modifications(), 1u);  // one insertion; iteration changed nothing
}

TEST_F(GenericIfTest, QueueIterationGoesOnAfterTheCurrentNodeIsDequeued) {
  for (const char* s : {"a", "b", "c"}) thing->logEnq(s);
  GenericIf::AttributeIteratorConst it = w->attributeIteratorKeyConst(Thing::logAttrId, num(0));
  ASSERT_TRUE(it);
  EXPECT_EQ(thing->logDeq(), String8("a"));
  // The iterator keeps the dequeued node and its value, so "a" is still shown, and the walk goes
  // on to the nodes behind it.
  EXPECT_EQ(walk(it), (std::vector<std::string>{"0='a'", "1='b'", "2='c'"}));
  // Dequeuing does not renumber the rest: the third element is still found at index 2.
  EXPECT_EQ(walk(w->attributeIteratorKeyConst(Thing::logAttrId, num(2))),
            (std::vector<std::string>{"2='c'"}));
}

TEST_F(GenericIfTest, IteratorKeepsTheCollectionAliveWhenTheWrapperMovesOn) {
  for (int i = 0; i < 4; ++i) thing->flagIs(String8(std::to_string(i)), true);
  GenericIf::AttributeIteratorConst it = w->attributeIteratorConst(Thing::flagAttrId);
  // Takes the wrapper off the entity, so that neither wrapper holds it when the test's own pointer
  // goes.
  w->notifierIs(nullptr);
  cw = nullptr;
  thing = nullptr;  // only the iterator holds the entity now
  EXPECT_EQ(walk(it).size(), 4u);
}

// ---- change reports ----

class GenericIfReportTest : public GenericIfTest {
 protected:
  void SetUp() override {
    GenericIfTest::SetUp();
    recorder = Vek::make<Recorder>();
    activity = Vek::make<RecordingActivity>(recorder.ptr());
    for (const Ptr<ThingGenericIf>& g : {w, cw}) {
      g->clientIs(recorder);
      g->activitySmIs(activity);
    }
    // With both wrappers active each change would be reported twice. Tests that want reports from
    // the const wrapper switch it on themselves.
    cw->hasNotificationActiveIs(false);
  }
  // Empties the activity's queue before the members are released, also when a test stopped with a
  // reactor still waiting in it.
  void TearDown() override { activity->queueDelAll(); }

  // Returns what this one delivery reported. The events are cleared first so that earlier ones do
  // not mix in, and deferring has to be off before delivering, since reports made while it is on
  // are kept again for a later delivery.
  std::vector<std::string> deliver() {
    recorder->events.clear();
    activity->deferringIs(false);
    activity->deliver();
    return recorder->events;
  }

  Ptr<Recorder> recorder;
  Ptr<RecordingActivity> activity;
};

TEST_F(GenericIfReportTest, ImmediateReports) {
  thing->levelIs(1.0);
  thing->flagIs("k", true);
  thing->flagDel("k");
  thing->isNondestructingIs(true);  // never reported
  thing->logEnq("x");
  // Without deferring, reports arrive one by one in the order of the changes and no redispatch is
  // recorded between them. A deletion reports its key just like an insertion.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"258", "259:'k'", "259:'k'", "260:0"}));
  recorder->events.clear();
  w->hasNotificationActiveIs(false);
  cw->hasNotificationActiveIs(true);
  thing->flagIs("c", true);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"259:'c'c"}));
}

TEST_F(GenericIfReportTest, DeferredKeyedChangesAreDeliveredAsOneReport) {
  activity->deferringIs(true);
  for (const char* k : {"a", "b", "c"}) thing->flagIs(k, true);
  EXPECT_TRUE(recorder->events.empty());
  // Only a count and no list of keys is kept for several changes, which is why the delivery below
  // can report the attribute but not name the keys.
  EXPECT_EQ(adapterOf(w)->flagPendingCount, 3u);
  EXPECT_EQ(w->pendingAttributeId(), Thing::flagAttrId);
  // Three changes queue the wrapper once.
  EXPECT_EQ(activity->queuedReactors(), 1u);
  EXPECT_EQ(deliver(), (std::vector<std::string>{"259"}));
  EXPECT_EQ(adapterOf(w)->flagPendingCount, 0u);
  EXPECT_EQ(w->pendingAttributeId(), 0);

  activity->deferringIs(true);
  thing->flagIs("d", true);
  // A single pending change still has its key, so the report names it.
  EXPECT_EQ(deliver(), (std::vector<std::string>{"259:'d'"}));
  EXPECT_EQ(activity->redispatches(), 0u);
}

TEST_F(GenericIfReportTest, DeferredCountStopsAt255) {
  activity->deferringIs(true);
  // 256 changes: a count that wrapped would read 0 and lose them.
  for (int i = 0; i < 256; ++i) thing->flagIs(String8(std::to_string(i)), true);
  // The count stops at its highest value instead of wrapping. From 2 upwards the exact number no
  // longer matters to the delivery, which reports the attribute without a key.
  EXPECT_EQ(adapterOf(w)->flagPendingCount, 255u);
  EXPECT_EQ(deliver(), (std::vector<std::string>{"259"}));
}

TEST_F(GenericIfReportTest, FullDeliveries) {
  activity->deferringIs(true);
  thing->flagIs("a", true);
  thing->levelIs(2.0);
  thing->flagIs("b", true);
  thing->logEnq("x");
  // The pending id names one attribute while only that one has changed. The change of level after
  // that of flag turns it into -1, which stands for more than one.
  EXPECT_EQ(w->pendingAttributeId(), -1);
  // Base delivery, then each attribute in id order with a redispatch before each.
  EXPECT_EQ(deliver(), (std::vector<std::string>{"|", "|", "258", "|", "259", "|", "260:0"}));
  EXPECT_EQ(adapterOf(w)->logPendingCount, 0u);

  // -2: every collection whole, also without changes.
  w->pendingAttributeIdIs(-2);
  // Nothing has changed since the last delivery, so the wrapper has to be queued by hand. Log is
  // now reported without an index although it has no pending change.
  activity->reactorEnq(w);
  EXPECT_EQ(deliver(), (std::vector<std::string>{"|", "|", "258", "|", "259", "|", "260"}));

  // A pending id the wrapper does not serve goes to the base delivery alone.
  for (AttributeId p : {AttributeId{-3}, AttributeId{0}}) {
    w->pendingAttributeIdIs(p);
    activity->reactorEnq(w);
    // Not even a redispatch is recorded for these ids, and the pending id is back at 0 afterwards.
    EXPECT_TRUE(deliver().empty());
    EXPECT_EQ(w->pendingAttributeId(), 0);
  }
  w->pendingAttributeIdIs(999);
  activity->reactorEnq(w);
  // A positive id that is not among the wrapper's own is still passed on as a report without a
  // key.
  EXPECT_EQ(deliver(), (std::vector<std::string>{"999"}));
}

TEST_F(GenericIfReportTest, ChangesDeferredAgainDuringDeliveryWaitForTheNext) {
  activity->deferringIs(true);
  thing->flagIs("a", true);
  thing->levelIs(1.0);
  // Still deferring while delivering: every report is kept again, and deliver() ends.
  EXPECT_EQ(activity->deliver(), 1u);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"|", "|", "|", "|"}));
  EXPECT_EQ(activity->queuedReactors(), 1u);
  EXPECT_EQ(w->pendingAttributeId(), -1);
  // The key survived the first, fruitless delivery. The last bar is the redispatch before log,
  // which has no change and so reports nothing.
  EXPECT_EQ(deliver(), (std::vector<std::string>{"|", "|", "258", "|", "259:'a'", "|"}));
}

// ---- construction from argument lists ----

TEST_F(GenericIfTest, ListConstruction) {
  const Vek::VekType* type = Thing::_fwkType();
  struct Case {
    Ptr<GenericIf> arg;
    Err err;
    const char* text;
  };
  // The constructor takes a single argument called name. A null element counts as missing, just
  // like an empty list, and an argument of the wrong type is reported by its own type. Something
  // that is no list at all, null included, names the list type that was expected.
  const Case cases[] = {
      {nullptr, Err::type, "Vek::GenericIf::List_"},
      {w, Err::type, "Vek::GenericIf::List_"},
      {list({}), Err::type, "name"},
      {list({nullptr}), Err::type, "name"},
      {list({w}), Err::type, "Thing"},
      {list({str("n")}), Err::type, "String8"},
      {list({w, nam("n")}), Err::type, "Thing"},  // a wrong type before the surplus
      {list({nam("n"), nam("m")}), Err::unknownArg, "Thing"},
  };
  for (const Case& c : cases) {
    EXPECT_GENERIC_ERROR(type->genericIf(c.arg.ptr(), false), c.err, c.text);
  }
  const Ptr<GenericIf::List_> args = list({nam("made")});
  const GenericIf::List before = args->list();
  // The cast selects the overload that reads a wrapper as constructor arguments.
  Ptr<GenericIf> made = type->genericIf(static_cast<const GenericIf*>(args.ptr()), true);
  auto* mw = dynamic_cast<ThingGenericIf*>(made.ptr());
  ASSERT_NE(mw, nullptr);
  // The new object's wrapper is writable although a const one was asked for.
  EXPECT_FALSE(mw->isConst());
  EXPECT_EQ(mw->obj()->name(), Name("made"));
  EXPECT_EQ(mw->obj()->references(), 1u);  // the wrapper holds the only reference
  // Building the object reads the arguments without dequeuing them, so the same list can be used
  // again.
  EXPECT_EQ(args->list(), before);
}

TEST(GenericIfList, WrapperOperationsAndNesting) {
  auto l = GenericIf::List_::genericIfIs();
  // A list serves its operations under attribute id 0, so the helper leaves just the operation,
  // index and value to choose.
  auto op = [&](Op::OpId o, Ptr<GenericIf> index, Ptr<GenericIf> value) {
    return l->attributeOp(Op{0, o}, index, value);
  };
  op(Op::enq, nullptr, num(1));
  // Null is a valid element: it counts towards the size and is written as null in the text form.
  op(Op::enq, nullptr, nullptr);
  op(Op::enq, nullptr, str("s"));
  EXPECT_EQ(l->strRep(), String8("[1, null, 's']"));
  EXPECT_EQ(valueOf<unsigned>(op(Op::memberCount, nullptr, nullptr)), 3u);
  EXPECT_EQ(valueOf<String8>(op(Op::get, num(2), nullptr)), String8("s"));
  EXPECT_THROW(op(Op::get, num(3), nullptr), Vek::RangeException);
  EXPECT_EQ(valueOf<unsigned>(op(Op::deq, nullptr, nullptr)), 1u);
  EXPECT_GENERIC_ERROR(l->voidPtrIs(Vek::Builtin<String8>::_fwkType()), Err::type, "List");

  // No list contains itself, directly or through another list.
  auto outer = list({l});
  EXPECT_THROW(op(Op::enq, nullptr, l), Vek::RangeException);
  EXPECT_THROW(op(Op::enq, nullptr, outer), Vek::RangeException);
  // The two elements left after the dequeue are still there, so a refused enqueue changes nothing.
  EXPECT_EQ(l->list().size(), 2u);
  // Nesting is bounded.
  Ptr<GenericIf::List_> deep = GenericIf::List_::genericIfIs();
  // The first list is one level deep and each round adds one, so the loop ends with exactly
  // maxDepth levels. One more wrapping has to fail.
  for (std::size_t i = 1; i < GenericIf::List_::maxDepth; ++i) deep = list({deep});
  EXPECT_THROW(list({deep}), Vek::RangeException);
  EXPECT_THROW(l->listIs(GenericIf::List{deep}), Vek::RangeException);
  EXPECT_EQ(l->list().size(), 2u);

  // The list descriptor.
  const Vek::VekType* t = GenericIf::List::_fwkType();
  // The casts choose between two overloads that both accept null. A null value pointer gives an
  // empty list, while a null argument wrapper is a type error.
  EXPECT_EQ(
      dynamic_cast<GenericIf::List_*>(t->genericIf(static_cast<const void*>(nullptr), true).ptr())
          ->list()
          .size(),
      0u);
  EXPECT_GENERIC_ERROR(t->genericIf(static_cast<const GenericIf*>(nullptr), false), Err::type,
                       "Vek::GenericIf::List_");
}

std::string rangeError(const std::function<void()>& f) {
  try {
    // The two refusals of a list are both RangeExceptions and differ only in their text, so the
    // tests compare the text; an empty string means nothing was thrown.
    f();
  } catch (const Vek::RangeException& e) {
    return e.what();
  }
  return "";
}

const std::string selfError = "a generic argument list cannot contain itself";
const std::string depthError = "generic argument lists nest more than 32 deep";

TEST(GenericIfList, SharedInnerListsAreCheckedOncePerList) {
  // 2^31 paths, 32 distinct lists: builds, and one more level is refused.
  const Ptr<GenericIf::List_> deep = doubledList(GenericIf::List_::maxDepth - 1);
  // doubledList(n) nests n deep, each list holding the next one twice. With deep at 31 levels, top
  // reaches the limit of 32 and is still accepted. The check has to remember lists it has already
  // seen, or it would follow every path.
  const Ptr<GenericIf::List_> top = list({deep, deep});
  EXPECT_EQ(rangeError([&] { list({top}); }), depthError);
  const Ptr<GenericIf::List_> other = GenericIf::List_::genericIfIs();
  EXPECT_EQ(rangeError([&] { other->listIs(GenericIf::List{top, num(1)}); }), depthError);
  EXPECT_TRUE(other->list().empty());
  // Containing itself (and being too deep) is reported as containing itself.
  const Ptr<GenericIf::List_> holder = list({num(1), deep});
  // Holder contains deep, so putting it into deep would both close a circle and pass the depth
  // limit. The circle has to be the one reported.
  const GenericIf::List before = deep->list();
  EXPECT_EQ(rangeError([&] { deep->attributeOp(Op{0, Op::enq}, nullptr, holder); }), selfError);
  EXPECT_EQ(rangeError([&] { deep->listIs(GenericIf::List{num(1), holder}); }), selfError);
  EXPECT_EQ(rangeError([&] { top->attributeOp(Op{0, Op::enq}, nullptr, top); }), selfError);
  EXPECT_EQ(deep->list(), before);
  EXPECT_EQ(top->list(), GenericIf::List({deep, deep}));
}

TEST(GenericIfList, TextFormWritesNestedListsAndIsBounded) {
  EXPECT_EQ(doubledList(3)->strRep(), String8("[[[], []], [[], []]]"));
  const Ptr<GenericIf::List_> mixed = list({num(1), list({nullptr, list({str("s")})}), list({})});
  EXPECT_EQ(mixed->strRep(), String8("[1, [null, ['s']], []]"));

  // A string element adds its length and two quotes, the list two brackets.
  const std::size_t fill = GenericIf::List_::maxTextSize - 4;
  // The fill plus two quotes and two brackets gives exactly maxTextSize and passes. One more
  // character in the next list is refused.
  const Ptr<GenericIf::List_> atBound = list({str(std::string(fill, 'a').c_str())});
  EXPECT_EQ(atBound->strRep().size(), GenericIf::List_::maxTextSize);
  const Ptr<GenericIf::List_> past = list({str(std::string(fill + 1, 'a').c_str())});
  EXPECT_EQ(rangeError([&] { past->strRep(); }),
            "the text form of a generic argument list exceeds 16777216 bytes");
  // 2^30 leaves: refused once the bound is passed, long before the whole text is made.
  const Ptr<GenericIf::List_> doubled = doubledList(30);
  EXPECT_NE(rangeError([&] { doubled->strRep(); }), "");
}

TEST(GenericIfList, EnqueueAndDequeueKeepOrderAcrossReclaimedSlots) {
  const Ptr<GenericIf::List_> l = GenericIf::List_::genericIfIs();
  // A plain deque is run through the same steps and serves as the model for order and contents.
  std::deque<Ptr<GenericIf>> oracle;
  unsigned next = 0;
  // Runs of enqueues and dequeues, so that the dequeued front is reclaimed many times.
  for (int round = 0; round < 40; ++round) {
    // A round adds 3 to 9 elements and removes at most 2 to 6, in cycles of different length.
    // Round 4 adds 7 and removes 6, round 7 adds 3 and removes up to 4, so the list both grows and
    // shrinks.
    for (int i = 0; i < 3 + round % 7; ++i) {
      // Every fifth element is null, beginning with the first, to show that empty elements keep
      // their place too.
      const Ptr<GenericIf> e = (next % 5 == 0) ? nullptr : num(next);
      ++next;
      l->attributeOp(Op{0, Op::enq}, nullptr, e);
      oracle.push_back(e);
    }
    for (int i = 0; i < 2 + round % 5 && !oracle.empty(); ++i) {
      EXPECT_EQ(l->attributeOp(Op{0, Op::deq}, nullptr, nullptr), oracle.front());
      oracle.pop_front();
    }
    const GenericIf::List& now = l->list();
    ASSERT_EQ(now.size(), oracle.size());
    EXPECT_TRUE(std::equal(now.begin(), now.end(), oracle.begin(), oracle.end()));
    if (!oracle.empty()) {
      EXPECT_EQ(now[0], oracle.front());
      EXPECT_EQ(valueOf<unsigned>(l->attributeOp(Op{0, Op::memberCount}, nullptr, nullptr)),
                oracle.size());
    }
    // A copy holds the same elements and compares equal to a list built afresh.
    const GenericIf::List copy = now;
    GenericIf::List fresh;
    // The fresh list never had anything dequeued, so equality must depend on the elements and not
    // on how the storage was used.
    for (const Ptr<GenericIf>& e : oracle) fresh.enq(e);
    EXPECT_EQ(copy, now);
    EXPECT_EQ(fresh, now);
  }
  while (!oracle.empty()) {
    EXPECT_EQ(l->attributeOp(Op{0, Op::deq}, nullptr, nullptr), oracle.front());
    oracle.pop_front();
  }
  EXPECT_TRUE(l->list().empty());
  // Dequeuing an empty list gives null, the same as dequeuing a null element. Only the size tells
  // the two apart.
  EXPECT_EQ(l->attributeOp(Op{0, Op::deq}, nullptr, nullptr), nullptr);

  GenericIf::List moved = GenericIf::List{num(1), num(2)};
  // Dequeues before the move, so that the list is moved with its front already taken off and the
  // target must start at the second element.
  moved.deq();
  GenericIf::List target = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(valueOf<unsigned>(target[0]), 2u);
}

// ---- builtin wrappers ----

TEST(GenericIfBuiltin, DescriptorsWrapCopiesAndDefaults) {
  const double d = 1.5;
  Ptr<GenericIf> g = Vek::Builtin<double>::_fwkType()->genericIf(&d, true);
  EXPECT_TRUE(g->isConst());
  // A plain value has no notifier, yet its wrapper answers as an active and registered one.
  EXPECT_TRUE(g->hasNotificationActive());
  EXPECT_TRUE(g->isRegisteredNotifiee());
  EXPECT_EQ(valueOf<double>(g), 1.5);
  // A null pointer to the value means the type's default, not an error.
  EXPECT_EQ(valueOf<Name>(Name::_fwkType()->genericIf(static_cast<const void*>(nullptr), false)),
            Name());
  EXPECT_EQ(
      valueOf<unsigned>(Vek::Builtin<unsigned>::_fwkType()->genericIf(String8(" 42 "), false)),
      42u);
  EXPECT_EQ(valueOf<Name>(Name::_fwkType()->genericIf(String8("'a b'"), false)), Name("a b"));
  try {
    Vek::Builtin<int>::_fwkType()->genericIf(String8("42 x"), false);
    FAIL();
  } catch (const Vek::RangeException& e) {
    // Columns count from 0: 4, 2 and the blank fill columns 0 to 2, and the x stands at 3. Blanks
    // around a value are accepted, any other text behind it is not.
    EXPECT_STREQ(e.what(), "junk at column 3 deserializing 42 x");
  }
  EXPECT_THROW(Vek::Builtin<void*>::_fwkType()->genericIf(String8("0x1"), false),
               Vek::UnsupportedOperationException);
  EXPECT_GENERIC_ERROR(g->voidPtrIs(Vek::Builtin<int>::_fwkType()), Err::type, "double");
  EXPECT_GENERIC_ERROR(g->attributeOp(Op{0, Op::set}, nullptr, val(2.0)), Err::constant,
                       "attempting to modify a const instance");
  // The value itself is attribute 0 and there is no other id.
  EXPECT_GENERIC_ERROR(g->attributeOp(Op{1, Op::get}, nullptr, nullptr), Err::unknownAttr,
                       "double");
  // 0x107 is one past the last comparison, which is 0x106.
  EXPECT_GENERIC_ERROR(g->attributeOp(Op{0, 0x107}, nullptr, nullptr), Err::opNotSupported,
                       "double");
  Ptr<GenericIf> v = g->attributeOp(Op{0, Op::get}, nullptr, nullptr);
  // Reading gives a new wrapper around a copy, with the const flag of the one that was asked.
  EXPECT_NE(v, g);
  EXPECT_TRUE(v->isConst());
}

TEST(GenericIfBuiltin, Comparisons) {
  struct Case {
    Ptr<GenericIf> value;
    Ptr<GenericIf> comparand;
    const char* results;  // for 0x100 to 0x106, "-" where not served
  };
  int x = 0;
  void* px = &x;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // From left to right the digits mean equal, not equal, greater, less, greater or equal, less or
  // equal, and value is the default. For 1u against 2u that is 0101010. The last digit looks at
  // the value alone and ignores the comparand. NaN is only unequal, even to itself, and negative
  // zero equals zero. Pointers have no order, so the four middle operations are refused.
  const Case cases[] = {
      {val(1u), val(2u), "0101010"},    {val(-1), val(-1), "1000110"},
      {val(2.0), val(1.0), "0110100"},  {val(nan), val(nan), "0100000"},
      {val(0.0), val(-0.0), "1000111"}, {val(true), val(false), "0110100"},
      {str("ab"), str("b"), "0101010"}, {nam(""), nam(""), "1000111"},
      {val(px), val(px), "10----0"},    {val(static_cast<void*>(nullptr)), val(px), "01----1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value->strRep().string() + " vs " + c.comparand->strRep().string());
    for (Op::OpId o = Op::equal; o <= Op::isDefault; ++o) {
      const char want = c.results[o - Op::equal];
      if (want == '-') {
        EXPECT_GENERIC_ERROR(c.value->attributeOp(Op{0, o}, c.comparand, nullptr),
                             Err::opNotSupported, "void*");
        continue;
      }
      EXPECT_EQ(valueOf<bool>(c.value->attributeOp(Op{0, o}, c.comparand, nullptr)), want == '1')
          << std::hex << o;
    }
    EXPECT_GENERIC_ERROR(c.value->attributeOp(Op{0, Op::equal}, nullptr, nullptr), Err::type,
                         "vekOpArg");
  }
  // Both sides must have exactly the same type; an int is not converted for an unsigned value.
  EXPECT_GENERIC_ERROR(val(1u)->attributeOp(Op{0, Op::less}, val(1), nullptr), Err::type, "int");
}

TEST(GenericIfBuiltin, SetAndTextForms) {
  Ptr<GenericIf> s = str("it's");
  EXPECT_EQ(s->strRep(), String8("'it\\'s'"));
  s->attributeOp(Op{0, Op::set}, nullptr, str("new"));
  EXPECT_EQ(valueOf<String8>(s), String8("new"));
  // A plain value has no attribute name, so a missing argument is reported by the type's name.
  EXPECT_GENERIC_ERROR(s->attributeOp(Op{0, Op::set}, nullptr, nullptr), Err::type, "String8");
  EXPECT_EQ(val(static_cast<void*>(nullptr))->strRep(), String8("null"));
  EXPECT_EQ(val(-0.5)->strRep(), String8("-0.5"));
}

// ---- errors ----

TEST(GenericIfErrors, DistinctClassesWithTextsAndTheGenericId) {
  // Paired by position with the texts below: a new entry needs its text at the same place in the
  // other array.
  const std::function<void()> throws[] = {
      [] { GenericIf::throwConstException(); },
      [] { GenericIf::throwBadIndexAttrException("timeout"); },
      [] { GenericIf::throwOpNotSupportedException("complete", 0x84, false); },
      [] { GenericIf::throwTypeException("vekOpArg"); },
      [] { GenericIf::throwUnknownArgException("Config"); },
      [] { GenericIf::throwUnknownAttrException("ResetMode", 2); },
  };
  const char* whats[] = {
      "attempting to modify a const instance",
      "attribute timeout takes no index",
      "operation 0x84 is not supported by attribute complete",
      "missing argument or argument of the wrong type: vekOpArg",
      "surplus or unknown argument for Config",
      "unknown attribute 2 of ResetMode",
  };
  for (std::size_t i = 0; i < std::size(throws); ++i) {
    try {
      throws[i]();
      ADD_FAILURE() << i;
    } catch (const Vek::GenericIfException& e) {
      // what() gives the whole sentence, while text() gives only the name passed in, which is the
      // part the other tests compare.
      EXPECT_STREQ(e.what(), whats[i]);
      EXPECT_TRUE(e.hasId(Vek::ExceptionId::generic));
    }
  }
  try {
    GenericIf::throwOpNotSupportedException("complete", 0x84, false);
  } catch (const Vek::GenericIfOpNotSupportedException& e) {
    EXPECT_EQ(e.opId(), 0x84u);
    EXPECT_EQ(e.text(), "complete");
  }
}

// ---- object references in text ----

TEST_F(GenericIfTest, WrappersFromObjectReferencesInText) {
  const Vek::VekType* type = Thing::_fwkType();
  // The names are kept outside the fixture and stay known after the objects' local pointers are
  // gone, so the test has to remove them at its end.
  Vek::objectRefIs("thing one", thing);
  Vek::objectRefIs("dir", Vek::dirFactory("d"));

  // The quotes are needed because the name contains a blank; blanks around the whole text are
  // skipped.
  const Ptr<GenericIf> made = type->genericIf(String8(" 'thing one' "), true);
  auto* g = dynamic_cast<ThingGenericIf*>(made.ptr());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->obj(), thing.ptr());
  EXPECT_TRUE(g->isConst());
  EXPECT_EQ(dynamic_cast<ThingGenericIf*>(type->genericIf(String8("null"), false).ptr())->obj(),
            nullptr);

  const struct {
    const char* text;
    // Null means that the wording is not checked, only that a RangeException is thrown. In the
    // third row the closing quote is at column 10, so the junk is at 12.
    const char* what;
  } bad[] = {
      {"'nope'", "no object is named 'nope' at column 0"},
      {"  dir", "the object named at column 2 is not a Thing"},
      {"'thing one' x", "junk at column 12 deserializing 'thing one' x"},
      {"", "expected a string at column 0, found end of text"},
      {"'open", nullptr},
      {"'\\x00\x01\xff'", nullptr},
  };
  for (const auto& b : bad) {
    try {
      type->genericIf(String8(b.text), false);
      ADD_FAILURE() << b.text;
    } catch (const Vek::RangeException& e) {
      if (b.what) {
        EXPECT_STREQ(e.what(), b.what);
      }
    }
  }
  // A Dir is an entity, so the entity reader takes it; only the type test refuses it.
  Vek::TextIter cur = "dir";
  const Vek::TextIter end = cur + 3;
  // The null pointer is passed only for its type, which selects the reader for entities.
  EXPECT_NE(Vek::sequenceToValueOfPtr(cur, end, static_cast<Vek::Entity*>(nullptr)), nullptr);
  // The word null already stands for no object in such texts, so it cannot be given to one.
  EXPECT_THROW(Vek::objectRefIs("null", thing), Vek::RangeException);
  // Lets go of the registered objects, so that nothing from this test is found or kept alive
  // later.
  Vek::objectRefDelAll();
  EXPECT_EQ(Vek::objectRef("thing one"), nullptr);
}

// ---- counted objects that are no entities ----

class Gadget : public Vek::VFPtrInterface {
 public:
  static const Vek::VekType* _fwkType() {
    static Vek::VekType* t = nullptr;
    if (!t) {
      // The descriptor is made at the first call and kept from then on. Its base decides which
      // casts succeed: one to PtrInterface works, one to Entity is a type error.
      t = new Vek::VekType(Name("Gadget"), nullptr, Vek::PtrInterface::_fwkType(), {});
      t->isNondestructingIs(true);
    }
    return t;
  }
  bool on = false;
};

class GadgetGenericIf final : public Vek::GenericIfObjectT<Gadget, GadgetGenericIf> {
 public:
  GadgetGenericIf(Gadget* g, bool isConst) : GenericIfObjectT(g, isConst) {}
  Ptr<GenericIf> attributeOp(const AttributeOp& op, const Ptr<const GenericIf>& index,
                             const Ptr<GenericIf>& value) override {
    // The checks run in the order the other wrappers keep: const first, then the id, the index,
    // the operation and the value. Ids other than 130 are left to the base class.
    checkConst(op);
    if (op.attrId != 130) return GenericIfPtrInterface::attributeOp(op, index, value);
    noIndex(index.ptr(), "on");
    if (op.opId == AttributeOp::get) return wrapValue(object().on, isConst());
    if (op.opId != AttributeOp::set) throwOpNotSupportedException("on", op.opId, false);
    // The argument is read before the object is looked up, so a bad value on an unbound wrapper is
    // reported as a type error and nothing is written.
    const bool v = argument<bool>(value.ptr(), "on");
    object().on = v;
    return nullptr;
  }
};

TEST(GenericIfObject, WrapsACountedObject) {
  auto gadget = Vek::make<Gadget>();
  Ptr<GadgetGenericIf> g = GadgetGenericIf::genericIfIs(gadget.ptr(), false);
  EXPECT_EQ(gadget->references(), 2u);
  EXPECT_TRUE(g->isRegisteredNotifiee());
  EXPECT_EQ(g->voidPtrIs(Vek::PtrInterface::_fwkType()), gadget.ptr());
  EXPECT_GENERIC_ERROR(g->voidPtrIs(Vek::Entity::_fwkType()), Err::type, "Gadget");
  Ptr<GenericIf> c = g->clone();
  // The clone refers to the same object, so what is set through it can be read through the first
  // wrapper.
  c->attributeOp(Op{130, Op::set}, nullptr, val(true));
  EXPECT_TRUE(valueOf<bool>(g->attributeOp(Op{130, Op::get}, nullptr, nullptr)));
  // Unbinds this wrapper alone. Its text form then becomes null, and reading an attribute is an
  // error instead of touching an object.
  g->objIs(nullptr);
  EXPECT_EQ(g->strRep(), String8("null"));
  EXPECT_GENERIC_ERROR(g->attributeOp(Op{130, Op::get}, nullptr, nullptr), Err::nullObject,
                       "Gadget");
  // A directory is no Gadget, so the wrapper is made but bound to nothing. The temporary directory
  // lives until the end of the statement, which covers the check.
  EXPECT_EQ(GadgetGenericIf::genericIfIs(Vek::dirFactory("d").ptr(), true)->obj(), nullptr);
}

}  // namespace
