// The receiving side of the stream adapters, written once per kind of attribute: the
// entry of a received record with its guards and modes, the readers and appliers of
// scalars, enums, references, chunked texts, keyed entries and deletions, owned-child
// announcements with their binding, bundles, the sync-mode record, and the transaction
// markers with their sweeps. The generated handleAttrDeserialization and
// handleAttrTransaction of each type name the attributes and call in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <Vek/Channel/Demuxer.h>
#include <Vek/Channel/FlowIn.h>
#include <Vek/Channel/In.h>
#include <Vek/Channel/MsgChannel.h>
#include <Vek/Entity.h>
#include <Vek/Exception.h>

#include "AttrLogRuntime.h"

namespace Stage::AttrLog {

using In = Vek::NboAttrLog::In;
using FlowIn = Vek::NboAttrLog::FlowIn;
using TransactionType = Vek::StreamAdapter::AttrTransactionType;

inline constexpr Flags readOnlyProxyBit = 0x8;
// Record ids of a bundle.
inline constexpr Vek::AttributeId bundleRecordId = 144;
// Bytes of one signed 32-bit item and of one entity-id item on the wire.
inline constexpr std::size_t intItemBytes = 5;
inline constexpr std::size_t entityIdItemBytes = 9;

// One received record as its handler sees it.
struct Record {
  Sa& sa;
  Vek::AttributeId id;
  unsigned size;
  In& in;
  bool echo;
  // The adapter's FlowIn when the record arrived, held for the call; null when it had none.
  FlowIn* flowIn;
  std::size_t unreadAtStart = 0;
  // A bundle's offset of the child adapter's id; 0 for every other record.
  std::size_t childIdOffset = 0;
  // The adapter's demultiplexer, for the call; null when it has none.
  Vek::NboAttrLog::Demuxer* demux = nullptr;
  // The adapter's entity, never null; the type's handler holds it for the call (EntityHold)
  // unless holdEntity is false: a record that a dispatch hands a counting adapter, whose
  // entity the adapter holds, or once it leaves it, the dispatch (bindNotifier).
  Vek::Entity* entity = nullptr;
  bool holdEntity = true;

  std::size_t consumed() const noexcept { return unreadAtStart - in.unreadBytes(); }
  // The constrainer entry, when the adapter has one, holds dependent data now.
  void dataMode() const {
    if (auto* c = sa.constrainerEntry())
      c->modeIs(Vek::MsgChannel::Constrainer::VekEntry::dataMode);
  }
};

// Holds the record's entity (never null) for the call of its handler, unless the record
// says that it is held already.
class EntityHold {
 public:
  template <class R>
  [[gnu::always_inline]] explicit EntityHold(const R& r) noexcept
      : e_(r.holdEntity ? r.entity : nullptr) {
    if (!e_) return;
    atomic_ = Vek::VFPtrInterface::enableThreadSafePointers;
    e_->newRef(atomic_);
  }
  [[gnu::always_inline]] ~EntityHold() {
    if (e_) e_->deleteRef(atomic_);
  }
  EntityHold(const EntityHold&) = delete;
  EntityHold& operator=(const EntityHold&) = delete;

 private:
  const Vek::Entity* const e_;
  bool atomic_;  // set while e_ is held
};

// A value of type T from the input: the framework's reader of a plain type, or the value
// type's stream constructor.
template <class T>
[[gnu::always_inline]] inline T read(In& in) {
  if constexpr (std::is_same_v<T, bool>) {
    return in.nextbool();
  } else if constexpr (std::is_same_v<T, unsigned int>) {
    return in.nextU32();
  } else if constexpr (std::is_same_v<T, double>) {
    return in.nextSeconds();
  } else if constexpr (std::is_same_v<T, Vek::String8>) {
    return in.nextString();
  } else if constexpr (std::is_same_v<T, Vek::Name>) {
    return Vek::Name(in.nextString());
  } else {
    return T(&in, Vek::streamBogon);
  }
}

// The next entity id of the input, left unread.
inline Vek::EntityId peekEntityId(In& in) {
  const std::size_t at = in.position();
  const Vek::EntityId id = in.nextEntityId();
  in.positionIs(at);
  return id;
}

// A bundle (144 or -144): finds the embedded record's id among `scanned` (and their
// negations) and moves the input to its payload. Every offset the peer gives is checked
// against the record before anything is applied.
inline void bundle(Record& r, std::initializer_list<Vek::AttributeId> scanned) {
  const std::size_t total = r.unreadAtStart;
  const std::size_t length = r.in.nextU16();
  const std::size_t offset = r.in.nextU16();
  const std::size_t head = r.consumed();
  if (length < head || length > total) {
    throw Vek::AttrLogRecordException("bundle length " + std::to_string(length) +
                                      " outside its record of " + std::to_string(total) + " bytes");
  }
  while (r.consumed() + intItemBytes <= length) {
    const int word = r.in.nextint();
    bool named = false;
    for (Vek::AttributeId id : scanned) named = named || word == id || word == -id;
    if (!named) continue;
    r.in.nextBytes(static_cast<std::ptrdiff_t>(length - r.consumed()));
    r.id = word;
    break;
  }
  if (r.id > 0) r.in.nextU32();
  if (r.id > 0 && r.id != bundleRecordId) {
    // An announcement: its child's id is read at the offset.
    if (offset != 0 && (offset < head || offset + entityIdItemBytes > total)) {
      throw Vek::AttrLogRecordException("bundle child-id offset " + std::to_string(offset) +
                                        " leaves no entity id inside its record of " +
                                        std::to_string(total) + " bytes");
    }
    r.childIdOffset = offset;
  }
}

// Live again: an entity held in a directory has its directory entry told (state 3),
// with 0x10 cleared first so that what the entry changes is sent.
inline void liveInDirectory(Sa& sa) {
  Vek::Entity* e = sa.vekNotifierEntity();
  if (!e) return;
  const Vek::Ptr<Vek::Dir> dir = dynamic_cast<Vek::Dir*>(e->parent().ptr());
  if (!dir) return;
  { Sa::IsActiveClearAnchor clear(&sa); }
  const Vek::Ptr<Vek::Dir::Entry> entry = dir->entry(e->name());
  if (entry && entry->entity() == e) entry->syncStateIs(3);
}

// The sync-mode record: the mode goes to this entity's adapter on every demultiplexer
// that has it under this adapter's unified id, each with 0x2000 set around the call.
inline void syncModeRecord(Record& r) {
  const auto mode = Vek::StreamAdapter::SyncModeInstance(r.in.nextU32());
  if (r.sa.hasUnifiedEntityId()) {
    for (const Vek::Ptr<Vek::NboAttrLog::Demuxer>& d :
         Vek::globalNboAttrLogDemuxerManager().nboDemuxerIterator()) {
      Vek::Ptr<Sa> a = d->adapter(r.sa.entityId());
      if (!a || a->vekNotifierEntity() != r.sa.vekNotifierEntity()) continue;
      Sa::SyncModeAnchor passing(a.ptr());
      a->syncModeIs(mode);
    }
  }
  if (auto* c = r.sa.constrainerEntry())
    c->modeIs(Vek::MsgChannel::Constrainer::VekEntry::syncMode);
  if (mode == Vek::StreamAdapter::SyncMode::live) liveInDirectory(r.sa);
}

// A read-only proxy refuses a received write unless the adapter takes it all the same.
inline void readOnlyRefusal(Sa& sa, Vek::AttributeId id) {
  if (sa.readOnlyRemoteOk(id) || sa.convertedToWritable(false)) return;
  const Vek::Entity* e = sa.vekNotifierEntity();
  const Vek::Ptr<Out>& out = sa.nboAttrLogOut();
  throw Vek::InternalException(
      "write-update from readonly proxy: " + (e ? e->fullName().string() : std::string()) +
      " peerName: " + (out ? out->peerName().string() : std::string()));
}

inline void readOnlyCheck(Sa& sa, Vek::AttributeId id) {
  if (sa.flag(readOnlyProxyBit)) readOnlyRefusal(sa, id);
}

// A record for an adapter whose entity is gone.
[[noreturn, gnu::noinline]] inline void missingEntity(Vek::AttributeId id) {
  throw Vek::InternalException("attribute-log record " + std::to_string(id) +
                               " for a stream adapter without its entity");
}

// The general form of deserialize: every record, echoed or applied.
template <class Handle>
[[gnu::noinline]] void deserializeRecord(Sa& sa, Vek::AttributeId id,
                                         Vek::StreamAdapter::DeserializationOptions options,
                                         unsigned size, const Vek::Ptr<In>& in,
                                         std::initializer_list<Vek::AttributeId> scanned,
                                         Handle& handle) {
  const bool echo = static_cast<bool>(in);
  In* input = in.ptr();
  if (!input) {
    const Vek::Ptr<Out>& out = sa.nboAttrLogOut();
    input = out ? out->reverseLogRaw() : nullptr;
    if (!input) return;
  }
  if (!echo && sa.flag(Bit::applying))
    throw Vek::InternalException("entity reactor is already active");
  // A dispatch under way holds the demultiplexer and its input, and the adapter it hands
  // a record to; else they are held here.
  Vek::NboAttrLog::Demuxer* const demux = sa.streamDemuxerRaw();
  struct Held {
    Vek::Ptr<Vek::NboAttrLog::Demuxer> demux;
    Vek::Ptr<In> input;
    Vek::Ptr<Sa> adapter;
  };
  std::optional<Held> held;
  if (echo || !demux || !demux->dispatching() || demux->recordAdapter() != &sa) {
    held.emplace();
    if (!demux || !demux->dispatching()) {
      held->demux = demux;
      if (!echo) held->input = input;
    }
    if (!echo) held->adapter = &sa;
  }
  Sa::IsActiveHeldAnchor active(echo ? nullptr : &sa);
  if (!echo) readOnlyCheck(sa, id);
  Vek::Entity* const entity = std::as_const(sa).vekNotifierEntity();
  if (!entity) missingEntity(id);
  Record r{sa, id, size, *input, echo, nullptr};
  r.entity = entity;
  r.unreadAtStart = input->unreadBytes();
  if (scanned.size() != 0 && (id == bundleRecordId || id == -bundleRecordId)) bundle(r, scanned);
  r.demux = demux;
  Vek::Ptr<FlowIn> flowIn;
  if (demux && demux->flowIns() != 0 && sa.entityId()) {
    flowIn = demux->flowIn(sa.entityId());
    r.flowIn = flowIn.ptr();
  }
  if (r.id == Vek::StreamAdapter::syncModeRecordId) {
    syncModeRecord(r);
    return;
  }
  if (!handle(r)) sa.doBaseVekNboAttrLogSaMsg(id, options, size, in);
}

// handleAttrDeserialization of every type. In null applies the record from the
// connection's own input (apply mode, 0x10 set for the call); an input given echoes it.
// `handle(source)` runs the type's handler of the record's id and returns false for an
// id the type does not handle, which goes to the base handler unchanged; each case takes
// its Record from the source with record(). `scanned`: the ids a bundle may name; none
// for a type that takes no bundles.
template <class A, class Handle>
[[gnu::always_inline]] inline void deserialize(A& sa, Vek::AttributeId id,
                                               Vek::StreamAdapter::DeserializationOptions options,
                                               unsigned size, const Vek::Ptr<In>& in,
                                               std::initializer_list<Vek::AttributeId> scanned,
                                               Handle&& handle) {
  deserializeRecord(sa, id, options, size, in, scanned, handle);
}

// A record that the dispatch hands handleAttrRecord, before its Record is made.
struct Dispatched {
  Sa& sa;
  In& in;
  Vek::AttributeId id;
  unsigned size;
  Vek::Entity* entity;
  bool holdEntity;
};

// The same for a record whose id is known where it is handled: Id.
template <Vek::AttributeId Id>
struct DispatchedOf {
  static constexpr Vek::AttributeId id = Id;
  Sa& sa;
  In& in;
  unsigned size;
  Vek::Entity* entity;
  bool holdEntity;
};

// The Record of a case: the general form's own, or one made from a dispatched record
// (applied, no FlowIn, no bundle: nothing reads consumed(), and unreadAtStart stays 0).
[[gnu::always_inline]] inline Record& record(Record& r) noexcept { return r; }
template <class D>
[[gnu::always_inline]] inline Record record(const D& d) noexcept {
  Record r{d.sa, d.id, d.size, d.in, false, nullptr};
  r.entity = d.entity;
  r.holdEntity = d.holdEntity;
  r.demux = d.in.demuxer();
  return r;
}

// The adapter's entity for a dispatched record of id.
template <class A>
[[gnu::always_inline]] inline Vek::Entity* dispatchedEntity(A& sa, Vek::AttributeId id) {
  Vek::Entity* entity = sa.vekNotifierBound();
  if (!entity) {
    entity = std::as_const(sa).A::vekNotifierEntity();
    if (!entity) missingEntity(id);
  }
  return entity;
}

// handleAttrRecord of every type: the steps of the general form without the tests that
// the dispatch made (see Vek::Entity::VekNboAttrLogSa::handleAttrRecord); a bundle and the
// sync mode take the general form. The entity is the adapter type's own, A. A function of its own,
// as dispatchedOf below: handleAttrRecord only chooses between them.
template <class A, class Handle>
[[gnu::noinline]] void dispatched(A& sa, In& in, Vek::AttributeId id, unsigned size,
                                  std::initializer_list<Vek::AttributeId> scanned, Handle handle) {
  if (id == Vek::StreamAdapter::syncModeRecordId ||
      (scanned.size() != 0 && (id == bundleRecordId || id == -bundleRecordId))) {
    sa.handleAttrDeserialization(id, 0, size, Vek::Ptr<In>());
    return;
  }
  Vek::Entity* const entity = dispatchedEntity(sa, id);
  Sa::IsActiveHeldAnchor active(&sa);
  const Dispatched d{sa, in, id, size, entity, sa.isWeakReference()};
  if (!handle(d)) sa.doBaseVekNboAttrLogSaMsg(id, 0, size, Vek::Ptr<In>());
}

// The same for a record of Id, an attribute of the type's (neither a bundle nor the sync
// mode), in a function of its own, which handleAttrRecord's switch enters as its last step
// with its own arguments.
template <Vek::AttributeId Id, class A>
[[gnu::noinline]] void dispatchedOf(A& sa, In& in, Vek::AttributeId, unsigned size) {
  static_assert(Id != bundleRecordId && Id != -bundleRecordId &&
                Id != Vek::StreamAdapter::syncModeRecordId);
  Vek::Entity* const entity = dispatchedEntity(sa, Id);
  Sa::IsActiveHeldAnchor active(&sa);
  const DispatchedOf<Id> d{sa, in, size, entity, sa.isWeakReference()};
  if (!sa.vekHandleRecord(d)) sa.doBaseVekNboAttrLogSaMsg(Id, 0, size, Vek::Ptr<In>());
}

// bool, time and value scalars, isNondestructing and the log metadata.
template <class T, class Apply, class Hook>
[[gnu::always_inline]] inline void scalar(Record& r, Apply&& apply, Hook&& hook) {
  const T v = read<T>(r.in);
  if (r.echo) {
    hook();
  } else {
    apply(v);
  }
}

// An enum's number: written as an int, also taken as an unsigned 32-bit word.
inline std::uint32_t enumNumber(In& in) {
  if (in.nextItemTag() == Vek::NboAttrLog::ItemTag::int32)
    return static_cast<std::uint32_t>(in.nextint());
  return in.nextU32();
}

// An enum: a number outside the enum is counted and kept as received.
template <class Enum, class Convert, class Apply, class Hook>
void enumScalar(Record& r, Convert&& convert, Apply&& apply, Hook&& hook) {
  static_assert(std::is_same_v<std::underlying_type_t<Enum>, std::uint32_t>,
                "a received enum holds any 32-bit number");
  const std::uint32_t n = enumNumber(r.in);
  Enum v = static_cast<Enum>(n);
  try {
    Vek::Expect guard(Vek::ExceptionId::range);
    v = convert(n);
  } catch (const Vek::RangeException&) {
    if (Vek::Ptr<Vek::NboAttrLog::Demuxer> d = r.sa.streamDemuxer()) d->unknownEnumsInc(1);
  }
  if (r.echo) {
    hook();
  } else {
    apply(v);
  }
}

// An entity reference: the entity the received id names, of the attribute's type; an id
// that names no entity, or one of another type, changes nothing.
template <class Target, class Apply, class Hook>
void reference(Record& r, Apply&& apply, Hook&& hook) {
  const Vek::Ptr<Target> target = r.in.template nextEntity<Target>();
  r.dataMode();
  if (r.echo) {
    hook();
  } else {
    apply(target);
  }
}

// Drops the partial text of an attribute, and the FlowIn once it serves nothing else.
inline void partialDrop(Sa& sa, FlowIn& f, Vek::AttributeId id) {
  f.partialDel(id);
  if (f.aid() == id) f.aidIs(0);
  if (f.hasPartials() || f.aid() != 0) return;
  if (Vek::Ptr<Vek::NboAttrLog::Demuxer> d = sa.streamDemuxer()) d->flowInDel(sa.entityId());
}

// One chunk of a long text. A text in one record is applied at once; a longer one is
// kept in the adapter's FlowIn, per attribute, until its last chunk. A chunk that fails
// to read drops what was received of the text. A text that grows past maxTextSize is
// refused once and dropped whole: its chunks up to the last one are taken and applied
// never.
template <class Apply, class Hook>
void chunkedText(Record& r, Apply&& apply, Hook&& hook) {
  using Vek::NboAttrLog::PartialText;
  r.dataMode();
  if (r.echo) {
    hook();
    return;
  }
  FlowIn* f = r.flowIn;
  Vek::NboAttrLog::TextSlice slice;
  try {
    if (r.size != 0) {
      Vek::ConnectionInSizeAnchor bound(&r.in, r.size);
      slice = r.in.nextTextSlice();
    }
  } catch (...) {
    const PartialText* pending = f ? f->partial(r.id) : nullptr;
    if (pending && !pending->dropped()) partialDrop(r.sa, *f, r.id);
    throw;
  }
  if (r.size == 0) {
    // Nothing to append: the empty text, unless a text is pending.
    if (f && f->partial(r.id)) return;
    if (f) partialDrop(r.sa, *f, r.id);
    apply(Vek::String8());
    return;
  }
  PartialText local;
  // A text still outstanding with nothing in a FlowIn goes into a new one.
  auto keep = [&] {
    if (!r.demux || !r.sa.entityId()) {
      throw Vek::AttrLogRecordException("text chunk of attribute " + std::to_string(r.id) +
                                        " on a stream adapter without a demultiplexer");
    }
    r.demux->flowInIs(r.sa.entityId())->partialIs(r.id, std::move(local));
  };
  const PartialText* text = &local;
  try {
    if (f) {
      text = &f->partialAppend(r.id, slice);
    } else {
      local.append(slice);
    }
  } catch (const Vek::AttrLogRecordException&) {
    // Refused for its size: the rest of the text is dropped as it arrives.
    if (!f && local.outstanding()) keep();
    if (f && !f->partial(r.id)->outstanding()) partialDrop(r.sa, *f, r.id);
    throw;
  }
  if (text->outstanding()) {
    if (!f) keep();
    return;
  }
  const bool dropped = text->dropped();
  const Vek::String8 value = text->text();
  if (f) partialDrop(r.sa, *f, r.id);
  if (!dropped) apply(value);
}

// Keeps an entry through the sweep at a resynchronisation's end: clears its deletion
// mark. The owner's accessors give const entries; the mark is the sweep's bookkeeping,
// not part of the entry's value. An entry without the mark is left as it is.
[[gnu::always_inline]] inline void sweepKeep(const Vek::PtrInterface* e) noexcept {
  if (e && e->vekMarkedForDeletion())
    const_cast<Vek::PtrInterface*>(e)->vekMarkedForDeletionIs(false);
}

// The end of a received entry: an echo goes to the hook; otherwise the entry is applied
// (v passed on as given, so that a moved value is moved into the mutator), counted and
// kept through the sweep.
template <class Key, class Value, class Apply, class Entry, class Hook>
[[gnu::always_inline]] inline void entryReceived(Record& r, const Key& key, Value&& v,
                                                 Apply&& apply, Entry&& entry, Hook&& hook) {
  if (r.echo) {
    hook(key);
    return;
  }
  apply(key, std::forward<Value>(v));
  if (r.demux) r.demux->entriesReceivedInc();
  sweepKeep(entry(key));
}

// A value-collection or log-queue entry: key, value; applied, its deletion mark cleared.
// `entry(key)` finds the entry after the mutator (null when none is there).
template <class Key, class Value, class Apply, class Entry, class Hook>
[[gnu::always_inline]] inline void keyedEntry(Record& r, Apply&& apply, Entry&& entry,
                                              Hook&& hook) {
  const Key key = read<Key>(r.in);
  Value v = read<Value>(r.in);
  entryReceived(r, key, std::move(v), apply, entry, hook);
}

// keyedEntry for a string key: `keyOf(bytes, found)` gives the key read in place, the key
// of its entry when it has one (a key string is made only for a key without an entry), and
// sets found to that entry (null when none). While `counter()`, the collection's
// modification counter, stands across the mutator, the entry found is still the key's and
// is not looked up again.
template <class Value, class Apply, class KeyOf, class Counter, class Entry, class Hook>
[[gnu::always_inline]] inline void stringKeyedEntry(Record& r, Apply&& apply, KeyOf&& keyOf,
                                                    Counter&& counter, Entry&& entry, Hook&& hook) {
  auto received = [&](std::string_view bytes, const Value& v) __attribute__((always_inline)) {
    std::remove_cvref_t<decltype(entry(std::declval<const Vek::String8&>()))> found = nullptr;
    const Vek::String8 key = keyOf(bytes, found);
    if (r.echo || !found) return entryReceived(r, key, v, apply, entry, hook);
    const auto at = counter();
    apply(key, v);
    if (r.demux) r.demux->entriesReceivedInc();
    sweepKeep(counter() == at ? found : entry(key));
  };
  if constexpr (std::is_same_v<Value, bool>) {
    std::string_view bytes;
    bool v = false;
    if (!r.in.nextShortStringAndBool(bytes, v)) {
      bytes = r.in.nextStringView();
      v = r.in.nextbool();
    }
    received(bytes, v);
  } else {
    const std::string_view bytes = r.in.nextStringView();
    const Value v = read<Value>(r.in);
    received(bytes, v);
  }
}

// The deletion of a keyed entry or owned child: the key alone.
template <class Key, class Delete, class Hook>
[[gnu::always_inline]] inline void deletion(Record& r, Delete&& del, Hook&& hook) {
  const Key key = read<Key>(r.in);
  if (r.echo) {
    hook(key);
  } else {
    del(key);
  }
}

// A reference-collection entry: the target alone; its key is taken from the target.
template <class Target, class KeyOf, class Apply, class Entry, class Hook>
void referenceEntry(Record& r, KeyOf&& keyOf, Apply&& apply, Entry&& entry, Hook&& hook) {
  const Vek::Ptr<Target> target = r.in.template nextEntity<Target>();
  if (r.echo && !target) {
    throw Vek::AttrLogEntityException("reference-collection entry " + std::to_string(r.id) +
                                      " names no entity");
  }
  r.dataMode();
  if (r.echo) {
    hook(keyOf(*target));
    return;
  }
  apply(target);
  if (!target) return;
  if (r.demux) r.demux->entriesReceivedInc();
  sweepKeep(entry(keyOf(*target)));
}

// The child's adapter on the parent's output, when it is of the child type's class.
template <class ChildSa, class Child>
Vek::Ptr<ChildSa> childAdapterOn(const Sa& parent, Child& child) {
  Vek::Ptr<Sa> a = child.vekNboAttrLogSa(Vek::Ptr<const Out>(parent.nboAttrLogOut()));
  return Vek::Ptr<ChildSa>(dynamic_cast<ChildSa*>(a.ptr()));
}

// A child announcement, after its name (and further constructor arguments) was read.
// `create()` is the owner's mutator (the created child's notification binds its adapter
// to the announced id, which stays unread until then), `existing()` the accessor,
// `del()` the deleter and `hook()` the owner adapter's own hook with the name. After the
// mutator the child's adapter must carry the announced id: a bind that failed inside a
// reactor is reported.
template <class ChildSa, class Create, class Existing, class Delete, class Hook>
void childAnnouncement(Record& r, Create&& create, Existing&& existing, Delete&& del, Hook&& hook) {
  if (r.childIdOffset != 0) {
    const auto n =
        static_cast<std::ptrdiff_t>(r.childIdOffset) - static_cast<std::ptrdiff_t>(r.consumed());
    if (n != 0) r.in.nextBytes(n);
  }
  if (r.echo) {
    Vek::Expect guard(Vek::ExceptionId::childCreation);
    hook();
    return;
  }
  auto child = decltype(create())();
  Vek::EntityId announced = 0;
  bool made = true;
  try {
    Vek::Expect guard(Vek::ExceptionId::childCreation);
    announced = peekEntityId(r.in);
    {
      Vek::MsgChannel::DeserializingEidAnchor anchor(announced, r.sa.vekNotifierEntity());
      child = create();
    }
    if (r.sa.flag(Bit::applying)) {
      // The child existed: nothing was notified, so it is bound here.
      made = false;
      announced = peekEntityId(r.in);
      child = existing();
      if (Vek::Ptr<Vek::NboAttrLog::Demuxer> d = r.sa.streamDemuxer()) {
        d->checkEphemeralEntityDeletion(Vek::Ptr<Vek::Entity>(child.ptr()), announced, true);
      }
      hook();
    }
  } catch (const Vek::NameInUseException&) {
    // A child of that name with other constructor arguments: made again as announced.
    del();
    Sa::IsActiveAnchor again(&r.sa);
    child = create();
  }
  Vek::Ptr<ChildSa> bound = child ? childAdapterOn<ChildSa>(r.sa, *child) : nullptr;
  if (!bound || bound->entityId() != announced) {
    throw Vek::AttrLogRecordException("child announcement " + std::to_string(r.id) + " of " +
                                      (child ? child->name().string() : std::string("a child")) +
                                      ": its adapter was not bound to the announced id " +
                                      std::to_string(announced));
  }
  child->vekMarkedForDeletionIs(false);
  if (made && r.demux) r.demux->entitiesAnnouncedInc();
  r.dataMode();
}

// ---- Transaction markers.

// Every marker first: a begin marker opens the adapter's FlowIn when it has none (and no
// sync mode is being passed on); an end marker of the FlowIn's attribute flags it.
inline void transactionFlowIn(Sa& sa, Vek::AttributeId id, TransactionType type) {
  Vek::Ptr<Vek::NboAttrLog::Demuxer> d = sa.streamDemuxer();
  if (!d || !sa.entityId()) return;
  if (Vek::Ptr<FlowIn> f = d->flowIn(sa.entityId())) {
    if (type == Vek::StreamAdapter::end && f->aid() == id) f->handlingTransactionIs(true);
  } else if (type == Vek::StreamAdapter::begin && !sa.flag(Bit::syncPassing)) {
    d->flowInIs(sa.entityId())->aidIs(id);
  }
}

// A marker of a chunked text: abort and end drop its partial text. False when the FlowIn
// holds nothing of the attribute: the marker is then done.
inline bool textTransaction(Sa& sa, Vek::AttributeId id, TransactionType type) {
  Vek::Ptr<Vek::NboAttrLog::Demuxer> d = sa.streamDemuxer();
  Vek::Ptr<FlowIn> f = d && sa.entityId() ? d->flowIn(sa.entityId()) : nullptr;
  if (!f || (f->aid() != id && !f->partial(id))) return false;
  if (type != Vek::StreamAdapter::begin) partialDrop(sa, *f, id);
  return true;
}

// Marks every entry of a keyed collection at a begin marker, deletes the entries still
// marked at an end marker; an abort does nothing. The walk passes again while a pass
// changes the collection. `walk()` gives an iterator at the first entry, `counter()`
// the change counter; `mark(entry)` and `marked(entry)` set and read an entry's mark;
// `del(entry)` deletes it, with 0x10 set so that the adapter sends nothing back.
// Returns the passes walked.
template <class Walk, class Counter, class Mark, class Marked, class Delete>
unsigned sweep(Sa& sa, TransactionType type, Walk&& walk, Counter&& counter, Mark&& mark,
               Marked&& marked, Delete&& del) {
  if (type != Vek::StreamAdapter::begin && type != Vek::StreamAdapter::end) return 0;
  for (unsigned passes = 1;; ++passes) {
    const auto before = counter();
    for (auto it = walk(); it.ptr(); ++it) {
      if (type == Vek::StreamAdapter::begin) {
        mark(*it);
      } else if (marked(*it)) {
        Sa::IsActiveAnchor active(&sa);
        del(*it);
      }
    }
    if (counter() == before) return passes;
  }
}

// The sweep of a value or reference collection or of the log queue: the mark is the
// entry's own deletion mark, shared by every connection of the entity.
template <class Walk, class Counter, class Delete>
unsigned sweepEntries(Sa& sa, TransactionType type, Walk&& walk, Counter&& counter, Delete&& del) {
  return sweep(
      sa, type, walk, counter, [](auto& e) { e.vekMarkedForDeletionIs(true); },
      [](const auto& e) { return e.vekMarkedForDeletion(); }, del);
}

// The sweep of an owned collection: the mark is 0x20 of the child's adapter on this
// connection; a child without an adapter of its class counts as marked.
template <class ChildSa, class Walk, class Counter, class Delete>
unsigned sweepChildren(Sa& sa, TransactionType type, Walk&& walk, Counter&& counter, Delete&& del) {
  return sweep(
      sa, type, walk, counter,
      [&sa](auto& child) {
        if (Vek::Ptr<ChildSa> a = childAdapterOn<ChildSa>(sa, child))
          a->flagsIs(Bit::childResync, true);
      },
      [&sa](auto& child) {
        Vek::Ptr<ChildSa> a = childAdapterOn<ChildSa>(sa, child);
        return !a || a->flag(Bit::childResync);
      },
      del);
}

}  // namespace Stage::AttrLog
