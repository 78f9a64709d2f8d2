#include <Vek/Channel/Demuxer.h>
#include <VekTest/Gauge.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using Vek::AttrLogEntityException;
using Vek::AttrLogRecordException;
using Vek::EntityId;
using Vek::make;
using Vek::Name;
using Vek::Ptr;
using VekTest::Gauge;
using VekTest::GaugeSa;
using VekTest::LoopbackPair;
using namespace Vek::NboAttrLog;
using Token = Out::TransactToken;

constexpr Vek::StreamAdapter::Vek_BitSet flowControlled = Demuxer::defaultMountFlags;

class DemuxerTest : public ::testing::Test {
 protected:
  // A gauge replicated from side A.
  Ptr<GaugeSa> mountA(const char* name, Vek::StreamAdapter::Vek_BitSet flags = flowControlled) {
    Ptr<Gauge> g = make<Gauge>(Name(name));
    return Vek::ptr_cast<GaugeSa>(
        Ptr<Vek::Entity::VekNboAttrLogSa>(g->vekNboAttrLogSaIs(flags, 1, pair.outA, nullptr)));
  }
  // A gauge mounted on side B under id, as the peer's announcement would.
  Ptr<GaugeSa> mountB(const char* name, EntityId id) {
    Ptr<Gauge> g = make<Gauge>(Name(name));
    Ptr<GaugeSa> a = Vek::ptr_cast<GaugeSa>(Ptr<Vek::Entity::VekNboAttrLogSa>(
        g->vekNboAttrLogSaIs(flowControlled, 1, pair.outB, nullptr)));
    a->doEntityIdIs(id, pair.demuxB, true);
    return a;
  }
  // Writes a raw message into B's input.
  template <class F>
  void toB(const MsgHeader& h, F&& payload) {
    pair.outA->nextHeaderIs(h);
    payload(*pair.outA);
    *pair.outA << Token::end;
  }

  LoopbackPair pair;
};

TEST_F(DemuxerTest, TheTwoSidesMakeDistinctIdsAndSkipBoundOnes) {
  std::set<EntityId> ids;
  for (int i = 0; i < 100; ++i) {
    ids.insert(pair.demuxA->newEntityId());
    ids.insert(pair.demuxB->newEntityId());
    ids.insert(pair.demuxA->newEntityId(true));
  }
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_FALSE(ids.count(0) || ids.count(1));
  for (EntityId id : ids) EXPECT_EQ(Demuxer::isUnified(id), (id & 1) == 1);

  // An id the peer bound on this side's numbers is never handed out again.
  Ptr<GaugeSa> taken = mountB("taken", 4 * 1000 + 2);  // side 1's 1000th id
  for (int i = 0; i < 1100; ++i) EXPECT_NE(pair.demuxB->newEntityId(), EntityId(4 * 1000 + 2));
}

TEST_F(DemuxerTest, UnifiedIdsLiveInTheirSlotWithAnExactMatch) {
  const EntityId id = (EntityId(0x5) << 40) | (0x1234u << 1) | 1;
  Ptr<GaugeSa> a = mountB("u", id);
  EXPECT_EQ(a->entityId(), id);
  EXPECT_TRUE(a->hasUnifiedEntityId());
  EXPECT_EQ(pair.demuxB->adapter(id), a);
  EXPECT_EQ(Demuxer::unifiedSlot(id), Vek::bitReverse(static_cast<std::uint32_t>(id >> 1)));
  // Same slot, other high bits: not this adapter, and it cannot take the slot.
  const EntityId twin = (EntityId(0x6) << 40) | (0x1234u << 1) | 1;
  EXPECT_EQ(pair.demuxB->adapter(twin), nullptr);
  Ptr<GaugeSa> b = mountB("v", 10);
  EXPECT_THROW(b->doEntityIdIs(twin, pair.demuxB, true), AttrLogEntityException);
  EXPECT_EQ(b->entityId(), 10u);
}

TEST_F(DemuxerTest, APeerCannotBindAnIdOfAnotherAdapterOrAReservedOne) {
  Ptr<GaugeSa> a = mountB("a", 22);
  Ptr<GaugeSa> b = mountB("b", 26);
  for (EntityId id : {EntityId(22), EntityId(0), EntityId(1)}) {
    EXPECT_THROW(b->doEntityIdIs(id, pair.demuxB, true), AttrLogEntityException) << id;
  }
  EXPECT_EQ(pair.demuxB->adapter(22), a);
  EXPECT_EQ(pair.demuxB->adapter(26), b);
  // Moving to a free id releases the old one.
  b->doEntityIdIs(30, pair.demuxB, true);
  EXPECT_EQ(pair.demuxB->adapter(26), nullptr);
  EXPECT_EQ(pair.demuxB->adapter(30), b);
}

TEST_F(DemuxerTest, RecordsReachTheAdapterOfTheirId) {
  Ptr<GaugeSa> x = mountB("x", 42);
  Ptr<GaugeSa> y = mountB("y", 46);
  const EntityId uid = (EntityId(3) << 33) | 1;
  Ptr<GaugeSa> u = mountB("u", uid);
  for (auto [id, v] : {std::pair{EntityId(46), 7}, {uid, 9}, {EntityId(42), -3}}) {
    toB({id, Gauge::levelId, true, 0, 0, false}, [v = v](Out& o) { o << Token::begin << v; });
  }
  EXPECT_EQ(pair.demuxB->dispatchAvailable(), 3u);
  EXPECT_EQ(x->gauge()->level(), -3);
  EXPECT_EQ(y->gauge()->level(), 7);
  EXPECT_EQ(u->gauge()->level(), 9);
  // References on the connection name the same entities.
  EXPECT_EQ(pair.inB->entity(46).ptr(), y->gauge());
  EXPECT_EQ(pair.inB->entity(uid).ptr(), u->gauge());
  // Applied, not echoed: nothing went back to A.
  EXPECT_EQ(pair.inA->bufferedBytes(), 0u);
}

// Each record goes to the adapter bound to its id when it is read, however the bindings
// changed since the last record of that id.
TEST_F(DemuxerTest, ARecordReachesTheAdapterBoundToItsIdNow) {
  Ptr<GaugeSa> x = mountB("x", 42);
  const auto send = [&](int v) {
    toB({42, Gauge::levelId, true, 0, 0, false}, [v](Out& o) { o << Token::begin << v; });
  };
  send(1);
  EXPECT_EQ(pair.demuxB->dispatchAvailable(), 1u);
  EXPECT_EQ(x->gauge()->level(), 1);
  // x moves to another id; y takes 42.
  x->doEntityIdIs(50, pair.demuxB, true);
  Ptr<GaugeSa> y = mountB("y", 42);
  send(2);
  EXPECT_EQ(pair.demuxB->dispatchAvailable(), 1u);
  EXPECT_EQ(y->gauge()->level(), 2);
  EXPECT_EQ(x->gauge()->level(), 1);
  // 42 released: its record names no adapter.
  EXPECT_EQ(pair.demuxB->reactorDel(42), y);
  send(3);
  EXPECT_THROW(pair.demuxB->dispatchAvailable(), AttrLogEntityException);
  EXPECT_EQ(y->gauge()->level(), 2);
  EXPECT_EQ(pair.demuxB->adapter(42), nullptr);
  EXPECT_EQ(pair.demuxB->adapter(50), x);
}

// A short record that arrives a byte at a time is read once it is whole, and its frame
// is never looked into beyond the bytes that came.
TEST_F(DemuxerTest, ARecordArrivingInPiecesIsDeliveredOnceWhole) {
  Ptr<GaugeSa> x = mountB("x", 42);
  // Length 9; flags: a record with its size; entity 42; attribute 258; the int 7.
  const std::uint8_t frame[] = {9, 0x52, 42, 0x82, 0x02, 0x05, 0, 0, 0, 7};
  for (std::size_t i = 0; i + 1 < sizeof frame; ++i) {
    pair.inB->bytesAppend(frame + i, 1);
    EXPECT_EQ(pair.demuxB->dispatchAvailable(), 0u) << "after " << i + 1 << " bytes";
  }
  pair.inB->bytesAppend(frame + sizeof frame - 1, 1);
  EXPECT_EQ(pair.demuxB->dispatchAvailable(), 1u);
  EXPECT_EQ(x->gauge()->level(), 7);
  EXPECT_EQ(pair.inB->bufferedBytes(), 0u);
}

TEST_F(DemuxerTest, AMarkerReachesTheTransactionHook) {
  Ptr<GaugeSa> x = mountB("x", 42);
  Ptr<GaugeSa> a = mountA("a");
  a->sendTransactionMarker(262, Vek::StreamAdapter::end, 5);
  // The marker carries the sender's id; bind it on B to x.
  x->doEntityIdIs(a->entityId(), pair.demuxB, true);
  pair.demuxB->dispatchAvailable();
  ASSERT_EQ(x->markers.size(), 1u);
  EXPECT_EQ(x->markers[0].id, 262);
  EXPECT_EQ(x->markers[0].type, Vek::StreamAdapter::end);
  EXPECT_EQ(x->markers[0].count, 5u);
}

// Hostile messages: each throws its exception, is consumed, and the next one is read.
struct Hostile {
  const char* name;
  std::function<void(Out&)> write;  // the whole message
  bool entityError;
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileMessageTest : public DemuxerTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileMessageTest, ThrowsAndTheNextMessageIsDelivered) {
  Ptr<GaugeSa> x = mountB("x", 42);
  GetParam().write(*pair.outA);
  toB({42, Gauge::levelId, true, 0, 0, false}, [](Out& o) { o << Token::begin << 5; });
  if (GetParam().entityError) {
    EXPECT_THROW(pair.demuxB->dispatchAvailable(), AttrLogEntityException);
  } else {
    EXPECT_THROW(pair.demuxB->dispatchAvailable(), AttrLogRecordException);
  }
  EXPECT_EQ(x->gauge()->level(), 0);
  EXPECT_EQ(pair.demuxB->dispatchAvailable(), 1u);
  EXPECT_EQ(x->gauge()->level(), 5);
}

void header(Out& o, EntityId id, Vek::AttributeId aid) {
  o.nextHeaderIs({id, aid, true, 0, 0, false});
}

// An orphan announcement of an entity of the type `type` named `name`, with the entity
// id `id` unless it is 0.
void orphan(Out& o, const char* type, const char* name, EntityId id) {
  header(o, Demuxer::orphanTargetId, Demuxer::orphanRecordId);
  o << Token::begin;
  o.currentPayloadSectionIs(Out::PayloadSection::type);
  o << asTypeId(typeIdOf(type));
  o.currentPayloadSectionIs(Out::PayloadSection::arguments);
  o << name;
  if (id != 0) {
    o.currentPayloadSectionIs(Out::PayloadSection::entity);
    o << asEntityId(id);
  }
  o << Token::end;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileMessageTest,
    ::testing::Values(Hostile{"UnknownEntityId",
                              [](Out& o) {
                                header(o, 999, Gauge::levelId);
                                o << Token::begin << 1 << Token::end;
                              },
                              true},
                      Hostile{"NoOpeningToken",
                              [](Out& o) {
                                o.nextHeaderIs({42, 258, true, 0, 0, false});
                                o << 1u << Token::end;
                              },
                              false},
                      Hostile{"OpensWithAnUnknownToken",
                              [](Out& o) {
                                header(o, 42, Gauge::levelId);
                                o << static_cast<Token>(7) << 1 << Token::end;
                              },
                              false},
                      Hostile{"ValueOfAnotherKind",
                              [](Out& o) {
                                header(o, 42, Gauge::levelId);
                                o << Token::begin << 1u << Token::end;
                              },
                              false},
                      Hostile{"MarkerOfAnUnknownType",
                              [](Out& o) {
                                header(o, 42, 262);
                                o << Token::marker << 3u << 0u << Token::end;
                              },
                              false},
                      Hostile{"OrphanOfAnUnknownType",
                              [](Out& o) { orphan(o, "Testing::NoSuchType", "n", 50); }, false},
                      Hostile{"OrphanClaimingABoundId",
                              [](Out& o) {
                                Gauge::_fwkType();
                                orphan(o, Gauge::typeName, "thief", 42);
                              },
                              true},
                      Hostile{"OrphanWithoutItsId",
                              [](Out& o) {
                                Gauge::_fwkType();
                                orphan(o, Gauge::typeName, "n", 0);
                              },
                              false}),
    [](const ::testing::TestParamInfo<Hostile>& i) { return std::string(i.param.name); });

TEST_F(DemuxerTest, AnAdapterReadsNoFurtherThanItsRecord) {
  Ptr<GaugeSa> x = mountB("x", 42);
  x->readsPastRecord = true;
  toB({42, Gauge::levelId, true, 0, 0, false}, [](Out& o) { o << Token::begin << 5; });
  EXPECT_THROW(pair.demuxB->dispatchAvailable(), AttrLogRecordException);
  EXPECT_EQ(x->gauge()->level(), 0);
}

TEST_F(DemuxerTest, AnOrphanAnnouncementCreatesAndBindsTheEntity) {
  std::vector<std::pair<Ptr<Vek::Entity>, EntityId>> roots;
  pair.demuxB->rootHandlerIs(
      [&](const Ptr<Vek::Entity>& e, EntityId id) { roots.emplace_back(e, id); });
  // Its state before it is replicated goes out after the announcement.
  Ptr<Gauge> origin = make<Gauge>(Name("boiler"));
  origin->levelIs(12);
  Ptr<GaugeSa> a = Vek::ptr_cast<GaugeSa>(Ptr<Vek::Entity::VekNboAttrLogSa>(
      origin->vekNboAttrLogSaIs(flowControlled, 1, pair.outA, nullptr)));
  a->doSerializeOrphan();
  EXPECT_TRUE(a->announced());
  pair.pump();

  ASSERT_EQ(roots.size(), 1u);
  auto* g = dynamic_cast<Gauge*>(roots[0].first.ptr());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->name(), Name("boiler"));
  EXPECT_EQ(roots[0].second, a->entityId());
  Ptr<Vek::Entity::VekNboAttrLogSa> b = pair.demuxB->adapter(a->entityId());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->vekNotifierEntity(), g);
  EXPECT_TRUE(b->announced());
  // The announcement is followed by the whole state, and later changes follow it.
  EXPECT_EQ(g->level(), 12);
  a->gauge()->levelIs(13);
  pair.pump();
  EXPECT_EQ(g->level(), 13);
  // And the mounted copy replicates back to its origin.
  g->levelIs(20);
  pair.pump();
  EXPECT_EQ(a->gauge()->level(), 20);

  // Announced again: nothing new is made.
  a->doSerializeOrphan();
  pair.pump();
  EXPECT_EQ(roots.size(), 1u);
  EXPECT_EQ(pair.demuxB->rootsMounted(), 1u);
}

TEST_F(DemuxerTest, ADispatchFromInsideADeliveryDoesNothing) {
  Ptr<GaugeSa> x = mountB("x", 42);
  std::size_t inner = 99;
  pair.demuxB->rootHandlerIs(
      [&](const Ptr<Vek::Entity>&, EntityId) { inner = pair.demuxB->dispatchAvailable(); });
  Ptr<Gauge> origin = make<Gauge>(Name("o"));
  Ptr<Vek::Entity::VekNboAttrLogSa> a =
      origin->vekNboAttrLogSaIs(flowControlled, 1, pair.outA, nullptr);
  a->doSerializeOrphan();
  toB({42, Gauge::levelId, true, 0, 0, false}, [](Out& o) { o << Token::begin << 6; });
  EXPECT_EQ(pair.demuxB->dispatchAvailable(), 2u);
  EXPECT_EQ(inner, 0u);
  EXPECT_EQ(x->gauge()->level(), 6);
}

TEST_F(DemuxerTest, AReannouncedChildTakesItsIdBackOnlyFromAnEntityThatIsGoing) {
  Ptr<GaugeSa> child = mountB("child", 50);
  Ptr<GaugeSa> live = mountB("live", 54);
  Ptr<GaugeSa> going = mountB("going", 58);
  Ptr<Vek::Entity> c(child->gauge());
  EXPECT_TRUE(pair.demuxB->checkEphemeralEntityDeletion(c, 62, true));  // free
  EXPECT_TRUE(pair.demuxB->checkEphemeralEntityDeletion(c, 50, true));  // its own
  EXPECT_FALSE(pair.demuxB->checkEphemeralEntityDeletion(c, 54, true));
  EXPECT_EQ(pair.demuxB->adapter(54), live);
  going->gauge()->vekMarkedForDeletionIs(true);
  EXPECT_TRUE(pair.demuxB->checkEphemeralEntityDeletion(c, 58, false));
  EXPECT_EQ(pair.demuxB->adapter(58), going);  // only checked
  EXPECT_TRUE(pair.demuxB->checkEphemeralEntityDeletion(c, 58, true));
  EXPECT_EQ(pair.demuxB->adapter(58), nullptr);
  child->doEntityIdIs(58, pair.demuxB, true);
  EXPECT_EQ(pair.demuxB->adapter(58), child);
}

TEST_F(DemuxerTest, ClosingReleasesTheAdaptersAndTheirEntities) {
  Ptr<GaugeSa> a = mountA("a");
  Vek::Entity* g = a->gauge();
  const EntityId id = a->entityId();
  Ptr<Vek::Entity> watch(g);
  a = nullptr;
  EXPECT_EQ(watch->references(), 2u);  // watch and the adapter in the table
  EXPECT_EQ(Vek::globalNboAttrLogDemuxerManager().demuxer(pair.inA.ptr()), pair.demuxA.ptr());
  pair.demuxA->stateIs(Demuxer::closed);
  EXPECT_EQ(watch->references(), 1u);
  EXPECT_EQ(pair.demuxA->adapter(id), nullptr);
  EXPECT_EQ(demuxFor(pair.inA), nullptr);
  EXPECT_EQ(pair.demuxA->dispatchAvailable(), 0u);
}

}  // namespace
