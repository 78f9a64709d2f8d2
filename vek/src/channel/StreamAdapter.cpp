/*
 * Ties an entity to one attribute-log output: the adapter holds its entity id, its flags and its
 * outgoing flow, and registers with the connection's demultiplexer. Switching notification on runs
 * vekOnInit(), which obtains an id where the output has a reverse log; announcing the adapter then
 * starts a full flow of its attributes. When a flow is replaced or a value is given up halfway,
 * the pending aborts are kept so that the peer drops its partial value. Moving to another output
 * gives up the id and the flow first. The Entity methods at the end are defaults for entities
 * without such an adapter.
 */
#include <Vek/Channel/StreamAdapter.h>

#include <cstdio>
#include <string>
#include <utility>

#include <Vek/Channel/Demuxer.h>
#include <Vek/Registry.h>

namespace Vek {

using NboAttrLog::Demuxer;
using NboAttrLog::FlowOut;
using NboAttrLog::In;
using NboAttrLog::Out;

namespace {

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Gives null for an adapter that isn't an entity's; callers test for that before binding an id or
// creating a flow.
Entity::VekNboAttrLogSa* asEntityAdapter(StreamAdapter* a) {
  return dynamic_cast<Entity::VekNboAttrLogSa*>(a);
}

}  // namespace

// ---- StreamAdapter ----

StreamAdapter::SyncMode StreamAdapter::SyncModeInstance(std::uint32_t v) {
  if (v > static_cast<std::uint32_t>(SyncMode::resync)) {
    throw RangeException("sync mode " + std::to_string(v) + " is none of 0, 1 and 2");
  }
  return static_cast<SyncMode>(v);
}

StreamAdapter::StreamAdapter(Vek_BitSet flags, unsigned value, const Ptr<Out>& out,
                             PtrInterface* entry)
    : out_(out), entry_(entry), value_(value) {
  // The notification flag is cleared after the caller's flags are stored, so passing it in has no
  // effect.
  vek_bitSetIs(flags);
  // Off until its creator switches it on.
  flagIs(notificationActiveBit, false);
}

// The flow may be held elsewhere and outlive the adapter, so it is told to let go; the output's
// list must not keep a pointer to a destroyed adapter either.
StreamAdapter::~StreamAdapter() {
  if (flow_) flow_->vekStreamAdapterDetach();
  if (listedIn_ && out_) out_->listedAdapterIs(listedIn_, this, false);
}

// The entry is removed under the old entity before the key changes; afterwards the old key would
// be lost and the stale entry would remain.
void StreamAdapter::listedInIs(const Entity* e) {
  if (e == listedIn_) return;
  if (listedIn_ && out_) out_->listedAdapterIs(listedIn_, this, false);
  listedIn_ = e;
  if (listedIn_ && out_) out_->listedAdapterIs(listedIn_, this, true);
}

// Takes the listing along: it leaves the old output while out_ still refers to it, then enters the
// new one. The id and the flow aren't touched, so doRemountSelf() drops them beforehand.
void StreamAdapter::outIs(const Ptr<Out>& out) {
  if (out == out_) return;
  if (listedIn_ && out_) out_->listedAdapterIs(listedIn_, this, false);
  out_ = out;
  if (listedIn_ && out_) out_->listedAdapterIs(listedIn_, this, true);
}

bool StreamAdapter::isStreamAdapter() const { return true; }

// Sets or clears the bits in mask and keeps the others: from flags 0110, mask 0011 gives 0111 when
// on and 0100 when off. Turning flow control off may leave the adapter without a flow, so one is
// made at once.
void StreamAdapter::flagsIs(Vek_BitSet mask, bool on) {
  if (mask & guardedFlags) {
    throw InternalException("stream-adapter flags " + hex(mask & guardedFlags) +
                            " change only through their anchors");
  }
  const Vek_BitSet f = flags();
  vek_bitSetIs(on ? f | mask : f & ~mask);
  if ((mask & flowControlledFlag) && !on) ensureImmediateFlow();
}

// Replaces the notification bits that aren't guarded and ignores the rest of f. With a mask m of
// 0110, flags 1010 and f 0101 give 1100.
void StreamAdapter::notificationFlagsIs(Vek_BitSet f) {
  const Vek_BitSet m = notificationBitMask() & ~guardedFlags;
  vek_bitSetIs((flags() & ~m) | (f & m));
}

MsgChannel::Constrainer::VekEntry* StreamAdapter::constrainerEntry() const noexcept {
  return dynamic_cast<MsgChannel::Constrainer::VekEntry*>(entry_.ptr());
}

void StreamAdapter::syncModeIs(SyncMode mode) { syncMode_ = mode; }

Ptr<Demuxer> StreamAdapter::streamDemuxer() const { return Ptr<Demuxer>(streamDemuxerRaw()); }

// Asks for room for a message of the maximum size, as the size of the next one isn't known here.
// Without a demultiplexer the output alone decides.
bool StreamAdapter::continueFlowOut() const {
  if (!out_ || !out_->ready() || out_->freeBytes() < out_->maxMessageSize()) return false;
  Ptr<Demuxer> d = streamDemuxer();
  return !d || d->state() < Demuxer::closed;
}

// When false, the caller must not send now; the adapter is scheduled with the demultiplexer, if
// there is one, so that the change goes out later.
bool StreamAdapter::prepareImmediateTransmission(AttributeId id, bool noRoom) {
  const bool now = out_ && out_->immediateTransmissionOk(id, noRoom);
  if (!now) {
    if (Ptr<Demuxer> d = streamDemuxer()) d->flowScheduleIs(this);
  }
  return now;
}

// True while an incoming flow for this entity is handling that attribute. The count of flows is
// tested first to spare the lookup when there are none.
bool StreamAdapter::handlingFlowInFor(AttributeId id) const {
  if (!entityId_) return false;
  Demuxer* d = streamDemuxerRaw();
  if (!d || d->flowIns() == 0) return false;
  Ptr<NboAttrLog::FlowIn> f = d->flowIn(entityId_);
  return f && f->handling(id);
}

// Works one way: true makes the adapter writable for good, while false just asks for the present
// state.
bool StreamAdapter::convertedToWritable(bool convert) noexcept {
  if (convert) writable_ = true;
  return writable_;
}

void StreamAdapter::doThrowReadOnly(const VekAttr* attr) const {
  std::string what = "write of ";
  what += attr ? attr->name().string() : std::string("an attribute");
  what += " on a read-only attribute-log replica";
  if (auto* a = dynamic_cast<const Entity::VekNboAttrLogSa*>(this)) {
    if (Entity* e = a->vekNotifierEntity()) what += ": " + e->fullName().string();
  }
  throw RangeException(what);
}

bool StreamAdapter::readOnlyRemoteOk(AttributeId id) const { return id == syncModeRecordId; }

void StreamAdapter::sendTransactionMarker(AttributeId id, AttrTransactionType type,
                                          unsigned count) {
  if (!out_)
    throw InternalException("transaction marker for attribute " + std::to_string(id) +
                            " on a stream adapter without output");
  out_->sendTransactionMarker(entityId_, id, type, count);
}

// The demultiplexer hears of the change from unannounced to announced, and of nothing else:
// repeated calls, withdrawal and an adapter without an id pass silently.
void StreamAdapter::announcedIs(bool b) {
  const bool was = announced_;
  announced_ = b;
  if (!b || was || !entityId_) return;
  if (Ptr<Demuxer> d = streamDemuxer()) d->flowTargetAnnounced(this);
}

void StreamAdapter::doThis() {
  announcedIs(true);
  vekInstantiateSerialize();
}

void StreamAdapter::doFixChildFlags(const Ptr<StreamAdapter>& child) {
  if (!child) return;
  // The owner's serializer hands the child over once its announcement is written: the
  // peer knows the child's id, and references to the child may go out.
  if (child->entityId_) child->announcedIs(true);
  // Copies the parent's two flow bits to the child and leaves its others alone. If the parent
  // isn't flow controlled, the child needs its own flow straight away.
  constexpr Vek_BitSet m = outputFlag | flowControlledFlag;
  child->vek_bitSetIs((child->flags() & ~m) | (flags() & m));
  child->ensureImmediateFlow();
}

// May run more than once: an existing id is kept. A new one needs a reverse log, since that is
// what the demultiplexer is made from, and a demultiplexer not yet closed. Otherwise the id stays
// 0 and ensureImmediateFlow() does nothing.
void StreamAdapter::vekOnInit() {
  if (!entityId_ && out_ && out_->reverseLog()) {
    Ptr<Demuxer> d = Demuxer::demuxerIs(out_);
    Entity::VekNboAttrLogSa* self = asEntityAdapter(this);
    if (self && d->state() < Demuxer::closed) {
      const EntityId id = d->newEntityId(false);
      d->adapterIs(id, Ptr<Entity::VekNboAttrLogSa>(self));
      entityId_ = id;
    }
  }
  ensureImmediateFlow();
}

// Creates a flow for an adapter that has an id, has no flow yet and isn't flow controlled. It
// starts with owesNothing, unlike vekInstantiateSerialize(), which starts at 0 to write the
// attributes.
void StreamAdapter::ensureImmediateFlow() {
  if (flag(flowControlledFlag) || flow_ || !entityId_) return;
  Entity::VekNboAttrLogSa* self = asEntityAdapter(this);
  if (Ptr<Demuxer> d = streamDemuxer(); d && self) {
    d->createFlowOut(Ptr<Entity::VekNboAttrLogSa>(self), ConnectDesc(), false,
                     FlowOut::owesNothing);
  }
}

void StreamAdapter::doEntityIdIs(EntityId id, const Ptr<Demuxer>& demuxer, bool announced) {
  if (!demuxer)
    throw InternalException("entity id " + std::to_string(id) + " bound without a demultiplexer");
  Entity::VekNboAttrLogSa* self = asEntityAdapter(this);
  if (!self) throw InternalException("only an entity's stream adapter takes an entity id");
  // Keeps the adapter alive while its old registration, possibly the last other reference, is
  // removed.
  Ptr<Entity::VekNboAttrLogSa> hold(self);
  if (id != entityId_) {
    // The order matters. Going from id 5 to 9, the adapter is registered under 9, asked whether 5
    // still owes a flow, and then 5 is deleted, provided it still maps to this adapter. The debt
    // must be read before that deletion, and is scheduled again once entityId_ is 9.
    demuxer->adapterIs(id, hold);
    const EntityId old = entityId_;
    const bool owed = old && demuxer->flowOwed(old);
    if (old && demuxer->adapter(old) == hold) demuxer->reactorDel(old);
    entityId_ = id;
    if (owed) demuxer->flowScheduleIs(this);
  }
  if (announced) announcedIs(true);
}

// Switching off keeps the id and the flow; switching on fetches whatever is still lacking.
void StreamAdapter::hasNotificationActiveIs(bool b) {
  if (b == hasNotificationActive()) return;
  // The stream adapter never stands in a reactor list; only the flag moves.
  flagIs(notificationActiveBit, b);
  if (b) vekOnInit();
}

AttributeId StreamAdapter::handleAttrFlowOut(AttributeId) { return 0; }

void StreamAdapter::vekInstantiateSerialize() {
  Entity::VekNboAttrLogSa* self = asEntityAdapter(this);
  Ptr<Demuxer> d = streamDemuxer();
  if (!self || !d || !entityId_) return;
  std::vector<AttributeId> aborts;
  // A fresh flow replaces the old one, but the peer may still hold partial values. If the old flow
  // had an abort pending for attribute 3 and was halfway through attribute 7, the new flow gets
  // aborts for both. They must be collected before flowOutDrop().
  if (Ptr<FlowOut> old = flow_) {
    aborts = old->pendingAborts();
    if (old->valueIter()) aborts.push_back(old->valueIterAttrId());
    flowOutDrop();
  }
  Ptr<FlowOut> f = d->createFlowOut(Ptr<Entity::VekNboAttrLogSa>(self), ConnectDesc(), false, 0);
  if (f) {
    for (AttributeId id : aborts) f->pendingAbortIs(id);
  }
}

// A record that reaches this point is counted, and its payload isn't read here.
void StreamAdapter::doBaseVekNboAttrLogSaMsg(AttributeId, DeserializationOptions, unsigned,
                                             const Ptr<In>&) {
  if (Ptr<Demuxer> d = streamDemuxer()) d->unhandledRecordsInc();
}

Ptr<FlowOut> StreamAdapter::flowOutIs(const Ptr<Out>& out, const ConnectDesc& desc, bool flag,
                                      AttributeId start) {
  return make<FlowOut>(out, Ptr<Entity::VekNboAttrLogSa>(asEntityAdapter(this)), desc, flag, start);
}

// Ends a resynchronisation midway. The attribute id is taken before the value leaves the flow,
// because the abort has to name it, and the adapter is scheduled so that the abort is sent.
void StreamAdapter::freeResyncState(const Ptr<FlowOut>& flow) {
  if (!flow) return;
  flow->bookmarkIs(nullptr);
  if (flow->valueIter()) {
    // The peer holds part of that text: it must drop it before a new one starts.
    const AttributeId aid = flow->valueIterAttrId();
    flow->vekFlowOutValueDeq();
    flow->pendingAbortIs(aid);
    if (Ptr<Demuxer> d = streamDemuxer()) d->flowScheduleIs(this);
  }
}

void StreamAdapter::vekUnmount() noexcept {
  if (!entityId_) return;
  Ptr<StreamAdapter> hold(this);
  if (Ptr<Demuxer> d = streamDemuxer()) {
    // The id may have been bound to another adapter meanwhile, whose registration must stay.
    if (d->adapter(entityId_).ptr() == this) d->reactorDel(entityId_);
  }
  entityId_ = 0;
  announced_ = false;
}

void StreamAdapter::flowOutDrop() noexcept {
  if (flow_) flow_->vekStreamAdapterDetach();
  flow_ = nullptr;
}

// ---- Entity::VekNboAttrLogSa ----

Entity::VekNboAttrLogSa::VekNboAttrLogSa(Vek_BitSet flags, unsigned value, const Ptr<Out>& out,
                                         PtrInterface* entry)
    : StreamAdapter(flags, value, out, entry) {}

Entity::VekNboAttrLogSa::~VekNboAttrLogSa() = default;

Entity* Entity::VekNboAttrLogSa::vekNotifierEntity() const {
  return const_cast<Entity*>(dynamic_cast<const Entity*>(notifier()));
}

Entity* Entity::VekNboAttrLogSa::vekNotifierEntity() {
  // The cast to const picks the const overload; a plain call would recurse forever.
  return std::as_const(*this).vekNotifierEntity();
}

void Entity::VekNboAttrLogSa::handleAttrDeserialization(AttributeId id,
                                                        DeserializationOptions options,
                                                        unsigned size, const Ptr<In>& in) {
  doBaseVekNboAttrLogSaMsg(id, options, size, in);
}

// Acts on the end or abort of the attribute that the flow is on. The flow is deleted unless it
// still holds partial values, in which case it is merely reset for the next transaction.
void Entity::VekNboAttrLogSa::handleAttrTransaction(AttributeId id, AttrTransactionType type,
                                                    unsigned) {
  if (type != end && type != abort) return;
  Ptr<Demuxer> d = streamDemuxer();
  if (!d || !entityId()) return;
  Ptr<NboAttrLog::FlowIn> f = d->flowIn(entityId());
  if (!f || f->aid() != id) return;
  if (f->hasPartials()) {
    f->aidIs(0);
    f->handlingTransactionIs(false);
  } else {
    d->flowInDel(entityId());
  }
}

// The reference keeps the adapter alive through the unmount. A null output leaves it disconnected,
// without an id or a flow; with a real one, an active adapter gets a new id.
void Entity::VekNboAttrLogSa::doRemountSelf(const Ptr<Out>& out) {
  Ptr<VekNboAttrLogSa> hold(this);
  vekUnmount();
  flowOutDrop();
  outIs(out);
  if (out && hasNotificationActive()) vekOnInit();
}

// Announces an entity under the orphan target, so it must carry its own type, name and id. All
// checks come before the first write, so a refusal leaves no half-written message.
void Entity::VekNboAttrLogSa::doSerializeOrphan() {
  Ptr<Out> out = nboAttrLogOut();
  Ptr<Entity> e(vekNotifierEntity());
  if (!out || !e)
    throw InternalException(
        "doSerializeOrphan: the stream adapter has no output or no entity; announce the "
        "adapter that the entity's vekNboAttrLogSaIs gives for a connection's Endpoint::out()");
  const VekType* type = e->fwkType();
  const Name qualified = type ? type->qualifiedName() : Name();
  if (qualified.empty()) {
    throw InternalException("orphan announcement of " + e->fullName().string() +
                            ", whose type is not published");
  }
  if (!entityId()) vekOnInit();
  // Still 0 if the output has no reverse log or its demultiplexer is closed.
  if (!entityId()) {
    throw InternalException("orphan announcement of " + e->fullName().string() +
                            " on a connection without input: an announcement needs the peer's "
                            "demultiplexer (use an Endpoint's out())");
  }
  out->nextHeaderIs(
      NboAttrLog::MsgHeader{Demuxer::orphanTargetId, orphanRecordId, true, 0, 0, false});
  *out << Out::TransactToken::begin;
  out->currentPayloadSectionIs(Out::PayloadSection::type);
  *out << NboAttrLog::asTypeId(NboAttrLog::typeIdOf(qualified.view()));
  out->currentPayloadSectionIs(Out::PayloadSection::arguments);
  *out << e->name();
  out->currentPayloadSectionIs(Out::PayloadSection::entity);
  *out << NboAttrLog::asEntityId(entityId()) << Out::TransactToken::end;
  // Runs after the end token: the attributes must follow the announcement that gives the peer the
  // id.
  doThis();
}

void Entity::VekNboAttrLogSa::onZeroReferences() { vekUnmount(); }

// ---- Entity's attribute-log slots ----

Ptr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSa(const Ptr<const Out>& out) const {
  return const_cast<Entity*>(this)->vekNboAttrLogSa(out);
}

Ptr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSa(const Ptr<const Out>&) {
  return Ptr<VekNboAttrLogSa>();
}

Ptr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSaForMsgChannel(
    const Ptr<VekNboAttrLogSa>&) const {
  return Ptr<VekNboAttrLogSa>();
}

// Asking for an adapter to be made is an error here, whereas looking one up or deleting one
// returns null.
ValidPtr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSaIs(PtrInterface::NotifieeConst::Vek_BitSet,
                                                            unsigned, const Ptr<Out>&,
                                                            PtrInterface*) {
  throw UnsupportedOperationException("vekNboAttrLogSaIs: " + fullName().string() +
                                      " has no attribute-log stream adapter");
}

Ptr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSaDel(const Ptr<const Out>&) {
  return Ptr<VekNboAttrLogSa>();
}

// Disconnects the entity's adapter on each connection the global manager lists, by remounting it
// on no output.
void Entity::vekConnectionsLeave() {
  for (const Ptr<Demuxer>& d : globalNboAttrLogDemuxerManager().nboDemuxerIterator()) {
    if (Ptr<VekNboAttrLogSa> a = vekNboAttrLogSa(Ptr<const Out>(d->out())))
      a->doRemountSelf(nullptr);
  }
}

// With create, an existing adapter may obtain an id, but no adapter is made. The first reason that
// applies wins: no adapter, no id, not announced. For an unannounced adapter with id 12 the result
// is 12, unless mustBeAnnounced is set; then it is 0, or an exception with mustExist.
EntityId Entity::entityId(const Ptr<Out>& out, bool create, bool mustBeAnnounced,
                          bool mustExist) const {
  Ptr<VekNboAttrLogSa> a = out ? vekNboAttrLogSa(Ptr<const Out>(out)) : Ptr<VekNboAttrLogSa>();
  if (a && !a->entityId() && create) a->vekOnInit();
  const char* missing = !a                                   ? "has no stream adapter on the output"
                        : !a->entityId()                     ? "has no entity id on the output"
                        : mustBeAnnounced && !a->announced() ? "is not announced to the peer yet"
                                                             : nullptr;
  if (!missing) return a->entityId();
  if (mustExist) throw EntityIdUnavailableException(fullName().string() + " " + missing);
  return 0;
}

}  // namespace Vek
