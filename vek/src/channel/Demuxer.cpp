#include <Vek/Channel/Demuxer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include <Vek/Registry.h>

#include "Codec.h"

namespace Vek {

namespace NboAttrLog {

namespace {

// Full passes over one flow in one resume; a flow still owing after them waits for the
// next resume.
constexpr int passesPerResume = 2;
// Calls of one flow's handleAttrFlowOut in one resume, at most.
constexpr std::size_t callsPerResume = 1u << 16;

struct ReentryGuard {
  explicit ReentryGuard(bool& b) noexcept : b_(b) { b_ = true; }
  ~ReentryGuard() { b_ = false; }
  bool& b_;
};

// The input argument of a record applied from the connection's own input: a null input,
// constant-initialised and never destroyed, since a dispatch may run during static
// destruction.
union NoInput {
  constexpr NoInput() noexcept : in() {}
  ~NoInput() {}
  Ptr<In> in;
};
constinit const NoInput noInput;

std::string idText(EntityId id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(id));
  return buf;
}

}  // namespace

// ---- Creation and state ----

const Ptr<Out>& Demuxer::checkedOut(const Ptr<Out>& out) {
  if (!out) throw RangeException("null attribute-log output: pass an Endpoint's out()");
  if (!out->reverseLog()) {
    throw RangeException("attribute-log output without an input has no demultiplexer");
  }
  return out;
}

Demuxer::Demuxer(const Ptr<Out>& out) : out_(checkedOut(out)), in_(out->reverseLog()) {}

Demuxer::~Demuxer() {
  for (auto& [id, f] : flowIns_) f->total_ = nullptr;
}

void Demuxer::attach() {
  DemuxerManager& m = globalNboAttrLogDemuxerManager();
  if (m.demuxer(in_.ptr())) {
    throw InternalException("the attribute-log connection has a demultiplexer already");
  }
  m.demuxerIs(in_.ptr(), Ptr<Demuxer>(this));
  attached_ = true;
}

Ptr<Demuxer> Demuxer::demuxerIs(const Ptr<Out>& out) {
  checkedOut(out);
  if (Demuxer* d = globalNboAttrLogDemuxerManager().demuxer(out->reverseLog().ptr())) {
    return Ptr<Demuxer>(d);
  }
  return demuxerNew(out);
}

void Demuxer::stateIs(std::uint32_t s) {
  if (state_ == closed || s == state_) return;
  if (s != closed) {
    state_ = s;
    return;
  }
  Ptr<Demuxer> hold(this);
  state_ = closed;
  adapterCacheDel();
  // The adapter of the record being delivered lives until the record ends.
  if (recordAdapter_ && !recordHeld_) recordHeld_ = Ptr<Adapter>(recordAdapter_);
  // And its entity: the adapter no longer finds this demultiplexer to keep it.
  if (recordAdapter_) recordNotifierHeldIs(recordAdapter_->notifier());
  // Released outside the tables: an adapter that goes may call back.
  auto regular = std::move(regular_);
  auto unified = std::move(unified_);
  auto flowIns = std::move(flowIns_);
  auto kept = std::move(keptRoots_);
  keptRoots_.clear();
  regular_.clear();
  unified_.clear();
  flowIns_.clear();
  owedOrder_.clear();
  owedFrom_.clear();
  parked_.clear();
  waiters_.clear();
  waitsOf_.clear();
  for (auto& [id, a] : regular) a->flowOutDrop();
  for (auto& [slot, u] : unified) u.adapter->flowOutDrop();
  regular.clear();
  unified.clear();
  for (auto& [id, f] : flowIns) f->total_ = nullptr;
  textBytes_ = 0;
  flowIns.clear();
  kept.clear();
  if (attached_) {
    attached_ = false;
    globalNboAttrLogDemuxerManager().demuxerDel(in_.ptr());
  }
}

// ---- Entity ids and adapters ----

EntityId Demuxer::newEntityId(bool unified) {
  for (;;) {
    const EntityId id = (EntityId(nextId_++) << 2) | (EntityId(side_) << 1) | (unified ? 1u : 0u);
    if (unified ? unified_.count(unifiedSlot(id)) == 0 : regular_.count(id) == 0) return id;
  }
}

Demuxer::Adapter* Demuxer::rawAdapterFound(EntityId id) const noexcept {
  if (id <= orphanTargetId) return nullptr;
  Adapter* a = nullptr;
  if (isUnified(id)) {
    auto it = unified_.find(unifiedSlot(id));
    if (it != unified_.end() && it->second.id == id) a = it->second.adapter.ptr();
  } else if (auto it = regular_.find(id); it != regular_.end()) {
    a = it->second.ptr();
  }
  if (a) {
    lastId_ = id;
    lastAdapter_ = a;
  }
  return a;
}

void Demuxer::adapterCacheDel() noexcept {
  lastId_ = nullEntityId;
  lastAdapter_ = nullptr;
}

Ptr<Demuxer::Adapter> Demuxer::adapter(EntityId id) const { return Ptr<Adapter>(rawAdapter(id)); }

Ptr<Entity> Demuxer::entity(EntityId id) const {
  Adapter* a = rawAdapter(id);
  return Ptr<Entity>(a ? a->vekNotifierEntity() : nullptr);
}

void Demuxer::adapterIs(EntityId id, const Ptr<Adapter>& a) {
  if (!a) {
    throw RangeException("null ValidPtr: Demuxer::adapterIs of entity id " + idText(id) +
                         ": the stream adapter (second argument) is null");
  }
  if (state_ == closed) {
    throw InternalException("entity id " + idText(id) +
                            " bound on a closed attribute-log connection");
  }
  if (id <= orphanTargetId) {
    throw AttrLogEntityException("entity id " + idText(id) + " is reserved and binds no adapter");
  }
  adapterCacheDel();
  if (isUnified(id)) {
    auto [it, fresh] = unified_.try_emplace(unifiedSlot(id), UnifiedSlot{id, a});
    if (fresh || (it->second.id == id && it->second.adapter == a)) return;
    if (it->second.id == id) {
      throw AttrLogEntityException("entity id " + idText(id) +
                                   " is bound to another stream adapter");
    }
    throw AttrLogEntityException("unified entity id " + idText(id) + " shares its slot with " +
                                 idText(it->second.id));
  }
  auto [it, fresh] = regular_.try_emplace(id, a);
  if (!fresh && it->second != a) {
    throw AttrLogEntityException("entity id " + idText(id) + " is bound to another stream adapter");
  }
}

Ptr<Demuxer::Adapter> Demuxer::reactorDel(EntityId id) {
  Ptr<Adapter> a;
  adapterCacheDel();
  if (id > orphanTargetId) {
    if (isUnified(id)) {
      auto it = unified_.find(unifiedSlot(id));
      if (it != unified_.end() && it->second.id == id) {
        a = std::move(it->second.adapter);
        unified_.erase(it);
      }
    } else if (auto it = regular_.find(id); it != regular_.end()) {
      a = std::move(it->second);
      regular_.erase(it);
    }
  }
  // The adapter of the record being delivered lives until the record ends, and so does
  // its entity: the adapter no longer finds this demultiplexer to keep it.
  if (a && a.ptr() == recordAdapter_) {
    if (!recordHeld_) recordHeld_ = a;
    recordNotifierHeldIs(a->notifier());
  }
  unschedule(id);
  flowInDel(id);
  return a;
}

bool Demuxer::checkEphemeralEntityDeletion(const Ptr<Entity>& child, EntityId id, bool binding) {
  Adapter* a = rawAdapter(id);
  if (!a) return true;
  Entity* e = a->vekNotifierEntity();
  if (e && e == child.ptr()) return true;
  if (e && !e->vekMarkedForDeletion() && !a->vekMarkedForDeletion()) return false;
  if (binding) reactorDel(id);
  return true;
}

// ---- Deferred output ----

namespace {

int initialFlowChecks() noexcept {
#ifndef NDEBUG
  return 1;
#else
  const char* env = std::getenv("VEK_FLOW_CHECKS");
  return env && *env && std::string_view(env) != "0" ? 1 : 0;
#endif
}

}  // namespace

std::atomic<int> Demuxer::flowChecksWord_{-1};

bool Demuxer::flowChecksFirst() noexcept {
  int w = -1;
  flowChecksWord_.compare_exchange_strong(w, initialFlowChecks(), std::memory_order_relaxed);
  return flowChecksWord_.load(std::memory_order_relaxed) != 0;
}

void Demuxer::flowChecksIs(bool on) noexcept {
  flowChecksWord_.store(on ? 1 : 0, std::memory_order_relaxed);
}

Ptr<FlowOut> Demuxer::createFlowOut(const Ptr<Adapter>& a, const ConnectDesc& desc, bool flag,
                                    AttributeId start) {
  if (!a) return Ptr<FlowOut>();
  const bool fresh = !a->flow_;
  if (fresh) {
    Ptr<FlowOut> f = a->flowOutIs(a->nboAttrLogOut(), desc, flag, start);
    if (!f) return f;
    a->flow_ = std::move(f);
  }
  flowScheduleIs(a.ptr());
  // A new flow goes from its start, whatever a flow it replaced had reached.
  if (fresh) {
    if (auto owed = owedFrom_.find(a->entityId()); owed != owedFrom_.end()) owed->second = 0;
  }
  return a->flow_;
}

void Demuxer::flowScheduleIs(const StreamAdapter* a) {
  if (!a || state_ == closed) return;
  const EntityId id = a->entityId();
  if (static_cast<const StreamAdapter*>(rawAdapter(id)) != a) return;
  if (owedFrom_.try_emplace(id, 0).second) {
    owedOrder_.push_back(id);
  } else if (parked_.erase(id)) {
    owedOrder_.push_back(id);
  }
  // The connection resumes it once the output has room, even if nothing is buffered.
  out_->resumeWantedIs(true);
}

void Demuxer::flowWaitsFor(const StreamAdapter* a, const Entity* target) {
  if (!a || state_ == closed) return;
  const EntityId id = a->entityId();
  if (static_cast<const StreamAdapter*>(rawAdapter(id)) != a) return;
  auto [from, to] = waiters_.equal_range(target);
  if (std::none_of(from, to, [id](const auto& w) { return w.second == id; })) {
    waiters_.emplace(target, id);
    ++waitsOf_[id];
  }
  // On the schedule; a flow that is not yet waits there parked.
  if (owedFrom_.try_emplace(id, 0).second) parked_.insert(id);
}

void Demuxer::flowTargetAnnounced(const StreamAdapter* a) {
  if (!a || state_ == closed) return;
  ++announcements_;
  if (waiters_.empty()) return;
  auto* e = dynamic_cast<const Adapter*>(a);
  const Entity* target = e ? e->vekNotifierEntity() : nullptr;
  std::vector<EntityId> woken;
  auto take = [&](const Entity* key) {
    auto [from, to] = waiters_.equal_range(key);
    for (auto it = from; it != to; ++it) woken.push_back(it->second);
    waiters_.erase(from, to);
  };
  if (target) take(target);
  take(nullptr);
  for (EntityId id : woken) {
    auto w = waitsOf_.find(id);
    if (w != waitsOf_.end() && --w->second == 0) waitsOf_.erase(w);
    flowWake(id);
  }
}

void Demuxer::flowWake(EntityId id) {
  if (!parked_.erase(id)) return;
  owedOrder_.push_back(id);
  out_->resumeWantedIs(true);
}

void Demuxer::flowWaitsDel(EntityId id) noexcept {
  auto w = waitsOf_.find(id);
  if (w == waitsOf_.end()) return;
  waitsOf_.erase(w);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    it = it->second == id ? waiters_.erase(it) : std::next(it);
  }
}

void Demuxer::unschedule(EntityId id) noexcept {
  flowWaitsDel(id);
  parked_.erase(id);
  if (owedFrom_.erase(id) == 0) return;
  auto it = std::find(owedOrder_.begin(), owedOrder_.end(), id);
  if (it != owedOrder_.end()) owedOrder_.erase(it);
}

bool Demuxer::offSchedule(const Adapter& a) const {
  const Ptr<FlowOut>& f = a.flow_;
  return f && a.nboAttrLogOut() && owedFrom_.count(a.entityId()) == 0 && f->owesAnything();
}

std::vector<EntityId> Demuxer::flowsOwing() const {
  std::vector<EntityId> ids;
  auto look = [&](EntityId id, const Adapter& a) {
    if (a.flow_ && a.flow_->owesAnything()) ids.push_back(id);
  };
  for (const auto& [id, a] : regular_) look(id, *a);
  for (const auto& [slot, u] : unified_) look(u.id, *u.adapter);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<EntityId> Demuxer::flowsOffSchedule() const {
  std::vector<EntityId> ids;
  if (state_ == closed) return ids;
  for (const auto& [id, a] : regular_) {
    if (offSchedule(*a)) ids.push_back(id);
  }
  for (const auto& [slot, u] : unified_) {
    if (offSchedule(*u.adapter)) ids.push_back(u.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Demuxer::scheduleBroken(EntityId id, const char* what) const {
  throw InternalException("attribute-log flow of entity id " + idText(id) + " " + what);
}

void Demuxer::flowCheck(const StreamAdapter* a) const {
  if (!a || !flowChecks() || state_ == closed) return;
  const Adapter* e = rawAdapter(a->entityId());
  if (static_cast<const StreamAdapter*>(e) != a) return;
  if (offSchedule(*e)) scheduleBroken(a->entityId(), "owes changes but is off the schedule");
}

void Demuxer::flowsResume() {
  if (resuming_) return;
  Ptr<Demuxer> hold(this);
  ReentryGuard guard(resuming_);
  bool progress = false;
  for (std::size_t round = owedOrder_.size(); round > 0 && !owedOrder_.empty() && state_ != closed;
       --round) {
    const EntityId id = owedOrder_.front();
    owedOrder_.pop_front();
    auto owed = owedFrom_.find(id);
    if (owed == owedFrom_.end() || parked_.count(id)) continue;
    AttributeId from = owed->second;
    Ptr<Adapter> a = adapter(id);
    Ptr<Out> out = a ? a->nboAttrLogOut() : Ptr<Out>();
    if (!out) {
      flowWaitsDel(id);
      owedFrom_.erase(owed);
      continue;
    }
    enum class Then { done, runnable, stuck } then = Then::done;
    const std::uint64_t announcedBefore = announcements_;
    // Whether the current pass started at 0, and whether it sent anything.
    bool fromZero = from == 0;
    bool wroteInPass = false;
    int passes = 0;
    std::size_t calls = 0;
    try {
      for (;;) {
        if (!a->continueFlowOut()) {
          then = Then::runnable;
          break;
        }
        const std::uint64_t before = out->messagesSent();
        const AttributeId next = a->handleAttrFlowOut(from);
        const bool wrote = out->messagesSent() != before;
        wroteInPass = wroteInPass || wrote;
        progress = progress || wrote;
        if (++calls >= callsPerResume) {
          then = Then::runnable;
          from = next;
          break;
        }
        if (next != 0) {
          if (wrote || next > from) {
            from = next;
            continue;
          }
          // Neither sent nor moved on: what holds the flow may lie before `from`.
          if (!fromZero || wroteInPass) {
            from = 0;
            fromZero = true;
            wroteInPass = false;
            continue;
          }
          then = Then::stuck;
          from = next;
          break;
        }
        Ptr<FlowOut> f = a->flowOut();
        if (!f || !f->owesAnything()) break;
        // Owed still: something before the start of this pass, or work that makes none.
        if (fromZero && !wroteInPass) {
          then = Then::stuck;
          break;
        }
        if (++passes >= passesPerResume) {
          then = Then::runnable;
          from = 0;
          break;
        }
        from = 0;
        fromZero = true;
        wroteInPass = false;
      }
    } catch (...) {
      // Kept on the schedule: what the flow owes is not dropped.
      if (owedFrom_.count(id) && !parked_.count(id)) owedOrder_.push_back(id);
      throw;
    }
    owed = owedFrom_.find(id);
    if (owed == owedFrom_.end()) continue;  // the adapter left meanwhile
    Ptr<FlowOut> f = a->flowOut();
    if (then == Then::stuck && f && !f->hasDirtyAttributes() &&
        !(f->vekDataBits() & FlowOut::referencePendingBit)) {
      f->bookmarkIs(nullptr);  // a bookmark without an unsynced collection is stale
    }
    // A flow stopped by the room or the bound of work goes on next time, as its adapter
    // said; one that ended its pass or sends nothing is kept while it owes anything.
    if (then != Then::runnable && (!f || !f->owesAnything())) {
      flowWaitsDel(id);
      owedFrom_.erase(owed);
      continue;
    }
    owed->second = from;
    if (then == Then::stuck) {
      Ptr<FlowIn> in = flowIn(id);
      const bool waitsForId = (f->vekDataBits() & FlowOut::referencePendingBit) != 0;
      const bool waitsForInbound = in && (in->aid() != 0 || in->hasPartials());
      if (waitsForId || waitsForInbound) {
        if (waitsForId && !waitsOf_.count(id)) flowWaitsFor(a.ptr(), nullptr);
        // An announcement during the call may have been the one it waits for.
        if (announcements_ == announcedBefore) {
          parked_.insert(id);
          continue;
        }
      } else if (flowChecks()) {
        owedOrder_.push_back(id);
        scheduleBroken(id, "was resumed with room, sent nothing and still owes changes");
      }
    }
    owedOrder_.push_back(id);
  }
  // Flows left runnable with room to spare (the per-call bound) want another resume; one
  // stopped by the room gets it when buffered bytes go out.
  if (progress && !owedOrder_.empty() && out_->hasSufficientBuffer()) out_->resumeWantedIs(true);
}

// ---- FlowIns ----

Ptr<FlowIn> Demuxer::flowIn(EntityId id) const {
  if (flowIns_.empty()) return Ptr<FlowIn>();
  auto it = flowIns_.find(id);
  return it == flowIns_.end() ? Ptr<FlowIn>() : it->second;
}

Ptr<FlowIn> Demuxer::flowInIs(EntityId id) {
  if (id <= orphanTargetId)
    throw InternalException("FlowIn for the reserved entity id " + idText(id));
  auto [it, fresh] = flowIns_.try_emplace(id);
  if (fresh) {
    it->second = make<FlowIn>(id);
    it->second->total_ = &textBytes_;
  }
  return it->second;
}

void Demuxer::flowInDel(EntityId id) noexcept {
  auto it = flowIns_.find(id);
  if (it == flowIns_.end()) return;
  textBytes_ -= it->second->bytes();
  it->second->total_ = nullptr;
  flowIns_.erase(it);
}

// ---- Dispatch ----

[[gnu::always_inline]] inline bool Demuxer::recordLean(const In& in,
                                                       const Adapter& a) const noexcept {
  const Out* const out = a.nboAttrLogOut().ptr();
  return out && out->reverseLogRaw() == &in && flowIns_.empty() &&
         (a.flags() & (StreamAdapter::readOnlyProxyFlag | StreamAdapter::isActiveFlag)) == 0;
}

std::size_t Demuxer::dispatchAvailable() {
  // A reactor that dispatches from inside a delivery would release the message being read.
  if (dispatching_) return 0;
  Ptr<Demuxer> hold(this);
  ReentryGuard guard(dispatching_);
  In& in = *in_;
  // The bound of the last record that the short path delivered: the next message's open
  // replaces it, and it goes when the loop ends.
  struct Bound {
    In& in;
    std::uint64_t message = 0;  // messages are counted from 1
    void end() noexcept {
      if (message != 0) in.recordBoundDel(message);
      message = 0;
    }
    ~Bound() { end(); }
  } bound{in};
  std::size_t n = 0;
  // The input leaves this demultiplexer only when it closes, which ends the loop (one that
  // takes it meanwhile gives its records the general path).
  const bool inputHere = in.demuxer() == this;
  // A record's handler failed: what it held goes, and the budget is checked.
  auto recordFailed = [&] {
    bound.end();
    recordAdapter_ = nullptr;
    recordHeldDel();
    budgetCheck();
  };
  In::Record r;
  // Whether r holds a record opened already, whose adapter is still to be found.
  bool opened = false;
  while (state_ != closed) {
    // A short common record is opened, read up to its payload and handed to its adapter
    // in one step, as deliverRecord hands it; any other message takes the general path.
    if (opened || in.recordOpen(r)) {
      opened = false;
      Adapter* const a = rawAdapter(r.entityId);
      recordAdapter_ = a;
      if (a && inputHere && recordLean(in, *a)) {
        // The records of a that follow, each lean, go to it in turn while nothing else
        // happens between them: a record after which the adapter is held (it left the
        // tables, or the demultiplexer closed, which holds it too) or a flow is parked
        // ends the run with the steps below, as does the first record of another kind.
        const EntityId id = r.entityId;
        In::Record k = r;
        for (;;) {
          bound.message = in.messagesReceived_;
          try {
            a->handleAttrRecord(in, k.attributeId, k.size);
          } catch (...) {
            recordFailed();
            throw;
          }
          if (recordHeld_ || !parked_.empty()) break;
          if (textBytes_ + in.bufferedBytes() > inboundBudget_) {
            recordAdapter_ = nullptr;
            bound.end();
            budgetExceeded();
          }
          ++n;
          // A frame with the header of the last is a's; any other is opened in full.
          const bool like = in.recordOpenLike(k);
          if (!like && !in.recordOpen(k)) {
            recordAdapter_ = nullptr;
            goto next;
          }
          if ((!like && k.entityId != id) || !recordLean(in, *a)) {
            recordAdapter_ = nullptr;
            r = k;
            opened = true;
            goto next;
          }
        }
        // The record after which something happened: the steps of the general path.
        recordAdapter_ = nullptr;
        if (!parked_.empty()) flowWake(id);
        if (recordHeld_) recordHeldDel();
      } else {
        try {
          if (a) {
            bound.message = in.messagesReceived_;
            a->handleAttrDeserialization(r.attributeId, 0, r.size, noInput.in);
          } else {
            in.recordBoundDel(in.messagesReceived_);
            deliverUnbound(r.entityId, r.attributeId,
                           static_cast<std::uint8_t>(In::TransactToken::begin));
          }
        } catch (...) {
          recordFailed();
          throw;
        }
        recordAdapter_ = nullptr;
        // A flow parked while a received transaction of its adapter was open tries again.
        if (a && !parked_.empty()) flowWake(r.entityId);
        if (recordHeld_) recordHeldDel();
      }
    } else {
      if (!in.nextMessage()) break;
      try {
        dispatchMessage();
      } catch (...) {
        budgetCheck();
        throw;
      }
    }
    if (textBytes_ + in.bufferedBytes() > inboundBudget_) {
      bound.end();
      budgetExceeded();
    }
    ++n;
  next:;
  }
  return n;
}

std::size_t Demuxer::inboundBytes() const noexcept { return textBytes_ + in_->bufferedBytes(); }

void Demuxer::budgetCheck() {
  if (textBytes_ + in_->bufferedBytes() > inboundBudget_) budgetExceeded();
}

void Demuxer::budgetExceeded() {
  const std::size_t held = inboundBytes();
  in_->brokenIs("the peer made this side hold " + std::to_string(held) +
                " bytes of unfinished texts and unread input, more than the inbound budget of " +
                std::to_string(inboundBudget_) + " bytes");
  auto flowIns = std::move(flowIns_);
  flowIns_.clear();
  for (auto& [id, f] : flowIns) f->total_ = nullptr;
  textBytes_ = 0;
  flowIns.clear();
  throw AttrLogRecordException("attribute-log connection closed: " + in_->brokenReason());
}

[[gnu::always_inline]] inline void Demuxer::deliverRecord(Adapter& a, EntityId entityId,
                                                          AttributeId id, std::uint32_t options,
                                                          unsigned size) {
  // The payload runs to the end of the frame, which is the closing token. The adapter is
  // not counted here: the tables keep it, and recordHeld_ once it leaves them.
  In& in = *in_;
  const std::uint64_t message = in.messagesReceived_;
  in.recordBoundIs();
  recordAdapter_ = &a;
  try {
    if (options == 0 && in.demuxer() == this && recordLean(in, a)) {
      a.handleAttrRecord(in, id, size);
    } else {
      a.handleAttrDeserialization(id, options, size, noInput.in);
    }
  } catch (...) {
    in.recordBoundDel(message);
    recordAdapter_ = nullptr;
    recordHeldDel();
    throw;
  }
  in.recordBoundDel(message);
  recordAdapter_ = nullptr;
  // A flow parked while a received transaction of its adapter was open tries again.
  if (!parked_.empty()) flowWake(entityId);
  if (recordHeld_) recordHeldDel();
}

void Demuxer::recordHeldDel() noexcept {
  // Released outside the members: the adapter or entity that goes may call back.
  Ptr<Adapter> gone = std::move(recordHeld_);
  Ptr<const PtrInterface> notifier = std::move(recordNotifierHeld_);
}

void Demuxer::recordNotifierHeldIs(const PtrInterface* n) {
  // The first is the one that the record's handler took: a later one is not its entity.
  if (!recordAdapter_ || !n || recordNotifierHeld_) return;
  if (!recordHeld_) recordHeld_ = Ptr<Adapter>(recordAdapter_);
  recordNotifierHeld_ = Ptr<const PtrInterface>(n);
}

void Demuxer::deliverUnbound(EntityId entityId, AttributeId id, std::uint8_t token) {
  if (entityId == orphanTargetId && id == orphanRecordId &&
      token == static_cast<std::uint8_t>(In::TransactToken::begin)) {
    mountOrphan();
    return;
  }
  throw AttrLogEntityException("attribute-log message for entity id " + idText(entityId) +
                               ", which is not on this connection: the sender has not announced it "
                               "(doSerializeOrphan after vekNboAttrLogSaIs)");
}

void Demuxer::dispatchMessage() {
  MsgHeader h;
  const auto token = static_cast<std::uint8_t>(in_->nextHeaderAndToken(h));
  Adapter* const a = rawAdapter(h.entityId);
  if (!a) {
    deliverUnbound(h.entityId, h.attributeId, token);
  } else if (token == static_cast<std::uint8_t>(In::TransactToken::begin)) {
    deliverRecord(*a, h.entityId, h.attributeId, h.options,
                  static_cast<unsigned>(in_->unreadBytes()));
  } else if (token == static_cast<std::uint8_t>(In::TransactToken::marker)) {
    const Ptr<Adapter> hold(a);
    deliverMarker(h, *a);
    if (!parked_.empty()) flowWake(h.entityId);
  } else {
    throw AttrLogRecordException("attribute-log message opens with token " + std::to_string(token) +
                                 ", neither a record (1) nor a marker (2)");
  }
}

void Demuxer::deliverMarker(const MsgHeader& h, Adapter& a) {
  const TransactionMarker m = in_->nextTransactionMarker();
  in_->expectToken(In::TransactToken::end);
  if (!in_->atMessageEnd())
    throw AttrLogRecordException("attribute-log marker with bytes after its end");
  a.handleAttrTransaction(h.attributeId, static_cast<StreamAdapter::AttrTransactionType>(m.type),
                          m.count);
}

void Demuxer::mountOrphan() {
  // The whole announcement is checked before anything is created.
  if (in_->nextPayloadSection() != PayloadSection::type) {
    throw AttrLogRecordException("orphan announcement without its type section first");
  }
  const TypeId tid = in_->nextTypeId();
  if (in_->nextPayloadSection() != PayloadSection::arguments) {
    throw AttrLogRecordException("orphan announcement without its argument section");
  }
  const std::size_t args = in_->position();
  String8 name;
  for (bool first = true; in_->nextItemTag() == ItemTag::string; first = false) {
    String8 s = in_->nextString();
    if (first) name = s;
  }
  if (in_->nextPayloadSection() != PayloadSection::entity) {
    throw AttrLogRecordException("orphan announcement without its entity section");
  }
  const EntityId id = in_->nextEntityId();
  in_->expectToken(In::TransactToken::end);
  if (!in_->atMessageEnd())
    throw AttrLogRecordException("orphan announcement with bytes after its end");
  const VekType* type = typeForTypeId(tid);
  if (!type) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(tid));
    throw AttrLogRecordException(std::string("orphan announcement of the unknown type id ") + buf);
  }
  if (Adapter* bound = rawAdapter(id)) {
    Entity* e = bound->vekNotifierEntity();
    if (e && e->fwkType() == type && e->name().view() == name.view()) return;  // announced again
    throw AttrLogEntityException("orphan announcement of entity id " + idText(id) +
                                 ", which is bound to another entity");
  }
  if (id <= orphanTargetId) {
    throw AttrLogEntityException("orphan announcement of the reserved entity id " + idText(id));
  }
  if (isUnified(id) && unified_.count(unifiedSlot(id))) {
    throw AttrLogEntityException("orphan announcement of unified entity id " + idText(id) +
                                 ", whose slot is taken");
  }
  Ptr<Entity> e = keptRoot(type, name.view());
  const bool made = !e;
  if (made) {
    in_->positionIs(args);
    e = type->newEntity(in_, mountFlags_, 1, nullptr);
    if (!e) {
      throw InternalException("type " + type->qualifiedName().string() + " created no entity");
    }
    if (in_->nextItemTag() != ItemTag::section) {
      throw AttrLogRecordException("orphan announcement of " + type->qualifiedName().string() +
                                   " does not carry its constructor arguments");
    }
  }
  ValidPtr<Adapter> a = e->vekNboAttrLogSaIs(mountFlags_, 1, out_, entry_.ptr());
  a->doEntityIdIs(id, Ptr<Demuxer>(this), true);
  ++rootsMounted_;
  if (made) ++entitiesAnnounced_;
  if (rootHandler_) rootHandler_(e, id);
}

// ---- Kept roots ----

void Demuxer::keptRootIs(const Ptr<Entity>& e) {
  if (!e) throw RangeException("null ValidPtr: Demuxer::keptRootIs: the entity to keep is null");
  if (state_ == closed) return;
  keptRoots_[{e->fwkType(), std::string(e->name().view())}] = e;
}

void Demuxer::keptRootDel(const Ptr<Entity>& e) {
  if (!e) return;
  auto it = keptRoots_.find({e->fwkType(), std::string(e->name().view())});
  if (it != keptRoots_.end() && it->second == e) keptRoots_.erase(it);
}

Ptr<Entity> Demuxer::keptRoot(const VekType* type, std::string_view name) const {
  auto it = keptRoots_.find({type, std::string(name)});
  return it == keptRoots_.end() ? Ptr<Entity>() : it->second;
}

// ---- Manager ----

std::vector<Ptr<Demuxer>> DemuxerManager::nboDemuxerIterator() const {
  std::vector<Ptr<Demuxer>> v;
  v.reserve(order_.size());
  for (const In* in : order_) v.push_back(byInput_.at(in));
  return v;
}

Demuxer* DemuxerManager::demuxer(const In* in) const noexcept {
  auto it = byInput_.find(in);
  return it == byInput_.end() ? nullptr : it->second.ptr();
}

void DemuxerManager::demuxerIs(const In* in, const Ptr<Demuxer>& d) {
  byInput_.emplace(in, d);
  order_.push_back(in);
  const_cast<In*>(in)->demuxer_ = d.ptr();
}

void DemuxerManager::demuxerDel(const In* in) noexcept {
  auto it = byInput_.find(in);
  if (it == byInput_.end()) return;
  Ptr<Demuxer> d = std::move(it->second);
  byInput_.erase(it);
  const_cast<In*>(in)->demuxer_ = nullptr;
  order_.erase(std::find(order_.begin(), order_.end(), in));
}

// ---- Type ids ----

TypeId typeIdOf(std::string_view qualifiedName) noexcept {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : qualifiedName) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

const VekType* typeForTypeId(TypeId id) {
  for (const VekType::TypeNode& n : VekType::typeNodes()) {
    if (typeIdOf(n.name.view()) == id) return n.type;
  }
  return nullptr;
}

}  // namespace NboAttrLog

NboAttrLog::DemuxerManager& globalNboAttrLogDemuxerManager() {
  // Never destroyed: demultiplexers may close during static destruction.
  static NboAttrLog::DemuxerManager* m = new NboAttrLog::DemuxerManager;
  return *m;
}

Ptr<NboAttrLog::Demuxer> demuxFor(const NboAttrLog::In* in) {
  return Ptr<NboAttrLog::Demuxer>(in ? in->demuxer() : nullptr);
}

Ptr<NboAttrLog::Demuxer> demuxFor(const Ptr<NboAttrLog::In>& in) { return demuxFor(in.ptr()); }

}  // namespace Vek
