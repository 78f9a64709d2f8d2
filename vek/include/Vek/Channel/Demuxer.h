// The demultiplexer of one attribute-log connection.
//
// Every connection that has an input side has one. It holds the connection's stream
// adapters by entity id (counted: the table keeps them alive), assigns ids to the
// adapters made on this side, keeps the per-adapter FlowIns, delivers every received
// message (a record to its adapter, a marker to its adapter's transaction hook, an orphan
// announcement to the announced type, which creates and mounts the entity, or to the
// host's kept root of that type and name, which is mounted again), and resumes
// the adapters' deferred output when the output has room again.
//
// Entity ids. 0 is the null reference and 1 the target of orphan announcements; both
// are never bound. An id whose low bit is 1 is unified: such ids are kept in a table of
// their own whose slot is bitReverse(id >> 1), with an exact 64-bit match on lookup.
// Ids made here are (n << 2) | (side << 1) | unified, so the two ends of a connection
// (sides 0 and 1) never make the same id; an id bound already is skipped.
//
// Nothing here starts a thread or takes a lock: the connection's thread drives it. The
// manager of the process's demultiplexers is shared and unlocked too, so connections are
// made and closed in the one thread that drives them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <Vek/Channel/StreamAdapter.h>

namespace Vek {

class VekType;

namespace NboAttrLog {

class VEK_EXPORT Demuxer : public VFPtrInterface {
 public:
  using Adapter = Entity::VekNboAttrLogSa;
  using Vek_BitSet = PtrInterface::NotifieeConst::Vek_BitSet;

  // The state word. The creation-time replay of the adapters runs only up to `open`.
  enum State : std::uint32_t { initial = 0, open = 1, closing = 2, closed = 3 };

  static constexpr EntityId nullEntityId = 0;
  static constexpr EntityId orphanTargetId = 1;
  static constexpr AttributeId orphanRecordId = 136;
  // Flags of the adapters that mount announced entities: output allowed, flow-controlled.
  static constexpr Vek_BitSet defaultMountFlags =
      StreamAdapter::outputFlag | StreamAdapter::flowControlledFlag;

  static constexpr bool isUnified(EntityId id) noexcept { return (id & 1) != 0; }
  static constexpr std::uint32_t unifiedSlot(EntityId id) noexcept {
    return bitReverse(static_cast<std::uint32_t>(id >> 1));
  }

  // Makes a demultiplexer of class D for out's connection and registers it with the
  // process's manager, so that demuxFor(out->reverseLog()) finds it. RangeException for
  // a null output or one without input; InternalException when the input has one.
  template <class D = Demuxer, class... A>
  static Ptr<D> demuxerNew(const Ptr<Out>& out, A&&... args) {
    Ptr<D> d = make<D>(checkedOut(out), std::forward<A>(args)...);
    d->attach();
    return d;
  }
  // The demultiplexer of out's connection, made as above when it has none.
  static Ptr<Demuxer> demuxerIs(const Ptr<Out>& out);

  explicit Demuxer(const Ptr<Out>& out);
  ~Demuxer() override;

  const Ptr<Out>& out() const noexcept { return out_; }
  const Ptr<In>& in() const noexcept { return in_; }

  std::uint32_t state() const noexcept { return state_; }
  // Moving to `closed` releases every adapter, flow and FlowIn and leaves the manager;
  // a closed demultiplexer stays closed.
  void stateIs(std::uint32_t s);

  // ---- Entity ids and adapters.
  unsigned idSide() const noexcept { return side_; }
  void idSideIs(unsigned side) noexcept { side_ = side & 1u; }
  // A fresh id of this side, bound to nothing yet.
  EntityId newEntityId(bool unified = false);

  Ptr<Adapter> adapter(EntityId id) const;
  // The entity of the adapter bound to id; null for id 0 or an unbound id.
  Ptr<Entity> entity(EntityId id) const;
  std::size_t adapters() const noexcept { return regular_.size() + unified_.size(); }
  bool hasUnifiedAdapters() const noexcept { return !unified_.empty(); }
  // Binds id to the adapter. AttrLogEntityException for id 0 or 1, an id bound to
  // another adapter, or a unified id whose slot holds another id; binding the same pair
  // again does nothing.
  void adapterIs(EntityId id, const Ptr<Adapter>& a);
  // Removes the adapter bound to id and returns it (null when none), with its schedule
  // and FlowIn.
  virtual Ptr<Adapter> reactorDel(EntityId id);

  // ---- Deferred output.
  //
  // The schedule. Every flow of an adapter bound here that owes anything (owed bits,
  // dirty keys, pending aborts, a saved text cursor or bookmark, a reference waiting for
  // its target's id) is on it until the connection closes. A scheduled flow is runnable
  // or parked: parked while what it owes cannot go before something happens elsewhere (a
  // referenced entity is announced, a received transaction of the adapter ends). A flow
  // resumed with room sends something, owes nothing, or is parked; any other outcome
  // breaks the schedule's rule and is reported when flowChecks() is on.
  //
  // The adapter's flow: the one it has, else a new one from its flowOutIs, attached to
  // it. Either way the flow is scheduled for resumption. A null adapter gives null.
  virtual Ptr<FlowOut> createFlowOut(const Ptr<Adapter>& a, const ConnectDesc& desc, bool flag,
                                     AttributeId start);
  // Schedules the adapter's flow for resumption (from 0 when it was not scheduled); a
  // parked flow becomes runnable.
  void flowScheduleIs(const StreamAdapter* a);
  // The adapter's flow waits for target's id on this connection (null: for the next
  // announcement of any entity). It is kept on the schedule; once a resume of it can send
  // nothing else it is parked until target is announced.
  void flowWaitsFor(const StreamAdapter* a, const Entity* target);
  // The peer knows the adapter's entity now (its announcement went out or arrived): the
  // flows that wait for it become runnable.
  void flowTargetAnnounced(const StreamAdapter* a);
  // Flows on the schedule, runnable or parked.
  std::size_t flowsOwed() const noexcept { return owedFrom_.size(); }
  std::size_t flowsParked() const noexcept { return parked_.size(); }
  bool flowOwed(EntityId id) const noexcept { return owedFrom_.count(id) != 0; }
  bool flowParked(EntityId id) const noexcept { return parked_.count(id) != 0; }
  // The adapters bound here whose flow owes anything, on the schedule or not.
  std::vector<EntityId> flowsOwing() const;
  // The adapters bound here whose flow owes something but is off the schedule: empty
  // while the schedule's rule holds (and always once the connection is closed).
  std::vector<EntityId> flowsOffSchedule() const;
  // With flowChecks() on: InternalException when the adapter's flow owes something but is
  // off the schedule. The outbound hooks call it after every change.
  void flowCheck(const StreamAdapter* a) const;
  // Resumes the runnable flows in the order they became owed, each through its
  // adapter's handleAttrFlowOut until it owes nothing, the output's room ends
  // (continueFlowOut) or a bound of work per flow is reached. A call that neither sends
  // nor moves on starts the flow over from 0 once, since what it owes may lie before the
  // point it stood at; a flow that still sends nothing then is parked when it waits for a
  // reference's target or a received transaction, and otherwise stays runnable (reported
  // when flowChecks() is on).
  void flowsResume();

  // Whether the schedule's rule is checked (flowCheck, and by flowsResume): on in builds
  // without NDEBUG, else when the environment variable VEK_FLOW_CHECKS is set to a value
  // other than "" and "0" at the first use, or when switched on here.
  [[gnu::always_inline]] static bool flowChecks() noexcept {
    const int w = flowChecksWord_.load(std::memory_order_relaxed);
    return w >= 0 ? w != 0 : flowChecksFirst();
  }
  static void flowChecksIs(bool on) noexcept;
  // False when flowChecks() is known to be off: a test without a call.
  [[gnu::always_inline]] static bool flowChecksMaybe() noexcept {
    return flowChecksWord_.load(std::memory_order_relaxed) != 0;
  }

  // ---- Partial inbound state, one per adapter id.
  Ptr<FlowIn> flowIn(EntityId id) const;
  // The FlowIn of id, made when there is none.
  Ptr<FlowIn> flowInIs(EntityId id);
  void flowInDel(EntityId id) noexcept;
  std::size_t flowIns() const noexcept { return flowIns_.size(); }

  // ---- Counters and checks for the adapters.
  void unknownEnumsInc(std::uint64_t n) noexcept { unknownEnums_ += n; }
  std::uint64_t unknownEnums() const noexcept { return unknownEnums_; }
  void unhandledRecordsInc() noexcept { ++unhandledRecords_; }
  std::uint64_t unhandledRecords() const noexcept { return unhandledRecords_; }
  // Before an existing child is bound to id again: a binding of id to an adapter whose
  // entity is gone or marked for deletion is released. True when id is then free or
  // already the child's.
  bool checkEphemeralEntityDeletion(const Ptr<Entity>& child, EntityId id, bool binding);

  // ---- Dispatch.
  // Reads every complete message of the input and delivers it. A malformed message, or
  // one that its adapter refuses, is consumed and its exception passes out; the next
  // call goes on with the message after it. Returns the messages delivered; a call from
  // inside a delivery does nothing (as does one of flowsResume from inside a resume).
  std::size_t dispatchAvailable();
  // True inside dispatchAvailable, which holds the demultiplexer and its input.
  bool dispatching() const noexcept { return dispatching_; }
  // The adapter that the dispatch hands a record to, kept alive for the call (by the
  // tables, or by the demultiplexer once removed from them); null outside that call.
  const Adapter* recordAdapter() const noexcept { return recordAdapter_; }
  // Keeps n until the record ends: the first notifier that the record's adapter leaves
  // during its record, which the record's handler may still use (the adapter's entity is
  // kept too once the adapter leaves this demultiplexer during its record). Nothing
  // outside a record's call.
  void recordNotifierHeldIs(const PtrInterface* n);

  // Flags and entry that adapters mounted for announced entities get.
  Vek_BitSet mountFlags() const noexcept { return mountFlags_; }
  void mountFlagsIs(Vek_BitSet f) noexcept { mountFlags_ = f; }
  PtrInterface* msgChannelEntry() const noexcept { return entry_.ptr(); }
  void msgChannelEntryIs(const Ptr<PtrInterface>& e) { entry_ = e; }
  // Told of each root entity that the peer announces, after it is mounted.
  using RootHandler = std::function<void(const Ptr<Entity>&, EntityId)>;
  void rootHandlerIs(RootHandler h) { rootHandler_ = std::move(h); }
  std::uint64_t rootsMounted() const noexcept { return rootsMounted_; }

  // ---- What the peer makes this side hold.
  // The inbound budget: the most that the peer's unfinished texts and the input's
  // unread bytes may hold. After a message that leaves more, the input is closed with a
  // reason that says so (the endpoint then closes the connection), the unfinished texts
  // are dropped and AttrLogRecordException passes out; what was applied stays.
  static constexpr std::size_t defaultInboundBudget = std::size_t(64) << 20;
  std::size_t inboundBudget() const noexcept { return inboundBudget_; }
  void inboundBudgetIs(std::size_t n) noexcept { inboundBudget_ = n; }
  // Bytes of unfinished texts in the FlowIns.
  std::size_t textBytes() const noexcept { return textBytes_; }
  // What counts against the budget now.
  std::size_t inboundBytes() const noexcept;
  // The entities that the peer's announcements made on this side (roots and owned
  // children; an entity announced again, or a kept root, is not counted), and the
  // collection and log-queue entries applied from the peer, since the connection
  // opened. The entities and entries are the application's data: the host sets its own
  // limits on them.
  std::uint64_t entitiesAnnounced() const noexcept { return entitiesAnnounced_; }
  void entitiesAnnouncedInc() noexcept { ++entitiesAnnounced_; }
  std::uint64_t entriesReceived() const noexcept { return entriesReceived_; }
  void entriesReceivedInc() noexcept { ++entriesReceived_; }

  // ---- Kept roots.
  // An entity of this side that the peer's orphan announcement of its type and name
  // mounts in place of a new one, so that a host keeps its copy of a peer's roots across
  // connections: the announced id is bound to the entity's adapter on this connection,
  // and the peer's resynchronisation brings the entity in step. Held until keptRootDel
  // or the demultiplexer closes; another entity of that type and name takes its place.
  // RangeException for null.
  void keptRootIs(const Ptr<Entity>& e);
  void keptRootDel(const Ptr<Entity>& e);
  // The kept root of that type and name; null when none.
  Ptr<Entity> keptRoot(const VekType* type, std::string_view name) const;
  std::size_t keptRoots() const noexcept { return keptRoots_.size(); }

 private:
  // 1 on, 0 off, -1 before the first use.
  static std::atomic<int> flowChecksWord_;
  static bool flowChecksFirst() noexcept;

  static const Ptr<Out>& checkedOut(const Ptr<Out>& out);
  void attach();
  // Delivers the open message of the input.
  void dispatchMessage();
  // A record whose header and token are read, of the adapter bound to its id.
  void deliverRecord(Adapter& a, EntityId entityId, AttributeId id, std::uint32_t options,
                     unsigned size);
  // Whether a's record from in, the input of this demultiplexer and bound to it, goes to
  // handleAttrRecord (see there).
  bool recordLean(const In& in, const Adapter& a) const noexcept;
  // A message whose entity id binds no adapter: an orphan announcement, or an error.
  void deliverUnbound(EntityId entityId, AttributeId id, std::uint8_t token);
  void mountOrphan();
  void deliverMarker(const MsgHeader& h, Adapter& a);
  // Releases the record's adapter that left the tables during its record.
  void recordHeldDel() noexcept;
  // The tables hold the cached adapter: every change to them forgets it.
  Adapter* rawAdapter(EntityId id) const noexcept {
    return id == lastId_ ? lastAdapter_ : rawAdapterFound(id);
  }
  Adapter* rawAdapterFound(EntityId id) const noexcept;
  void adapterCacheDel() noexcept;
  void unschedule(EntityId id) noexcept;
  void budgetCheck();
  [[noreturn]] void budgetExceeded();
  void flowWake(EntityId id);
  void flowWaitsDel(EntityId id) noexcept;
  bool offSchedule(const Adapter& a) const;
  [[noreturn]] void scheduleBroken(EntityId id, const char* what) const;

  struct UnifiedSlot {
    EntityId id;
    Ptr<Adapter> adapter;
  };

  Ptr<Out> out_;
  Ptr<In> in_;
  std::unordered_map<EntityId, Ptr<Adapter>> regular_;
  std::unordered_map<std::uint32_t, UnifiedSlot> unified_;
  // The last adapter found by id (id 0: none).
  mutable EntityId lastId_ = nullEntityId;
  mutable Adapter* lastAdapter_ = nullptr;
  Adapter* recordAdapter_ = nullptr;
  // That adapter once it left the tables during its record, until the record ends.
  Ptr<Adapter> recordHeld_;
  // The notifier that adapter left during its record, until the record ends; recordHeld_
  // is set too, so that one test releases both.
  Ptr<const PtrInterface> recordNotifierHeld_;
  std::unordered_map<EntityId, Ptr<FlowIn>> flowIns_;
  // The schedule: owedFrom_ holds every scheduled flow with the id to go on from, the
  // runnable ones in owedOrder_ and the parked ones in parked_.
  std::deque<EntityId> owedOrder_;
  std::unordered_map<EntityId, AttributeId> owedFrom_;
  std::unordered_set<EntityId> parked_;
  // Who waits for whose id: target entity (null: any) to waiting adapter, and the number
  // of waits of each waiting adapter. A target is only compared, never dereferenced.
  std::unordered_multimap<const Entity*, EntityId> waiters_;
  std::unordered_map<EntityId, unsigned> waitsOf_;
  std::uint64_t announcements_ = 0;
  Ptr<PtrInterface> entry_;
  RootHandler rootHandler_;
  std::map<std::pair<const VekType*, std::string>, Ptr<Entity>> keptRoots_;
  std::uint64_t nextId_ = 1;
  std::uint64_t unknownEnums_ = 0;
  std::uint64_t unhandledRecords_ = 0;
  std::uint64_t rootsMounted_ = 0;
  std::uint64_t entitiesAnnounced_ = 0;
  std::uint64_t entriesReceived_ = 0;
  std::size_t textBytes_ = 0;
  std::size_t inboundBudget_ = defaultInboundBudget;
  Vek_BitSet mountFlags_ = defaultMountFlags;
  std::uint32_t state_ = initial;
  unsigned side_ = 0;
  bool attached_ = false;
  bool dispatching_ = false;
  bool resuming_ = false;
};

// The process's demultiplexers. Each registered demultiplexer is held until it closes.
class VEK_EXPORT DemuxerManager {
 public:
  DemuxerManager() = default;
  DemuxerManager(const DemuxerManager&) = delete;
  DemuxerManager& operator=(const DemuxerManager&) = delete;

  // A snapshot of the registered demultiplexers, in registration order.
  std::vector<Ptr<Demuxer>> nboDemuxerIterator() const;
  Demuxer* demuxer(const In* in) const noexcept;
  std::size_t demuxers() const noexcept { return byInput_.size(); }

 private:
  friend class Demuxer;
  void demuxerIs(const In* in, const Ptr<Demuxer>& d);
  void demuxerDel(const In* in) noexcept;

  std::unordered_map<const In*, Ptr<Demuxer>> byInput_;
  std::vector<const In*> order_;
};

// The TypeId of a qualified type name on the attribute log (FNV-1a of the name).
VEK_EXPORT TypeId typeIdOf(std::string_view qualifiedName) noexcept;
// The published type whose qualified name has the TypeId; null when none.
VEK_EXPORT const VekType* typeForTypeId(TypeId id);

}  // namespace NboAttrLog

VEK_EXPORT NboAttrLog::DemuxerManager& globalNboAttrLogDemuxerManager();
// The demultiplexer of the connection whose input is in; null for none.
VEK_EXPORT Ptr<NboAttrLog::Demuxer> demuxFor(const Ptr<NboAttrLog::In>& in);
VEK_EXPORT Ptr<NboAttrLog::Demuxer> demuxFor(const NboAttrLog::In* in);

}  // namespace Vek
