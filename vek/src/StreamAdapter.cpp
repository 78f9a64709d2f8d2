/*
 * Keeps the state that ties entities to stream adapters on a connection. Each adapter reaches its
 * demuxer through its output's reverse log, which is the key of a process-wide map; vekOnInit
 * takes a new id there and doEntityIdIs binds the adapter to it. createFlowOut gives an adapter
 * its flow-out object, which holds a saved text cursor and the ids of pending aborts. The
 * process-wide maps take no lock, so calls that touch them must not overlap between threads. Many
 * hooks of StreamAdapter and Entity are plain defaults that do nothing, return null or throw.
 */
#include <Vek/StreamAdapter.h>

#include <algorithm>
#include <string>

namespace Vek {

namespace NboAttrLog {

FlowOut::FlowOut(const Ptr<Out>& out, const Ptr<Entity::VekNboAttrLogSa>& adapter,
                 const ConnectDesc& desc, bool flag, AttributeId start)
    : out_(out), adapter_(adapter.ptr()), desc_(desc), start_(start), flag_(flag) {}

FlowOut::~FlowOut() = default;

void FlowOut::secondBookmark() { throw InternalException("FlowOut: a bookmark is saved already"); }

void FlowOut::badBookmark(const std::type_info&) const {
  throw InternalException("FlowOut: no bookmark of that key type");
}

// Holds one cursor at a time: it must be taken with vekFlowOutValueDeq before another is saved.
void FlowOut::vekFlowOutValueEnq(const TextCursor& c, AttributeId aid) {
  if (cursor_) throw InternalException("FlowOut: a text cursor is saved already");
  cursor_ = c;
  cursorAttrId_ = aid;
}

std::optional<TextCursor> FlowOut::vekFlowOutValueDeq() noexcept {
  std::optional<TextCursor> c = std::move(cursor_);
  // Moving from an optional leaves it engaged, so without this reset hasDirtyAttributes would stay
  // true and the next save would throw.
  cursor_.reset();
  cursorAttrId_ = 0;
  return c;
}

// Adds an id once only; asking again for a pending id changes nothing.
void FlowOut::pendingAbortIs(AttributeId id) {
  if (!pendingAbort(id)) aborts_.push_back(id);
}

void FlowOut::pendingAbortDel(AttributeId id) noexcept {
  std::erase(aborts_, id);
}

bool FlowOut::pendingAbort(AttributeId id) const noexcept {
  return std::find(aborts_.begin(), aborts_.end(), id) != aborts_.end();
}

bool FlowOut::hasDirtyAttributes() const { return !aborts_.empty() || cursor_.has_value(); }

Demuxer::Demuxer() noexcept = default;
Demuxer::~Demuxer() = default;

// Returns the adapter's present flow-out if it has one; the description, flag and start passed are
// then ignored.
Ptr<FlowOut> Demuxer::createFlowOut(Entity::VekNboAttrLogSa* sa, const ConnectDesc& desc, bool flag,
                                    AttributeId start) {
  if (!sa) throw InternalException("createFlowOut: no stream adapter");
  if (sa->flowOut()) return sa->flowOut();
  // flowOutIs builds the object and vekFlowOutIs hands it to the adapter, whose flowOut() is
  // tested above.
  Ptr<FlowOut> f = sa->flowOutIs(sa->nboAttrLogOut(), desc, flag, start);
  sa->vekFlowOutIs(f);
  return f;
}

// Unbinds an id and returns its adapter, whose reference was moved out of the map, so the caller
// decides how long it lives. An unknown id gives null.
Ptr<Entity::VekNboAttrLogSa> Demuxer::reactorDel(EntityId id) {
  auto it = adapters_.find(id);
  if (it == adapters_.end()) return nullptr;
  Ptr<Entity::VekNboAttrLogSa> sa = std::move(it->second);
  adapters_.erase(it);
  // Only odd ids have an entry in unified_, keyed by the id without its low bit: id 5 uses
  // bitReverse(2), id 4 has none.
  if (id & 1) unified_.erase(bitReverse(static_cast<std::uint32_t>(id >> 1)));
  return sa;
}

Ptr<Entity::VekNboAttrLogSa> Demuxer::adapter(EntityId id) const {
  auto it = adapters_.find(id);
  return it == adapters_.end() ? nullptr : it->second;
}

// Binds or rebinds an id without looking at who held it, so a caller that cares must check first,
// as doEntityIdIs does; a null adapter unbinds.
void Demuxer::adapterIs(EntityId id, const Ptr<Entity::VekNboAttrLogSa>& sa) {
  if (!sa) {
    reactorDel(id);
    return;
  }
  adapters_[id] = sa;
  if (id & 1) unified_[bitReverse(static_cast<std::uint32_t>(id >> 1))] = id;
}

Ptr<Entity::VekNboAttrLogSa> Demuxer::unifiedAdapter(EntityId id) const {
  auto it = unified_.find(bitReverse(static_cast<std::uint32_t>(id >> 1)));
  // The key drops the low bit, so 4 and 5 share one. Comparing the full id makes a query for 4
  // fail when the entry belongs to 5.
  if (it == unified_.end() || it->second != id) return nullptr;
  return adapter(id);
}

// An id of 0 stands for none and removes the entry.
void Demuxer::entityIdIs(const Entity* e, EntityId id) {
  if (id) {
    entityIds_[e] = id;
  } else {
    entityIds_.erase(e);
  }
}

std::optional<EntityId> Demuxer::entityId(const Entity* e) const {
  auto it = entityIds_.find(e);
  if (it == entityIds_.end()) return std::nullopt;
  return it->second;
}

}  // namespace NboAttrLog

namespace {

// Allocated once and never destroyed, so it can still be used while other static objects are being
// torn down. The keys are bare pointers that do not keep a log alive: an entry should be removed
// before its log goes, or a new log at that address would find the old demuxer.
std::unordered_map<const NboAttrLog::In*, Ptr<NboAttrLog::Demuxer>>& demuxers() {
  static auto* m = new std::unordered_map<const NboAttrLog::In*, Ptr<NboAttrLog::Demuxer>>();
  return *m;
}

}  // namespace

Ptr<NboAttrLog::Demuxer> demuxFor(const NboAttrLog::In* in) {
  if (!in) return nullptr;
  auto it = demuxers().find(in);
  return it == demuxers().end() ? nullptr : it->second;
}

void demuxForIs(const NboAttrLog::In* in, const Ptr<NboAttrLog::Demuxer>& d) {
  if (d) {
    demuxers()[in] = d;
  } else {
    demuxers().erase(in);
  }
}

namespace {

// Presence of the key is the mark; the stored bool is not read.
std::unordered_map<const NboAttrLog::In*, bool>& marks() {
  static auto* m = new std::unordered_map<const NboAttrLog::In*, bool>();
  return *m;
}

}  // namespace

bool messageChannelMark(const NboAttrLog::In* in) { return in && marks().count(in) != 0; }

void messageChannelMarkIs(const NboAttrLog::In* in, bool b) {
  if (b) {
    marks()[in] = true;
  } else {
    marks().erase(in);
  }
}

StreamAdapter::StreamAdapter(Vek_BitSet flags, unsigned value, const Ptr<NboAttrLog::Out>& out) noexcept
    : out_(out), value_(value) {
  vek_bitSetIs(flags);
}

StreamAdapter::~StreamAdapter() = default;

bool StreamAdapter::isStreamAdapter() const { return true; }

void StreamAdapter::hasNotificationActiveIs(bool b) { PtrInterface::hasNotificationActiveIs(b); }

void StreamAdapter::syncModeIs(SyncMode m) { syncMode_ = m; }

// Goes from the output to its reverse log and on to the demuxer registered for it; a gap at any
// step gives null.
Ptr<NboAttrLog::Demuxer> StreamAdapter::streamDemuxer() const {
  if (!out_) return nullptr;
  Ptr<NboAttrLog::In> in = out_->reverseLog();
  return demuxFor(in.ptr());
}

bool StreamAdapter::prepareImmediateTransmission(AttributeId, bool wait) { return !wait; }
bool StreamAdapter::handlingFlowInFor(AttributeId) const { return false; }
bool StreamAdapter::convertedToWritable(bool) { return false; }

void StreamAdapter::doThrowReadOnly(const VekAttr*) {
  throw InternalException("write through a read-only stream adapter");
}

bool StreamAdapter::continueFlowOut() { return true; }
void StreamAdapter::doThis() {}
void StreamAdapter::doFixChildFlags(StreamAdapter*) {}
// Does nothing once an id is set. Without a demuxer the id stays 0, so a later call can still
// assign one.
void StreamAdapter::vekOnInit() {
  if (entityId_) return;
  if (Ptr<NboAttrLog::Demuxer> d = streamDemuxer()) doEntityIdIs(d->entityIdNew(), d.ptr(), false);
}

// Moves the adapter to a new id. With a demuxer, an id held by another adapter throws before
// anything has changed; with none, just the number is stored.
void StreamAdapter::doEntityIdIs(EntityId id, NboAttrLog::Demuxer* d, bool) {
  if (d) {
    Ptr<Entity::VekNboAttrLogSa> held = d->adapter(id);
    if (held && held.ptr() != this) {
      throw AttrLogEntityException("entity id " + std::to_string(id) + " is bound to another adapter");
    }
    // Drops the old binding only if it still leads to this adapter, so a rebound id is left alone.
    // Going from 3 to 7 removes 3, then binds 7.
    if (entityId_ && entityId_ != id && d->adapter(entityId_).ptr() == this) d->reactorDel(entityId_);
    // The downcast requires this object to be an Entity::VekNboAttrLogSa, so a class derived
    // directly from StreamAdapter must not get here.
    d->adapterIs(id, Ptr<Entity::VekNboAttrLogSa>(static_cast<Entity::VekNboAttrLogSa*>(this)));
  }
  entityId_ = id;
}

// The flow-out was made for the old output, so it is let go and createFlowOut can make a new one.
// The entity id is kept.
void StreamAdapter::doRemountSelf(const Ptr<NboAttrLog::Out>& out) {
  flowOut_ = nullptr;
  out_ = out;
}

void StreamAdapter::vekInstantiateSerialize() {}
AttributeId StreamAdapter::handleAttrFlowOut(AttributeId) { return 0; }
void StreamAdapter::handleAttrTransaction(AttributeId, AttrTransactionType, std::uint32_t) {}

// Writes a header for this entity and attribute, then the type as a number between the begin and
// end tokens. With no output it does nothing.
void StreamAdapter::sendTransactionMarker(AttributeId id, AttrTransactionType type, std::uint32_t) {
  if (!out_) return;
  out_->nextHeaderIs({entityId_, id, true, 0, 0, false});
  *out_ << Connection::Out::TransactToken::begin << static_cast<unsigned>(type)
        << Connection::Out::TransactToken::end;
}

Ptr<NboAttrLog::FlowOut> StreamAdapter::flowOutIs(const Ptr<NboAttrLog::Out>& out,
                                                  const ConnectDesc& desc, bool flag,
                                                  AttributeId start) {
  return make<NboAttrLog::FlowOut>(
      out, Ptr<Entity::VekNboAttrLogSa>(static_cast<Entity::VekNboAttrLogSa*>(this)), desc, flag, start);
}

void StreamAdapter::doSerializeOrphan() {}
void StreamAdapter::freeResyncState(const Ptr<NboAttrLog::FlowOut>&) {}
void StreamAdapter::doNotification(AttributeId, void*) {}

void StreamAdapter::vekDoZombieReactors(bool b) { vekMarkedForDeletionIs(b); }

Entity::VekNboAttrLogSa::VekNboAttrLogSa(Vek_BitSet flags, unsigned value,
                                         const Ptr<NboAttrLog::Out>& out,
                                         PtrInterface* msgChannelEntry) noexcept
    : StreamAdapter(flags, value, out), msgChannelEntry_(msgChannelEntry) {}

Entity::VekNboAttrLogSa::~VekNboAttrLogSa() = default;

// Null if the notifier is not an Entity.
const Entity* Entity::VekNboAttrLogSa::vekNotifierEntity() const {
  return dynamic_cast<const Entity*>(notifier());
}

Entity* Entity::VekNboAttrLogSa::vekNotifierEntity() {
  return const_cast<Entity*>(dynamic_cast<const Entity*>(notifier()));
}

Ptr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSa(const Ptr<const NboAttrLog::Out>& out) const {
  // The cast selects the non-const overload; without it this function would call itself forever.
  return const_cast<Entity*>(this)->vekNboAttrLogSa(out);
}

Ptr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSa(const Ptr<const NboAttrLog::Out>&) { return nullptr; }

Ptr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSaForMsgChannel(const Ptr<VekNboAttrLogSa>&) const {
  return nullptr;
}

ValidPtr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSaIs(std::uint32_t, unsigned,
                                                             const Ptr<NboAttrLog::Out>&, PtrInterface*) {
  throw InternalException("entity has no stream adapter class");
}

Ptr<Entity::VekNboAttrLogSa> Entity::vekNboAttrLogSaDel(const Ptr<const NboAttrLog::Out>&) {
  return nullptr;
}

// Tries the adapter's own id first, where 0 counts as none, then the demuxer's entity table. It
// throws instead of returning 0 when neither knows the entity.
EntityId Entity::entityId(const Ptr<NboAttrLog::Out>& out, bool, bool, bool) const {
  if (!out) throw EntityIdUnavailableException("entity id: no output");
  Ptr<VekNboAttrLogSa> sa = vekNboAttrLogSa(Ptr<const NboAttrLog::Out>(out));
  if (sa && sa->entityId()) return sa->entityId();
  Ptr<NboAttrLog::In> in = out->reverseLog();
  if (Ptr<NboAttrLog::Demuxer> d = demuxFor(in.ptr())) {
    if (auto id = d->entityId(this)) return *id;
  }
  throw EntityIdUnavailableException("entity " + std::string(fullName().view()) +
                                     " has no id on the connection yet");
}

}  // namespace Vek
