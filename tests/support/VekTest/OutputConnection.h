// One attribute-log connection of the tests and benchmarks: an output, its reverse log and
// the demultiplexer, and the mounting of an entity's adapter on it.
#pragma once

#include <Vek/Channel/Demuxer.h>
#include <Vek/NboAttrLog.h>

namespace VekTest {

using Flags = Vek::PtrInterface::NotifieeConst::Vek_BitSet;

// Output allowed, flow-controlled: every change is written while the output has room.
inline constexpr Flags live = 0x4000000u | 0x100000u;
// Output allowed, immediate mode.
inline constexpr Flags immediate = 0x4000000u;

// An output of type O whose reverse log is an input of the connection's own, with its
// demultiplexer, closed at the end.
template <class O>
struct OutputConnection {
  Vek::Ptr<O> out = Vek::make<O>();
  Vek::Ptr<Vek::NboAttrLog::In> in = Vek::make<Vek::NboAttrLog::In>();
  Vek::Ptr<Vek::NboAttrLog::Demuxer> demux;

  OutputConnection() {
    out->reverseLogIs(in);
    demux = Vek::NboAttrLog::Demuxer::demuxerNew(out);
  }
  ~OutputConnection() { demux->stateIs(Vek::NboAttrLog::Demuxer::closed); }
  OutputConnection(const OutputConnection&) = delete;
  OutputConnection& operator=(const OutputConnection&) = delete;

  // The adapter of e on this connection, made when it has none.
  template <class E>
  Vek::Ptr<typename E::VekNboAttrLogSa> mount(E& e, Flags flags = live) {
    Vek::Ptr<Vek::Entity::VekNboAttrLogSa> sa = e.vekNboAttrLogSaIs(flags, 1, out, nullptr);
    return Vek::ptr_cast<typename E::VekNboAttrLogSa>(sa);
  }
};

}  // namespace VekTest
