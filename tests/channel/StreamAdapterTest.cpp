/*
 * Tests of how a stream adapter mounts on a connection, sends or defers changes, and guards its
 * state. Most use a LoopbackPair: an adapter on side A and a copy bound under the same id on side
 * B, so a change to A's gauge is written to outA and applied to the copy once B dispatches.
 * Setting the capacity of outA to 0 makes changes wait as debts in the adapter's FlowOut, which
 * demuxA keeps on its schedule until flowsResume() or pump() finds room. The last tests build
 * their own pair or a TestDemuxer, which records the calls it gets.
 */
#include <Vek/Channel/Demuxer.h>
#include <VekTest/Gauge.h>
#include <VekTest/TestDemuxer.h>

#include <gtest/gtest.h>

namespace {

using Vek::EntityId;
using Vek::make;
using Vek::Name;
using Vek::Ptr;
using Vek::StreamAdapter;
using VekTest::Gauge;
using VekTest::GaugeSa;
using VekTest::LoopbackPair;
using VekTest::TestDemuxer;
using namespace Vek::NboAttrLog;
using Sa = Vek::Entity::VekNboAttrLogSa;

constexpr StreamAdapter::Vek_BitSet flowControlled =
    StreamAdapter::outputFlag | StreamAdapter::flowControlledFlag;
// Immediate mode has no flag of its own: it is output without flowControlledFlag.
constexpr StreamAdapter::Vek_BitSet immediate = StreamAdapter::outputFlag;

class StreamAdapterTest : public ::testing::Test {
 protected:
  // Mounts a gauge on A and its copy on B without sending anything. A's adapter has to come first,
  // as its id is what B binds. Marking it announced by hand replaces doSerializeOrphan(), so the
  // tests can count messagesSent() from 0.
  Ptr<GaugeSa> mountA(const char* name, StreamAdapter::Vek_BitSet flags) {
    Ptr<Gauge> g = make<Gauge>(Name(name));
    Ptr<GaugeSa> a =
        Vek::ptr_cast<GaugeSa>(Ptr<Sa>(g->vekNboAttrLogSaIs(flags, 1, pair.outA, nullptr)));
    // The peer knows it under the same id.
    Ptr<Gauge> copy = make<Gauge>(Name(name));
    // The local pointer may go at the end: demuxB keeps the adapter it has bound, and peerOf()
    // finds the copy there.
    Ptr<Sa> b = copy->vekNboAttrLogSaIs(flowControlled, 1, pair.outB, nullptr);
    b->doEntityIdIs(a->entityId(), pair.demuxB, true);
    a->announcedIs(true);
    return a;
  }
  // Looks the copy up on B under the id the adapter has at the time of the call, and gives null if
  // the entity there is no Gauge.
  Gauge* peerOf(const Ptr<GaugeSa>& a) {
    return dynamic_cast<Gauge*>(pair.demuxB->entity(a->entityId()).ptr());
  }
  // Room on A's output: none, or plenty.
  void roomIs(bool room) { pair.outA->bufferCapacityIs(room ? Out::defaultBufferCapacity : 0); }

  LoopbackPair pair;
};

TEST_F(StreamAdapterTest, ANewAdapterIsMountedWhenSwitchedOn) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  EXPECT_TRUE(a->hasNotificationActive());
  EXPECT_NE(a->entityId(), 0u);
  // Bit 1 of an id tells which side made it, so the two sides can number entities without asking
  // each other.
  EXPECT_EQ(a->entityId() & 2, 0u);  // side 0
  EXPECT_EQ(pair.demuxA->adapter(a->entityId()), a);
  EXPECT_EQ(a->streamDemuxer(), pair.demuxA);
  // Flow-controlled mode makes a flow only when a change must wait; immediate mode keeps one.
  EXPECT_EQ(a->flowOut(), nullptr);
  EXPECT_NE(mountA("h", immediate)->flowOut(), nullptr);
  // Switching to immediate mode gives it its flow.
  a->flagsIs(StreamAdapter::flowControlledFlag, false);
  EXPECT_NE(a->flowOut(), nullptr);
}

TEST_F(StreamAdapterTest, EveryInputSideGetsADemultiplexer) {
  Ptr<In> in = make<In>();
  Ptr<BufferOut> out = make<BufferOut>();
  out->reverseLogIs(in);
  ASSERT_EQ(Vek::demuxFor(in), nullptr);
  Ptr<Gauge> g = make<Gauge>(Name("g"));
  // Mounting creates the demultiplexer for the input when there is none yet. The input is found
  // through the output's reverseLogIs(), which is why that link is set first.
  Ptr<Sa> a = g->vekNboAttrLogSaIs(flowControlled, 1, Ptr<Out>(out), nullptr);
  Ptr<Demuxer> d = Vek::demuxFor(in);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->adapter(a->entityId()), a);
  // The global manager knows this demultiplexer by its input, and its table holds the adapter;
  // closing ends both before the local objects go.
  d->stateIs(Demuxer::closed);
  // Without an input nothing can be mounted.
  Ptr<Gauge> lone = make<Gauge>(Name("lone"));
  // An entity id of 0 means the adapter is not mounted. The adapter itself is still returned.
  EXPECT_EQ(
      lone->vekNboAttrLogSaIs(flowControlled, 1, Ptr<Out>(make<BufferOut>()), nullptr)->entityId(),
      0u);
}

TEST_F(StreamAdapterTest, DeferredOutputResumesWhenRoomAppearsAndStopsWhenNothingIsOwed) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  roomIs(false);
  a->gauge()->levelIs(3);
  // Two changes without room make one debt. levelOwed is a mark and holds no value, so the resume
  // reads the gauge as it is then: 4 is sent and 3 never is.
  a->gauge()->levelIs(4);
  ASSERT_TRUE(a->flow());
  EXPECT_TRUE(a->flow()->levelOwed);
  EXPECT_EQ(a->flow()->attrId(), Gauge::levelId);
  EXPECT_EQ(pair.outA->messagesSent(), 0u);
  EXPECT_EQ(pair.demuxA->flowsOwed(), 1u);

  // A resume without room must keep the debt on the schedule, or the change would be lost.
  pair.demuxA->flowsResume();  // still no room
  EXPECT_EQ(pair.outA->messagesSent(), 0u);
  EXPECT_EQ(pair.demuxA->flowsOwed(), 1u);

  roomIs(true);
  pair.demuxA->flowsResume();
  EXPECT_EQ(pair.outA->messagesSent(), 1u);  // the current value, once
  EXPECT_FALSE(a->flow()->levelOwed);
  EXPECT_EQ(pair.demuxA->flowsOwed(), 0u);
  pair.demuxB->dispatchAvailable();
  EXPECT_EQ(peerOf(a)->level(), 4);

  // The debt is paid, so another resume must not send the value again.
  pair.demuxA->flowsResume();
  EXPECT_EQ(pair.outA->messagesSent(), 1u);
  // Room now: a change goes out at once and owes nothing.
  a->gauge()->levelIs(5);
  EXPECT_EQ(pair.outA->messagesSent(), 2u);
  EXPECT_EQ(pair.demuxA->flowsOwed(), 0u);
}

TEST_F(StreamAdapterTest, ImmediateModeDefersThroughPrepareImmediateTransmission) {
  Ptr<GaugeSa> a = mountA("g", immediate);
  roomIs(false);
  a->gauge()->levelIs(8);
  EXPECT_TRUE(a->flow()->levelOwed);
  EXPECT_TRUE(pair.demuxA->flowOwed(a->entityId()));
  EXPECT_EQ(pair.outA->messagesSent(), 0u);
  roomIs(true);
  // pump() resumes owed flows as well as delivering messages, so no separate flowsResume() is
  // needed here.
  pair.pump();
  EXPECT_EQ(peerOf(a)->level(), 8);
  EXPECT_FALSE(pair.demuxA->flowOwed(a->entityId()));
}

// Owed, but its resume sends nothing (a text cursor of an attribute the adapter does not
// resume stands for any debt that makes no progress): the schedule's rule is broken. The
// check reports it, and without the check the flow still stays on the schedule.
TEST_F(StreamAdapterTest, AFlowResumedWithRoomThatSendsNothingIsReportedAndKept) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  roomIs(false);
  // A change without room is what gives a flow-controlled adapter its flow; its real debt is then
  // swapped for one that no resume can pay.
  a->gauge()->levelIs(1);
  a->flow()->levelOwed = false;
  a->flow()->vekFlowOutValueEnq(TextCursor{Vek::String8("x"), 0}, 300);
  roomIs(true);
  // The switch is static and shared by all demultiplexers, so its old value is saved here and put
  // back after the loop.
  const bool checks = Demuxer::flowChecks();
  for (bool on : {true, false}) {
    Demuxer::flowChecksIs(on);
    if (on) {
      EXPECT_THROW(pair.demuxA->flowsResume(), Vek::InternalException);
    } else {
      EXPECT_NO_THROW(pair.demuxA->flowsResume());
    }
    EXPECT_TRUE(a->flow()->hasDirtyAttributes());
    EXPECT_TRUE(pair.demuxA->flowOwed(a->entityId())) << "checks " << on;
    // A flow that still owes must be found on the schedule: neither parked nor listed as having
    // fallen off it.
    EXPECT_FALSE(pair.demuxA->flowParked(a->entityId()));
    EXPECT_EQ(pair.demuxA->flowsOffSchedule(), std::vector<EntityId>{});
  }
  Demuxer::flowChecksIs(checks);
  // The unpayable cursor is replaced by a real debt, which shows that the flow was still usable:
  // one resume sends one message and empties the schedule.
  a->flow()->vekFlowOutValueDeq();
  a->flow()->levelOwed = true;
  pair.demuxA->flowsResume();
  EXPECT_EQ(pair.demuxA->flowsOwed(), 0u);
  EXPECT_EQ(pair.outA->messagesSent(), 1u);
}

TEST_F(StreamAdapterTest, PendingAbortsGoOutFirstAndAnInstantiationKeepsThem) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  roomIs(false);
  a->gauge()->levelIs(1);
  // Two old debts of different kinds: an abort already pending for 262 and a text cut off after 2
  // characters for 259. The cursor is turned into an abort behind the existing one, giving {262,
  // 259}.
  a->flow()->pendingAbortIs(262);
  a->flow()->vekFlowOutValueEnq(TextCursor{Vek::String8("half"), 2}, 259);
  // A fresh full-state flow: the old debts become aborts, nothing is lost.
  a->vekInstantiateSerialize();
  // The flow is asked for again instead of being kept in a local, because the instantiation may
  // have put another in its place.
  ASSERT_TRUE(a->flow());
  EXPECT_EQ(a->flow()->pendingAborts(), (std::vector<Vek::AttributeId>{262, 259}));
  EXPECT_EQ(a->flow()->valueIter(), nullptr);
  EXPECT_TRUE(a->flow()->levelOwed);
  roomIs(true);
  pair.pump();
  Ptr<Sa> b = pair.demuxB->adapter(a->entityId());
  auto* peer = dynamic_cast<GaugeSa*>(b.ptr());
  // The peer gets both aborts in list order, and then holds level 1 from the full state.
  ASSERT_EQ(peer->markers.size(), 2u);
  EXPECT_EQ(peer->markers[0].id, 262);
  EXPECT_EQ(peer->markers[0].type, StreamAdapter::abort);
  EXPECT_EQ(peer->markers[1].id, 259);
  EXPECT_EQ(peerOf(a)->level(), 1);
}

TEST_F(StreamAdapterTest, FreeResyncStateDropsTheBookmarkAndAbortsAHalfSentText) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  // The flow is made directly, owing nothing, so whatever is pending afterwards comes from
  // freeResyncState() alone.
  Ptr<FlowOut> f = pair.demuxA->createFlowOut(a, Vek::ConnectDesc(), false, FlowOut::owesNothing);
  f->vekFlowOutBookmarkEnq(Vek::String8("k"));
  f->vekFlowOutValueEnq(TextCursor{Vek::String8("text"), 1}, 266);
  a->freeResyncState(f);
  EXPECT_FALSE(f->hasBookmark());
  EXPECT_EQ(f->valueIter(), nullptr);
  // The cursor stands at position 1, so part of the text may already be with the peer and needs an
  // abort. The bookmark is dropped without one.
  EXPECT_EQ(f->pendingAborts(), (std::vector<Vek::AttributeId>{266}));
}

TEST_F(StreamAdapterTest, TheBaseTransactionHookClosesTheFlowInAtItsEnd) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  const EntityId id = a->entityId();
  for (auto type : {StreamAdapter::end, StreamAdapter::abort}) {
    // The FlowIn is made anew on each pass, since the pass before it ended by removing it. Setting
    // 262 marks the collection being received.
    pair.demuxA->flowInIs(id)->aidIs(262);
    EXPECT_TRUE(a->handlingFlowInFor(262));
    a->handleAttrTransaction(263, type, 0);  // another attribute: stays
    EXPECT_TRUE(pair.demuxA->flowIn(id));
    // A begin for the same attribute leaves the FlowIn in place; end and abort both remove it.
    a->handleAttrTransaction(262, StreamAdapter::begin, 0);
    EXPECT_TRUE(pair.demuxA->flowIn(id));
    a->handleAttrTransaction(262, type, 0);
    EXPECT_FALSE(pair.demuxA->flowIn(id));
    EXPECT_FALSE(a->handlingFlowInFor(262));
  }
  // A text still arriving keeps the FlowIn, without the collection.
  Ptr<FlowIn> f = pair.demuxA->flowInIs(id);
  f->aidIs(262);
  f->partialAppend(258, TextSlice{Vek::String8("par"), false});
  // The end of the collection resets aid to 0 but must not remove the FlowIn, or the slice "par"
  // already received for 258 would be lost.
  a->handleAttrTransaction(262, StreamAdapter::end, 0);
  ASSERT_TRUE(pair.demuxA->flowIn(id));
  EXPECT_EQ(f->aid(), 0);
  EXPECT_TRUE(a->handlingFlowInFor(258));
  EXPECT_FALSE(a->handlingFlowInFor(262));
}

TEST_F(StreamAdapterTest, AnchorsOwnTheGuardedFlags) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  // Guarded bits can't be set through flagsIs(); they are changed by scope objects, which put them
  // back even when an exception is thrown.
  EXPECT_THROW(a->flagsIs(StreamAdapter::isActiveFlag, true), Vek::InternalException);
  EXPECT_THROW(a->flagsIs(StreamAdapter::scheduledFlowOutFlag, true), Vek::InternalException);
  {
    Sa::IsActiveAnchor active(a.ptr());
    EXPECT_TRUE(a->flag(StreamAdapter::isActiveFlag));
    // An apply while one runs is refused, and the running one still ends clear.
    EXPECT_THROW(a->handleAttrDeserialization(Gauge::levelId, 0, 0, Ptr<In>()),
                 Vek::InternalException);
    // The refused call must not clear the flag on its way out, as it belongs to the apply still
    // running.
    EXPECT_TRUE(a->flag(StreamAdapter::isActiveFlag));
    { Sa::IsActiveClearAnchor hook(a.ptr()); }
    // IsActiveClearAnchor does not restore the flag when its scope ends: the flag stays clear
    // although the outer anchor is still alive.
    EXPECT_FALSE(a->flag(StreamAdapter::isActiveFlag));
  }
  EXPECT_FALSE(a->flag(StreamAdapter::isActiveFlag));
  {
    Sa::HandlingScheduledFlowOutAnchor outer(a.ptr(), true);
    {
      // This anchor takes the value to set, so a nested scope can switch the flag off; each end
      // brings back the value found at the start, here true and then false.
      Sa::HandlingScheduledFlowOutAnchor inner(a.ptr(), false);
      Sa::SyncModeAnchor sync(a.ptr());
      EXPECT_FALSE(a->flag(StreamAdapter::scheduledFlowOutFlag));
      EXPECT_TRUE(a->flag(StreamAdapter::syncModePassingFlag));
    }
    EXPECT_TRUE(a->flag(StreamAdapter::scheduledFlowOutFlag));
    EXPECT_FALSE(a->flag(StreamAdapter::syncModePassingFlag));
  }
  EXPECT_FALSE(a->flag(StreamAdapter::scheduledFlowOutFlag));
  // Notification bits change and the guarded ones stay.
  Sa::IsActiveAnchor active(a.ptr());
  // Clearing the notification bits must not wipe the whole word, or a running apply would lose its
  // active flag and the adapter its mode.
  a->notificationFlagsIs(0);
  EXPECT_TRUE(a->flag(StreamAdapter::isActiveFlag));
  EXPECT_TRUE(a->flag(StreamAdapter::flowControlledFlag));  // outside the notification bits
}

TEST_F(StreamAdapterTest, AHandedOverChildTakesTheParentsOutputAndMode) {
  // The parent has output, is in immediate mode and carries a read-only bit. That last bit is
  // there to show that it is not handed to the child.
  Ptr<GaugeSa> parent = mountA("parent", immediate | StreamAdapter::readOnlyLocalFlag);
  // As the masks leave a child's flags: no output, flow-controlled, a bit of its own.
  constexpr StreamAdapter::Vek_BitSet own = StreamAdapter::resyncMarkFlag;
  Ptr<GaugeSa> child = mountA("child", StreamAdapter::flowControlledFlag | own);
  ASSERT_EQ(child->flowOut(), nullptr);
  parent->doFixChildFlags(child);
  // Starting from flowControlled | resyncMark, the child gains output, loses flowControlled and
  // keeps its own mark.
  EXPECT_EQ(child->flags(), StreamAdapter::outputFlag | own);
  EXPECT_NE(child->flowOut(), nullptr);  // immediate mode keeps a flow
}

TEST_F(StreamAdapterTest, ReadOnlyWritesAlwaysThrow) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  EXPECT_THROW(a->doThrowReadOnly(nullptr), Vek::RangeException);
  // convertedToWritable() returns what it is given, and even a true answer does not stop
  // doThrowReadOnly() from throwing afterwards.
  EXPECT_FALSE(a->convertedToWritable(false));
  EXPECT_TRUE(a->convertedToWritable(true));
  EXPECT_THROW(a->doThrowReadOnly(nullptr), Vek::RangeException);
  // A read-only adapter still takes the sync mode record from the remote side, but not a value for
  // an attribute such as the level.
  EXPECT_TRUE(a->readOnlyRemoteOk(StreamAdapter::syncModeRecordId));
  EXPECT_FALSE(a->readOnlyRemoteOk(Gauge::levelId));
}

TEST_F(StreamAdapterTest, EntityIdsWaitForTheAnnouncement) {
  Ptr<Gauge> g = make<Gauge>(Name("g"));
  // The third argument asks for an announced entity and the fourth chooses the failure: true
  // throws, false returns 0.
  EXPECT_THROW(g->entityId(pair.outA, false, true, true), Vek::EntityIdUnavailableException);
  EXPECT_EQ(g->entityId(pair.outA, false, true, false), 0u);
  Ptr<Sa> a = g->vekNboAttrLogSaIs(flowControlled, 1, pair.outA, nullptr);
  // Mounted but not yet announced: the id exists, yet the peer could not resolve it, so it is
  // given out just to callers who pass false as third argument.
  EXPECT_THROW(g->entityId(pair.outA, false, true, true), Vek::EntityIdUnavailableException);
  EXPECT_EQ(g->entityId(pair.outA, false, false, true), a->entityId());
  a->doSerializeOrphan();
  EXPECT_EQ(g->entityId(pair.outA, false, true, true), a->entityId());
  // Announcement counts per connection side: being known through outA gives no id on outB.
  EXPECT_THROW(g->entityId(pair.outB, false, true, true), Vek::EntityIdUnavailableException);
}

TEST_F(StreamAdapterTest, ReferenceWritesRetryABoundedNumberOfTimes) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  unsigned calls = 0;
  // A record exception is retried, so a callback that keeps throwing it runs recordRetryLimit
  // times before the write gives up with false. The callback must therefore be fit to run again
  // from its start.
  EXPECT_FALSE(a->writeWithEntityIds([&] {
    ++calls;
    EXPECT_EQ(Vek::Expect::current(), Vek::ExceptionId::entityIdOutput);
    throw Vek::AttrLogRecordException("again");
  }));
  EXPECT_EQ(calls, StreamAdapter::recordRetryLimit);
  calls = 0;
  // A missing id won't appear by trying again at once, so this exception ends the write after one
  // call, also with false.
  EXPECT_FALSE(a->writeWithEntityIds([&] {
    ++calls;
    throw Vek::EntityIdUnavailableException("later");
  }));
  EXPECT_EQ(calls, 1u);
  calls = 0;
  // The first call throws and the second succeeds, so the result is true after 2 calls.
  EXPECT_TRUE(a->writeWithEntityIds([&] {
    if (++calls < 2) throw Vek::AttrLogRecordException("once");
  }));
  EXPECT_EQ(calls, 2u);
  // Other exceptions are neither retried nor turned into false; they reach the caller.
  EXPECT_THROW(a->writeWithEntityIds([] { throw Vek::RangeException("other"); }),
               Vek::RangeException);
}

TEST_F(StreamAdapterTest, RemountingMovesTheAdapterToAnotherConnection) {
  Ptr<GaugeSa> a = mountA("g", flowControlled);
  // Saved before the move, since the adapter's id afterwards belongs to the other connection.
  const EntityId old = a->entityId();
  LoopbackPair other;
  a->doRemountSelf(other.outA);
  EXPECT_EQ(pair.demuxA->adapter(old), nullptr);
  EXPECT_EQ(a->nboAttrLogOut(), other.outA);
  EXPECT_EQ(other.demuxA->adapter(a->entityId()), a);
  // A null output unmounts: the id falls back to 0 and the table that held the adapter is left
  // empty.
  a->doRemountSelf(Ptr<Out>());
  EXPECT_EQ(a->entityId(), 0u);
  EXPECT_EQ(other.demuxA->adapters(), 0u);
}

TEST(MsgChannelTest, AdaptersCarryTheirEntryAndAnchorsNest) {
  using Vek::MsgChannel::Constrainer;
  using Vek::MsgChannel::DeserializingEidAnchor;
  Ptr<Constrainer> c = make<Constrainer>();
  Ptr<Constrainer::VekEntry> e = c->entryNew();
  EXPECT_EQ(c->entries(), 1u);
  LoopbackPair pair;
  Ptr<Gauge> g = make<Gauge>(Name("g"));
  // The entry is passed as a plain object pointer, and constrainerEntry() gives it back as a
  // VekEntry if it is one.
  Ptr<Sa> a = g->vekNboAttrLogSaIs(flowControlled, 1, pair.outA, e.ptr());
  ASSERT_EQ(a->constrainerEntry(), e.ptr());
  a->constrainerEntry()->modeIs(Constrainer::VekEntry::dataMode);
  EXPECT_EQ(e->mode(), 1u);
  EXPECT_EQ(e->modeChanges(), 1u);
  // Any other object as entry is kept and is no constrainer entry.
  Ptr<Gauge> h = make<Gauge>(Name("h"));
  EXPECT_EQ(h->vekNboAttrLogSaIs(flowControlled, 1, pair.outA, g.ptr())->constrainerEntry(),
            nullptr);

  EXPECT_EQ(DeserializingEidAnchor::deserializingEid(), 0u);
  {
    DeserializingEidAnchor outer(10, g.ptr());
    {
      DeserializingEidAnchor inner(14, h.ptr());
      EXPECT_EQ(DeserializingEidAnchor::deserializingEid(), 14u);
      EXPECT_EQ(DeserializingEidAnchor::deserializingParent(), h.ptr());
    }
    // Each anchor brings back the id and parent that were current before it: 14 gives way to 10,
    // then to 0 and null.
    EXPECT_EQ(DeserializingEidAnchor::deserializingEid(), 10u);
    EXPECT_EQ(DeserializingEidAnchor::deserializingParent(), g.ptr());
  }
  EXPECT_EQ(DeserializingEidAnchor::deserializingParent(), nullptr);
}

TEST(TestDemuxerTest, RecordsFlowRequestsAndRemovals) {
  Ptr<In> in = make<In>();
  Ptr<BufferOut> out = make<BufferOut>();
  out->reverseLogIs(in);
  // It must exist and be open before the gauge is mounted, so that the adapter mounts on this one
  // and its calls are recorded.
  Ptr<TestDemuxer> d = Demuxer::demuxerNew<TestDemuxer>(Ptr<Out>(out));
  d->stateIs(Demuxer::open);
  EXPECT_EQ(d->state(), Demuxer::open);
  Ptr<Gauge> g = make<Gauge>(Name("g"));
  Ptr<Sa> a = g->vekNboAttrLogSaIs(StreamAdapter::outputFlag, 1, Ptr<Out>(out), nullptr);
  // Immediate mode asked for its flow.
  ASSERT_EQ(d->flowOutCalls.size(), 1u);
  EXPECT_EQ(d->flowOutCalls[0].adapter, a);
  EXPECT_EQ(d->flowOutCalls[0].start, FlowOut::owesNothing);
  EXPECT_EQ(d->flowOutCalls[0].desc, Vek::ConnectDesc());
  // Removal goes through the demultiplexer's reactorDel(). The adapter outlives it because the
  // test still holds a pointer.
  EXPECT_EQ(g->vekNboAttrLogSaDel(Ptr<const Out>(out)), a);
  EXPECT_EQ(d->reactorDelCalls, (std::vector<EntityId>{a->entityId()}));
  // A test may bind ids itself, and refuse flows.
  d->adapterIs(70, a);
  EXPECT_EQ(d->entity(70), g);
  d->givesFlows = false;
  // A refused flow is null but still recorded, which makes this the second call after the one made
  // at mounting.
  EXPECT_EQ(d->createFlowOut(a, Vek::ConnectDesc(), false, 0), nullptr);
  EXPECT_EQ(d->flowOutCalls.size(), 2u);
  d->stateIs(Demuxer::closed);
}

}  // namespace
