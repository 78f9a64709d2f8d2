// Fuzz target of a connection's demultiplexer.
//
// Arbitrary bytes arrive on the input of a connection that has gauges mounted on it
// (plain, unified and deferring ones) and may announce new ones. Every message is
// dispatched and the deferred output resumed; each failure must be a Vek::Exception that
// consumes its message, after which dispatching goes on. At the end the connection
// closes and everything it held must go (the leak checker sees the rest).
//
// Layout: byte 0 chooses the piece size in which the stream is fed, byte 1 the modes of
// the mounted gauges and the room of the output; the rest is the stream.
#include <Vek/Channel/Demuxer.h>
#include <VekTest/Gauge.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "DemuxerDrive.h"
#include "FuzzCheck.h"

namespace {

using Vek::make;
using Vek::Name;
using Vek::Ptr;
using Vek::StreamAdapter;
using VekTest::Gauge;
using VekTest::LoopbackPair;
using namespace Vek::NboAttrLog;
using StageFuzz::dispatchAll;
using StageFuzz::resume;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Gauge::_fwkType();
  const std::size_t piece = std::size_t(data[0]) + 1;
  const std::uint8_t modes = data[1];
  data += 2;
  size -= 2;

  std::vector<Ptr<Gauge>> gauges;
  {
    LoopbackPair pair;
    const StreamAdapter::Vek_BitSet flags = StreamAdapter::outputFlag |
                                            ((modes & 1) ? StreamAdapter::flowControlledFlag : 0u) |
                                            ((modes & 2) ? StreamAdapter::alwaysDeferFlag : 0u);
    if (modes & 4) pair.outB->bufferCapacityIs(0);
    const Vek::EntityId ids[] = {4, 8, (Vek::EntityId(9) << 1) | 1};
    for (Vek::EntityId id : ids) {
      Ptr<Gauge> g = make<Gauge>(Name("g"));
      Ptr<Vek::Entity::VekNboAttrLogSa> a =
          g->vekNboAttrLogSaIs(flags, 1, Ptr<Out>(pair.outB), nullptr);
      a->doEntityIdIs(id, pair.demuxB, true);
      gauges.push_back(g);
    }
    for (std::size_t at = 0; at < size; at += piece) {
      pair.inB->bytesAppend(data + at, std::min(piece, size - at));
      dispatchAll(*pair.demuxB);
      resume(*pair.demuxB);
      // Local changes meet whatever the peer's records did.
      gauges[at % gauges.size()]->levelIs(static_cast<int>(at));
    }
    pair.inB->endOfInputIs(true);
    dispatchAll(*pair.demuxB);
    pair.outB->bufferCapacityIs(Out::defaultBufferCapacity);
    resume(*pair.demuxB);
    FUZZ_CHECK(pair.inB->bufferedBytes() <= size);
  }
  // The pair has closed: the mounted gauges hold nothing but their own state.
  for (const Ptr<Gauge>& g : gauges) FUZZ_CHECK(g->adapters().empty() && g->references() == 1);
  return 0;
}
