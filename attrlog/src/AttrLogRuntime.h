// The behaviour of the stream adapters, written once per kind of attribute: the gates of
// an outbound change, the choice between writing now and owing it, the messages of each
// kind, chunked texts, owned children and their announcements, the orphan announcement,
// the reactor adapter's switches and the adapter lookups. The generated adapters name
// their members and call in here.
#pragma once

#include <cstdint>
#include <optional>
#include <typeinfo>
#include <utility>

#include <Vek/Channel/Demuxer.h>
#include <Vek/Exception.h>
#include <Vek/ListRaw.h>
#include <Vek/NboAttrLog.h>
#include <Vek/StreamAdapter.h>

#include <Stage/Export.h>

namespace Stage::AttrLog {

using Sa = Vek::Entity::VekNboAttrLogSa;
using Flags = Vek::PtrInterface::NotifieeConst::Vek_BitSet;
using Out = Vek::NboAttrLog::Out;
using Token = Vek::Connection::Out::TransactToken;

// Bits of an adapter's flags word, by the names the adapters use.
namespace Bit {
using F = Vek::StreamAdapter;
inline constexpr Flags readOnly = F::readOnlyLocalFlag;
inline constexpr Flags applying = F::isActiveFlag;  // a received record is being applied
inline constexpr Flags childResync = F::resyncMarkFlag;
inline constexpr Flags suppressed = F::silentFlag;
inline constexpr Flags descriptorCleared = 0x400;
inline constexpr Flags syncPassing = F::syncModePassingFlag;
inline constexpr Flags flowControlled = F::flowControlledFlag;
inline constexpr Flags resuming = F::scheduledFlowOutFlag;
inline constexpr Flags noReannounce = F::noReannounceFlag;
inline constexpr Flags outputOn = F::outputFlag;
inline constexpr Flags holdBack = F::alwaysDeferFlag;
}  // namespace Bit

// A change of the queue `id` at `index` while a pass of it is paused: an entry the pass
// has already sent (behind its bookmark) cannot ride on it, so the queue stays owed for
// one more whole pass, whose end marker then settles the peer.
inline void queueChangeOwed(Vek::NboAttrLog::FlowOut& f, Vek::AttributeId id, unsigned index) {
  if (!f.hasBookmark() || f.bookmarkAttrId() != id) return;
  const unsigned* b = f.vekFlowOutBookmark<unsigned>();
  if (b && static_cast<std::int32_t>(index - *b) < 0) {
    f.vekDataBitsIs(f.vekDataBits() | Vek::NboAttrLog::FlowOut::walkAgainBit);
  }
}

// Bit of a reactor adapter's flags word that keeps its registration while it is off.
inline constexpr Flags savedRegistration = 0x80000;
// The initial flags word of a reactor adapter.
inline constexpr Flags reactorAdapterFlags = 0x4000000;
// The start attribute of a flow that owes nothing.
inline constexpr Vek::AttributeId owesNothing = 0x7fffffff;
// The fifth header field of a child announcement.
inline constexpr std::uint32_t childAnnouncementKind = 151;
inline constexpr Vek::EntityId orphanTarget = 1;
inline constexpr Vek::AttributeId orphanRecordId = 136;
// The free bytes a new chunked text needs before its first chunk is written.
inline constexpr std::size_t newTextRoom = 49152;

// Clears the apply flag on every way out of a hook.
using ApplyFlagClear = Sa::IsActiveClearAnchor;

// Either of the bits is set.
inline bool anyFlag(const Sa& sa, Flags bits) noexcept { return (sa.flags() & bits) != 0; }

inline Vek::ConnectDesc emptyConnectDesc() { return {Vek::EntityUriPath(), Vek::EntityUriPath()}; }

// A flow that is not exactly of the adapter's type F: F through a cast, or a fault.
template <class F>
[[gnu::noinline]] F* typedFlowCast(Vek::NboAttrLog::FlowOut* f) {
  F* t = dynamic_cast<F*>(f);
  if (!t) throw Vek::InternalException("stream adapter's flow is not of its type");
  return t;
}

// The adapter's flow as F, uncounted, for a debt settled while the adapter holds it.
template <class F>
[[gnu::always_inline]] inline F* typedFlowRaw(const Sa& sa) {
  Vek::NboAttrLog::FlowOut* f = sa.flowOutRaw();
  if (!f) return nullptr;
  // The adapter makes its flows of F itself: the exact type is one compare (of the type
  // descriptors' addresses; another copy of F's descriptor takes the cast).
  return &typeid(*f) == &typeid(F) ? static_cast<F*>(f) : typedFlowCast<F>(f);
}

// The adapter's flow as its type's FlowOut; a flow of another type is a fault.
template <class F>
Vek::Ptr<F> typedFlow(const Sa& sa) {
  return Vek::Ptr<F>(typedFlowRaw<F>(sa));
}

// The flow of the immediate mode, which the framework makes before it clears 0x100000.
template <class F>
Vek::Ptr<F> immediateFlow(const Sa& sa) {
  Vek::Ptr<F> f = typedFlow<F>(sa);
  if (!f) throw Vek::InternalException("stream adapter in immediate mode without a flow");
  return f;
}

// The flow that takes a deferred change, scheduled for resumption: the adapter's own, or
// a new one from the demultiplexer that owes nothing yet; null when it gives none. A
// flow that owed nothing may have left the schedule: it is put back.
template <class F>
Vek::Ptr<F> deferredFlow(Sa& sa) {
  if (Vek::Ptr<Vek::NboAttrLog::Demuxer> d = sa.streamDemuxer()) {
    d->createFlowOut(Vek::Ptr<Sa>(&sa), emptyConnectDesc(), false, owesNothing);
  }
  return typedFlow<F>(sa);
}

// The scheduled flow that owes a change of id; a new flow stands at id.
template <class F>
Vek::Ptr<F> owedFlow(Sa& sa, Vek::AttributeId id) {
  const bool had = static_cast<bool>(sa.flowOut());
  Vek::Ptr<F> f = deferredFlow<F>(sa);
  if (f && !had) f->attrIdIs(id);
  return f;
}

// Records a debt on the flow and keeps the flow on its demultiplexer's schedule.
template <class F, class Owe>
void owed(Sa& sa, F& f, Owe&& owe) {
  owe(f);
  if (Vek::Ptr<Vek::NboAttrLog::Demuxer> d = sa.streamDemuxer()) d->flowScheduleIs(&sa);
}

// scheduleChecked past its test without a call, out of line: the callers then keep no
// frame for it.
[[gnu::noinline]] inline void scheduleCheckedSlow(const Sa& sa) {
  if (!Vek::NboAttrLog::Demuxer::flowChecks()) return;
  if (const Vek::NboAttrLog::Demuxer* d = sa.streamDemuxerRaw()) d->flowCheck(&sa);
}
// After a change: a flow that owes anything is on the schedule (when checks are on).
[[gnu::always_inline]] inline void scheduleChecked(const Sa& sa) {
  if (Vek::NboAttrLog::Demuxer::flowChecksMaybe()) [[unlikely]]
    scheduleCheckedSlow(sa);
}

// Whether the output has room for a message now.
[[gnu::always_inline]] inline bool room(const Out& out) { return out.hasSufficientBuffer(); }

// Headers of the kinds whose header fields are fixed.
inline Vek::NboAttrLog::MsgHeader boolHeader(Vek::EntityId eid, Vek::AttributeId id) {
  return {eid, id, false, 1, 0, false};
}
inline Vek::NboAttrLog::MsgHeader valueHeader(Vek::EntityId eid, Vek::AttributeId id) {
  return {eid, id, true, 0, 0, false};
}

// The output as a value type's free writer takes it, for a writer that the caller's
// reference to the output outlives: the view holds no reference of its own.
class OutRef {
 public:
  explicit OutRef(Out& o) noexcept : p_(&o, Vek::adoptRef) {}
  ~OutRef() { (void)p_.release(); }
  OutRef(const OutRef&) = delete;
  OutRef& operator=(const OutRef&) = delete;

  template <class T>
  const Vek::Ptr<Out>& operator<<(const T& v) const {
    return p_ << v;
  }

 private:
  Vek::Ptr<Out> p_;
};

// Result of a writer: the message went out, a referenced entity has no id yet, or (on
// Out::InPlace) the message is not one written in place and nothing was written.
enum class Written { yes, referencePending, notInPlace };

// Writes one message: header, token 1, the payload, token 3.
template <class Payload>
[[gnu::always_inline]] inline Written message(Out& out, const Vek::NboAttrLog::MsgHeader& h,
                                              Payload&& payload) {
  out.nextRecordIs(h);
  payload(out);
  out << Token::end;
  return Written::yes;
}
// The same at the tail of an output's frame queue, when short; the payload takes an Out& or
// an Out::ShortRecord&.
template <class Payload>
[[gnu::always_inline]] inline Written message(Out::InPlace out, const Vek::NboAttrLog::MsgHeader& h,
                                              Payload&& payload) {
  return out.out.recordShortIs(h, payload) ? Written::yes : Written::notInPlace;
}

// How a change is decided in the immediate mode.
enum class Ask {
  // Scalars, references, texts, the log queue: prepareImmediateTransmission(id, !room).
  waitIfFull,
  // Keyed entries: prepareImmediateTransmission(id, false), and the output must have room.
  entry,
};

// The descriptor of an attribute by id, looked up only for the read-only error.
using AttrHandle = const Vek::VekAttr* (*)(Vek::AttributeId);

// The adapter's entity as its own type, without a virtual call.
template <class A>
[[gnu::always_inline]] inline auto notifierEntity(A& sa) {
  return sa.A::vekNotifierEntity();
}

// True while received data for id is applied on the adapter; without a call when the
// connection has no FlowIn open.
[[gnu::always_inline]] inline bool inboundOpen(const Sa& sa, Vek::AttributeId id) {
  const Vek::NboAttrLog::Demuxer* d = sa.streamDemuxerRaw();
  return d && d->flowIns() != 0 && sa.handlingFlowInFor(id);
}

// appliedChange of an adapter whose apply flag is set, for the reactor adapter's forward,
// which tests the flag itself and passes any other change on at once.
[[gnu::always_inline]] inline void appliedChangeEnds(Sa& sa) {
  if (!sa.flag(Bit::syncPassing)) ApplyFlagClear::now(sa);
  scheduleChecked(sa);
}

// What change() does with a change made while a received record is applied: nothing,
// the apply flag cleared on the way out (unless a sync mode is being passed on). True
// for such a change, which the hook then need not look up.
[[gnu::always_inline]] inline bool appliedChange(Sa& sa) {
  if (!sa.flag(Bit::applying)) return false;
  appliedChangeEnds(sa);
  return true;
}

// appliedChangeEnds for a hook that first takes the adapter's entity: nothing without one.
template <class A>
[[gnu::noinline]] void appliedEntityChangeCast(A& sa) {
  if (std::as_const(sa).A::vekNotifierEntity()) appliedChangeEnds(sa);
}
template <class A>
[[gnu::always_inline]] inline void appliedEntityChangeEnds(A& sa) {
  // The entity the adapter bound last, without a call; any other through the cast.
  if (!sa.vekNotifierBound()) return appliedEntityChangeCast(sa);
  appliedChangeEnds(sa);
}

// A reference that waits for its target's id stays owed on the scheduled flow `f` (null:
// the one owedFlow gives); the resume that cannot send it either parks the flow until
// the target is announced.
template <class F, class Owe>
void changeWaitsForReference(Sa& sa, Vek::AttributeId id, Vek::Ptr<F> f, Owe& owe) {
  if (!f) f = owedFlow<F>(sa, id);
  if (!f) return;
  f->vekDataBitsIs(f->vekDataBits() | Vek::NboAttrLog::FlowOut::referencePendingBit);
  owed(sa, *f, owe);
}

// A flow-controlled change that waits: owed on the adapter's flow, which is scheduled.
template <class F, class Owe>
void deferredChange(Sa& sa, Vek::AttributeId id, Owe& owe) {
  if (Vek::Ptr<F> f = deferredFlow<F>(sa)) {
    f->attrIdIs(id);
    owed(sa, *f, owe);
  }
}

// One outbound change of one attribute on one adapter, every case but the common one of
// change(). `owe(F&)` records the debt, `settle(F&)` clears it, `write(Out&, entity)`
// writes the message. The debt is cleared only after a write that succeeded, in either
// mode; a change that meets the attribute's open inbound flow is owed rather than lost.
//
// The adapter, held by the apply-flag anchor, holds its output; none of the steps before
// the write changes the flags, so they are read once.
template <class F, class A, class Owe, class Settle, class Write>
[[gnu::noinline]] void changeUnchecked(A& sa, Vek::AttributeId id, AttrHandle handle, Ask ask,
                                       Owe& owe, Settle& settle, Write& write) {
  const Flags flags = sa.flags();
  if (flags & Bit::syncPassing) return;
  if (flags & Bit::applying) {
    // The apply's own change goes nowhere; the flag ends with it.
    ApplyFlagClear::now(sa);
    return;
  }
  if (inboundOpen(sa, id)) {
    if (Vek::Ptr<F> f = owedFlow<F>(sa, id)) owed(sa, *f, owe);
    return;
  }
  ApplyFlagClear clear(&sa);
  if ((flags & (Bit::childResync | Bit::suppressed)) || !(flags & Bit::outputOn)) return;
  Out* const out = sa.nboAttrLogOut().ptr();
  const auto* e = notifierEntity(sa);
  if (!out || !e) return;
  if ((flags & Bit::readOnly) && !sa.convertedToWritable(false)) sa.doThrowReadOnly(handle(id));
  const bool r = room(*out);

  if (!(flags & Bit::flowControlled)) {
    Vek::Ptr<F> f = immediateFlow<F>(sa);
    const bool now = ask == Ask::entry ? (sa.prepareImmediateTransmission(id, false) && r)
                                       : sa.prepareImmediateTransmission(id, !r);
    if (!now) {
      owed(sa, *f, owe);
      return;
    }
    if (write(*out, e) == Written::referencePending) {
      changeWaitsForReference<F>(sa, id, f, owe);
    } else {
      settle(*f);
    }
    return;
  }
  if ((flags & Bit::resuming) || (r && !(flags & Bit::holdBack))) {
    if (write(*out, e) == Written::referencePending) {
      changeWaitsForReference<F>(sa, id, typedFlow<F>(sa), owe);
    } else if (F* f = typedFlowRaw<F>(sa)) {
      settle(*f);
    }
    return;
  }
  deferredChange<F>(sa, id, owe);
}

// The gates of the common change: flow-controlled, output on, and none of the bits that
// stop, defer or divert it.
inline constexpr Flags commonGates = Bit::syncPassing | Bit::applying | Bit::childResync |
                                     Bit::suppressed | Bit::outputOn | Bit::readOnly |
                                     Bit::flowControlled | Bit::resuming | Bit::holdBack;
inline constexpr Flags commonFlags = Bit::outputOn | Bit::flowControlled;

// What a change's writer runs: only the output's writers (plain), or any code. A writer
// `inPlace` is plain and also takes the output as Out::InPlace, its payload an
// Out::ShortRecord&.
enum class Writer { plain, inPlace, any };

// Holds an adapter (unless null) for the length of a change.
class AdapterHold {
 public:
  [[gnu::always_inline]] explicit AdapterHold(const Sa* sa) noexcept
      : sa_(sa), atomic_(sa && Vek::VFPtrInterface::enableThreadSafePointers) {
    if (sa_) sa_->newRef(atomic_);
  }
  [[gnu::always_inline]] ~AdapterHold() {
    if (sa_) sa_->deleteRef(atomic_);
  }
  AdapterHold(const AdapterHold&) = delete;
  AdapterHold& operator=(const AdapterHold&) = delete;

 private:
  const Sa* const sa_;
  const bool atomic_;
};

// One outbound change; afterwards the adapter's flow, when it owes anything, is on the
// schedule. The common case, flow-controlled with every gate open, is decided here with
// one test of the flags and takes the same steps as changeUnchecked would: the write
// with room, else the debt. The adapter is held while code that might release it runs:
// not for a plain writer on an output that queues its frames itself.
template <class F, Writer writer, class A, class Owe, class Settle, class Write>
[[gnu::always_inline]] inline void changeCommon(A& sa, Vek::AttributeId id, AttrHandle handle,
                                                Ask ask, Owe& owe, Settle& settle, Write& write) {
  if ((sa.flags() & commonGates) == commonFlags) {
    Out* const out = sa.nboAttrLogOut().ptr();
    const auto* e = notifierEntity(sa);
    if (out && e && !inboundOpen(sa, id)) {
      const bool queued = writer != Writer::any && out->queuesFrames();
      AdapterHold hold(queued ? nullptr : &sa);
      if (!room(*out)) {
        AdapterHold deferring(queued ? &sa : nullptr);
        deferredChange<F>(sa, id, owe);
      } else if (write(*out, e) == Written::referencePending) {
        changeWaitsForReference<F>(sa, id, typedFlow<F>(sa), owe);
      } else if (F* f = typedFlowRaw<F>(sa)) {
        settle(*f);
      }
      scheduleChecked(sa);
      return;
    }
  }
  if (appliedChange(sa)) return;
  changeUnchecked<F>(sa, id, handle, ask, owe, settle, write);
  scheduleChecked(sa);
}

// changeCommon for a writer in place, out of its hook. The steps come by value: a hook
// whose steps fit the argument registers ends with a jump here.
template <class F, Writer writer, class A, class Owe, class Settle, class Write>
[[gnu::noinline]] void changeAny(A& sa, Vek::AttributeId id, AttrHandle handle, Ask ask, Owe owe,
                                 Settle settle, Write write) {
  changeCommon<F, writer>(sa, id, handle, ask, owe, settle, write);
}

// The settling of a change written in place whose flow is not exactly of type F.
template <class F, class A, class Settle>
[[gnu::noinline]] void settleCast(A& sa, Settle settle) {
  settle(*typedFlowCast<F>(sa.flowOutRaw()));
  scheduleChecked(sa);
}

// The settling of a change written in place, with the schedule checked after it.
template <class F, class A, class Settle>
[[gnu::noinline]] void settleChecked(A& sa, Settle settle) {
  if (Vek::NboAttrLog::FlowOut* f = sa.flowOutRaw()) {
    if (&typeid(*f) != &typeid(F)) return settleCast<F>(sa, settle);
    settle(*static_cast<F*>(f));
  }
  scheduleChecked(sa);
}

// After a change written in place: the debt settled on the adapter's flow, the schedule
// checked. Without checks, each call here is the hook's last step (a jump).
template <class F, class A, class Settle>
[[gnu::always_inline]] inline void settledInPlace(A& sa, Settle& settle) {
  if (Vek::NboAttrLog::Demuxer::flowChecksMaybe()) [[unlikely]]
    return settleChecked<F>(sa, settle);
  Vek::NboAttrLog::FlowOut* const f = sa.flowOutRaw();
  if (!f) return;
  if (&typeid(*f) != &typeid(F)) return settleCast<F>(sa, settle);
  settle(*static_cast<F*>(f));
}

// The output of a change written in place at its own queue, past the gates that are not
// in the flags: null when any stops it. Without a call: no FlowIn open at all.
template <class A>
[[gnu::always_inline]] inline Out* inPlaceOut(const A& sa) {
  Out* const out = sa.nboAttrLogOut().ptr();
  const Vek::NboAttrLog::Demuxer* d = sa.streamDemuxerRaw();
  if (!out || (d && d->flowIns() != 0) || !out->recordInPlaceReady()) return nullptr;
  return out;
}

template <class F, Writer writer = Writer::any, class A, class Owe, class Settle, class Write>
[[gnu::always_inline]] inline void change(A& sa, Vek::AttributeId id, AttrHandle handle, Ask ask,
                                          Owe&& owe, Settle&& settle, Write&& write) {
  if constexpr (writer == Writer::inPlace) {
    // The common change of a short record, written at the output's own queue (so nothing
    // is held), decided in the hook; every other case, with nothing written, in changeAny.
    // Without a call: the notifier the adapter bound last.
    const auto* e = sa.vekNotifierBound();
    Out* const out = inPlaceOut(sa);
    if ((sa.flags() & commonGates) != commonFlags || !out || !e ||
        write(Out::InPlace{*out}, e) != Written::yes) {
      return changeAny<F, writer>(sa, id, handle, ask, owe, settle, write);
    }
    settledInPlace<F>(sa, settle);
  } else {
    changeCommon<F, writer>(sa, id, handle, ask, owe, settle, write);
  }
}

// The hook of a keyed entry or queue entry whose record is written in place: `find(entity)`
// gives the entry (null once deleted), `serialize(sa, entry)` writes it through the
// serializer, `write(sa, Out::InPlace, entry)` writes it in place. The common change, as
// change() decides it, is written here with the entry found; every other as the serializer
// takes it, after the steps of the hook: nothing without an entity, nothing but the apply
// flag's end while a received record is applied.
//
// The cases past the gates run out of line, the steps by value: every call the hook makes
// is its last step, so that the common change needs no frame when find() makes no call.
template <class F, class A, class Find, class Serialize, class Settle, class Write>
[[gnu::noinline]] void entryChangeAny(A& sa, Find find, Serialize serialize, Settle settle,
                                      Write write) {
  const auto* e = sa.vekNotifierBound();
  if ((sa.flags() & commonGates) == commonFlags && e) {
    // The lookup first: it changes nothing the gates read.
    const auto* entry = find(*e);
    Out* const out = inPlaceOut(sa);
    if (!out || write(sa, Out::InPlace{*out}, entry) != Written::yes) return serialize(sa, entry);
    return settledInPlace<F>(sa, settle);
  }
  const auto* g = std::as_const(sa).A::vekNotifierEntity();
  if (!g) return;
  if (appliedChange(sa)) return;
  serialize(sa, find(*g));
}
template <class F, class A, class Find, class Serialize, class Settle, class Write>
[[gnu::always_inline]] inline void entryChange(A& sa, Find&& find, Serialize&& serialize,
                                               Settle&& settle, Write&& write) {
  const auto* e = sa.vekNotifierBound();
  if ((sa.flags() & commonGates) != commonFlags || !e) [[unlikely]]
    return entryChangeAny<F>(sa, find, serialize, settle, write);
  // The lookup first: it changes nothing the gates read.
  const auto* entry = find(*e);
  Out* const out = inPlaceOut(sa);
  if (!out || write(sa, Out::InPlace{*out}, entry) != Written::yes) [[unlikely]] {
    // Nothing was written.
    return entryChangeAny<F>(sa, find, serialize, settle, write);
  }
  settledInPlace<F>(sa, settle);
}
// The same where the common change takes the entry that `hinted(entity)` knows at once (null
// when it knows none, the entry left to find()), so that a lookup's call is out of line too.
template <class F, class A, class Hinted, class Find, class Serialize, class Settle, class Write>
[[gnu::always_inline]] inline void entryChange(A& sa, Hinted&& hinted, Find&& find,
                                               Serialize&& serialize, Settle&& settle,
                                               Write&& write) {
  const auto* e = sa.vekNotifierBound();
  const auto* entry = (sa.flags() & commonGates) == commonFlags && e ? hinted(*e) : nullptr;
  Out* out = nullptr;
  if (!entry || !(out = inPlaceOut(sa)) || write(sa, Out::InPlace{*out}, entry) != Written::yes)
      [[unlikely]] {
    // Nothing was written.
    return entryChangeAny<F>(sa, find, serialize, settle, write);
  }
  settledInPlace<F>(sa, settle);
}

// Resolves a referenced entity's id on the output before the message is started and
// writes the message, under the expected-exception guard 48 (the framework retries a
// record exception a bounded number of times). An entity without an id yet, or retries
// used up, make the reference pending.
template <class Entity, class Payload>
Written referenceMessage(Sa& sa, const Vek::NboAttrLog::MsgHeader& h,
                         const Vek::Ptr<Entity>& target, Payload&& payload) {
  const Vek::Ptr<Out> out = sa.nboAttrLogOut();
  const bool wrote = sa.writeWithEntityIds([&] {
    const Vek::EntityId id = target ? target->entityId(out, false, true, true) : 0;
    message(*out, h, [&](Out& o) { payload(o, id); });
  });
  if (wrote) return Written::yes;
  // The target's announcement schedules the flow again.
  if (Vek::Ptr<Vek::NboAttrLog::Demuxer> d = sa.streamDemuxer()) d->flowWaitsFor(&sa, target.ptr());
  return Written::referencePending;
}

// The gates of the chunked writer. True: go on with the output; false: return `result`.
struct TextGate {
  Vek::Ptr<Out> out;
  bool result = true;
};

// One long text, sent in slices while the output has room for a whole message. The
// cursor of a text in transit is saved with its attribute; only one can be saved, so a
// writer that finds the slot taken only marks its attribute owed. A text that changed
// while an earlier value of it was in transit is sent again after that value's end.
template <class F, class Owe, class Settle>
bool chunkedTextUnchecked(Sa& sa, Vek::AttributeId id, AttrHandle handle, const Vek::String8& value,
                          Owe&& owe, Settle&& settle) {
  if (sa.flag(Bit::syncPassing)) return false;
  if (!sa.flag(Bit::applying) && sa.handlingFlowInFor(id)) {
    if (Vek::Ptr<F> f = owedFlow<F>(sa, id)) owed(sa, *f, owe);
    return false;
  }
  ApplyFlagClear clear(&sa);
  if (anyFlag(sa, Bit::childResync | Bit::suppressed) || !sa.flag(Bit::outputOn) ||
      sa.flag(Bit::applying)) {
    return true;
  }
  Vek::Ptr<Out> out = sa.nboAttrLogOut();
  if (!out || !sa.vekNotifierEntity()) return true;
  if (sa.flag(Bit::readOnly) && !sa.convertedToWritable(false)) sa.doThrowReadOnly(handle(id));

  auto chunk = [&](Vek::NboAttrLog::TextCursor& c) {
    message(*out, valueHeader(sa.entityId(), id), [&](Out& o) { o << c; });
  };
  auto roomNow = [&] { return out->ready() ? out->freeBytes() : std::size_t(0); };

  // The deferred output continues from the flow in either mode; a new change uses it
  // in the immediate mode only.
  Vek::Ptr<F> f;
  if (!sa.flag(Bit::flowControlled) || sa.flag(Bit::resuming)) f = typedFlow<F>(sa);

  if (f) {
    if (!sa.flag(Bit::resuming)) {
      sa.prepareImmediateTransmission(id, true);
      owed(sa, *f, owe);
      return false;
    }
    // The deferred output: continue this attribute's saved cursor, or start the value.
    Vek::NboAttrLog::TextCursor c{value, 0};
    bool resumed = false;
    if (f->valueIter()) {
      if (f->valueIterAttrId() != id) {
        owed(sa, *f, owe);
        return false;
      }
      c = *f->vekFlowOutValueDeq();
      resumed = true;
    }
    bool first = !resumed;
    for (;;) {
      if (!first && c.atEnd()) {
        if (resumed && !(c.text == value)) {
          // The text changed while its earlier value was in transit.
          c = {value, 0};
          resumed = false;
          first = true;
          continue;
        }
        settle(*f);
        return true;
      }
      if ((sa.flag(Bit::resuming) && !sa.continueFlowOut()) || out->maxMessageSize() > roomNow()) {
        f->vekFlowOutValueEnq(c, id);
        owed(sa, *f, owe);
        return false;
      }
      chunk(c);
      first = false;
    }
  }

  // A new send without a flow: the first chunk only with room for one and a half
  // messages, the rest from the deferred output.
  Vek::Ptr<F> held = typedFlow<F>(sa);
  if (held && held->valueIter()) {
    owed(sa, *held, owe);
    return false;
  }
  Vek::NboAttrLog::TextCursor c{value, 0};
  if (out->ready() && out->freeBytes() >= newTextRoom) {
    chunk(c);
    if (c.atEnd()) {
      if (held) settle(*held);
      return true;
    }
  }
  Vek::Ptr<F> q = deferredFlow<F>(sa);
  if (!q) return false;
  q->attrIdIs(id);
  owe(*q);
  q->outstandingKeysIs(1);
  q->vekFlowOutValueEnq(c, id);
  return false;
}

// One chunked text; afterwards the adapter's flow, when it owes anything, is on the
// schedule.
template <class F, class Owe, class Settle>
bool chunkedText(Sa& sa, Vek::AttributeId id, AttrHandle handle, const Vek::String8& value,
                 Owe&& owe, Settle&& settle) {
  const bool done = chunkedTextUnchecked<F>(sa, id, handle, value, std::forward<Owe>(owe),
                                            std::forward<Settle>(settle));
  scheduleChecked(sa);
  return done;
}

// The orphan announcement of an adapter's entity: its type, its constructor arguments
// (the name, then `args`) and the adapter's own id; then the framework's completion.
template <class... Args>
void orphanAnnouncement(Sa& sa, std::string_view typeName, const Vek::Entity* entity,
                        const Args&... args) {
  Vek::Ptr<Out> out = sa.nboAttrLogOut();
  if (!out || !entity) {
    throw Vek::InternalException(
        "doSerializeOrphan: the stream adapter has no output or no entity; announce the "
        "adapter that the entity's vekNboAttrLogSaIs gives for a connection's Endpoint::out()");
  }
  Vek::Ptr<const Vek::Entity> hold(entity);
  message(*out, valueHeader(orphanTarget, orphanRecordId), [&](Out& o) {
    o.currentPayloadSectionIs(Vek::NboAttrLog::PayloadSection::type);
    o << Vek::NboAttrLog::asTypeId(Vek::NboAttrLog::typeIdOf(typeName));
    o.currentPayloadSectionIs(Vek::NboAttrLog::PayloadSection::arguments);
    o << Vek::String8(entity->name());
    ((o << args), ...);
    o.currentPayloadSectionIs(Vek::NboAttrLog::PayloadSection::entity);
    o << Vek::NboAttrLog::asEntityId(sa.entityId());
  });
  sa.doThis();
}

// Finds or makes the adapter of an owned child on the parent's output and announces the
// child (its name, then `args`, then the child adapter's id) unless an existing adapter
// is told not to be announced again (0x2000000 in the given flags).
template <class ChildSa, class Child, class... Args>
Vek::Ptr<ChildSa> childAdapterIs(Sa& parent, Vek::AttributeId id, Flags flags,
                                 const Vek::Ptr<Child>& child, unsigned value,
                                 Vek::PtrInterface* entry, const Args&... args) {
  Vek::Ptr<Out> out = parent.nboAttrLogOut();
  if (!out) throw Vek::InternalException("child adapter without the parent's output");
  if (!child) throw Vek::InternalException("child adapter of a null child");
  Vek::Ptr<Sa> found = child->vekNboAttrLogSa(Vek::Ptr<const Out>(out));
  Vek::Ptr<ChildSa> sa(dynamic_cast<ChildSa*>(found.ptr()));
  if (sa) {
    sa->notificationFlagsIs(flags);
    if (sa->flag(Bit::noReannounce)) return sa;
  } else {
    sa = Vek::Ptr<ChildSa>(new ChildSa(flags, child, value, out, entry), Vek::adoptRef);
    sa->hasNotificationActiveIs(true);
    sa->vekOnInit();
  }
  message(*out, {parent.entityId(), id, true, 0, childAnnouncementKind, false}, [&](Out& o) {
    o << Vek::String8(child->name());
    ((o << args), ...);
    o << Vek::NboAttrLog::asEntityId(sa->entityId());
  });
  return sa;
}

// The flags a child adapter gets from its parent's serializer.
inline Flags childFlags(const Sa& parent) noexcept {
  return parent.vek_bitSet() & Vek::StreamAdapter::inheritedFlagsMask() &
         Vek::StreamAdapter::notificationBitMask();
}
// The flags a child adapter gets from the owner type's descriptor.
inline Flags descriptorChildFlags(const Sa& parent) noexcept {
  return parent.vek_bitSet() & Vek::StreamAdapter::notificationBitMask() & ~Bit::descriptorCleared;
}

// The receiving side of an owned collection: binds the adapter of a child that the peer
// announced to the id the announcement carries, read from the connection's input.
template <class Child>
void bindChild(Sa& parent, const Vek::Ptr<Child>& child) {
  ApplyFlagClear clear(&parent);
  Vek::Ptr<Out> out = parent.nboAttrLogOut();
  if (!out || !child) return;
  Vek::Ptr<Vek::NboAttrLog::In> in = out->reverseLog();
  if (!in) throw Vek::AttrLogRecordException("child announcement without an input");
  Vek::Ptr<Sa> sa = child->vekNboAttrLogSaIs(childFlags(parent), 1, out, parent.msgChannelEntry());
  Vek::Ptr<Vek::NboAttrLog::Demuxer> d = Vek::demuxFor(in);
  const Vek::EntityId id = in->nextEntityId();
  sa->doEntityIdIs(id, d, true);
  if (!parent.hasUnifiedEntityId()) in->lastEntityIdIs(parent.entityId());
  sa->flagsIs(Bit::childResync, false);
}

// The reactor adapter's and the stream adapter's switches, kept in step.
template <class R>
void reactorNotificationIs(R& r, bool on) {
  if (on == r.hasNotificationActive()) return;
  if (on) {
    r.Vek::PtrInterface::hasNotificationActiveIs(true);
    if (r.vek_bitSet() & savedRegistration) r.isRegisteredNotifieeIs(true);
  } else {
    r.Vek::PtrInterface::hasNotificationActiveIs(false);
    r.vek_bitSetIs(r.isRegisteredNotifiee() ? (r.vek_bitSet() | savedRegistration)
                                            : (r.vek_bitSet() & ~savedRegistration));
    r.isRegisteredNotifieeIs(false);
  }
  if (auto* sa = r.vekRawReactor(); sa && sa != &r && !r.vekMarkedForDeletion()) {
    sa->hasNotificationActiveIs(on);
  }
}

template <class R>
void reactorZombieIs(R& r, bool on) {
  if (on == r.vekMarkedForDeletion()) return;
  if (r.notifier()) r.hasNotificationActiveIs(!on);
  r.vekMarkedForDeletionIs(on);
}

template <class A>
void adapterNotificationIs(A& sa, bool on) {
  if (on == sa.hasNotificationActive()) return;
  sa.Vek::StreamAdapter::hasNotificationActiveIs(on);
  if (const auto& r = sa.reactorAdapter()) r->hasNotificationActiveIs(on);
}

template <class A>
void adapterZombieIs(A& sa, bool on) {
  if (on == sa.vekMarkedForDeletion()) return;
  if (const auto& r = sa.reactorAdapter()) r->vekDoZombieReactors(on);
  sa.vekMarkedForDeletionIs(on);
}

// The stream adapter's own notifier: held weakly when its weak flag is set.
void bindNotifier(Sa& sa, const Vek::Ptr<const Vek::PtrInterface>& p);

// The input of the adapter's output carries the framework's message-channel mark.
bool messageChannelMarked(const Sa& a);

// Reactors and index entries the adapter lookups of this thread have visited.
STAGE_EXPORT std::uint64_t& adapterLookupSteps() noexcept;

// The entity's stream adapter for an output: the first adapter in reactor-list order
// that is on the output, or whose unified id the output's demultiplexer binds to an
// adapter of the entity. Without unified ids on that demultiplexer, the output's index
// of listed adapters answers when it holds at most one of the entity's; otherwise, and
// for a null output, the head of the reactor list is walked.
template <class List>
Vek::Ptr<Sa> adapterFor(const Vek::Entity* entity, const List& list,
                        const Vek::Ptr<const Out>& out) {
  std::uint64_t& steps = adapterLookupSteps();
  Vek::Ptr<Vek::NboAttrLog::Demuxer> d;
  if (out) {
    d = Vek::demuxFor(out->reverseLog());
    if (!d || !d->hasUnifiedAdapters()) {
      ++steps;
      auto [a, n] = out->listedAdapter(entity);
      if (n == 0) return nullptr;
      if (n == 1) {
        auto* sa = dynamic_cast<Sa*>(a);
        return sa && sa->isStreamAdapter() ? Vek::Ptr<Sa>(sa) : nullptr;
      }
    }
  }
  Vek::SnapshotIterator snap(list);
  for (std::size_t i = 0; i < snap.size(); ++i) {
    auto* r = snap[i];
    ++steps;
    if (!r) continue;
    auto* a = dynamic_cast<Sa*>(r->vekRawReactor());
    if (!a || !a->isStreamAdapter()) continue;
    if (!out && a->hasUnifiedEntityId() && messageChannelMarked(*a)) return Vek::Ptr<Sa>(a);
    if (a->nboAttrLogOut().ptr() == out.ptr()) return Vek::Ptr<Sa>(a);
    if (!out || !d || !a->hasUnifiedEntityId()) continue;
    Vek::Ptr<Sa> u = d->adapter(a->entityId());
    if (u && u->vekNotifierEntity() == entity) return u;
  }
  return nullptr;
}

template <class List>
Vek::Ptr<Sa> adapterForMsgChannel(const List& list, const Vek::Ptr<Sa>& other) {
  if (!other) throw Vek::InternalException("vekNboAttrLogSaForMsgChannel of a null adapter");
  Vek::PtrInterface* m = other->msgChannelEntry();
  Vek::SnapshotIterator snap(list);
  for (std::size_t i = 0; i < snap.size(); ++i) {
    auto* r = snap[i];
    if (!r) continue;
    auto* a = dynamic_cast<Sa*>(r->vekRawReactor());
    if (!a || a == other.ptr() || !(a->entityId() & 1) || !messageChannelMarked(*a)) continue;
    if (m ? a->msgChannelEntry() == m : (a->hasUnifiedEntityId() || !a->msgChannelEntry())) {
      return Vek::Ptr<Sa>(a);
    }
  }
  return nullptr;
}

// Removes the entity's adapter for an output from the output's demultiplexer.
Vek::Ptr<Sa> adapterDel(Vek::Entity& entity, const Vek::Ptr<const Out>& out);

// Detaches an owned child's adapter on an output (the parent's).
template <class ChildSa, class Child>
Vek::Ptr<ChildSa> childAdapterDel(const Vek::Ptr<Out>& out, const Vek::Ptr<Child>& child) {
  if (!child) return nullptr;
  Vek::Ptr<Sa> found = child->vekNboAttrLogSa(Vek::Ptr<const Out>(out));
  Vek::Ptr<ChildSa> sa(dynamic_cast<ChildSa*>(found.ptr()));
  if (!sa) return nullptr;
  sa->doRemountSelf(nullptr);
  return sa;
}

// childAttrLogIs of an owner type's descriptor: the child's adapter through the owner's
// adapter on the output, made and announced by the collection's creator.
template <class Owner, class Child, class Creator>
void descriptorChildAdapterIs(const Vek::Ptr<Vek::PtrInterface>& child, const Vek::Ptr<Out>& out,
                              Creator creator) {
  auto* c = dynamic_cast<Child*>(child.ptr());
  if (!c) throw Vek::InternalException("childAttrLogIs: the child is of another type");
  Vek::Ptr<Vek::Entity> parent = c->parent();
  auto* owner = dynamic_cast<Owner*>(parent.ptr());
  Vek::Ptr<Sa> found = owner ? owner->vekNboAttrLogSa(Vek::Ptr<const Out>(out)) : nullptr;
  auto* sa = dynamic_cast<typename Owner::VekNboAttrLogSa*>(found.ptr());
  if (!sa) throw Vek::InternalException("childAttrLogIs: the owner has no adapter on the output");
  (sa->*creator)(descriptorChildFlags(*sa), Vek::Ptr<Child>(c), 1, sa->nboAttrLogOut(),
                 sa->msgChannelEntry());
}

// vekNboAttrLogSaIs of every entity type: the adapter that serves the output, made when
// there is none (an adapter of another class is removed first).
template <class A, class E>
Vek::ValidPtr<Sa> adapterIs(E& entity, Flags flags, unsigned value, const Vek::Ptr<Out>& out,
                            Vek::PtrInterface* entry) {
  if (!out) {
    throw Vek::RangeException("null ValidPtr: vekNboAttrLogSaIs of " + entity.fullName().string() +
                              ": the output (third argument) is null; pass the connection's "
                              "Endpoint::out()");
  }
  Vek::Ptr<Sa> found = entity.vekNboAttrLogSa(Vek::Ptr<const Out>(out));
  if (auto* a = dynamic_cast<A*>(found.ptr())) {
    if ((a->vek_bitSet() & Vek::StreamAdapter::notificationBitMask()) != flags)
      a->notificationFlagsIs(flags);
    return Vek::ValidPtr<Sa>(found);
  }
  if (found) entity.vekNboAttrLogSaDel(Vek::Ptr<const Out>(out));
  Vek::Ptr<A> sa(new A(flags, Vek::Ptr<E>(&entity), value, out, entry), Vek::adoptRef);
  sa->hasNotificationActiveIs(true);
  return Vek::ValidPtr<Sa>(sa);
}

// The last part of an adapter's constructor and of syncModeIs: inside an apply, replay
// the end (or, in sync mode 2, the begin) of every keyed collection's transaction.
template <class A>
void creationReplay(A& sa, std::initializer_list<Vek::AttributeId> collections) {
  Vek::Ptr<Vek::NboAttrLog::Demuxer> d = sa.streamDemuxer();
  if (!d || d->state() > 1 || !sa.flag(Bit::applying)) return;
  const auto type = sa.syncMode() == Vek::StreamAdapter::SyncMode::resync
                        ? Vek::StreamAdapter::begin
                        : Vek::StreamAdapter::end;
  for (Vek::AttributeId id : collections) sa.A::handleAttrTransaction(id, type, 0);
}

}  // namespace Stage::AttrLog
