// Fuzz target of a receiver of the model's replication traffic.
//
// The input is a recorded stream of a source's traffic (the seeds are recordings of the
// end-to-end script: the announcements of a model tree and changes of every kind),
// mutated. It arrives on a connection whose receiving side has a model tree of its own
// mounted, in two pieces. Every message is dispatched and the deferred output resumed;
// each failure must be a Vek::Exception that consumes its message, after which
// dispatching goes on. At the end the connection closes and every entity and adapter it
// held must go (the leak checker sees the rest).
#include <Vek/Channel/Demuxer.h>

#include <cstddef>
#include <cstdint>

#include "DemuxerDrive.h"
#include "Harness.h"

namespace {

using Vek::Ptr;
using namespace Vek::NboAttrLog;
using StageFuzz::dispatchAll;
using StageFuzz::resume;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Ptr<BufferOut> out = Vek::make<BufferOut>();
  Ptr<In> in = Vek::make<In>();
  out->reverseLogIs(in);
  Ptr<Demuxer> demux = Demuxer::demuxerNew(out);
  demux->idSideIs(1);
  demux->stateIs(Demuxer::open);
  {
    StageE2e::Tree own = StageE2e::Tree::make();
    StageE2e::mount(own, out);
    const std::size_t first = size / 3;
    in->bytesAppend(data, first);
    dispatchAll(*demux);
    in->bytesAppend(data + first, size - first);
    in->endOfInputIs(true);
    dispatchAll(*demux);
    resume(*demux);
    for (const Ptr<Vek::Entity>& root : own.roots()) root->vekNboAttrLogSaDel(out);
  }
  demux->stateIs(Demuxer::closed);
  return 0;
}
