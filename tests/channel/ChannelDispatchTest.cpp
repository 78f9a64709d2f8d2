// Endpoints with their demultiplexer: received messages reach the adapters bound to
// their ids, and deferred output resumes through the endpoint's write call.
#include <Vek/Channel.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <VekTest/Mount.h>

#include "ChannelTestSupport.h"

namespace {

using namespace ChannelTest;
using namespace Vek::NboAttrLog;
using Vek::AttributeId;
using Vek::Ptr;
using Token = Vek::Connection::Out::TransactToken;
using Texts = std::vector<std::string>;

// A minimal adapter: keeps what it receives, and owes `owed` messages of 6000 bytes
// that its deferred output sends while the output has room.
struct Probe : VekTest::ProbeSa {
  using ProbeSa::ProbeSa;

  void handleAttrDeserialization(AttributeId id, DeserializationOptions, unsigned size,
                                 const Ptr<In>& input) override {
    In& in = recordInput(input);
    Texts items{"record " + std::to_string(id) + " of " + std::to_string(size)};
    while (!in.atMessageEnd()) {
      if (in.nextItemTag() == ItemTag::entityId) {
        const Ptr<Vek::Entity> e = in.nextEntity();
        items.push_back("entity " + (e ? e->name().string() : std::string("null")));
      } else {
        items.push_back(VekTest::recordedItem(in).str());
      }
    }
    received.push_back(items);
  }

  void handleAttrTransaction(AttributeId id, AttrTransactionType type, unsigned count) override {
    received.push_back({"marker " + std::to_string(id) + " " + std::to_string(unsigned{type}) +
                        " " + std::to_string(count)});
    VekNboAttrLogSa::handleAttrTransaction(id, type, count);
  }

  AttributeId handleAttrFlowOut(AttributeId) override {
    ++flowOuts;
    while (owed > 0 && continueFlowOut()) {
      nboAttrLogOut()->nextHeaderIs(MsgHeader{entityId(), 300, true, 0, 0, false});
      *nboAttrLogOut() << Token::begin << std::string(6000, 'o') << Token::end;
      --owed;
    }
    return owed > 0 ? 300 : 0;
  }

  std::vector<Texts> received;
  int owed = 0;
  int flowOuts = 0;
};

class ChannelDispatchTest : public ChannelTest::LinkTest {};

INSTANTIATE_TEST_SUITE_P(Transports, ChannelDispatchTest, ChannelTest::everyTransport(),
                         StageTest::transportParamName);

TEST_P(ChannelDispatchTest, RecordsAndMarkersReachTheAdapterOfTheirId) {
  ASSERT_TRUE(link.b->demuxer());
  EXPECT_EQ(Vek::demuxFor(link.b->in()), link.b->demuxer());
  const Ptr<Probe> p8 = VekTest::mount<Probe>(*link.b, 8, "e8");
  const Ptr<Probe> p12 = VekTest::mount<Probe>(*link.b, 12, "e12");
  Out& out = *link.a->out();
  out.nextHeaderIs(MsgHeader{8, 262, true, 0, 0, false});
  out << Token::begin << "key" << asEntityId(12) << asEntityId(0) << -5 << Token::end;
  out.sendTransactionMarker(12, 263, 0, 0);
  out.nextHeaderIs(MsgHeader{99, 262, true, 0, 0, false});  // no adapter has id 99
  out << Token::begin << 1u << Token::end;
  out.nextHeaderIs(MsgHeader{8, 264, true, 0, 0, false});
  out << Token::begin << asEntityId(44) << Token::end;  // an id that names no entity
  out.sendTransactionMarker(12, 263, 2, 0);

  // One read takes them all: the failing messages do not hold back those after them,
  // and the first failure passes out at the end.
  link.a->writeBuffered();
  ChannelTest::waitArrived(link);
  try {
    link.b->readAvailable();
    ADD_FAILURE() << "no error";
  } catch (const Vek::AttrLogEntityException& e) {
    EXPECT_STREQ(e.what(),
                 "attribute-log message for entity id 99, which is not on this connection: the "
                 "sender has not announced it (doSerializeOrphan after vekNboAttrLogSaIs)");
  }
  EXPECT_EQ(link.b->failedDispatches(), 2u);
  EXPECT_EQ(p8->received, (std::vector<Texts>{{"record 262 of 28", "string \"key\"", "entity e12",
                                               "entity null", "int -5"}}));
  EXPECT_EQ(p12->received, (std::vector<Texts>{{"marker 263 0 0"}, {"marker 263 2 0"}}));
  EXPECT_FALSE(link.b->in()->nextMessage());
}

TEST_P(ChannelDispatchTest, DeferredOutputResumesWhenRoomComesBackAndStopsWhenNothingIsOwed) {
  link.a->out()->bufferCapacityIs(2 * Out::standardMaxMessageSize);
  const Ptr<Probe> sender = VekTest::mount<Probe>(*link.a, 16, "sender");
  const Ptr<Probe> receiver = VekTest::mount<Probe>(*link.b, 16, "receiver");
  sender->owed = 200;
  ASSERT_TRUE(link.a->demuxer()->createFlowOut(
      sender, Vek::ConnectDesc(Vek::EntityUriPath(), Vek::EntityUriPath()), false, 0x7fffffff));
  // A flow that owes something makes the endpoint ask to be written, room being there.
  EXPECT_TRUE(link.a->wantsWrite());
  ASSERT_TRUE(ChannelTest::pump(link, [&] { return receiver->received.size() == 200; }));
  EXPECT_EQ(sender->owed, 0);
  EXPECT_GT(link.a->resumes(), 1u);  // the room ran out and came back
  EXPECT_EQ(link.a->demuxer()->flowsOwed(), 0u);
  // Nothing owed: more writes and reads resume nothing.
  const std::uint64_t resumes = link.a->resumes();
  const int flowOuts = sender->flowOuts;
  for (int i = 0; i < 5; ++i) {
    link.a->writeBuffered();
    link.b->readAvailable();
  }
  EXPECT_FALSE(link.a->wantsWrite());
  EXPECT_EQ(sender->flowOuts, flowOuts);
  EXPECT_LE(link.a->resumes(), resumes + 1);
}

}  // namespace
