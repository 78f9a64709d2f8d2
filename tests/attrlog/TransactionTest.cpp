// Received transaction markers: the FlowIn step, the mark-and-sweep of every keyed kind
// with its passes, chunked-text markers and the types that have neither.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Inbound.h"
#include "InboundSupport.h"
#include "TestNames.h"

namespace AttrLogTest {
namespace {

// Feeds marker and record messages to mounted adapters and checks which entries a collection
// keeps, what its notifiee hears and whether a FlowIn is open. A begin marks the entries present,
// a record received for a key clears that key's mark, and an end deletes what is still marked; an
// abort deletes nothing. Fixture holds one Config, its adapter on one connection and an
// EnabledTail that logs changes and can change the collection from inside a notification. Chunked
// texts have no marks: their markers only open, drop or close the FlowIn.
constexpr std::uint32_t begin = 0, abort = 1, end = 2;

// Logs the key before running also, so told stays in order of notification even when also changes
// the collection and onEnabled is entered again. The const_cast gives also a Config it can mutate.
struct EnabledTail : Config::Notifiee {
  std::vector<std::string> told;
  std::function<void(Config&, const String8&)> also;
  void onEnabled(String8 key) override {
    told.push_back(key.string());
    if (also) also(const_cast<Config&>(*notifier()), key);
  }
};

// Sorted, so expected lists don't depend on the collection's iteration order; write them in
// ascending order.
std::vector<std::string> keysOf(const Config& e) {
  std::vector<std::string> keys;
  for (auto it = e.enabled().iterator(); it.ptr(); ++it) keys.push_back(it->fwkKey().string());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The order of construction matters. The keys are set before the tail is registered, so told holds
// only what the test itself causes, and forget() comes after mounting, so checks of zero messages
// count only output made later.
struct Fixture {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Sa> a;
  Ptr<EnabledTail> tail = Vek::make<EnabledTail>();

  explicit Fixture(std::initializer_list<const char*> keys) {
    for (const char* k : keys) e->enabledIs(k, true);
    a = c.mount(*e);
    tail->notifierIs(e);
    tail->isRegisteredNotifieeIs(true);
    c.forget();
  }
  // Takes the tail off the entity first, so nothing that happens while the members are destroyed
  // can reach also, whose captures may be gone by then.
  ~Fixture() { tail->notifierIs(nullptr); }
  // The default id 262 is the enabled collection, the same id that entry() writes to.
  void marker(std::uint32_t type, Vek::AttributeId id = 262) {
    Peer().marker(a->entityId(), id, type).deliver(c);
  }
  void entry(const char* key, bool v = true) {
    Peer().record(a->entityId(), 262, String8(key), v).deliver(c);
  }
};

TEST(SweepTest, EntriesNotSentAgainAreDeletedOnceWithoutEcho) {
  Fixture f({"a", "b", "c"});
  f.marker(begin);
  f.entry("a");
  f.entry("c", false);
  f.marker(end);
  EXPECT_EQ(keysOf(*f.e), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(f.e->enabled()[String8("c")]->value()) << "changed and kept";
  // "a" came again with the value it had and is not told; "c" is told when its value changes to
  // false, "b" only when the end marker deletes it.
  EXPECT_EQ(f.tail->told, (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(f.c.out->messages(), 0u) << "nothing goes back to the peer";
  EXPECT_FALSE(f.a->flag(0x10));
}

TEST(SweepTest, EndMarkerThatDeletesWalksTwice) {
  Fixture f({"a", "b", "c"});
  f.marker(begin);
  f.entry("a");
  f.entry("c");
  Config& e = *f.e;
  // Runs the end step directly instead of delivering a marker, because the number of passes is its
  // return value. Deleting "b" changes modifications(), so the entries are walked again; the
  // second walk finds no mark, changes nothing and ends the loop at 2.
  const unsigned passes = Stage::AttrLog::sweepEntries(
      *f.a, Vek::StreamAdapter::end, [&] { return e.enabledIterator(); },
      [&] { return e.enabled().modifications(); },
      [&](Config::VekEnabled& x) { e.enabledDel(x.fwkKey()); });
  EXPECT_EQ(passes, 2u);
  EXPECT_EQ(keysOf(e), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(f.tail->told, (std::vector<std::string>{"b"}));
  // Marking walks once and changes no counter.
  EXPECT_EQ(Stage::AttrLog::sweepEntries(
                *f.a, Vek::StreamAdapter::begin, [&] { return e.enabledIterator(); },
                [&] { return e.enabled().modifications(); }, [](Config::VekEnabled&) {}),
            1u);
}

// No record clears a mark in between, so this is how a peer says that its collection is empty.
TEST(SweepTest, BeginThenEndWithoutEntriesDeletesEverything) {
  Fixture f({"a", "b"});
  f.marker(begin);
  f.marker(end);
  EXPECT_TRUE(f.e->enabled().empty());
  EXPECT_EQ(f.tail->told.size(), 2u);
  EXPECT_EQ(f.c.out->messages(), 0u);
}

TEST(SweepTest, AbortKeepsTheMarksForALaterEnd) {
  Fixture f({"a", "b"});
  f.marker(begin);
  f.entry("a");
  f.marker(abort);
  EXPECT_EQ(keysOf(*f.e), (std::vector<std::string>{"a", "b"}));
  // No new begin came, so this end works on the marks of the first one: "a" lost its mark to the
  // record, while "b" still has it.
  f.marker(end);
  EXPECT_EQ(keysOf(*f.e), (std::vector<std::string>{"a"}));
}

TEST(SweepTest, EntryInsertedByAReactorDuringTheSweepSurvives) {
  Fixture f({"a", "b"});
  // Runs inside the deletion of "b", while the sweep is under way. "new" was not there at the
  // begin, so it has no mark and a further pass must leave it alone.
  f.tail->also = [](Config& e, const String8& key) {
    if (key == String8("b")) e.enabledIs("new", true);
  };
  f.marker(begin);
  f.entry("a");
  f.marker(end);
  EXPECT_EQ(keysOf(*f.e), (std::vector<std::string>{"a", "new"}));
}

// A reactor that changes the collection while a received entry of a marked key is applied:
// after the mutator the key's entry is whichever the collection holds then. An entry the
// reactor took out (and holds) keeps its mark.
struct ReactorChange {
  // Describes the case and also supplies the test's name through NameFromWhat.
  std::string what;
  // Run once, when the reactor is first told of "a".
  std::function<void(Config&, Ptr<const Config::VekEnabled>& out)> change;
  // What keysOf() returns after the end marker, hence in ascending order.
  std::vector<std::string> kept;
};

class SweepReactorTest : public ::testing::TestWithParam<ReactorChange> {};

TEST_P(SweepReactorTest, TheKeysEntryAfterTheMutatorIsKept) {
  const ReactorChange& row = GetParam();
  // On the marking connection a record takes the general path (its FlowIn is open); on
  // another connection of the entity the dispatch's own.
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "another connection" : "the marking connection");
    // Made anew for each round, since the change and the sweep both alter the collection.
    Fixture f({"a", "b"});
    Connection second;
    Ptr<Sa> b = second.mount(*f.e);
    Ptr<const Config::VekEnabled> out;
    bool done = false;
    f.tail->also = [&](Config& e, const String8& key) {
      // Deleting or setting "a" inside the change tells the tail of "a" again. Without done, the
      // row that deletes the key and sets it again would call itself without end.
      if (done || key != String8("a")) return;
      done = true;
      row.change(e, out);
    };
    f.marker(begin);
    if (other) {
      // The value false differs from the true set by Fixture. An equal value would tell nobody,
      // the change would not run and ASSERT_TRUE(done) would fail.
      Peer().record(b->entityId(), 262, String8("a"), false).deliver(second);
    } else {
      f.entry("a", false);
    }
    ASSERT_TRUE(done);
    f.marker(end);
    EXPECT_EQ(keysOf(*f.e), row.kept);
    if (out) {
      EXPECT_TRUE(out->vekMarkedForDeletion()) << "the entry taken out keeps its mark";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SweepReactorTest,
    ::testing::Values(
        ReactorChange{"changes nothing", [](Config&, Ptr<const Config::VekEnabled>&) {}, {"a"}},
        ReactorChange{"inserts another key",
                      [](Config& e, Ptr<const Config::VekEnabled>&) { e.enabledIs("z", true); },
                      {"a", "z"}},
        ReactorChange{"deletes another marked key",
                      [](Config& e, Ptr<const Config::VekEnabled>&) { e.enabledDel("b"); },
                      {"a"}},
        ReactorChange{"deletes the key",
                      [](Config& e, Ptr<const Config::VekEnabled>& out) {
                        // The reference is taken before the deletion, so that the entry's mark can
                        // still be read once the collection has let go of it.
                        out = e.enabled()[String8("a")];
                        e.enabledDel("a");
                      },
                      {}},
        ReactorChange{"deletes the key and sets it again",
                      [](Config& e, Ptr<const Config::VekEnabled>& out) {
                        out = e.enabled()[String8("a")];
                        e.enabledDel("a");
                        // The new entry is another object under the same key. The record was for
                        // "a", so this one must outlive the sweep, while the one held in out stays
                        // marked.
                        e.enabledIs("a", true);
                      },
                      {"a"}}),
    StageTest::NameFromWhat());

// The mark sits on the entry, not on an adapter: the begin arrives on one connection, the record
// for "b" and the end on another, and "a" and "c" are deleted all the same.
TEST(SweepTest, ValueMarksAreSharedByTheConnectionsOfAnEntity) {
  Fixture f({"a", "b", "c"});
  Connection other;
  Ptr<Sa> b = other.mount(*f.e);
  f.marker(begin);
  Peer().record(b->entityId(), 262, String8("b"), true).deliver(other);
  Peer().marker(b->entityId(), 262, end).deliver(other);
  EXPECT_EQ(keysOf(*f.e), (std::vector<std::string>{"b"}));
}

TEST(SweepTest, LogQueueSweepFollowsIndices) {
  Connection c;
  Ptr<Stage::InstanceLog> l = Stage::instanceLogFactory("l");
  for (unsigned i = 0; i < 4; ++i) l->logIs(i, Stage::LogEntry(i, "m"));
  Ptr<Sa> a = c.mount(*l);
  Peer().marker(a->entityId(), 259, begin).deliver(c);
  // Clears the mark of index 2 and replaces its value. The sweep then removes 0, 1 and 3, on both
  // sides of it, and the entry must still be found at index 2 and not at position 0.
  Peer().record(a->entityId(), 259, 2u, Stage::LogEntry(9, "again")).deliver(c);
  Peer().marker(a->entityId(), 259, end).deliver(c);
  ASSERT_EQ(l->log().count(), 1u);
  EXPECT_EQ(l->log()[2]->value().msg(), String8("again"));
}

TEST(SweepTest, ReferenceCollectionSweepDeletesByTheTargetsKey) {
  Connection c;
  Ptr<Stage::AgentConfig> ag = Stage::agentConfigFactory("ag");
  Ptr<Stage::StageStatus> s = Stage::stageStatusFactory("s");
  Ptr<Stage::EventConfig> kept = ag->eventIs("e1", "A");
  s->eventIs(kept);
  s->eventIs(ag->eventIs("e2", "B"));
  Ptr<Sa> a = c.mount(*s);
  // Binds id 103 to kept on the receiving side, before the record that carries only this id. The
  // sweep then has to find the key in the referenced event, "B" for the one deleted.
  c.in->entityIs(103, kept);
  Peer().marker(a->entityId(), 260, begin).deliver(c);
  Peer().record(a->entityId(), 260, asEntityId(103)).deliver(c);
  Peer().marker(a->entityId(), 260, end).deliver(c);
  EXPECT_EQ(s->event().members(), 1u);
  EXPECT_EQ(s->event("A"), kept);
}

// Here the mark is flag 0x20 of the child's own adapter on this connection, which is why both
// children are mounted as well. The record for "again" clears its mark, the abort leaves that of
// "gone", and the end deletes "gone".
TEST(SweepTest, OwnedChildrenUseTheirAdaptersMarkPerConnection) {
  Connection c;
  Ptr<Stage::ProgressDir> d = Stage::progressDirFactory("pd");
  Ptr<Stage::Progress> again = d->progressIs("again");
  Ptr<Stage::Progress> gone = d->progressIs("gone");
  Ptr<Sa> a = c.mount(*d);
  c.mount(*again);
  c.mount(*gone);
  Peer().marker(a->entityId(), 258, begin).deliver(c);
  EXPECT_TRUE(gone->vekNboAttrLogSa(OutPtr(c.out))->flag(0x20));
  Peer().record(a->entityId(), 258, String8("again"), asEntityId(502)).deliver(c);
  Peer().marker(a->entityId(), 258, abort).deliver(c);
  EXPECT_EQ(d->progress().members(), 2u) << "an abort deletes nothing";
  Peer().marker(a->entityId(), 258, end).deliver(c);
  EXPECT_EQ(d->progress().members(), 1u);
  EXPECT_EQ(d->progress("again"), again);
}

TEST(TransactionFlowInTest, BeginOpensTheFlowInOnceAndEndFlagsIt) {
  Fixture f({});
  f.marker(begin);
  // Holding the FlowIn keeps it readable after the demultiplexer has dropped it, as the last
  // checks need. Only the end of its own id, 262, flags and closes it; the end of 263 does
  // neither.
  Ptr<Vek::NboAttrLog::FlowIn> in = f.c.demux->flowIn(f.a->entityId());
  ASSERT_TRUE(in) << "a begin marker on an empty collection opens a FlowIn";
  EXPECT_EQ(in->aid(), 262);
  // A begin of the second collection leaves it at the first.
  f.marker(begin, 263);
  EXPECT_EQ(f.c.demux->flowIn(f.a->entityId())->aid(), 262);
  f.marker(end, 263);
  EXPECT_FALSE(in->handlingTransaction());
  f.marker(end);
  EXPECT_TRUE(in->handlingTransaction());
  EXPECT_EQ(f.c.demux->flowIns(), 0u) << "the base closes it at its end marker";
}

TEST(TransactionFlowInTest, ReplayWhilePassingASyncModeOpensNoFlowIn) {
  Fixture f({"a"});
  {
    // The anchor is in force only within this block, around the direct call of the handler. The
    // entries are marked as usual, but no FlowIn is opened.
    Sa::SyncModeAnchor passing(f.a.ptr());
    f.a->handleAttrTransaction(262, Vek::StreamAdapter::begin, 0);
  }
  EXPECT_EQ(f.c.demux->flowIns(), 0u);
  EXPECT_TRUE(f.e->enabled()[String8("a")]->vekMarkedForDeletion());
}

TEST(TransactionTextTest, AbortDropsThePartialTextOtherMarkersDoNothing) {
  PendingText t;
  // The rest of the test needs a text that is already partly received. Only an abort with its id,
  // 259, drops it; one for 260 leaves it open.
  ASSERT_TRUE(t.c.demux->flowIn(t.a->entityId()));
  Peer().marker(t.a->entityId(), 260, abort).deliver(t.c);
  EXPECT_TRUE(t.c.demux->flowIn(t.a->entityId())) << "a marker of another text keeps it";
  Peer().marker(t.a->entityId(), 259, abort).deliver(t.c);
  EXPECT_EQ(t.c.demux->flowIns(), 0u);
  // The rest of the old text is now a text of its own.
  Peer().text(t.c, t.a->entityId(), 259, String8("tail"));
  EXPECT_EQ(t.e->rebootReason(), String8("tail"));
}

// A begin and end without any text between them leave no FlowIn behind. The second half calls the
// handler directly while the anchor is alive and expects none to be opened at all.
TEST(TransactionTextTest, BeginOfATextOpensAFlowInUnlessASyncModeIsPassed) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  Ptr<Sa> a = c.mount(*e);
  Peer().marker(a->entityId(), 258, begin).deliver(c);
  EXPECT_EQ(c.demux->flowIn(a->entityId())->aid(), 258);
  Peer().marker(a->entityId(), 258, end).deliver(c);
  EXPECT_EQ(c.demux->flowIns(), 0u);
  Sa::SyncModeAnchor passing(a.ptr());
  a->handleAttrTransaction(258, Vek::StreamAdapter::begin, 0);
  EXPECT_EQ(c.demux->flowIns(), 0u);
}

// The same begin marker of id 258 that opens a FlowIn on a Config must leave this type without
// one.
TEST(TransactionTest, TypeWithoutCollectionsOrTextsOpensNoFlowIn) {
  Connection c;
  Ptr<Stage::FatalErrorGlobalConfig> e = Stage::fatalErrorGlobalConfigFactory("g");
  Ptr<Sa> a = c.mount(*e);
  Peer().marker(a->entityId(), 258, begin).deliver(c);
  EXPECT_EQ(c.demux->flowIns(), 0u);
  // A scalar's begin on another type opens one (the FlowIn step runs for every id).
  Ptr<Config> k = Stage::configFactory("k");
  Ptr<Sa> b = c.mount(*k);
  Peer().marker(b->entityId(), 261, begin).deliver(c);
  EXPECT_EQ(c.demux->flowIn(b->entityId())->aid(), 261);
}

}  // namespace
}  // namespace AttrLogTest
