// A peer for the tests of the receiving side: writes records and markers as the other end
// of a connection would and delivers them to a test connection's input.
#pragma once

#include <string>
#include <utility>

#include "AttrLogTestSupport.h"

namespace AttrLogTest {

using Stage::Config;
using Sa = Vek::Entity::VekNboAttrLogSa;
using Vek::String8;
using Vek::NboAttrLog::asEntityId;
using OutPtr = Ptr<const Vek::NboAttrLog::Out>;
using Token = Vek::Connection::Out::TransactToken;

struct Peer {
  Ptr<VekTest::RecordingOut> w = Vek::make<VekTest::RecordingOut>();

  // Starts a record for the adapter `eid`.
  Peer& begin(Vek::EntityId eid, Vek::AttributeId id) {
    w->nextHeaderIs({eid, id, true, 0, 0, false});
    *w << Token::begin;
    return *this;
  }
  template <class V>
  Peer& operator<<(V&& v) {
    Ptr<Vek::NboAttrLog::Out>(w) << std::forward<V>(v);
    return *this;
  }
  Peer& end() {
    *w << Token::end;
    return *this;
  }
  // Delivers one record of the text of attribute id to c: the text whole, or its first
  // chunk where the output's message size cuts it.
  void text(Connection& c, Vek::EntityId eid, Vek::AttributeId id, const String8& text) {
    Vek::NboAttrLog::TextCursor t{text, 0};
    begin(eid, id) << t;
    end().deliver(c);
  }
  Peer& marker(Vek::EntityId eid, Vek::AttributeId id, std::uint32_t type,
               std::uint32_t count = 0) {
    w->sendTransactionMarker(eid, id, type, count);
    return *this;
  }
  // A whole record of values.
  template <class... V>
  Peer& record(Vek::EntityId eid, Vek::AttributeId id, V&&... values) {
    begin(eid, id);
    ((*this << std::forward<V>(values)), ...);
    return end();
  }
  // Hands what was written to the connection and dispatches it.
  void deliver(Connection& c) {
    c.in->bytesAppend(w->bytes().data(), w->bytes().size());
    w->recordDelAll();
    c.demux->dispatchAvailable();
  }
  // The written record as a readable input, at its payload; `size` is its payload size.
  Ptr<Vek::NboAttrLog::In> input(unsigned& size) {
    auto in = Vek::make<Vek::NboAttrLog::In>();
    in->bytesAppend(w->bytes().data(), w->bytes().size());
    w->recordDelAll();
    in->nextMessage();
    in->nextHeader();
    in->expectToken(Token::begin);
    size = static_cast<unsigned>(in->unreadBytes() - 2);
    return in;
  }
};

// A fatal error on a connection whose peer has sent only the first chunk of a 50-byte text
// of rebootReason (259): the rest of the text is pending in the adapter's flow-in.
struct PendingText {
  Connection c;
  Ptr<Stage::FatalError> e = Stage::fatalErrorFactory("f");
  Ptr<Sa> a = c.mount(*e);

  PendingText() {
    Peer first;
    first.w->maxMessageSizeIs(40);
    first.text(c, a->entityId(), 259, String8(std::string(50, 'r')));
  }
};

}  // namespace AttrLogTest
