/*
 * Keeps an integer level on an entity and carries it over a channel through one stream adapter per
 * output. A change goes from levelIs to each adapter's onLevel, which writes a record or leaves
 * the level owed for handleAttrFlowOut to send. An incoming record goes through
 * handleAttrDeserialization back into levelIs, and so reaches the entity's other adapters too.
 * Entity and adapter hold plain pointers to each other, and whichever is destroyed first clears
 * the link. LoopbackPair drives two connected ends in one process.
 */
#include <VekTest/Gauge.h>

#include <algorithm>
#include <tuple>

namespace VekTest {

using NboAttrLog::In;
using NboAttrLog::Out;
using Vek::Dir;
using Vek::Exception;
using Vek::InternalException;
using Vek::make;
using Vek::RangeException;
using Vek::StreamAdapter;

namespace {

class GaugeType : public VekType {
 public:
  GaugeType() : VekType(Name("Gauge"), nullptr, Entity::_fwkType(), VekTypeFlags()) {}
  Ptr<Entity> newEntity(const Name& name, Dir*) const override { return make<Gauge>(name); }
  Ptr<Entity> newEntity(const Ptr<In>& in, PtrInterface::NotifieeConst::Vek_BitSet, unsigned,
                        PtrInterface*) const override {
    return make<Gauge>(Name(in->nextString()));
  }
};

}  // namespace

// ---- Gauge ----

Gauge::~Gauge() {
  // An adapter may outlive its gauge. With gauge_ null, its onLevel returns early and its
  // destructor does not touch this list.
  for (GaugeSa* a : adapters_) {
    a->vekNotifierDetach();
    a->gauge_ = nullptr;
  }
}

const VekType* Gauge::_fwkType() {
  // The lambda runs once, on the first call. The descriptor is never deleted, so pointers to it
  // stay valid until the process ends.
  static GaugeType* type = [] {
    auto* t = new GaugeType();
    t->isNondestructingIs(true);
    t->isEntityIs(true);
    VekType::typeNodeIs(t, Name(typeName));
    return t;
  }();
  return type;
}

const VekType* Gauge::fwkType() const { return _fwkType(); }

void Gauge::levelIs(int v) {
  // Setting the current value again neither counts as a change nor notifies.
  if (v == level_) return;
  level_ = v;
  ++changes_;
  // The copy holds references, so an adapter that is added to or leaves adapters_ during a
  // notification cannot invalidate the loop. One added meanwhile is not told by this pass.
  std::vector<Ptr<GaugeSa>> snapshot(adapters_.begin(), adapters_.end());
  for (const Ptr<GaugeSa>& a : snapshot) {
    try {
      a->onLevel();
    } catch (const Exception&) {
      a->onNotificationException(levelId);
    }
  }
}

Ptr<Entity::VekNboAttrLogSa> Gauge::vekNboAttrLogSa(const Ptr<const Out>& out) {
  for (GaugeSa* a : adapters_) {
    if (a->nboAttrLogOut().ptr() == out.ptr()) return Ptr<VekNboAttrLogSa>(a);
  }
  return Ptr<VekNboAttrLogSa>();
}

ValidPtr<Entity::VekNboAttrLogSa> Gauge::vekNboAttrLogSaIs(
    PtrInterface::NotifieeConst::Vek_BitSet flags, unsigned value, const Ptr<Out>& out,
    PtrInterface* entry) {
  if (!out) throw RangeException("null ValidPtr");
  // An output has one adapter: when found, it is returned with its flags brought up to date, and
  // value and entry go unused.
  if (Ptr<VekNboAttrLogSa> found = vekNboAttrLogSa(Ptr<const Out>(out))) {
    if ((found->flags() & StreamAdapter::notificationBitMask()) != flags)
      found->notificationFlagsIs(flags);
    return found;
  }
  Ptr<GaugeSa> a = make<GaugeSa>(flags, Ptr<Gauge>(this), value, out, entry);
  a->hasNotificationActiveIs(true);
  return a;
}

Ptr<Entity::VekNboAttrLogSa> Gauge::vekNboAttrLogSaDel(const Ptr<const Out>& out) {
  Ptr<NboAttrLog::Demuxer> d = out ? demuxFor(out->reverseLog()) : Ptr<NboAttrLog::Demuxer>();
  if (!d) return Ptr<VekNboAttrLogSa>();
  // The reference is taken before reactorDel, so the returned adapter is still alive after the
  // demuxer has dropped it.
  Ptr<VekNboAttrLogSa> a = vekNboAttrLogSa(out);
  if (a) d->reactorDel(a->entityId());
  return a;
}

// ---- GaugeSa ----

GaugeSa::FlowOut::FlowOut(const Ptr<Out>& out, const Ptr<Entity::VekNboAttrLogSa>& adapter,
                          const ConnectDesc& desc, bool flag, AttributeId start)
    : NboAttrLog::FlowOut(out, adapter, desc, flag, start),
      levelOwed(static_cast<std::uint32_t>(start) <= static_cast<std::uint32_t>(Gauge::levelId)) {}

// An owed level alone makes the flow dirty. A flow started at 0 to 258 begins with the level owed,
// one started at 259 does not.
bool GaugeSa::FlowOut::hasDirtyAttributes() const {
  return NboAttrLog::FlowOut::hasDirtyAttributes() || levelOwed;
}

GaugeSa::GaugeSa(Vek_BitSet flags, const Ptr<Gauge>& gauge, unsigned value, const Ptr<Out>& out,
                 PtrInterface* entry)
    : VekNboAttrLogSa(flags, value, out, entry), gauge_(gauge.ptr()) {
  notifierIs(Ptr<const PtrInterface>(gauge.ptr()));
  if (flag(weakEntityFlag)) isWeakReferenceIs(true);
  // The list does not keep the adapter alive; the destructor takes the entry out again. The gauge
  // must not be null here.
  gauge->adapters_.push_back(this);
}

GaugeSa::~GaugeSa() {
  if (gauge_) {
    auto& v = gauge_->adapters_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
}

// Reads the level at the time of writing and dereferences gauge_, so callers check that first.
void GaugeSa::writeLevel(Out& out) {
  out.nextHeaderIs(NboAttrLog::MsgHeader{entityId(), Gauge::levelId, true, 0, 0, false});
  out << Out::TransactToken::begin << gauge_->level() << Out::TransactToken::end;
}

void GaugeSa::onLevel() {
  if (flag(syncModePassingFlag) || !gauge_) return;
  IsActiveClearAnchor clear(this);
  if (flag(isActiveFlag) || flag(silentFlag) || !flag(outputFlag)) return;
  Ptr<Out> out = nboAttrLogOut();
  if (!out) return;
  const bool room = out->hasSufficientBuffer(out->maxMessageSize());
  Ptr<FlowOut> f = flow();
  if (!flag(flowControlledFlag)) {
    // Without flow control the base class decides, told whether the buffer is short. On a refusal
    // the level stays owed if a flow exists.
    const bool now = prepareImmediateTransmission(Gauge::levelId, !room);
    if (f) f->levelOwed = !now;
    if (now) writeLevel(*out);
    return;
  }
  // A scheduled flow-out writes even without room; outside one, both room and a clear
  // alwaysDeferFlag are needed.
  if (flag(scheduledFlowOutFlag) || (room && !flag(alwaysDeferFlag))) {
    writeLevel(*out);
    if (f) f->levelOwed = false;
    return;
  }
  if (Ptr<NboAttrLog::Demuxer> d = streamDemuxer()) {
    d->createFlowOut(Ptr<VekNboAttrLogSa>(this), ConnectDesc(), false,
                     NboAttrLog::FlowOut::owesNothing);
  }
  // The flow is fetched again because createFlowOut may just have made it. levelOwed is one flag,
  // not a queue: if levels 3, 4 and 5 are all deferred, a single record with 5 goes out.
  if ((f = flow())) {
    f->attrIdIs(Gauge::levelId);
    f->levelOwed = true;
  }
}

void GaugeSa::handleAttrDeserialization(AttributeId id, DeserializationOptions options,
                                        unsigned size, const Ptr<In>& in) {
  Ptr<In> input = in;
  if (!input && nboAttrLogOut()) input = nboAttrLogOut()->reverseLog();
  if (!input) return;
  IsActiveAnchor active;
  // A null in means live input, taken from the output's reverse log. Only then is the adapter
  // marked active, and a nested call is refused.
  if (!in) {
    if (flag(isActiveFlag)) throw InternalException("entity reactor is already active");
    active.telIs(this);
  }
  records.push_back(id);
  if (id != Gauge::levelId) {
    VekNboAttrLogSa::handleAttrDeserialization(id, options, size, in);
    return;
  }
  const int v = input->nextint();
  if (readsPastRecord) input->nextint();
  // With an explicit in the value read is dropped and the gauge's own level is sent instead; live
  // input is applied to the gauge.
  if (in) {
    onLevel();
  } else if (gauge_) {
    gauge_->levelIs(v);
  }
}

void GaugeSa::handleAttrTransaction(AttributeId id, AttrTransactionType type, unsigned count) {
  markers.push_back(Marker{id, type, count});
  VekNboAttrLogSa::handleAttrTransaction(id, type, count);
}

AttributeId GaugeSa::handleAttrFlowOut(AttributeId from) {
  Ptr<FlowOut> f = flow();
  HandlingScheduledFlowOutAnchor running(this, f.ptr() != nullptr);
  if (f) {
    f->vekDataBitsIs(f->vekDataBits() & ~NboAttrLog::FlowOut::referencePendingBit);
    // Pending aborts go out before any attribute of this pass.
    for (AttributeId id : f->pendingAborts()) {
      sendTransactionMarker(id, abort, 0);
      f->pendingAbortDel(id);
    }
  }
  // Starts up to 5 go to the base first, and its nonzero result ends the pass before the level.
  // Starts 6 to 258 go straight to the level, and 259 sends nothing.
  if (from <= 5) {
    if (AttributeId r = VekNboAttrLogSa::handleAttrFlowOut(from)) return r;
  }
  if (!f || from > Gauge::levelId) return 0;
  f->attrIdIs(Gauge::levelId);
  if (f->levelOwed) onLevel();
  return 0;
}

// Making the derived FlowOut is what lets flow() cast to it and reach levelOwed.
Ptr<NboAttrLog::FlowOut> GaugeSa::flowOutIs(const Ptr<Out>& out, const ConnectDesc& desc, bool flag,
                                            AttributeId start) {
  return make<FlowOut>(out, Ptr<VekNboAttrLogSa>(this), desc, flag, start);
}

// ---- LoopbackPair ----

LoopbackPair::LoopbackPair() {
  std::tie(a, b) = NboAttrLog::LocalEndpoint::pair(Name("a"), Name("b"));
  inA = a->in();
  inB = b->in();
  outA = a->out();
  outB = b->out();
  demuxA = a->demuxer();
  demuxB = b->demuxer();
}

LoopbackPair::~LoopbackPair() {
  a->close();
  b->close();
}

void LoopbackPair::pump() {
  // What is written at the end of a round is read in the next one. The limit of 64 rounds ends the
  // call even if the two ends never settle.
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t before =
        outA->messagesSent() + outB->messagesSent() + demuxA->flowsOwed() + demuxB->flowsOwed();
    a->readAvailable();
    b->readAvailable();
    demuxA->flowsResume();
    demuxB->flowsResume();
    a->writeBuffered();
    b->writeBuffered();
    const std::uint64_t after =
        outA->messagesSent() + outB->messagesSent() + demuxA->flowsOwed() + demuxB->flowsOwed();
    if (after == before && inA->bufferedBytes() == 0 && inB->bufferedBytes() == 0) return;
  }
}

}  // namespace VekTest
