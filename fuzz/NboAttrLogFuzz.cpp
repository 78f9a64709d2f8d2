// Fuzz target of the attribute-log input.
//
// The input is split by its first byte into a script and a stream. Two passes run:
//  - hostile: the stream (or, when the script asks, a valid stream written from the
//    data with one byte changed) is fed to an In in pieces, and every message is read
//    with a sequence of readers that the script chooses. Every failure must be a
//    Vek::Exception, the input must stay within its bounds and keep reading messages.
//  - round trip: the data drives writers into a loopback connection; reading back must
//    give every accepted item unchanged, and a message refused by the size limit
//    must leave no trace.
#include <Vek/NboAttrLog.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "FuzzCheck.h"

namespace {

using Vek::Ptr;
using Vek::String8;
using namespace Vek::NboAttrLog;
using Token = Vek::Connection::Out::TransactToken;

// A plain entity that is not a Dir, so that a typed entity read can meet an object of the wrong
// type.
struct Thing : Vek::Entity {
  using Entity::Entity;
};

// Reads the fuzz data from the front; past the end it gives zeros.
class Bytes {
 public:
  Bytes(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t u8() {
    if (!n_) return 0;
    --n_;
    return *p_++;
  }
  // Builds the value with the first byte highest. Missing bytes count as zeros at the low end: if
  // only 0x01 is left, number(2) gives 0x0100 = 256.
  std::uint64_t number(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | u8();
    return v;
  }
  std::string text(std::size_t max) {
    // std::min takes n_ by reference and so compares against the count left after u8() has
    // consumed the length byte. The text therefore never reaches past the data.
    const std::size_t n = std::min<std::size_t>(u8() % (max + 1), n_);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    n_ -= n;
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// One reader step, chosen by a script byte.
void readStep(In& in, std::uint8_t op) {
  // The same byte gives both the reader (modulo 23) and its argument (the top three bits, 0 to 7).
  // For example, 200 picks case 16 with argument 6.
  const std::size_t arg = op >> 5;
  switch (op % 23) {
    case 0:
      in.nextHeader();
      break;
    case 1:
      in.nextToken();
      break;
    case 2:
      in.expectToken(Token::end);
      break;
    case 3:
      in.nextbool();
      break;
    case 4:
      in.nextSeconds();
      break;
    case 5:
      in.nextint();
      break;
    case 6:
      in.nextU16();
      break;
    case 7:
      in.nextU32();
      break;
    case 8:
      in.nextU64();
      break;
    case 9: {
      const std::size_t before = in.unreadBytes();
      const String8 s = in.nextString();
      FUZZ_CHECK(s.size() + 2 <= before);  // tag, length, bytes
      break;
    }
    case 10:
      in.nextTypeId();
      break;
    case 11:
      in.nextEntityId();
      break;
    case 12:
      in.nextEntity();
      break;
    case 13:
      in.nextEntity<Vek::Dir>();
      break;
    case 14: {
      const std::size_t before = in.unreadBytes();
      const TextSlice s = in.nextTextSlice();
      FUZZ_CHECK(s.bytes.size() + 3 <= before);
      break;
    }
    case 15:
      in.nextPayloadSection();
      break;
    case 16:
      // Moves back by the argument when there is room for it, otherwise jumps to a fixed multiple:
      // argument 6 moves position 10 to 4, but sends position 2 to 42, which may lie beyond the
      // message.
      in.positionIs(in.position() >= arg ? in.position() - arg : arg * 7);
      break;
    case 17:
      in.nextBytes(arg);
      break;
    case 18: {
      // The anchor narrows the readable bytes to between 1 and 8 for the read below. It lives only
      // to the end of this block, so the checks after the switch run without it.
      Vek::ConnectionInSizeAnchor anchor(&in, arg + 1);
      FUZZ_CHECK(in.unreadBytes() <= arg + 1);
      in.nextU32();
      break;
    }
    case 19: {
      // A move back, within the message or refused.
      const std::size_t before = in.position();
      try {
        in.nextBytes(-static_cast<std::ptrdiff_t>(arg));
      } catch (const Vek::AttrLogRecordException&) {
        // A refused move that would have stayed within the message must leave the position alone.
        // The exception is then passed on, so that the caller treats it like any other failed
        // read.
        FUZZ_CHECK(arg > before || in.position() == before);
        throw;
      }
      // Written as a sum because the values are unsigned: from position 10, an argument of 3 must
      // end at 7.
      FUZZ_CHECK(in.position() + arg == before);
      break;
    }
    case 20: {
      // The in-place rewrite changes the id just read and nothing else.
      const std::size_t at = in.position();
      const Vek::EntityId id = in.nextEntityId();
      // The complement differs from every possible id, so a rewrite that did nothing would be
      // caught by the second read. The message keeps the changed id for the steps that follow.
      in.lastEntityIdIs(~id);
      const std::size_t after = in.position();
      in.positionIs(at);
      FUZZ_CHECK(in.nextEntityId() == ~id);
      FUZZ_CHECK(in.position() == after);
      break;
    }
    case 21:
      FUZZ_CHECK(in.nextTransactionMarker().type <= 2);
      break;
    default:
      // The end is where no byte is left and no token (which takes no byte) is due.
      FUZZ_CHECK(!in.atMessageEnd() || in.unreadBytes() == 0);
      FUZZ_CHECK(in.atMessageEnd() == (in.unreadBytes() == 0 && in.nextItemTag() == ItemTag::none));
      if (in.nextItemTag() != ItemTag::none) FUZZ_CHECK(!in.atMessageEnd());
      break;
  }
  // These bounds are checked after each step that did not throw. The first one must come first,
  // since it keeps the subtraction in the second from wrapping.
  FUZZ_CHECK(in.position() <= in.messageSize());
  FUZZ_CHECK(in.unreadBytes() <= in.messageSize() - in.position());
}

void readHostile(const std::uint8_t* script, std::size_t scriptLen, const std::string& stream) {
  Ptr<In> in = Vek::make<In>();
  // The first script byte sets the size limit, from 64 to 32704 bytes, so that the same stream can
  // be accepted or refused for its size.
  in->maxMessageSizeIs(scriptLen ? 64u + script[0] * 128u : Out::standardMaxMessageSize);
  in->entityIs(1, Vek::dirFactory("d"));
  in->entityIs(2, Vek::make<Thing>(Vek::Name("t")));
  // The second script byte sets where the stream is cut: 51 of 255 puts 200 of 1000 bytes in the
  // first piece, 0 leaves everything for the second. Without that byte the first piece is the
  // whole stream.
  const std::size_t split = scriptLen > 1 ? stream.size() * script[1] / 255 : stream.size();
  in->bytesAppend(stream.data(), split);
  bool secondHalf = false;
  bool finished = false;
  for (int messages = 0; messages < 256 && !finished; ++messages) {
    bool got = false;
    try {
      got = in->nextMessage();
    } catch (const Vek::Exception&) {
      // Skips the test of got below, which would otherwise take a failed message for drained
      // input. The failure still counts towards the 256 rounds, so an input that keeps failing
      // cannot loop forever.
      continue;
    }
    if (!got) {
      // The first time no message is available, the rest of the stream is appended and the end of
      // input is declared. Only the second time is the input finished.
      finished = secondHalf;
      if (finished) break;
      in->bytesAppend(stream.data() + split, stream.size() - split);
      in->endOfInputIs(true);
      secondHalf = true;
      continue;
    }
    FUZZ_CHECK(in->messageSize() <= in->maxMessageSize());
    // Every message gets the whole script from its third byte on. Each step has its own try block,
    // so the readers after a failed one run on the state it left behind.
    for (std::size_t i = 2; i < scriptLen; ++i) {
      try {
        readStep(*in, script[i]);
      } catch (const Vek::Exception&) {
      }
    }
  }
  // An ended input stays ended.
  if (finished) FUZZ_CHECK(!in->nextMessage());
}

// ---- Round trip ----

struct Expected {
  // Numbers are kept widened to 64 bits, and doubles as their bit pattern, so that NaN values can
  // be compared too. The text serves strings and slices, and the last flag only slices.
  explicit Expected(ItemTag t, std::uint64_t n = 0, std::string s = {}, bool l = false)
      : tag(t), number(n), text(std::move(s)), last(l) {}

  ItemTag tag;
  std::uint64_t number;
  std::string text;
  bool last;
};

// Makes the message limit a plain field, which must be set before the first message is written.
struct SizedOut : LoopbackOut {
  using LoopbackOut::LoopbackOut;
  std::size_t max = standardMaxMessageSize;
  std::size_t maxMessageSize() const override { return max; }
};

// Writes messages chosen by the data; returns the items that must arrive, and the
// bytes of everything that went out.
std::vector<std::vector<Expected>> writeFrom(Bytes& data, SizedOut& out, std::string& sent) {
  std::vector<std::vector<Expected>> messages;
  Ptr<BufferOut> copy = Vek::make<BufferOut>();
  // Only accepted messages count towards the 32. Refused ones are bounded by the data, as each
  // round consumes some of it.
  while (!data.empty() && messages.size() < 32) {
    std::vector<Expected> items;
    bool dropped = false;
    // Braced initialisation evaluates its fields from left to right, so the 22 header bytes are
    // always consumed in the same order.
    const MsgHeader h{data.number(8),
                      static_cast<Vek::AttributeId>(data.number(4)),
                      (data.u8() & 1) != 0,
                      static_cast<std::uint32_t>(data.number(4)),
                      static_cast<std::uint32_t>(data.number(4)),
                      (data.u8() & 1) != 0};
    out.nextHeaderIs(h);
    copy->nextHeaderIs(h);
    const int count = data.u8() % 16;
    try {
      for (int i = 0; i < count; ++i) {
        const std::uint8_t op = data.u8();
        Expected e(ItemTag::none);
        switch (op % 11) {
          case 0: {
            const bool b = (op >> 4) & 1;
            // In each pair of writes out comes first, so an item that it refuses by throwing never
            // reaches the copy.
            out << b;
            *copy << b;
            e = Expected(ItemTag::boolean, b);
            break;
          }
          case 1: {
            const std::uint64_t v = data.number(8);
            out << std::bit_cast<double>(v);
            *copy << std::bit_cast<double>(v);
            e = Expected(ItemTag::float64, v);
            break;
          }
          case 2: {
            const int v = static_cast<int>(data.number(4));
            out << v;
            *copy << v;
            // The cast through 32 bits prevents sign extension: -1 is stored as 4294967295, the
            // same form the reading side compares with.
            e = Expected(ItemTag::int32, static_cast<std::uint32_t>(v));
            break;
          }
          case 3: {
            const auto v = static_cast<std::uint16_t>(data.number(2));
            out << v;
            *copy << v;
            e = Expected(ItemTag::uint16, v);
            break;
          }
          case 4: {
            const auto v = static_cast<unsigned>(data.number(4));
            out << v;
            *copy << v;
            e = Expected(ItemTag::uint32, v);
            break;
          }
          case 5: {
            const unsigned long long v = data.number(8);
            out << v;
            *copy << v;
            e = Expected(ItemTag::uint64, v);
            break;
          }
          case 6: {
            // Bit 4 of the operation byte chooses a run of up to 51000 characters, which is more
            // than the largest limit and so exercises the refusal. Otherwise the text is at most
            // 64 bytes of data.
            const std::string s =
                (op >> 4) & 1 ? std::string(data.u8() * 200u, 'q') : data.text(64);
            out << s;
            *copy << s;
            e = Expected(ItemTag::string, 0, s);
            break;
          }
          case 7: {
            const auto v = static_cast<Vek::TypeId>(data.number(4));
            out << asTypeId(v);
            *copy << asTypeId(v);
            e = Expected(ItemTag::typeId, v);
            break;
          }
          case 8: {
            const Vek::EntityId v = data.number(8);
            out << asEntityId(v);
            *copy << asEntityId(v);
            e = Expected(ItemTag::entityId, v);
            break;
          }
          case 9: {
            // Maps the remainders 0, 1 and 2 to the sections 1, 3 and 4, so section 2 is never
            // written. An operation byte of 20 gives 20 >> 4 = 1 and thus section 3.
            const auto s = static_cast<PayloadSection>((op >> 4) % 3 == 0 ? 1 : (op >> 4) % 3 + 2);
            out.currentPayloadSectionIs(s);
            copy->currentPayloadSectionIs(s);
            e = Expected(ItemTag::section, static_cast<std::uint64_t>(s));
            break;
          }
          default: {
            TextCursor c{String8(std::string(data.u8() * 300u, 'z') + data.text(32)), data.u8()};
            // Writing moves the cursor, so the copy needs its own cursor at the same starting
            // position. With a shared one it would go on where out stopped.
            TextCursor c2 = c;
            // The start position may lie past the end of a short text. It is clamped here, before
            // the write moves the cursor, because substr throws when its start is beyond the size.
            const std::size_t from = std::min(c.position, c.text.size());
            out << c;
            *copy << c2;
            // A slice may carry only part of the text, so the expected bytes are those the cursor
            // passed over, and the slice is the last one only if the cursor reached the end.
            e = Expected(ItemTag::slice, 0,
                         std::string(c.text.view().substr(from, c.position - from)),
                         c.position == c.text.size());
            break;
          }
        }
        items.push_back(std::move(e));
      }
      // Closing the message is inside the try block as well, so a refusal at this point also drops
      // the whole message.
      out << Token::end;
      *copy << Token::end;
    } catch (const Vek::RangeException&) {
      dropped = true;
      FUZZ_CHECK(!out.messageOpen());
    }
    if (!dropped) messages.push_back(std::move(items));
  }
  sent = copy->bytes();
  return messages;
}

void roundTrip(const std::uint8_t* data, std::size_t size, std::string& sent) {
  Bytes bytes(data, size);
  Ptr<In> in = Vek::make<In>();
  Ptr<SizedOut> out = Vek::make<SizedOut>(in);
  // The first byte sets the limit, from 40 to 32680 bytes, and has to be applied before writeFrom
  // starts. All messages are written into the loopback input before the first one is read.
  out->max = 40 + bytes.u8() * 128u;  // within the copy's standard limit
  const std::vector<std::vector<Expected>> messages = writeFrom(bytes, *out, sent);
  for (const std::vector<Expected>& items : messages) {
    FUZZ_CHECK(in->nextMessage());
    FUZZ_CHECK(in->messageSize() <= out->max);
    in->nextHeader();
    for (const Expected& e : items) {
      // The tag is checked before the item is consumed, so a wrong kind shows up here and not as a
      // failure in the typed reader.
      FUZZ_CHECK(in->nextItemTag() == e.tag);
      switch (e.tag) {
        case ItemTag::boolean:
          FUZZ_CHECK(in->nextbool() == (e.number != 0));
          break;
        case ItemTag::float64:
          FUZZ_CHECK(std::bit_cast<std::uint64_t>(in->nextSeconds()) == e.number);
          break;
        case ItemTag::int32:
          FUZZ_CHECK(static_cast<std::uint32_t>(in->nextint()) == e.number);
          break;
        case ItemTag::uint16:
          FUZZ_CHECK(in->nextU16() == e.number);
          break;
        case ItemTag::uint32:
          FUZZ_CHECK(in->nextU32() == e.number);
          break;
        case ItemTag::uint64:
          FUZZ_CHECK(in->nextU64() == e.number);
          break;
        case ItemTag::string:
          FUZZ_CHECK(in->nextString() == std::string_view(e.text));
          break;
        case ItemTag::typeId:
          FUZZ_CHECK(in->nextTypeId() == e.number);
          break;
        case ItemTag::entityId:
          FUZZ_CHECK(in->nextEntityId() == e.number);
          break;
        case ItemTag::section:
          FUZZ_CHECK(static_cast<std::uint64_t>(in->nextPayloadSection()) == e.number);
          break;
        default: {
          const TextSlice s = in->nextTextSlice();
          FUZZ_CHECK(s.bytes == std::string_view(e.text) && s.last == e.last);
          break;
        }
      }
    }
    in->expectToken(Token::end);
    FUZZ_CHECK(in->atMessageEnd());
  }
  // Nothing may be left after the accepted messages. A remnant of a refused one would show up
  // here, or earlier as a mismatch.
  FUZZ_CHECK(!in->nextMessage());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The script length is cut to what is there. With 10 bytes and a first byte of 4, the script is
  // bytes 1 to 4 and the stream bytes 5 to 9; a first byte of 200 leaves the stream empty.
  const std::size_t scriptLen = std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* script = data + 1;
  std::string stream(reinterpret_cast<const char*>(data + 1 + scriptLen), size - 1 - scriptLen);

  std::string sent;
  // Runs first because it also produces the valid bytes that the hostile pass may use. An
  // exception from it is not caught, so it fails the run.
  roundTrip(data + 1 + scriptLen, stream.size(), sent);

  // A script whose third byte is odd reads the valid stream, one byte changed.
  if (scriptLen > 4 && (script[2] & 1) && !sent.empty()) {
    const std::size_t at = (std::size_t{script[3]} << 8 | script[4]) % sent.size();
    // Setting the lowest bit makes the mask nonzero, so the byte always changes. Script bytes 3
    // and 4 give the place: 1 and 2 make 258, which in 100 bytes is index 58.
    sent[at] = static_cast<char>(sent[at] ^ (script[3] | 1));
    stream = sent;
  }
  try {
    readHostile(script, scriptLen, stream);
  } catch (const Vek::Exception&) {
    abort();  // readHostile handles every error of the input itself
  }
  return 0;
}
