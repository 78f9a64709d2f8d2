// Fuzz target of a connection's input with entities mounted on it.
//
// The first byte of the input chooses where the stream is cut into two pieces; the rest
// is the stream that arrives at one end of an in-process connection. Three entities are
// mounted there (one of them under a unified id) with a minimal stream adapter that
// reads each record it is given in a way its attribute id chooses: every reader, peeks
// with the read position set back, the in-place id rewrite, signed moves, size anchors,
// slices gathered into a text, and echoes written back to the output. The stream goes
// through the endpoint and the demultiplexer's dispatch, orphan announcements
// included. Every failure must be a Vek::Exception and the dispatch must go on after
// it, to the end of the stream or to a frame length above the limit, which closes the
// connection.
#include <Vek/Channel.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <VekTest/Mount.h>

#include "FuzzCheck.h"

namespace {

using Vek::AttributeId;
using Vek::Ptr;
using namespace Vek::NboAttrLog;
using Token = Vek::Connection::Out::TransactToken;

using VekTest::Thing;

constexpr std::size_t textCap = 1 << 20;

// Reads one item of whatever kind comes next.
void readAny(In& in) {
  const std::size_t before = in.unreadBytes();
  const ItemTag tag = in.nextItemTag();
  switch (tag) {
    case ItemTag::header:
      in.nextHeader();
      break;
    case ItemTag::token:
      in.nextToken();
      break;
    case ItemTag::boolean:
      in.nextbool();
      break;
    case ItemTag::float64:
      in.nextSeconds();
      break;
    case ItemTag::int32:
      in.nextint();
      break;
    case ItemTag::uint32:
      in.nextU32();
      break;
    case ItemTag::uint64:
    case ItemTag::entityId:
      in.nextEntity<Thing>();
      break;
    case ItemTag::string:
      FUZZ_CHECK(in.nextString().size() + 2 <= before);  // tag, length, bytes
      break;
    case ItemTag::typeId:
      in.nextTypeId();
      break;
    case ItemTag::uint16:
      in.nextU16();
      break;
    case ItemTag::section:
      in.nextPayloadSection();
      break;
    case ItemTag::slice:
      FUZZ_CHECK(in.nextTextSlice().bytes.size() + 3 <= before);
      break;
    default:
      in.nextBytes(1);  // an unknown tag: the reader refuses it, the move does not
      break;
  }
  // A token after a header or at the end of the frame takes no byte, and is read once.
  FUZZ_CHECK(in.unreadBytes() < before || tag == ItemTag::token);
}

struct Probe : VekTest::ProbeSa {
  using ProbeSa::ProbeSa;

  void handleAttrDeserialization(AttributeId id, DeserializationOptions, unsigned size,
                                 const Ptr<In>& input) override {
    In& in = recordInput(input);
    FUZZ_CHECK(in.unreadBytes() == size);
    const std::size_t start = in.position();
    // Widened first: the peer's id may be the most negative int.
    switch (std::llabs(static_cast<long long>(id)) % 8) {
      case 0:
        while (!in.atMessageEnd()) readAny(in);
        break;
      case 1: {
        // The owner's binding of a child: peek the id, set the position back, read it
        // and rewrite it with this adapter's own.
        const std::size_t at = in.position();
        const Vek::EntityId peer = in.nextEntityId();
        in.positionIs(at);
        FUZZ_CHECK(in.nextEntityId() == peer);
        in.lastEntityIdIs(entityId());
        in.positionIs(at);
        FUZZ_CHECK(in.nextEntityId() == entityId());
        break;
      }
      case 2: {
        // A bundle: two lengths, a scan of words, moves by differences of peer numbers.
        const std::size_t length = in.nextU16();
        const std::size_t offset = in.nextU16();
        while (in.position() - start + 4 <= length && in.nextItemTag() == ItemTag::int32) {
          in.nextint();
        }
        const auto consumed = static_cast<std::ptrdiff_t>(in.position() - start);
        in.nextBytes(static_cast<std::ptrdiff_t>(length) - consumed);
        if (offset) {
          in.nextBytes(static_cast<std::ptrdiff_t>(offset) -
                       static_cast<std::ptrdiff_t>(in.position() - start));
        }
        while (!in.atMessageEnd()) readAny(in);
        break;
      }
      case 3: {
        const std::uint32_t bound = in.nextU32();
        Vek::ConnectionInSizeAnchor anchor(&in, bound);
        FUZZ_CHECK(in.unreadBytes() <= bound);
        while (!in.atMessageEnd()) readAny(in);
        break;
      }
      case 4: {
        // Slices gathered into one text, capped.
        while (!in.atMessageEnd()) {
          const TextSlice s = in.nextTextSlice();
          if (partial.size() + s.bytes.size() > textCap) {
            partial.clear();
            throw Vek::AttrLogRecordException("text too long");
          }
          partial.append(s.bytes.view());
          if (s.last) partial.clear();
        }
        break;
      }
      case 5: {
        // An echo: what was read goes back out through the connection's output.
        Out& out = *nboAttrLogOut();
        out.nextHeaderIs(MsgHeader{entityId(), id, true, 0, 0, false});
        out << Token::begin << in.nextString() << in.nextint() << Token::end;
        out.sendTransactionMarker(entityId(), id, static_cast<std::uint32_t>(in.messageSize() % 3),
                                  0);
        break;
      }
      case 6:
        in.nextPayloadSection();
        in.nextTypeId();
        while (in.nextItemTag() == ItemTag::string) in.nextString();
        in.nextPayloadSection();
        in.nextEntity();
        break;
      default:
        in.nextSeconds();
        in.nextbool();
        in.nextU64();
        in.nextU16();
        in.nextEntity<Vek::Dir>();
        break;
    }
  }

  void handleAttrTransaction(AttributeId id, AttrTransactionType type, unsigned count) override {
    FUZZ_CHECK(type <= end);
    ++markers;
    VekNboAttrLogSa::handleAttrTransaction(id, type, count);
  }

  std::string partial;
  unsigned markers = 0;
};

// Reads at the end until the stream is over; every failure is an exception, and each
// call moves on.
void drain(Endpoint& e, std::size_t bound) {
  for (std::size_t calls = 0; !e.closed(); ++calls) {
    FUZZ_CHECK(calls < bound);
    try {
      e.readAvailable();
    } catch (const Vek::Exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t streamSize = size - 1;
  const std::size_t cut = streamSize * data[0] / 255;
  auto [a, b] = LocalEndpoint::pair("peer", "host");
  const Ptr<Probe> p8 = VekTest::mount<Probe>(*b, 8, "e8");
  const Ptr<Probe> p12 = VekTest::mount<Probe>(*b, 12, "e12");
  const Ptr<Probe> unified = VekTest::mount<Probe>(*b, 0x8000000000000005ull, "u5");
  // The stream arrives at b in two pieces, as if a wrote it.
  b->in()->bytesAppend(data + 1, cut);
  try {
    b->readAvailable();
  } catch (const Vek::Exception&) {
  }
  b->in()->bytesAppend(data + 1 + cut, streamSize - cut);
  a->close();
  drain(*b, streamSize + 8);
  FUZZ_CHECK(b->closed());
  FUZZ_CHECK(!b->in()->nextMessage());
  // The echoes reached a, whole.
  std::size_t echoes = 0;
  for (;;) {
    try {
      if (!a->in()->nextMessage()) break;
    } catch (const Vek::Exception&) {
      std::abort();
    }
    ++echoes;
  }
  FUZZ_CHECK(echoes <= 2 * streamSize);
  return 0;
}
