/*
 * Checks the tagged binary encoding in which attribute-log messages travel, from single bytes up
 * to two processes on a socket. A writer opens a message with nextHeaderIs, streams items and
 * sends the frame with the closing token; a reader is fed bytes, steps to a whole frame with
 * nextMessage, then takes the header and the items in written order. A failed item read abandons
 * that message alone and the next one still reads, whereas a length that cannot be framed closes
 * the input for good. Many tests share one full message, written by writeAll and checked by
 * readAll, so those two must change together.
 */
#include <Vek/NboAttrLog.h>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Vek::Ptr;
using Vek::String8;
using namespace Vek::NboAttrLog;
using Token = Vek::Connection::Out::TransactToken;

// A value type with a free writer and a stream constructor, as the model's are.
struct Sample {
  double timestamp = 0.0;
  String8 msg;

  Sample() = default;
  Sample(double t, String8 m) : timestamp(t), msg(std::move(m)) {}
  // Members are initialised in declaration order, so timestamp is read before msg, the order in
  // which operator<< writes them. Swapping the two declarations would swap the reads.
  Sample(In* in, Vek::StreamBogon) : timestamp(in->nextSeconds()), msg(in->nextString()) {}
};

// Taking and returning the counted pointer lets a Sample stand in the middle of a chain of
// built-in items.
const Ptr<Out>& operator<<(const Ptr<Out>& out, const Sample& s) {
  return out << s.timestamp << s.msg;
}

struct Thing : Vek::Entity {
  using Entity::Entity;
};

// Doubles are compared by bit pattern because 0.0 == -0.0 holds and a NaN never equals itself, so
// == would miss one change and report another that is none.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

std::string everyByte(std::size_t n) {
  std::string s(n, '\0');
  // The factor 7 shares no divisor with 256, so each block of 256 bytes holds every value once,
  // and i / 256 shifts each block by one so that neighbouring blocks differ. A string shorter than
  // 256 holds only as many values as it has bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
  return s;
}

// The entity id has its top bit set and so needs ten groups of seven bits. The attribute id is
// negative, and its magnitude 262 is above 127, so it takes two varint bytes.
const MsgHeader kHeader{0xfedcba9876543210ull, -262, true, 1, 151, false};

const double kDoubles[] = {0.0,
                           -0.0,
                           1.5,
                           -1e300,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::bit_cast<double>(0x7ff8dead0000beefull)};

// One message with every kind of item; readAll reads it back and checks every value.
void writeAll(Out& out) {
  // The begin token directly after the header costs no item of its own, because the header's flags
  // carry it. Anywhere else it would be an item of two bytes.
  out.nextHeaderIs(kHeader);
  out << Token::begin << true << false;
  for (double d : kDoubles) out << d;
  out << INT_MIN << -1 << INT_MAX;
  out << std::uint16_t{0} << std::uint16_t{0xffff};
  // The values sit on both sides of each varint step: 127 takes one byte and 128 two, 16383 two
  // and 16384 three, 0x1fffff three and 0x200000 four. The largest, 0xffffffff, takes five.
  out << 0u << 127u << 128u << 16383u << 16384u << 0x1fffffu << 0x200000u << 0xffffffffu;
  out << std::numeric_limits<std::uint64_t>::max() << 1ull;
  out << asTypeId(0xdeadbeefu) << asEntityId(0x8000000000000001ull);
  out.currentPayloadSectionIs(PayloadSection::type);
  out << String8() << String8(std::string("a\0b\xff", 4));
  // Streaming a cursor writes as much of its text as the message has room for and advances the
  // position. These five bytes fit, so the one slice is also marked as the last.
  Vek::NboAttrLog::TextCursor c{String8("slice"), 0};
  out << c;
  out.currentPayloadSectionIs(PayloadSection::entity);
  out << Token::end;
}

void readAll(In& in) {
  EXPECT_EQ(in.nextHeader(), kHeader);
  in.expectToken(Token::begin);
  EXPECT_TRUE(in.nextbool());
  EXPECT_FALSE(in.nextbool());
  for (double d : kDoubles) EXPECT_EQ(bits(in.nextSeconds()), bits(d));
  EXPECT_EQ(in.nextint(), INT_MIN);
  EXPECT_EQ(in.nextint(), -1);
  EXPECT_EQ(in.nextint(), INT_MAX);
  EXPECT_EQ(in.nextU16(), 0u);
  EXPECT_EQ(in.nextU16(), 0xffffu);
  for (std::uint32_t v : {0u, 127u, 128u, 16383u, 16384u, 0x1fffffu, 0x200000u, 0xffffffffu})
    EXPECT_EQ(in.nextU32(), v);
  EXPECT_EQ(in.nextU64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(in.nextU64(), 1u);
  EXPECT_EQ(in.nextTypeId(), 0xdeadbeefu);
  EXPECT_EQ(in.nextEntityId(), 0x8000000000000001ull);
  EXPECT_EQ(in.nextPayloadSection(), PayloadSection::type);
  EXPECT_EQ(in.nextString(), String8());
  EXPECT_EQ(in.nextString(), String8(std::string("a\0b\xff", 4)));
  Vek::NboAttrLog::TextSlice s = in.nextTextSlice();
  EXPECT_EQ(s.bytes, "slice");
  EXPECT_TRUE(s.last);
  EXPECT_EQ(in.nextPayloadSection(), PayloadSection::entity);
  in.expectToken(Token::end);
  EXPECT_TRUE(in.atMessageEnd());
}

std::string validMessage() {
  BufferOut out;
  writeAll(out);
  return out.bytes();
}

// The frame of a body: its length as a varint, then the body.
std::string frameOf(const std::string& body) {
  std::string f;
  // Seven bits go out per byte, lowest first, with the high bit set on all but the last. A size of
  // 200 gives c8 and then 01, since 200 is 72 + 1 * 128.
  std::size_t n = body.size();
  for (; n > 0x7f; n >>= 7) f += static_cast<char>((n & 0x7f) | 0x80);
  f += static_cast<char>(n);
  return f + body;
}

// The body of a frame: the bytes after its length.
std::string bodyOf(const std::string& frame) {
  // The last length byte is the first one with its high bit clear. For c8 01 the scan stops at
  // index 1, and the body starts at index 2.
  std::size_t n = 0;
  while (static_cast<unsigned char>(frame[n]) & 0x80) ++n;
  return frame.substr(n + 1);
}

// This header takes three bytes: flags, entity id 1 and attribute id 2. With one length byte in
// front, the first item is byte 3 of the message but offset 4 of the frame. Tests that change
// bytes by offset rely on this, so their bodies must stay below 128 bytes.
std::string messageOf(const std::function<void(Out&)>& payload) {
  BufferOut out;
  out.nextHeaderIs(MsgHeader{1, 2, true, 0, 0, false});
  payload(out);
  out << Token::end;
  return out.bytes();
}

void feed(In& in, const std::string& bytes) { in.bytesAppend(bytes.data(), bytes.size()); }

class NboAttrLogTest : public ::testing::Test {
 protected:
  // The loopback output delivers its finished frames to this input, so in must be declared, and
  // therefore constructed, before out.
  Ptr<In> in = Vek::make<In>();
  Ptr<LoopbackOut> out = Vek::make<LoopbackOut>(in);
};

TEST_F(NboAttrLogTest, EveryItemTypeRoundTripsThroughTheLoopback) {
  writeAll(*out);
  EXPECT_EQ(out->messagesSent(), 1u);
  ASSERT_TRUE(in->nextMessage());
  readAll(*in);
  EXPECT_FALSE(in->nextMessage());
  EXPECT_EQ(in->bufferedBytes(), 0u);
}

TEST_F(NboAttrLogTest, HostileStringsRoundTripInEveryWriterForm) {
  const std::string big = everyByte(32000);
  const std::vector<std::string> strings = {
      "",
      std::string(1, '\0'),
      std::string("\0\0x\0", 4),
      "\xff\xff\xff",
      std::string("\xff\x00\xfe", 3),
      everyByte(127),
      everyByte(128),
      big,
  };
  // Each string goes out in four messages, one per writer form. The reading loop below counts on
  // that order: four messages for each string, then the single one with the literals.
  for (const std::string& s : strings) {
    out->nextHeaderIs(MsgHeader{});
    *out << String8(s) << Token::end;
    out->nextHeaderIs(MsgHeader{});
    *out << Vek::Name(s) << Token::end;
    out->nextHeaderIs(MsgHeader{});
    *out << s << Token::end;
    out->nextHeaderIs(MsgHeader{});
    *out << std::string_view(s) << Token::end;
  }
  // A literal and a char pointer are strings, never bools.
  char text[] = "text";
  // C++ prefers the built-in conversion from pointer to bool over a user-defined one to a string
  // type, so character pointers need an overload of their own. A null pointer is written as an
  // empty string.
  out->nextHeaderIs(MsgHeader{});
  *out << "literal" << text << static_cast<const char*>(nullptr) << Token::end;

  for (const std::string& s : strings) {
    SCOPED_TRACE(s.size());
    for (int form = 0; form < 4; ++form) {
      ASSERT_TRUE(in->nextMessage());
      in->nextHeader();
      // The bytes in place, then the same item again as a string.
      const std::size_t at = in->position();
      EXPECT_EQ(in->nextStringView(), std::string_view(s));
      const std::size_t after = in->position();
      // Rewinding lets the same item be read by both readers. They must stop at the same position,
      // or choosing one over the other would shift everything read after it.
      in->positionIs(at);
      String8 got = in->nextString();
      EXPECT_EQ(in->position(), after);
      EXPECT_EQ(got.size(), s.size());
      EXPECT_TRUE(got == std::string_view(s));
      in->expectToken(Token::end);
    }
  }
  ASSERT_TRUE(in->nextMessage());
  in->nextHeader();
  EXPECT_EQ(in->nextItemTag(), ItemTag::string);
  EXPECT_EQ(in->nextString(), "literal");
  EXPECT_EQ(in->nextString(), "text");
  EXPECT_EQ(in->nextString(), "");
}

TEST_F(NboAttrLogTest, ValueTypesWriteThroughTheCountedOutputAndReadBackByStreamConstructor) {
  const Ptr<Out> base = out;
  // The header goes through the pointer, the items through the operators that take a Ptr. Those
  // check for null, so an empty Ptr throws a RangeException instead of being dereferenced.
  base->nextHeaderIs(MsgHeader{5, 259, true, 0, 0, false});
  base << Token::begin << 7u << Sample(2.5, String8(std::string("x\0y", 3))) << Token::end;
  EXPECT_THROW(Ptr<Out>() << true, Vek::RangeException);

  ASSERT_TRUE(in->nextMessage());
  EXPECT_EQ(in->nextHeader().attributeId, 259);
  in->expectToken(Token::begin);
  EXPECT_EQ(in->nextU32(), 7u);
  Sample s(in.ptr(), Vek::streamBogon);
  EXPECT_EQ(s.timestamp, 2.5);
  EXPECT_EQ(s.msg, String8(std::string("x\0y", 3)));
  in->expectToken(Token::end);
}

TEST_F(NboAttrLogTest, LongTextGoesOutInSlicesThatEachFitOneMessage) {
  // Three messages of at most 32768 bytes hold no more than 98304, so 100000 bytes need a fourth.
  // The cursor keeps the position between messages, and the loop only opens and closes them.
  const std::string text = everyByte(100000);
  Vek::NboAttrLog::TextCursor c{String8(text), 0};
  int messages = 0;
  while (!c.atEnd()) {
    out->nextHeaderIs(MsgHeader{9, 258, true, 0, 0, false});
    *out << Token::begin << c;
    EXPECT_LE(out->messageSize(), out->maxMessageSize());
    *out << Token::end;
    ++messages;
  }
  EXPECT_EQ(messages, 4);

  std::string got;
  bool last = false;
  while (in->nextMessage()) {
    EXPECT_FALSE(last) << "a slice after the last one";
    in->nextHeader();
    in->expectToken(Token::begin);
    Vek::NboAttrLog::TextSlice s = in->nextTextSlice();
    // Slices are joined in arrival order. The last flag alone tells the reader that the text is
    // complete, so it must be false on the first three slices and true on the fourth.
    got += s.bytes.view();
    last = s.last;
    in->expectToken(Token::end);
  }
  EXPECT_TRUE(last);
  EXPECT_EQ(got, text);

  // An empty text is one empty, last slice.
  Vek::NboAttrLog::TextCursor empty{String8(), 0};
  out->nextHeaderIs(MsgHeader{});
  *out << empty << Token::end;
  ASSERT_TRUE(in->nextMessage());
  in->nextHeader();
  Vek::NboAttrLog::TextSlice s = in->nextTextSlice();
  EXPECT_TRUE(s.bytes.empty());
  EXPECT_TRUE(s.last);
}

TEST_F(NboAttrLogTest, MessagesArrivingByteByByteAreReadOnlyWhenWhole) {
  // nextMessage is asked after every byte and must say no while the length or the body is
  // incomplete, then yes exactly twice. The stream stops at a frame boundary, so ending the input
  // there is no error.
  const std::string stream = validMessage() + validMessage();
  int read = 0;
  for (char c : stream) {
    in->bytesAppend(&c, 1);
    if (in->nextMessage()) {
      readAll(*in);
      ++read;
    }
  }
  EXPECT_EQ(read, 2);
  in->endOfInputIs(true);
  EXPECT_FALSE(in->nextMessage());
}

// Every proper, non-empty prefix of a valid body, framed as a message of its own, must
// fail to read, and the next valid message must read whole.
TEST_F(NboAttrLogTest, EveryTruncationOfAMessageThrowsAndTheNextMessageStillReads) {
  const std::string valid = validMessage();
  const std::string body = bodyOf(valid);
  // All frames are queued before any is read, so recovery rests on the framing alone: the length
  // in front of a cut body says where the next frame starts. A small k fails in the header and a
  // larger one in a later item.
  for (std::size_t k = 1; k < body.size(); ++k) {
    feed(*in, frameOf(body.substr(0, k)) + valid);
  }
  for (std::size_t k = 1; k < body.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(in->nextMessage());
    EXPECT_THROW(readAll(*in), Vek::AttrLogRecordException);
    EXPECT_LE(in->position(), in->messageSize());  // no item was taken past the cut
    // One failed read abandons the whole message, so another read throws too, whatever bytes are
    // left.
    EXPECT_THROW(in->nextbool(), Vek::AttrLogRecordException);
    ASSERT_TRUE(in->nextMessage());
    readAll(*in);
  }
  EXPECT_FALSE(in->nextMessage());
  // Each cut message counts once, although two reads on it threw.
  EXPECT_EQ(in->messagesMalformed(), body.size() - 1);
}

// The u32 varint as the encoding defines it: five groups at most, no zero last group
// after the first, at most 32 bits; the item's bytes after its tag, or -1 when it is refused.
long long varintOf(const std::string& bytes, std::size_t& used) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 5; ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    // Groups come lowest first: 80 80 01 is 1 << 14 = 16384. The 64-bit accumulator keeps what a
    // fifth byte adds above bit 31, so the range check can see it.
    v |= std::uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      used = i + 1;
      // 81 00 would decode to 1 with a group to spare and is refused, while a lone 00 is the value
      // 0. ff ff ff ff 0f is 0xffffffff; with 7f as the last byte, bits above 31 are set and it is
      // refused.
      return (i > 0 && b == 0) || v > 0xffffffffu ? -1 : static_cast<long long>(v);
    }
  }
  // Reached when the bytes run out, or when a fifth byte still announces another.
  return -1;
}

// Every item of up to five varint bytes drawn from edge values, cut by the message's end
// after each byte: the value and the read position of the encoding, else an error that
// leaves the position at the item.
TEST_F(NboAttrLogTest, U32VarintsReadAsTheEncodingDefinesAtEveryLengthAndCut) {
  const char edge[] = {'\x00', '\x01', '\x0f', '\x7f', '\x80', '\x81', '\xff'};
  const std::string frame = messageOf([](Out& o) { o << 5u; });
  // What remains is the three header bytes and the u32 tag. The value byte 05 is cut off, and each
  // sequence under test takes its place.
  const std::string head = bodyOf(frame).substr(0, bodyOf(frame).size() - 1);  // up to the tag
  std::vector<std::string> items{""};
  for (std::size_t n = 1; n <= 5; ++n) {
    std::vector<std::string> longer;
    for (const std::string& b : items) {
      // The list also holds the shorter sequences, already extended in earlier rounds, so only
      // those of length n - 1 grow. The rounds add 7, 49, 343, 2401 and 16807 sequences, 19608
      // with the empty one.
      if (b.size() + 1 != n) continue;
      for (char c : edge) longer.push_back(b + c);
    }
    items.insert(items.end(), longer.begin(), longer.end());
  }
  for (const std::string& bytes : items) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    Ptr<In> i = Vek::make<In>();
    feed(*i, frameOf(head + bytes));
    ASSERT_TRUE(i->nextMessage());
    i->nextHeader();
    const std::size_t at = i->position();
    std::size_t used = 0;
    const long long expected = varintOf(bytes, used);
    if (expected < 0) {
      EXPECT_THROW(i->nextU32(), Vek::AttrLogRecordException);
      EXPECT_EQ(i->position(), at);
    } else {
      EXPECT_EQ(i->nextU32(), static_cast<std::uint32_t>(expected));
      // The tag is one byte and the varint the rest. For the sequence 0f 01 the value is 15, used
      // is 1, and the 01 stays unread.
      EXPECT_EQ(i->position(), at + 1 + used);
    }
  }
}

TEST_F(NboAttrLogTest, AnInputEndingInsideAFrameIsACleanErrorAtEveryCut) {
  const std::string valid = validMessage();
  for (std::size_t k = 1; k < valid.size(); ++k) {
    SCOPED_TRACE(k);
    Ptr<In> cut = Vek::make<In>();
    // A whole message comes first, to show that the cut affects only what follows it: the first k
    // bytes of a second frame, length bytes included.
    feed(*cut, valid + valid.substr(0, k));
    cut->endOfInputIs(true);
    ASSERT_TRUE(cut->nextMessage());
    readAll(*cut);
    try {
      cut->nextMessage();
      ADD_FAILURE() << "no error";
    } catch (const Vek::AttrLogRecordException& e) {
      EXPECT_NE(std::string(e.what()).find("ended inside a message"), std::string::npos);
    }
    // The error is reported once. After that the input has nothing more to give and says so
    // without throwing.
    EXPECT_FALSE(cut->nextMessage());
  }
}

// Each case builds a good frame with payload, breaks it with corrupt, reads it with read, and
// names a part of the error text it must get. Positions in that text count from the start of the
// body, so they are one less than the frame offsets used in corrupt.
struct MalformedCase {
  const char* name;
  std::function<void(Out&)> payload;
  // Changes the frame; offset 4 is the first payload item after the header.
  std::function<void(std::string&)> corrupt;
  std::function<void(In&)> read;
  const char* message;
};

TEST_F(NboAttrLogTest, MalformedItemsThrowClearErrorsAndTheNextMessageStillReads) {
  const auto none = [](std::string&) {};
  // Overwrites one byte and leaves the frame length alone. A case that shortens the frame must
  // also patch byte 0, or the reader would fill the gap with bytes of the valid message behind it.
  const auto at = [](std::size_t i, char b) { return [=](std::string& f) { f[i] = b; }; };
  const std::vector<MalformedCase> cases = {
      {"wrong tag", [](Out& o) { o << 5u; }, none, [](In& i) { i.nextint(); },
       "expected int at byte 3 of a 5-byte message, found u32"},
      {"unknown tag", [](Out& o) { o << 5u; }, at(4, '\xff'), [](In& i) { i.nextU32(); },
       "found an unknown item (tag 0xff)"},
      {"zero tag", [](Out& o) { o << 5u; }, at(4, '\0'), [](In& i) { i.nextU32(); }, "(tag 0x00)"},
      {"header where an item belongs", [](Out& o) { o << 5u; }, at(4, '\x40'),
       [](In& i) { i.nextU32(); }, "expected u32 at byte 3 of a 5-byte message, found header"},
      {"bad bool byte", [](Out& o) { o << true; }, at(5, '\x02'), [](In& i) { i.nextbool(); },
       "bad bool byte 0x02 in bool at byte 3"},
      {"header with both tokens", [](Out&) {}, at(1, '\x70'), [](In&) {},
       "bad header flags 0x70 at byte 0 of a 3-byte message: both tokens 1 and 2"},
      {"header id cut short", [](Out&) {}, at(2, '\x81'), [](In&) {},
       "header of 3 bytes at byte 0 of a 3-byte message runs past the end"},
      {"header attribute id negative 0", [](Out&) {},
       [](std::string& f) {
         // Sets the sign bit 0x01 in the flags and makes the magnitude 0. Zero has a single form
         // in this encoding, so the negative one is refused.
         f[1] = '\x43';
         f[3] = '\0';
       },
       [](In&) {}, "bad header attribute id at byte 0 of a 3-byte message: negative 0"},
      {"header attribute id of two bytes, the last 0", [](Out& o) { o << 5u; },
       [](std::string& f) {
         // 80 00 is a varint of two bytes whose last group is 0. The second byte replaces the
         // u32's tag, which the header reader now takes as part of the attribute id.
         f[3] = '\x80';
         f[4] = '\0';
       },
       [](In&) {}, "bad header attribute id at byte 0 of a 5-byte message: its varint is longer"},
      {"header attribute id cut short after one byte", [](Out&) {}, at(3, '\x88'), [](In&) {},
       "header of 3 bytes at byte 0 of a 3-byte message runs past the end"},
      {"overlong varint", [](Out& o) { o << 5u << 0u; },
       [](std::string& f) {
         // The first value 05 becomes 85 and the tag of the second item becomes 00. Together they
         // read as 5 in one byte more than it needs.
         f[5] = '\x85';
         f[6] = '\0';
       },
       [](In& i) { i.nextU32(); },
       "bad varint in u32 at byte 3 of a 7-byte message: longer than needed"},
      {"overlong varint of three bytes", [](Out& o) { o << 16384u; }, at(7, '\0'),
       [](In& i) { i.nextU32(); },
       "bad varint in u32 at byte 3 of a 7-byte message: longer than needed"},
      {"three-byte varint cut short by the frame", [](Out& o) { o << 16384u; },
       [](std::string& f) {
         // 16384 is written 80 80 01. Dropping the 01 leaves two bytes that both announce another,
         // at the end of a 6-byte body. The tag and the three varint bytes it would need are the 4
         // bytes in the error.
         f[6] = '\x81';
         f.resize(f.size() - 1);
         f[0] = static_cast<char>(f.size() - 1);
       },
       [](In& i) { i.nextU32(); }, "u32 of 4 bytes at byte 3 of a 6-byte message runs past"},
      {"u32 varint above 32 bits", [](Out& o) { o << 0xffffffffu; },
       [](std::string& f) { f[9] = '\x1f'; }, [](In& i) { i.nextU32(); },
       "bad varint in u32 at byte 3 of a 9-byte message"},
      {"string longer than the message", [](Out& o) { o << "abc"; }, at(5, '\x7f'),
       [](In& i) { i.nextString(); }, "string of 129 bytes at byte 3"},
      {"string one byte longer than the message", [](Out& o) { o << "abc"; }, at(5, '\x04'),
       [](In& i) { i.nextString(); }, "string of 6 bytes at byte 3 of a 8-byte message runs past"},
      {"string in place longer than the message", [](Out& o) { o << "abc"; }, at(5, '\x7f'),
       [](In& i) { i.nextStringView(); }, "string of 129 bytes at byte 3"},
      {"string in place one byte longer than the message", [](Out& o) { o << "abc"; },
       at(5, '\x04'), [](In& i) { i.nextStringView(); },
       "string of 6 bytes at byte 3 of a 8-byte message runs past"},
      {"string cut inside its length", [](Out& o) { o << "abc"; },
       [](std::string& f) {
         // 83 announces a second length byte, but the frame is cut right after it. Header, tag and
         // this byte leave a body of 5, which is written back into byte 0.
         f[5] = '\x83';
         f.resize(6);
         f[0] = static_cast<char>(f.size() - 1);
       },
       [](In& i) { i.nextString(); }, "string of 2 bytes at byte 3 of a 5-byte message runs past"},
      {"string in place cut inside its length", [](Out& o) { o << "abc"; },
       [](std::string& f) {
         f[5] = '\x83';
         f.resize(6);
         f[0] = static_cast<char>(f.size() - 1);
       },
       [](In& i) { i.nextStringView(); },
       "string of 2 bytes at byte 3 of a 5-byte message runs past"},
      {"overlong string length", [](Out& o) { o << "abc"; },
       [](std::string& f) {
         // 83 00 is the length 3 spelled in two bytes; the 00 replaces the letter a.
         f[5] = '\x83';
         f[6] = '\0';
       },
       [](In& i) { i.nextString(); }, "bad length varint in string at byte 3"},
      {"overlong string length in place", [](Out& o) { o << "abc"; },
       [](std::string& f) {
         f[5] = '\x83';
         f[6] = '\0';
       },
       [](In& i) { i.nextStringView(); }, "bad length varint in string at byte 3"},
      {"string in place where a u32 stands", [](Out& o) { o << 5u; }, none,
       [](In& i) { i.nextStringView(); },
       "expected string at byte 3 of a 5-byte message, found u32"},
      {"string in place at the message end", [](Out&) {}, none,
       [](In& i) {
         // The closing token is implied by the end of the message and takes no byte, so after it
         // the string read still starts at byte 3, where the message ends.
         i.nextToken();
         i.nextStringView();
       },
       "expected string at byte 3 of a 3-byte message, at its end"},
      {"bad last-slice byte",
       [](Out& o) {
         // A slice is a tag, a last flag, a length and the bytes, so frame offset 5 is the flag,
         // which must not hold 9.
         Vek::NboAttrLog::TextCursor c{String8("ab"), 0};
         o << c;
       },
       at(5, '\x09'), [](In& i) { i.nextTextSlice(); }, "bad last-slice byte 0x09"},
      {"bad section", [](Out& o) { o.currentPayloadSectionIs(PayloadSection::type); },
       at(5, '\x02'), [](In& i) { i.nextPayloadSection(); }, "bad section byte 0x02"},
      {"read past the end", [](Out&) {}, none,
       [](In& i) {
         i.nextToken();
         i.nextbool();
       },
       "expected bool at byte 3 of a 3-byte message, at its end"},
      {"wrong token", [](Out&) {}, none, [](In& i) { i.expectToken(Token::begin); },
       "expected token 1 at byte 3 of a 3-byte message, found token 3"},
      {"position beyond the message", [](Out&) {}, none, [](In& i) { i.positionIs(4); },
       "read position 4 lies beyond byte 3"},
      {"skip beyond the message", [](Out&) {}, none, [](In& i) { i.nextBytes(3); },
       "skip of 3 bytes at byte 3 of a 3-byte message runs past the end"},
      {"double cut short by the frame", [](Out& o) { o << 1.0; },
       [](std::string& f) {
         // A double is a tag and eight bytes. Losing four leaves a body of 3 + 5 = 8 bytes where 3
         // + 9 are needed.
         f.resize(f.size() - 4);
         f[0] = static_cast<char>(f.size() - 1);
       },
       [](In& i) { i.nextSeconds(); }, "double of 9 bytes at byte 3 of a 8-byte message"},
  };
  const std::string valid = validMessage();
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame = messageOf(c.payload);
    c.corrupt(frame);
    // One input takes every case in turn, so a recovery that left something behind would upset the
    // cases after it.
    feed(*in, frame + valid);
    ASSERT_TRUE(in->nextMessage());
    try {
      // Reading the header belongs inside the try, because the cases that break the header fail
      // here and their own read does nothing.
      in->nextHeader();
      c.read(*in);
      ADD_FAILURE() << "no error";
    } catch (const Vek::AttrLogRecordException& e) {
      EXPECT_TRUE(e.hasId(Vek::ExceptionId::attrLogRecord));
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // In an abandoned message a peek at the next tag reports none without throwing, while a read
    // throws.
    EXPECT_EQ(in->nextItemTag(), ItemTag::none);
    EXPECT_THROW(in->nextToken(), Vek::AttrLogRecordException);
    ASSERT_TRUE(in->nextMessage());
    readAll(*in);
  }
  EXPECT_THROW(in->nextbool(), Vek::AttrLogRecordException);  // past the last message
  EXPECT_FALSE(in->nextMessage());
  EXPECT_THROW(in->nextbool(), Vek::AttrLogRecordException);  // outside any message
}

// Reading the header and its token at once gives what reading one after the other
// gives: the same header, token, read position and error, for the common headers and
// every other form.
TEST_F(NboAttrLogTest, TheHeaderAndItsTokenReadAtOnceAsOneAfterTheOther) {
  struct Case {
    const char* name;
    std::string body;
  };
  // A body is the flags, the entity id and the attribute id, with two more fields when flag 0x08
  // is set. Flags 0x10 and 0x20 imply a begin or a marker token. In 57 7f 88 02 the attribute id
  // is 8 + 2 * 128 = 264, made negative by flag 0x01.
  const Case cases[] = {
      {"record", std::string("\x50\x04\x08", 3)},
      {"marker", std::string("\x60\x04\x08\x06\x01\x06\x02", 7)},
      {"negative two-byte attribute id, size and urgent", std::string("\x57\x7f\x88\x02", 4)},
      {"attribute id of three bytes", std::string("\x50\x04\x88\x80\x01", 5)},
      {"entity id of two bytes", std::string("\x50\x80\x01\x08", 4)},
      {"options and kind", std::string("\x5a\x04\x08\x01\x02", 5)},
      {"options and kind both 0", std::string("\x58\x04\x08\x00\x00", 5)},
      {"a token item after a header that implies none", std::string("\x40\x04\x08\x02\x01", 5)},
      {"no token but the closing one", std::string("\x40\x04\x08", 3)},
      {"both tokens", std::string("\x70\x04\x08", 3)},
      {"negative 0", std::string("\x51\x04\x00", 3)},
      {"attribute id cut short", std::string("\x50\x04\x88", 3)},
      {"overlong attribute id", std::string("\x50\x04\x80\x00", 4)},
      {"header of two bytes", std::string("\x50\x04", 2)},
      {"an item where the header belongs", std::string("\x06\x01", 2)},
  };
  struct Outcome {
    MsgHeader header;
    // Starts at a value that no token has, so a run that failed before its token differs from one
    // that read it.
    int token = -1;
    std::size_t position = 0;
    std::string error;
    ItemTag next = ItemTag::none;
    std::uint64_t malformed = 0;
  };
  const auto outcome = [](const std::string& body, bool atOnce) {
    // A new input for each run keeps the read position and the malformed count of one way from
    // leaking into the other.
    Ptr<In> input = Vek::make<In>();
    feed(*input, frameOf(body));
    EXPECT_TRUE(input->nextMessage());
    Outcome o;
    try {
      if (atOnce) {
        o.token = static_cast<int>(input->nextHeaderAndToken(o.header));
      } else {
        o.header = input->nextHeader();
        o.token = static_cast<int>(input->nextToken());
      }
    } catch (const Vek::AttrLogRecordException& e) {
      o.error = e.what();
    }
    o.position = input->position();
    o.next = input->nextItemTag();
    o.malformed = input->messagesMalformed();
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome apart = outcome(c.body, false);
    const Outcome together = outcome(c.body, true);
    // The header is compared after errors too, so the combined read may not leave a half-filled
    // header where the separate read leaves the default.
    EXPECT_EQ(together.header, apart.header);
    EXPECT_EQ(together.token, apart.token);
    EXPECT_EQ(together.position, apart.position);
    EXPECT_EQ(together.error, apart.error);
    EXPECT_EQ(together.next, apart.next);
    EXPECT_EQ(together.malformed, apart.malformed);
  }
}

// A short string and the bool after it read at once give what the two readers give one
// after the other: the same values, read position and error, within the message or a
// size limit (`limit`: the bytes after the header that a ConnectionInSizeAnchor leaves).
TEST_F(NboAttrLogTest, AShortStringAndItsBoolReadAtOnceAsOneAfterTheOther) {
  struct Case {
    const char* name;
    std::function<void(Out&)> payload;
    // Byte i of the frame set to b (i 0: none); offset 4 is the string's tag.
    std::size_t at = 0;
    char b = 0;
    std::size_t limit = 1000;
  };
  const String8 s127(std::string(127, 'k'));
  const String8 s128(std::string(128, 'k'));
  // The string "a" takes offsets 4 to 6 and its bool 7 and 8, so the bool byte is changed at 8. A
  // limit of 4 leaves the string's three bytes and the bool's tag but not its value; a limit of 3
  // ends inside the five bytes of "abc".
  const Case cases[] = {
      {"key and true", [](Out& o) { o << String8("abc") << true; }},
      {"empty key and false", [](Out& o) { o << String8() << false; }},
      {"key of 127 bytes", [&](Out& o) { o << s127 << true; }},
      {"key of 128 bytes", [&](Out& o) { o << s128 << true; }},
      {"bool byte 2", [](Out& o) { o << String8("a") << true; }, 8, '\x02'},
      {"a u32 where the bool belongs", [](Out& o) { o << String8("a") << 1u; }},
      {"no bool after the key", [](Out& o) { o << String8("a"); }},
      {"bool cut by the size limit", [](Out& o) { o << String8("a") << true; }, 0, 0, 4},
      {"key cut by the size limit", [](Out& o) { o << String8("abc") << true; }, 0, 0, 3},
      {"key longer than the message", [](Out& o) { o << String8("abc") << true; }, 5, '\x09'},
      {"a u32 where the key belongs", [](Out& o) { o << 1u << true; }},
  };
  struct Outcome {
    bool atOnce = false;
    std::string key;
    int value = -1;
    std::size_t position = 0;
    std::string error;
  };
  const auto outcome = [](const Case& c, bool atOnce) {
    Ptr<In> input = Vek::make<In>();
    std::string frame = messageOf(c.payload);
    if (c.at != 0) frame[c.at] = c.b;
    feed(*input, frame);
    EXPECT_TRUE(input->nextMessage());
    Outcome o;
    try {
      input->nextHeader();
      Vek::ConnectionInSizeAnchor limit(input.ptr(), c.limit);
      std::string_view key;
      bool value = false;
      // A false return is not an error but a request to use the two single readers. It must leave
      // the read position where it was, since they start over at the string.
      o.atOnce = atOnce && input->nextShortStringAndBool(key, value);
      if (!o.atOnce) {
        key = input->nextStringView();
        value = input->nextbool();
      }
      // The view refers to bytes held by the input, which is released on return, so the key is
      // copied here.
      o.key = std::string(key);
      o.value = value;
    } catch (const Vek::AttrLogRecordException& e) {
      o.error = e.what();
    }
    o.position = input->position();
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome apart = outcome(c, false);
    const Outcome together = outcome(c, true);
    EXPECT_EQ(together.key, apart.key);
    EXPECT_EQ(together.value, apart.value);
    EXPECT_EQ(together.position, apart.position);
    EXPECT_EQ(together.error, apart.error);
    // The well-formed keys below 128 bytes take the single bound check.
    EXPECT_EQ(together.atOnce, apart.error.empty() && apart.key.size() < 128);
  }
}

// A frame length above the limit means the stream's framing is lost: the input closes,
// and no later byte, however well framed, is read as a message.
TEST_F(NboAttrLogTest, AFrameAboveTheInputLimitClosesTheInput) {
  struct Case {
    const char* name;
    std::string header;  // the frame's length and what follows it at once
  };
  const std::string good = messageOf([](Out& o) { o << 3u; });
  const Case cases[] = {
      {"a frame above the limit", messageOf([](Out& o) { o << std::string(100, 'x'); })},
      {"a length of 0xffffffff", std::string("\xff\xff\xff\xff\x0f", 5) + good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ptr<In> input = Vek::make<In>();
    // A good frame has 6 bytes and passes. The string of 100 makes a body of 3 + 2 + 100 = 105,
    // above 64. The other length, ff ff ff ff 0f, is a proper varint for 0xffffffff, so it is the
    // limit and not the varint check that refuses it.
    input->maxMessageSizeIs(64);
    feed(*input, good + c.header);
    ASSERT_TRUE(input->nextMessage());
    try {
      input->nextMessage();
      ADD_FAILURE() << "no error";
    } catch (const Vek::AttrLogRecordException& e) {
      EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(input->broken());
    EXPECT_NE(input->brokenReason().find("framing is lost"), std::string::npos);
    // These are 600 bytes that nobody will read. A closed input that still buffered them would
    // grow for as long as the peer kept sending.
    for (int i = 0; i < 100; ++i) feed(*input, good);
    EXPECT_FALSE(input->nextMessage());
    EXPECT_EQ(input->messagesReceived(), 1u);
    EXPECT_EQ(input->messagesMalformed(), 1u);
    EXPECT_EQ(input->bufferedBytes(), 0u) << "what arrives after is released";
  }
}

TEST_F(NboAttrLogTest, HeadersRoundTripAtTheEdgesOfEveryField) {
  // The attribute id travels as a sign flag and a magnitude, so INT_MIN needs the magnitude
  // 2147483648, which an int cannot hold. The values 127 and 128, then 0x3fff and 0x4000, lie on
  // both sides of the steps to two and three varint bytes.
  const MsgHeader headers[] = {
      {},
      {~0ull, INT_MIN, true, ~0u, ~0u, true},
      {1, INT_MAX, false, 0, 0, true},
      {127, -1, false, 5, 0, false},
      {128, 128, true, 0, 9, false},
      {127, -127, false, 0, 0, false},
      {128, -128, true, 0, 0, true},
      {0x3fff, -0x3fff, true, 0, 0, true},
      {0x4000, 0x4000, false, 0, 0, false},
      {0x3fff, 0x4000, false, 0, 0, false},
      {0x4000, -0x3fff, false, 0, 0, false},
      {4, 264, false, 0, 0, false},
      {8, -262, true, 0, 0, true},
      {127, 16383, true, 0, 0, false},
      {126, -16384, false, 0, 0, false},
      {0, -127, false, 0, 0, false},
      {5, 0, true, 0, 0, false},
  };
  for (const MsgHeader& h : headers) {
    out->nextHeaderIs(h);
    *out << Token::begin << Token::end;
    // Each header is sent once with either token that its flags can imply. A marker token is
    // followed by two u32 items, which nextTransactionMarker reads as one value.
    out->nextHeaderIs(h);
    *out << Token::marker << 1u << 2u << Token::end;
  }
  for (const MsgHeader& h : headers) {
    SCOPED_TRACE(h.attributeId);
    ASSERT_TRUE(in->nextMessage());
    EXPECT_EQ(in->nextHeader(), h);
    in->expectToken(Token::begin);
    in->expectToken(Token::end);
    EXPECT_TRUE(in->atMessageEnd());
    ASSERT_TRUE(in->nextMessage());
    EXPECT_EQ(in->nextHeader(), h);
    in->expectToken(Token::marker);
    EXPECT_EQ(in->nextTransactionMarker(), (Vek::NboAttrLog::TransactionMarker{1, 2}));
    in->expectToken(Token::end);
  }
  // The header of a record with nothing unusual: flags, id and attribute id.
  BufferOut b;
  b.nextHeaderIs(MsgHeader{4, 264, false, 0, 0, false});
  b << Token::begin << 0.5 << Token::end;
  // One length byte, then flags, one byte of entity id and two of attribute id, as 264 is above
  // 127, then the tag and eight bytes of the double. Both tokens are free.
  EXPECT_EQ(b.bytes().size(), 1u + 4 + 9);
}

// A sink that writes a message of its own while it takes a frame: the frame it was
// handed stays whole, and the output goes on with the next message.
TEST_F(NboAttrLogTest, ASinkThatWritesWhileTakingAFrameKeepsThatFrameWhole) {
  struct EchoOut : BufferOut {
    int echoes = 1;
    std::vector<std::string> taken;  // each frame as it reads once the sink is done with it
    void handleFrame(const std::uint8_t* frame, std::size_t size) override {
      if (echoes > 0) {
        // Counted down before writing, because the closing token below calls handleFrame again.
        // That inner call must find 0, or the echo would repeat without end.
        --echoes;
        nextHeaderIs(MsgHeader{9, -9, false, 0, 0, false});
        *this << Token::begin << std::string(300, 'e') << Token::end;
      }
      // By now the inner message has been written and sent. Its 300 characters are more than the
      // 200 of the first frame held here, so an output that reused the frame's storage would show
      // other bytes.
      taken.emplace_back(reinterpret_cast<const char*>(frame), size);
      BufferOut::handleFrame(frame, size);
    }
  };
  auto write = [](Out& o, unsigned n) {
    o.nextHeaderIs(MsgHeader{4, 264, true, 0, 0, false});
    o << Token::begin << std::string(n, 'a') << n << Token::end;
  };
  EchoOut echo;
  BufferOut plain;
  for (unsigned n : {200u, 5u, 40000u / 2}) {
    write(echo, n);
    write(plain, n);
  }
  echo.echoes = 1;
  write(echo, 7);
  write(plain, 7);
  // The inner call finishes first, so the order is echo, 200, 5 and 20000 characters, then the
  // second echo and the message of 7.
  ASSERT_EQ(echo.taken.size(), 6u);
  BufferOut e;
  e.nextHeaderIs(MsgHeader{9, -9, false, 0, 0, false});
  e << Token::begin << std::string(300, 'e') << Token::end;
  // The sink's own frames go first; the frames it was handed read as written.
  EXPECT_EQ(echo.taken[0], e.bytes());
  EXPECT_EQ(echo.taken[4], e.bytes());
  EXPECT_EQ(echo.taken[1] + echo.taken[2] + echo.taken[3] + echo.taken[5], plain.bytes());
  EXPECT_EQ(echo.messagesSent(), 6u);
}

struct FramingCase {
  const char* name;
  std::string bytes;
  const char* message;
};

// A stream that cannot be framed, the former fixed-width framing among them, is refused
// at its first frame and nothing of it or after it is read.
TEST_F(NboAttrLogTest, AStreamThatCannotBeFramedIsRefusedAndDiscarded) {
  // A scalar record in the former framing: a u32 length, then tagged fixed-width items.
  const std::string former = std::string("\0\0\0\x24\x01\0\0\0\0\0\0\0\x04\0\0\x01\x08", 17) +
                             std::string(10, '\0') + std::string("\x02\x01\x04", 3) +
                             std::string(8, '\x3f') + std::string("\x02\x03", 2);
  // The first stream begins with a zero byte, which reads as a frame length of 0. In the second,
  // 83 00 is 3 in one byte too many; in the third, the fifth length byte 1f sets bit 32.
  const std::vector<FramingCase> cases = {
      {"former framing", former, "frame of length 0: not a stream of this encoding"},
      {"overlong length", std::string("\x83\x00", 2) + validMessage(),
       "frame length is not a varint of at most 32 bits"},
      {"length above 32 bits", "\xff\xff\xff\xff\x1f" + validMessage(),
       "frame length is not a varint of at most 32 bits"},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ptr<In> fresh = Vek::make<In>();
    feed(*fresh, c.bytes);
    try {
      fresh->nextMessage();
      ADD_FAILURE() << "no error";
    } catch (const Vek::AttrLogRecordException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fresh->broken());
    // Even a well-formed message is thrown away now, since a stream whose lengths have failed
    // gives no way to tell where a frame begins.
    feed(*fresh, validMessage());
    EXPECT_FALSE(fresh->nextMessage());
    EXPECT_EQ(fresh->bufferedBytes(), 0u);
    EXPECT_EQ(fresh->messagesReceived(), 0u);
    EXPECT_EQ(fresh->messagesMalformed(), 1u);
  }
}

TEST_F(NboAttrLogTest, AMessageBeyondTheSizeLimitThrowsAndIsDroppedWhole) {
  // Header 3, string item 1 + 3 + n, no byte for the closing token: the largest string
  // fits exactly.
  const std::size_t fits = Out::standardMaxMessageSize - 3 - 1 - 3;
  // The string is 32768 - 7 = 32761 characters long. That is above 16383, so its length takes
  // three varint bytes.
  out->nextHeaderIs(MsgHeader{});
  *out << std::string(fits, 'a') << Token::end;
  ASSERT_TRUE(in->nextMessage());
  in->nextHeader();
  EXPECT_EQ(in->nextString().size(), fits);

  // The closing token takes no byte, so a full message still closes.
  out->nextHeaderIs(MsgHeader{});
  *out << std::string(fits, 'a');
  // Away from the header, a begin token is an item of two bytes, and the message already holds all
  // 32768.
  try {
    *out << Token::begin;
    ADD_FAILURE() << "no error";
  } catch (const Vek::RangeException& e) {
    EXPECT_NE(std::string(e.what()).find("would exceed 32768 bytes"), std::string::npos);
  }
  // Overflow drops the open message at once, so the closing token that follows has nothing to
  // close. A writer must start again with a header.
  EXPECT_FALSE(out->messageOpen());
  EXPECT_THROW(*out << Token::end, Vek::InternalException);
  out->nextHeaderIs(MsgHeader{});
  EXPECT_THROW(*out << std::string(fits + 1, 'a'), Vek::RangeException);
  EXPECT_EQ(out->messagesDropped(), 2u);
  EXPECT_EQ(out->messagesSent(), 1u);
  EXPECT_FALSE(in->nextMessage());

  struct SmallOut : BufferOut {
    std::size_t maxMessageSize() const override { return 20; }
  };
  SmallOut small;
  small.nextHeaderIs(MsgHeader{});
  // Header 3, double 9 and token 2 make 14 bytes; another double would bring it to 23, above the
  // limit of 20.
  small << 1.0 << Token::begin;  // not after the header: a token item of 2 bytes
  EXPECT_THROW(small << 1.0, Vek::RangeException);
  // The header takes 3 bytes and the slice's tag, flag and length another 3, so 14 of the 20
  // characters go out. The cursor stops at 14, from where a next message could carry the other 6.
  Vek::NboAttrLog::TextCursor c{String8(std::string(20, 'z')), 0};
  small.nextHeaderIs(MsgHeader{});
  small << c << Token::end;
  EXPECT_EQ(c.position, 20u - 3 - 3);
  // Only this frame is in the buffer, as the first message was dropped before its closing token.
  EXPECT_EQ(small.bytes().size(), 1u + 20);
}

TEST_F(NboAttrLogTest, WritingFollowsTheMessageStructure) {
  // Before any header is written there is no message for an item or a section to go into.
  EXPECT_THROW(*out << 1u, Vek::InternalException);
  EXPECT_THROW(out->currentPayloadSectionIs(PayloadSection::type), Vek::InternalException);
  out->nextHeaderIs(MsgHeader{1, 1, true, 0, 0, false});
  // A refused section value leaves the message open, so the item after it is still accepted.
  EXPECT_THROW(out->currentPayloadSectionIs(static_cast<PayloadSection>(2)), Vek::RangeException);
  *out << 1u;
  // A new header drops the unfinished message unsent.
  out->nextHeaderIs(MsgHeader{2, 2, true, 0, 0, false});
  *out << 2u << Token::end;
  EXPECT_EQ(out->messagesDropped(), 1u);
  ASSERT_TRUE(in->nextMessage());
  EXPECT_EQ(in->nextHeader().entityId, 2u);
  EXPECT_FALSE(in->nextMessage());
  EXPECT_FALSE(out->reverseLog());
  out->reverseLogIs(in);
  EXPECT_EQ(out->reverseLog(), in);
}

TEST_F(NboAttrLogTest, FreeBytesFollowWhatThePeerHasNotReadYet) {
  out->bufferCapacityIs(200);
  EXPECT_TRUE(out->hasSufficientBuffer(200));
  out->nextHeaderIs(MsgHeader{});
  *out << std::string(70, 'x') << Token::end;  // frame of 1 + 3 + 72 bytes
  EXPECT_EQ(out->freeBytes(), 200u - 76);
  EXPECT_TRUE(out->hasSufficientBuffer(124));
  EXPECT_FALSE(out->hasSufficientBuffer(125));
  // Not being ready overrides free room: 124 bytes are free, yet even one is refused.
  out->readyIs(false);
  EXPECT_FALSE(out->hasSufficientBuffer(1));
  out->readyIs(true);
  // The first nextMessage makes the frame current, and its bytes are still needed for reading. The
  // second moves past it, so the full capacity is checked only after that.
  ASSERT_TRUE(in->nextMessage());
  EXPECT_FALSE(in->nextMessage());
  EXPECT_EQ(out->freeBytes(), 200u);
}

TEST_F(NboAttrLogTest, ReadPositionAndSizeAnchorBoundTheReads) {
  out->nextHeaderIs(MsgHeader{});
  *out << asEntityId(77) << 1u << 2u << 3u << Token::end;
  ASSERT_TRUE(in->nextMessage());
  in->nextHeader();
  // A peek: read the id and set the position back.
  const std::size_t p = in->position();
  EXPECT_EQ(in->nextEntityId(), 77u);
  in->positionIs(p);
  EXPECT_EQ(in->nextEntityId(), 77u);
  {
    // Two bytes are exactly the tag and value of 1u. The anchor makes the end of its limit look
    // like the end of the message, though two more items follow.
    Vek::ConnectionInSizeAnchor anchor(in.ptr(), 2);
    EXPECT_EQ(in->unreadBytes(), 2u);
    EXPECT_EQ(in->nextU32(), 1u);
    EXPECT_TRUE(in->atMessageEnd());
    EXPECT_THROW(in->nextU32(), Vek::AttrLogRecordException);
  }
  // The anchor's end restores the limit even after a failed read; the message itself
  // stays abandoned.
  EXPECT_EQ(in->unreadBytes(), 4u);
  EXPECT_THROW(in->nextU32(), Vek::AttrLogRecordException);
  ASSERT_FALSE(in->nextMessage());

  out->nextHeaderIs(MsgHeader{});
  *out << 1u << 2u << Token::end;
  ASSERT_TRUE(in->nextMessage());
  in->nextHeader();
  {
    // A limit larger than what is left shrinks to the 4 bytes remaining. The inner limit of 1 then
    // stops a u32 that needs 2. Anchors nest, and C++ destroys them in reverse order, so the inner
    // limit is lifted before the outer one.
    Vek::ConnectionInSizeAnchor outer(in.ptr(), 1000);
    EXPECT_EQ(in->unreadBytes(), 4u);
    Vek::ConnectionInSizeAnchor inner(in.ptr(), 1);
    try {
      in->nextU32();
      ADD_FAILURE() << "no error";
    } catch (const Vek::AttrLogRecordException& e) {
      EXPECT_NE(std::string(e.what()).find("of the size limit"), std::string::npos) << e.what();
    }
  }
}

class NboAttrLogEntityTest : public NboAttrLogTest {
 protected:
  Ptr<Vek::Dir> dir = Vek::dirFactory("d");
  Ptr<Thing> thing = Vek::make<Thing>(Vek::Name("t"));

  void SetUp() override {
    // Id 7 names a Dir and id 9 a Thing, which is not one, so a typed read can fail on the type as
    // well as on an unknown id.
    in->entityIs(7, dir);
    in->entityIs(9, thing);
  }
};

TEST_F(NboAttrLogEntityTest, EntityIdsResolveThroughTheConnectionTable) {
  out->nextHeaderIs(MsgHeader{});
  *out << 7ull << asEntityId(9) << 0ull << 12345ull << asEntityId(7) << Token::end;
  ASSERT_TRUE(in->nextMessage());
  in->nextHeader();
  // The id may be written as a plain number or through asEntityId; nextEntity takes both.
  EXPECT_EQ(in->nextEntity<Vek::Dir>(), dir);
  try {
    in->nextEntity<Vek::Dir>();
    ADD_FAILURE() << "no error";
  } catch (const Vek::AttrLogEntityException& e) {
    EXPECT_STREQ(e.what(), "Entity is the wrong type");
    EXPECT_TRUE(e.hasId(Vek::ExceptionId::attrLogEntity));
    EXPECT_FALSE(e.hasId(Vek::ExceptionId::attrLogRecord));
  }
  // The id was consumed and the message reads on.
  EXPECT_FALSE(in->nextEntity<Vek::Dir>());  // id 0: a null reference
  // An id that names no entity is an error, not a null reference; the message reads on.
  EXPECT_THROW(in->nextEntity(), Vek::AttrLogEntityException);
  // Setting null removes the entry. Ids are looked up when they are read, so the last id fails
  // although 7 was in the table when the message arrived.
  in->entityIs(7, nullptr);
  EXPECT_THROW(in->nextEntity<Vek::Dir>(), Vek::AttrLogEntityException);
  in->expectToken(Token::end);
  EXPECT_EQ(in->entities(), 1u);
  // Id 0 stands for a null reference on the wire, so no entity may take it.
  EXPECT_THROW(in->entityIs(0, dir), Vek::RangeException);
}

// ---- The byte-stream form ----

volatile sig_atomic_t alarms = 0;
// This runs as a signal handler and so touches nothing but a volatile sig_atomic_t. The assignment
// is spelled out because C++20 deprecates ++ on a volatile.
void onAlarm(int) { alarms = alarms + 1; }

// One text in ten, from i = 3 on, is 30000 + i bytes long: above the 4096 asked for as send
// buffer, yet below the message limit of 32768 even at i = 193. The others are i copies of one
// letter, starting with an empty text.
std::string payloadText(int i) {
  return i % 10 == 3 ? everyByte(30000 + i)
                     : std::string(static_cast<std::size_t>(i), 'a' + i % 26);
}

TEST(NboAttrLogFdTest, TwoProcessesTalkOverASocketpair) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  constexpr int count = 200;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Each process closes the end it does not use. If the parent kept its copy of sv[1] open, its
  // reads would never see the input end when the child exits.
  if (child == 0) {
    ::close(sv[0]);
    int small = 4096;  // a small send buffer makes the writes short
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The result leaves through _exit, so the child runs none of the exit handlers it inherited. 1
    // stands for an exception and 2 for a final write that was short.
    int rc = 0;
    try {
      Ptr<Out> o = Vek::NboAttrLog::fdConnectionFactory(sv[1], "parent");
      for (int i = 0; i < count; ++i) {
        o->nextHeaderIs(MsgHeader{static_cast<Vek::EntityId>(i), -i, true, 0, 0, false});
        o << Token::begin << payloadText(i) << i * 1.5 << Token::end;
        if (i % 20 == 0) ::usleep(2000);  // let the parent block, so its reads see EINTR
      }
      // Then the child dies in the middle of a message.
      const std::string partial = frameOf(std::string(100, 'x')).substr(0, 30);
      // The length byte promises 100 bytes, but only that byte and 29 of the body are written.
      // They go straight to the descriptor because the output sends whole frames.
      if (::write(sv[1], partial.data(), partial.size()) != 30) rc = 2;
    } catch (...) {
      rc = 1;
    }
    ::_exit(rc);
  }
  ::close(sv[1]);

  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: blocked reads fail with EINTR
  ::sigaction(SIGALRM, &sa, &old);
  // Fires every 500 microseconds, so the child's pauses of 2000 leave time for signals to hit a
  // blocked read.
  itimerval every{{0, 500}, {0, 500}};
  ::setitimer(ITIMER_REAL, &every, nullptr);

  Ptr<In> fin = Vek::make<Vek::NboAttrLog::FdIn>(sv[0], true);
  int got = 0;
  std::string failure;
  try {
    // After the last whole message the child's partial frame makes nextMessage throw, so the loop
    // is left through the catch and not by a false return.
    while (fin->nextMessage()) {
      const MsgHeader h = fin->nextHeader();
      EXPECT_EQ(h.entityId, static_cast<Vek::EntityId>(got));
      EXPECT_EQ(h.attributeId, -got);
      fin->expectToken(Token::begin);
      EXPECT_TRUE(fin->nextString() == std::string_view(payloadText(got)));
      EXPECT_EQ(fin->nextSeconds(), got * 1.5);
      fin->expectToken(Token::end);
      ++got;
    }
  } catch (const Vek::AttrLogRecordException& e) {
    failure = e.what();
  }
  // The timer is stopped before the earlier handler returns, since a late SIGALRM under its
  // default action would end the process.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);

  EXPECT_EQ(got, count);
  EXPECT_NE(failure.find("ended inside a message, after 30 bytes"), std::string::npos) << failure;
  EXPECT_FALSE(fin->nextMessage());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const int interrupted = alarms;
  // Had no signal arrived, the run would say nothing about interrupted reads.
  EXPECT_GT(interrupted, 0);
}

TEST(NboAttrLogFdTest, WritingToAClosedPeerIsACleanError) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  Ptr<Out> o = Vek::NboAttrLog::fdConnectionFactory(sv[0], "gone");
  o->nextHeaderIs(MsgHeader{});
  try {
    // The closing token sends the frame, so the failure surfaces here and not at the header. It
    // has to arrive as an exception: a SIGPIPE under its default action would end the test
    // process.
    o << Token::end;
    ADD_FAILURE() << "no error";
  } catch (const Vek::Exception& e) {
    EXPECT_STREQ(e.what(), "attribute-log output to gone: connection closed by peer");
  }
  EXPECT_FALSE(o->ready());
  o->nextHeaderIs(MsgHeader{});
  // The failure lasts: a later message on the same output is refused as well.
  EXPECT_THROW(o << Token::end, Vek::Exception);
  // The reverse log sees the end of its input at a frame boundary.
  EXPECT_FALSE(o->reverseLog()->nextMessage());
  ::close(sv[0]);
}

TEST(NboAttrLogFdTest, APipeCarriesFramesAndANonBlockingInputWaitsForWholeOnes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Only the read end is non-blocking, so nextMessage on an empty pipe returns false at once
  // instead of waiting.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  Ptr<Vek::NboAttrLog::FdOut> o = Vek::make<Vek::NboAttrLog::FdOut>(fds[1], true);
  Ptr<In> i = Vek::make<Vek::NboAttrLog::FdIn>(fds[0], true);
  EXPECT_FALSE(i->nextMessage());

  const std::string valid = validMessage();
  // These bytes go into the pipe directly, past the output object, to split one frame after 10
  // bytes. The input must keep the first part until the rest arrives.
  ASSERT_EQ(::write(fds[1], valid.data(), 10), 10);
  EXPECT_FALSE(i->nextMessage());
  ASSERT_EQ(::write(fds[1], valid.data() + 10, valid.size() - 10),
            static_cast<ssize_t>(valid.size() - 10));
  ASSERT_TRUE(i->nextMessage());
  readAll(*i);

  writeAll(*o);
  ASSERT_TRUE(i->nextMessage());
  readAll(*i);
  o = nullptr;  // closes the write end
  EXPECT_FALSE(i->nextMessage());
  // A false from nextMessage can mean nothing yet or nothing ever again; endOfInput tells the two
  // apart.
  EXPECT_TRUE(i->endOfInput());
}

}  // namespace
