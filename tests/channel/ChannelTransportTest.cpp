// The channel's record features, the recording output, and every transport carrying
// the same messages.
#include <Vek/NboAttrLog.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ChannelTestSupport.h"

namespace {

using namespace ChannelTest;
using namespace Vek::NboAttrLog;
using Vek::Ptr;
using Vek::String8;
using VekTest::RecordedItem;
using VekTest::RecordingOut;
using Token = Vek::Connection::Out::TransactToken;
using Texts = std::vector<std::string>;

std::string everyByte(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
  return s;
}

std::string letters(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string itemText(ItemTag tag, const std::string& text, bool last = false) {
  RecordedItem i;
  i.tag = tag;
  i.text = text;
  i.last = last;
  return i.str();
}

// Writes the sample traffic: every writer with the values at its edges, an orphan
// announcement, markers, long strings and texts in slices. Returns the item texts
// that each message must arrive as.
std::vector<Texts> writeSample(Out& out) {
  std::vector<Texts> expected;

  out.nextHeaderIs(MsgHeader{1, 262, true, 0, 0, false});
  out << Token::begin << INT_MIN << -1 << 0 << INT_MAX << Token::end;
  expected.push_back({"header {1, 262, 1, 0, 0, 0}", "token 1", "int -2147483648", "int -1",
                      "int 0", "int 2147483647", "token 3"});

  out.nextHeaderIs(
      MsgHeader{std::numeric_limits<Vek::EntityId>::max(), -262, false, 0xffffffffu, 151, true});
  out << Token::begin << std::numeric_limits<std::uint64_t>::max()
      << asEntityId(0x8000000000000001ull) << 0ull << Token::end;
  expected.push_back({"header {18446744073709551615, -262, 0, 4294967295, 151, 1}", "token 1",
                      "u64 18446744073709551615", "EntityId 9223372036854775809", "u64 0",
                      "token 3"});

  out.nextHeaderIs(MsgHeader{2, 6, false, 1, 0, false});
  out << Token::begin << true << false << std::uint16_t{0xffff} << 0xffffffffu
      << asTypeId(0xdeadbeefu) << -0.0 << 1.5 << -1e300 << std::numeric_limits<double>::infinity()
      << Token::end;
  expected.push_back({"header {2, 6, 0, 1, 0, 0}", "token 1", "bool true", "bool false",
                      "u16 65535", "u32 4294967295", "TypeId 3735928559", "double -0", "double 1.5",
                      "double -1e+300", "double inf", "token 3"});

  // u32 at the edges of its varint sizes.
  out.nextHeaderIs(MsgHeader{2, 7, false, 0, 0, false});
  out << Token::begin << 0x7fu << 0x80u << 0x3fffu << 0x4000u << 0x1fffffu << 0x200000u
      << 0xfffffffu << 0x10000000u << Token::end;
  expected.push_back({"header {2, 7, 0, 0, 0, 0}", "token 1", "u32 127", "u32 128", "u32 16383",
                      "u32 16384", "u32 2097151", "u32 2097152", "u32 268435455", "u32 268435456",
                      "token 3"});

  // An orphan announcement.
  out.nextHeaderIs(MsgHeader{1, 136, true, 0, 0, false});
  out << Token::begin;
  out.currentPayloadSectionIs(PayloadSection::type);
  out << asTypeId(7);
  out.currentPayloadSectionIs(PayloadSection::arguments);
  out << String8("ev1") << "agent";
  out.currentPayloadSectionIs(PayloadSection::entity);
  out << asEntityId(10) << Token::end;
  expected.push_back({"header {1, 136, 1, 0, 0, 0}", "token 1", "section 1", "TypeId 7",
                      "section 3", "string \"ev1\"", "string \"agent\"", "section 4", "EntityId 10",
                      "token 3"});

  out.sendTransactionMarker(10, 262, 0, 0);
  expected.push_back({"header {10, 262, 0, 0, 0, 0}", "token 2", "u32 0", "u32 0", "token 3"});
  out.sendTransactionMarker(10, 259, 2, 7);
  expected.push_back({"header {10, 259, 0, 0, 0, 0}", "token 2", "u32 2", "u32 7", "token 3"});

  // Strings: empty, every byte value, and as long as one message takes.
  const std::string bytes = everyByte(300);
  const std::string longest = letters(Out::standardMaxMessageSize - 23 - 2 - 5 - 2);
  out.nextHeaderIs(MsgHeader{3, 258, true, 0, 0, false});
  out << Token::begin << String8() << bytes << Token::end;
  expected.push_back({"header {3, 258, 1, 0, 0, 0}", "token 1", "string \"\"",
                      itemText(ItemTag::string, bytes), "token 3"});
  out.nextHeaderIs(MsgHeader{3, 258, true, 0, 0, false});
  out << Token::begin << longest << Token::end;
  expected.push_back(
      {"header {3, 258, 1, 0, 0, 0}", "token 1", itemText(ItemTag::string, longest), "token 3"});

  // A text in slices, one per message, and an empty text as one empty slice.
  const std::string text = letters(70000);
  for (TextCursor c{String8(text), 0}; !c.atEnd();) {
    const std::size_t from = c.position;
    out.nextHeaderIs(MsgHeader{3, 259, true, 0, 0, false});
    out << Token::begin << c << Token::end;
    expected.push_back({"header {3, 259, 1, 0, 0, 0}", "token 1",
                        itemText(ItemTag::slice, text.substr(from, c.position - from), c.atEnd()),
                        "token 3"});
  }
  TextCursor empty{String8(), 0};
  out.nextHeaderIs(MsgHeader{3, 259, true, 0, 0, false});
  out << Token::begin << empty << Token::end;
  expected.push_back({"header {3, 259, 1, 0, 0, 0}", "token 1", "slice \"\" last", "token 3"});
  return expected;
}

// ---- Records ----

class ChannelRecordTest : public ::testing::Test {
 protected:
  // Opens the one message written by `write` for reading, past its header and token 1.
  void open(const std::function<void(Out&)>& write) {
    out->nextHeaderIs(MsgHeader{1, 2, true, 0, 0, false});
    *out << Token::begin;
    write(*out);
    *out << Token::end;
    ASSERT_TRUE(in->nextMessage());
    in->nextHeader();
    in->expectToken(Token::begin);
  }

  Ptr<In> in = Vek::make<In>();
  Ptr<LoopbackOut> out = Vek::make<LoopbackOut>(in);
};

TEST_F(ChannelRecordTest, AMarkerIsAMessageOfItsOwnAndAnUnknownTypeIsRefused) {
  out->nextHeaderIs(MsgHeader{});  // an unfinished message gives way, as to a header
  out->sendTransactionMarker(4, 263, 1, 0);
  EXPECT_THROW(out->sendTransactionMarker(4, 263, 3, 0), Vek::RangeException);
  EXPECT_FALSE(out->messageOpen());
  EXPECT_EQ(out->messagesSent(), 1u);
  ASSERT_TRUE(in->nextMessage());
  EXPECT_EQ(in->nextHeader(), (MsgHeader{4, 263, false, 0, 0, false}));
  in->expectToken(Token::marker);
  EXPECT_EQ(in->nextTransactionMarker(), (Vek::NboAttrLog::TransactionMarker{1, 0}));
  in->expectToken(Token::end);
  EXPECT_FALSE(in->nextMessage());

  // A transaction type other than 0, 1 or 2 from a peer is a record error.
  out->nextHeaderIs(MsgHeader{});
  *out << Token::marker << 3u << 0u << Token::end;
  ASSERT_TRUE(in->nextMessage());
  in->nextHeader();
  in->expectToken(Token::marker);
  EXPECT_THROW(in->nextTransactionMarker(), Vek::AttrLogRecordException);
}

TEST_F(ChannelRecordTest, MovesOfTheReadPositionStayInsideTheMessage) {
  open([](Out& o) { o << 1u << 2u << 3u; });
  const std::size_t start = in->position();  // after the header and token 1
  const std::size_t end = in->messageSize();
  in->nextBytes(2);
  EXPECT_EQ(in->nextU32(), 2u);
  in->nextBytes(-4);  // back over the u32 just read and the one before it
  EXPECT_EQ(in->nextU32(), 1u);
  in->nextBytes(-static_cast<std::ptrdiff_t>(start + 2));  // back to the first byte
  EXPECT_EQ(in->position(), 0u);
  in->nextBytes(static_cast<std::ptrdiff_t>(end));  // forward to the very end
  EXPECT_EQ(in->unreadBytes(), 0u);
  in->expectToken(Token::end);  // the end of the frame is the closing token
  EXPECT_TRUE(in->atMessageEnd());
  in->positionIs(start);
  {
    // Within a size anchor a forward move ends at the anchor's limit.
    Vek::ConnectionInSizeAnchor anchor(in.ptr(), 2);
    EXPECT_THROW(in->nextBytes(3), Vek::AttrLogRecordException);
  }
  EXPECT_THROW(in->nextU32(), Vek::AttrLogRecordException);  // the message is abandoned

  open([](Out& o) { o << 1u; });
  EXPECT_THROW(in->nextBytes(-static_cast<std::ptrdiff_t>(in->position() + 1)),
               Vek::AttrLogRecordException);
  open([](Out& o) { o << 1u; });
  EXPECT_THROW(in->nextBytes(static_cast<std::ptrdiff_t>(in->unreadBytes() + 1)),
               Vek::AttrLogRecordException);
  ASSERT_FALSE(in->nextMessage());
  EXPECT_THROW(in->nextBytes(0), Vek::AttrLogRecordException);  // outside a message
}

TEST_F(ChannelRecordTest, TheLastIdReadIsRewrittenInPlaceAndNothingElse) {
  for (const bool asU64 : {false, true}) {
    SCOPED_TRACE(asU64 ? "id written as u64" : "id written as EntityId");
    open([&](Out& o) {
      o << "child";
      if (asU64) {
        o << 77ull;
      } else {
        o << asEntityId(77);
      }
      o << 9u;
    });
    // The owner's binding: peek the id, read it, rewrite it.
    EXPECT_THROW(in->lastEntityIdIs(1), Vek::InternalException);  // no id read yet
    EXPECT_EQ(in->nextString(), "child");
    const std::size_t at = in->position();
    EXPECT_EQ(in->nextEntityId(), 77u);
    in->positionIs(at);
    EXPECT_EQ(in->nextEntityId(), 77u);
    in->lastEntityIdIs(0x0102030405060708ull);
    EXPECT_EQ(in->nextU32(), 9u);
    in->positionIs(at);
    EXPECT_EQ(in->nextEntityId(), 0x0102030405060708ull);
    EXPECT_EQ(in->nextU32(), 9u);
    in->expectToken(Token::end);
  }
  // The next message knows of no id read.
  open([](Out& o) { o << 1u; });
  EXPECT_THROW(in->lastEntityIdIs(1), Vek::InternalException);
}

TEST_F(ChannelRecordTest, AnIdThatNamesNoEntityThrowsAndTheMessageReadsOn) {
  const Ptr<Vek::Entity> d = Vek::dirFactory("d5");
  in->entityIs(5, d);
  open([](Out& o) { o << asEntityId(6) << 0ull << 5ull; });
  try {
    in->nextEntity();
    ADD_FAILURE() << "no error";
  } catch (const Vek::AttrLogEntityException& e) {
    EXPECT_STREQ(e.what(), "attribute-log entity id 6 names no entity on this connection");
    EXPECT_TRUE(e.hasId(Vek::ExceptionId::attrLogEntity));
  }
  EXPECT_FALSE(in->nextEntity());  // id 0: a null reference
  EXPECT_EQ(in->nextEntity<Vek::Dir>(), d);
  in->expectToken(Token::end);
}

TEST_F(ChannelRecordTest, TheBaseAnswersTheImmediateQuestionFromReadyAndRoom) {
  EXPECT_TRUE(out->immediateTransmissionOk(262, false));
  EXPECT_FALSE(out->immediateTransmissionOk(262, true));
  // Room for a message means room for the largest one.
  out->bufferCapacityIs(Out::standardMaxMessageSize);
  EXPECT_TRUE(out->hasSufficientBuffer());
  out->nextHeaderIs(MsgHeader{});
  EXPECT_FALSE(out->hasSufficientBuffer());
  EXPECT_TRUE(out->hasSufficientBuffer(Out::standardMaxMessageSize - out->messageSize()));
  out->readyIs(false);
  EXPECT_FALSE(out->immediateTransmissionOk(262, false));
  EXPECT_FALSE(out->hasSufficientBuffer(1));
}

// ---- The recording output ----

TEST(RecordingOutTest, RecordsWhatAPeerWouldReadWithTheRoomAndAnswerItIsGiven) {
  Ptr<RecordingOut> rec = Vek::make<RecordingOut>();
  const std::vector<Texts> expected = writeSample(*rec);
  ASSERT_EQ(rec->messages(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rec->messageTexts(i), expected[i]);
  // Its frames are the wire bytes: an input reads the same items from them.
  Ptr<In> in = Vek::make<In>();
  in->bytesAppend(rec->bytes().data(), rec->bytes().size());
  for (const Texts& m : expected) {
    ASSERT_TRUE(in->nextMessage());
    EXPECT_EQ(VekTest::recordedTexts(*in), m);
  }

  // Room and the immediate answer are what the test sets.
  EXPECT_TRUE(rec->hasSufficientBuffer());
  rec->freeBytesIs(49151);
  EXPECT_TRUE(rec->hasSufficientBuffer());
  EXPECT_FALSE(rec->hasSufficientBuffer(49152));
  rec->freeBytesIs(0);
  EXPECT_FALSE(rec->hasSufficientBuffer());
  rec->readyIs(false);
  rec->freeBytesIs(1 << 20);
  EXPECT_FALSE(rec->hasSufficientBuffer());
  EXPECT_TRUE(rec->immediateTransmissionOk(6, true));
  rec->immediateAnswerIs(false);
  EXPECT_FALSE(rec->immediateTransmissionOk(260, false));
  EXPECT_EQ(rec->immediateCalls(),
            (std::vector<RecordingOut::ImmediateCall>{{6, true}, {260, false}}));

  // Only completed messages are recorded: neither an open one nor one dropped whole.
  rec->recordDelAll();
  rec->maxMessageSizeIs(64);
  rec->nextHeaderIs(MsgHeader{});
  *rec << Token::begin;
  EXPECT_THROW(*rec << std::string(100, 'x'), Vek::RangeException);
  rec->nextHeaderIs(MsgHeader{});
  *rec << Token::begin << 1u;
  EXPECT_EQ(rec->messages(), 0u);
  *rec << Token::end;
  EXPECT_EQ(rec->itemTexts(), (Texts{"header {0, 0, 0, 0, 0, 0}", "token 1", "u32 1", "token 3"}));
}

// ---- Every transport ----

class ChannelTransportTest : public ChannelTest::LinkTest {};

INSTANTIATE_TEST_SUITE_P(Transports, ChannelTransportTest, ChannelTest::everyTransport(),
                         StageTest::transportParamName);

TEST_P(ChannelTransportTest, EveryWriterRoundTripsItsValues) {
  Collector got(*link.b);
  const std::vector<Texts> expected = writeSample(*link.a->out());
  ASSERT_TRUE(ChannelTest::pump(link, [&] { return got.messages.size() >= expected.size(); }));
  EXPECT_EQ(got.messages, expected);
  EXPECT_FALSE(link.b->closed());
  EXPECT_EQ(link.a->out()->reverseLog(), link.a->in());
  EXPECT_EQ(link.a->peerName(), "b");
}

// The sender fills its output while the receiver does not read: it sees no room, and
// room again (with a resume) once the receiver catches up; nothing is lost or reordered.
TEST_P(ChannelTransportTest, AFullOutputHasNoRoomUntilThePeerReadsThenResumes) {
  // Small kernel buffers on the sending side. (A receive buffer below the loopback's
  // segment size stalls TCP in the kernel, so the receiver keeps its own.)
  if (auto* s = dynamic_cast<Vek::NboAttrLog::SocketEndpoint*>(link.a.ptr())) {
    s->socketBuffersIs(4096, 0);
  }
  link.a->out()->bufferCapacityIs(2 * Out::standardMaxMessageSize);
  Collector sender(*link.a);
  Collector got(*link.b);
  const std::string payload = letters(6000);
  int written = 0;
  auto writeWhileRoom = [&] {
    while (written < 400 && link.a->out()->hasSufficientBuffer()) {
      link.a->out()->nextHeaderIs(MsgHeader{7, written, true, 0, 0, false});
      *link.a->out() << Token::begin << payload << Token::end;
      ++written;
    }
  };
  sender.onResume = writeWhileRoom;
  writeWhileRoom();
  // The receiver pauses: whatever the sender flushes, its room stays short.
  for (int i = 0; i < 50; ++i) link.a->writeBuffered();
  ASSERT_LT(written, 400);
  EXPECT_FALSE(link.a->out()->hasSufficientBuffer());
  const int beforeReading = written;
  EXPECT_EQ(sender.resumes, 0);

  ASSERT_TRUE(ChannelTest::pump(link, [&] { return got.messages.size() == 400; }))
      << written << " written, " << got.messages.size() << " arrived";
  EXPECT_EQ(written, 400);
  EXPECT_GT(sender.resumes, 0);
  EXPECT_GT(written, beforeReading);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(got.messages[i][0], "header {7, " + std::to_string(i) + ", 1, 0, 0, 0}");
  }
  // Nothing owed, nothing buffered: the sender is not asked to write.
  link.a->writeBuffered();
  EXPECT_FALSE(link.a->wantsWrite());
}

struct Watch : Endpoint::Notifiee {
  void onRootEntity(const Ptr<Vek::Entity>& e) override { roots.push_back(e); }
  void onClosed() override { ++closed; }
  std::vector<Ptr<Vek::Entity>> roots;
  int closed = 0;
};

// A peer that goes away inside a frame: the messages before it are applied, the cut
// frame is a record error, the survivor is closed and refuses to write.
TEST_P(ChannelTransportTest, APeerClosingInsideAFrameIsARecordErrorAndAClosedState) {
  Collector got(*link.b);
  Watch watch;
  link.b->notifieeIs(&watch);
  link.a->out()->nextHeaderIs(MsgHeader{1, 2, true, 0, 0, false});
  *link.a->out() << Token::begin << 5u << Token::end;
  link.a->writeBuffered();
  const std::string cut("\x40\x50\x01\x02\x03\x04", 6);  // 6 bytes of a 65-byte frame
  if (link.a->fd() >= 0) {
    ASSERT_EQ(::send(link.a->fd(), cut.data(), cut.size(), MSG_NOSIGNAL), 6);
  } else {
    link.b->in()->bytesAppend(cut.data(), cut.size());
  }
  link.a->close();
  EXPECT_TRUE(link.a->closed());
  EXPECT_EQ(link.a->closeReason(), "connection closed on this side");

  std::string failure;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!link.b->closed() && std::chrono::steady_clock::now() < until) {
    try {
      link.b->readAvailable();
    } catch (const Vek::AttrLogRecordException& e) {
      failure = e.what();
    }
  }
  ASSERT_TRUE(link.b->closed());
  EXPECT_EQ(got.messages.size(), 1u);
  EXPECT_NE(failure.find("ended inside a message, after 6 bytes"), std::string::npos) << failure;
  EXPECT_EQ(link.b->closeReason(), "connection closed by peer");
  EXPECT_EQ(watch.closed, 1);
  EXPECT_FALSE(link.b->wantsRead());
  EXPECT_FALSE(link.b->out()->hasSufficientBuffer());
  link.b->out()->nextHeaderIs(MsgHeader{});
  *link.b->out() << Token::begin;
  EXPECT_THROW(*link.b->out() << Token::end, Vek::Exception);
  link.b->readAvailable();  // nothing more happens
  EXPECT_EQ(watch.closed, 1);

  // Dispatch reports announced roots to the host.
  const Ptr<Vek::Entity> root = Vek::dirFactory("root");
  link.b->handleRootEntity(root);
  EXPECT_EQ(watch.roots, (std::vector<Ptr<Vek::Entity>>{root}));
  link.b->notifieeIs(nullptr);
}

}  // namespace
