// The stream-adapter base: the framework part of every entity type's attribute-log
// adapter. One adapter replicates one entity over one connection; it stands, through its
// reactor adapter, at the head of the entity's reactor list.
//
// Flags word (vek_bitSet), the bits the framework and the adapters use:
//   0x4        local writes are read-only (convertedToWritable, else doThrowReadOnly)
//   0x8        read-only proxy for received writes
//   0x10       a received record is being applied (IsActiveAnchor, IsActiveHeldAnchor)
//   0x20       an owned child's resynchronisation mark
//   0x40       the adapter holds its entity without a counted reference
//   0x100      nothing is sent
//   0x2000     a received sync mode is being passed on (SyncModeAnchor)
//   0x100000   flow-controlled mode; clear: immediate mode, the adapter keeps a FlowOut
//   0x400000   deferred output is running (HandlingScheduledFlowOutAnchor)
//   0x2000000  an existing child adapter is not announced again
//   0x4000000  output allowed
//   0x8000000  in flow-controlled mode a change waits even when the output has room
// Bits 0x10, 0x2000 and 0x400000 change only through the RAII anchors below, without
// vek_bitSetIs; flagsIs refuses them.
//
// Threads: none. An adapter belongs to the thread that drives its connection.
#pragma once

#include <cstdint>

#include <Vek/Channel/FlowIn.h>
#include <Vek/Channel/FlowOut.h>
#include <Vek/Channel/MsgChannel.h>
#include <Vek/Entity.h>
#include <Vek/Exception.h>
#include <Vek/NboAttrLog.h>
#include <Vek/Ptr.h>
#include <Vek/Types.h>

namespace Vek {

namespace NboAttrLog {
class Demuxer;
}  // namespace NboAttrLog

class VEK_EXPORT StreamAdapter : public PtrInterface::NotifieeConst {
 public:
  static constexpr Vek_BitSet readOnlyLocalFlag = 0x4u;
  static constexpr Vek_BitSet readOnlyProxyFlag = 0x8u;
  static constexpr Vek_BitSet isActiveFlag = 0x10u;
  static constexpr Vek_BitSet resyncMarkFlag = 0x20u;
  static constexpr Vek_BitSet weakEntityFlag = 0x40u;
  static constexpr Vek_BitSet silentFlag = 0x100u;
  static constexpr Vek_BitSet syncModePassingFlag = 0x2000u;
  static constexpr Vek_BitSet flowControlledFlag = 0x100000u;
  static constexpr Vek_BitSet scheduledFlowOutFlag = 0x400000u;
  static constexpr Vek_BitSet noReannounceFlag = 0x2000000u;
  static constexpr Vek_BitSet outputFlag = 0x4000000u;
  static constexpr Vek_BitSet alwaysDeferFlag = 0x8000000u;
  static constexpr Vek_BitSet guardedFlags =
      isActiveFlag | syncModePassingFlag | scheduledFlowOutFlag;

  static constexpr Vek_BitSet notificationBitMask() noexcept { return 0xfa8fffffu; }
  static constexpr Vek_BitSet inheritedFlagsMask() noexcept { return 0xffffc3cfu; }

  // Framework records that are not model attributes.
  static constexpr AttributeId isNondestructingRecordId = 6;
  static constexpr AttributeId syncModeRecordId = 135;
  static constexpr AttributeId orphanRecordId = 136;

  // The free-byte count a new chunked text needs before its first chunk.
  static constexpr std::size_t chunkedStartRoom = 49152;

  enum class SyncMode : std::uint32_t { none = 0, live = 1, resync = 2 };
  // The sync mode of a received number; RangeException for one that is none.
  static SyncMode SyncModeInstance(std::uint32_t v);

  enum AttrTransactionType : std::uint32_t { begin = 0, abort = 1, end = 2 };
  using DeserializationOptions = std::uint32_t;

  // How often a reference write starts again after an AttrLogRecordException.
  static constexpr unsigned recordRetryLimit = 3;

  // flags, the framework value (kept, never read), the output (may be null) and the
  // message-channel entry (may be null; held counted).
  StreamAdapter(Vek_BitSet flags, unsigned value, const Ptr<NboAttrLog::Out>& out,
                PtrInterface* entry);
  ~StreamAdapter() override;

  bool isStreamAdapter() const override;

  // ---- Flags.
  Vek_BitSet flags() const noexcept { return vek_bitSet(); }
  bool flag(Vek_BitSet bit) const noexcept { return (vek_bitSet() & bit) == bit; }
  // Sets or clears the bits of mask; InternalException for a guarded bit.
  void flagsIs(Vek_BitSet mask, bool on);
  // Replaces the bits of notificationBitMask() with those of f and keeps the others;
  // the guarded bits keep their values.
  void notificationFlagsIs(Vek_BitSet f);

  // ---- Identity on the connection.
  unsigned value() const noexcept { return value_; }
  // 0 until the adapter is mounted on a connection with a demultiplexer.
  EntityId entityId() const noexcept { return entityId_; }
  bool hasUnifiedEntityId() const noexcept { return (entityId_ & 1) != 0; }
  // True once the peer knows the id: it announced it, or this side's announcement of it
  // went out (doThis, announcedIs). References to the entity wait until then.
  bool announced() const noexcept { return announced_; }
  // Becoming announced schedules the flows on the connection that wait for the entity.
  void announcedIs(bool b);
  // Binds the adapter to id on the demultiplexer (the peer's announcement): an id bound
  // to another adapter is refused with AttrLogEntityException, as are ids 0 and 1. The
  // adapter's previous id on that demultiplexer is released. announced: the peer knows
  // the id.
  void doEntityIdIs(EntityId id, const Ptr<NboAttrLog::Demuxer>& demuxer, bool announced);

  PtrInterface* msgChannelEntry() const noexcept { return entry_.ptr(); }
  // The entry as a constrainer entry; null when it is none.
  MsgChannel::Constrainer::VekEntry* constrainerEntry() const noexcept;

  SyncMode syncMode() const noexcept { return syncMode_; }
  // Stores the mode.
  virtual void syncModeIs(SyncMode mode);

  // ---- The connection.
  const Ptr<NboAttrLog::Out>& nboAttrLogOut() const noexcept { return out_; }
  // The entity in whose reactor list the adapter's reactor stands, null when none: told
  // by the list as the reactor joins and leaves it. The output's index follows it.
  const Entity* listedIn() const noexcept { return listedIn_; }
  void listedInIs(const Entity* e);
  // The demultiplexer of the output's connection; null without output or input.
  Ptr<NboAttrLog::Demuxer> streamDemuxer() const;
  // The same, uncounted, for a use that releases nothing meanwhile.
  NboAttrLog::Demuxer* streamDemuxerRaw() const noexcept {
    NboAttrLog::In* in = out_ ? out_->reverseLogRaw() : nullptr;
    return in ? in->demuxer() : nullptr;
  }
  // The adapter's flow; null when it has none.
  Ptr<NboAttrLog::FlowOut> flowOut() const { return flow_; }
  NboAttrLog::FlowOut* flowOutRaw() const noexcept { return flow_.ptr(); }
  // True while the deferred output may go on: the output is ready and has room for one
  // whole message, and the connection is not closed.
  bool continueFlowOut() const;
  // Immediate mode: true when the change of id goes out now. False (noRoom, or the output
  // not ready) leaves it to the deferred output and schedules the flow.
  bool prepareImmediateTransmission(AttributeId id, bool noRoom);
  // True while received data for id is applied on this adapter: its FlowIn has a
  // transaction or a partial text of id open.
  bool handlingFlowInFor(AttributeId id) const;
  // True once the adapter was converted to writable; convert true converts it.
  bool convertedToWritable(bool convert) noexcept;
  // Reports a local write on a read-only adapter: always throws RangeException.
  [[noreturn]] void doThrowReadOnly(const VekAttr* attr) const;
  // Received records that a read-only proxy takes all the same: the sync mode.
  virtual bool readOnlyRemoteOk(AttributeId id) const;
  // Writes a transaction marker for id to the output.
  void sendTransactionMarker(AttributeId id, AttrTransactionType type, unsigned count);
  // The announcement of the adapter is complete: the peer knows its id, and the adapter
  // owes the peer its whole state (vekInstantiateSerialize).
  virtual void doThis();
  // After an owned child was handed over (its announcement written): the child's adapter
  // counts as announced and takes the parent's output-related bits (output allowed,
  // silent, flow-controlled, always-defer).
  virtual void doFixChildFlags(const Ptr<StreamAdapter>& child);
  // Mounts a new adapter: an entity id on the connection and, in immediate mode, a flow.
  virtual void vekOnInit();

  // ---- Base forms of the adapters' operations.
  // Switching on mounts the adapter as vekOnInit does.
  void hasNotificationActiveIs(bool b) override;
  // The framework's ids up to 5 owe nothing: 0.
  virtual AttributeId handleAttrFlowOut(AttributeId from);
  // The adapter owes the peer its whole state: a flow from attribute 0.
  virtual void vekInstantiateSerialize();
  // A record that the adapter's type does not handle: counted and skipped.
  virtual void doBaseVekNboAttrLogSaMsg(AttributeId id, DeserializationOptions options,
                                        unsigned size, const Ptr<NboAttrLog::In>& in);
  // A new flow of the base class.
  virtual Ptr<NboAttrLog::FlowOut> flowOutIs(const Ptr<NboAttrLog::Out>& out,
                                             const ConnectDesc& desc, bool flag, AttributeId start);
  // Drops the saved bookmark and text cursor of the flow.
  virtual void freeResyncState(const Ptr<NboAttrLog::FlowOut>& flow);

  // Runs write under an Expect(48) guard, as a reference or announcement is written.
  // AttrLogRecordException starts it again, at most recordRetryLimit times in all, then it
  // counts as unavailable; EntityIdUnavailableException ends it. True when it wrote.
  template <class F>
  bool writeWithEntityIds(F&& write) {
    for (unsigned attempt = 1;; ++attempt) {
      try {
        Expect guard(ExceptionId::entityIdOutput);
        write();
        return true;
      } catch (const EntityIdUnavailableException&) {
        return false;
      } catch (const AttrLogRecordException&) {
        if (attempt >= recordRetryLimit) return false;
      }
    }
  }

 protected:
  // Drops the adapter's bindings on its connection: its id, schedule and FlowIn.
  void vekUnmount() noexcept;
  void outIs(const Ptr<NboAttrLog::Out>& out);
  // Lets the adapter's flow go; what it owed is dropped.
  void flowOutDrop() noexcept;
  // Gives the adapter its immediate-mode flow when it needs one and has none.
  void ensureImmediateFlow();

 private:
  friend class NboAttrLog::Demuxer;
  friend class StreamAdapterFlagAnchor;
  friend class StreamAdapterHeldFlagAnchor;
  // A guarded bit is the framework's own state: it changes without vek_bitSetIs.
  void guardedFlagIs(Vek_BitSet bit, bool on) noexcept {
    const Vek_BitSet f = flags();
    vekBitSetStore(on ? f | bit : f & ~bit);
  }

  Ptr<NboAttrLog::Out> out_;
  Ptr<PtrInterface> entry_;
  Ptr<NboAttrLog::FlowOut> flow_;
  const Entity* listedIn_ = nullptr;
  EntityId entityId_ = 0;
  unsigned value_;
  SyncMode syncMode_ = SyncMode::none;
  bool announced_ = false;
  bool writable_ = false;
};

// The guard behind the anchors: changes one guarded bit now (or not), and at its end
// either puts the old value back or leaves the bit at a fixed value.
class VEK_EXPORT StreamAdapterFlagAnchor {
 public:
  enum class Now { keep, clear, set };

  StreamAdapterFlagAnchor() noexcept = default;
  ~StreamAdapterFlagAnchor() {
    if (adapter_) adapter_->guardedFlagIs(bit_, atEnd_);
  }
  StreamAdapterFlagAnchor(const StreamAdapterFlagAnchor&) = delete;
  StreamAdapterFlagAnchor& operator=(const StreamAdapterFlagAnchor&) = delete;

 protected:
  // Holds a (null: none) and leaves bit at atEnd when it ends; changes nothing now.
  StreamAdapterFlagAnchor(StreamAdapter* a, StreamAdapter::Vek_BitSet bit, bool atEnd) noexcept
      : adapter_(a), bit_(bit), atEnd_(atEnd) {}
  static void bitIs(StreamAdapter& a, StreamAdapter::Vek_BitSet bit, bool on) noexcept {
    a.guardedFlagIs(bit, on);
  }
  // restore: the end puts the old value back; else the end leaves the bit at atEnd.
  void arm(StreamAdapter* a, StreamAdapter::Vek_BitSet bit, Now now, bool restore,
           bool atEnd) noexcept {
    if (adapter_) adapter_->guardedFlagIs(bit_, atEnd_);
    adapter_ = a;
    bit_ = bit;
    atEnd_ = atEnd;
    if (!a) return;
    if (restore) atEnd_ = a->flag(bit);
    if (now != Now::keep) a->guardedFlagIs(bit, now == Now::set);
  }

 private:
  Ptr<StreamAdapter> adapter_;
  StreamAdapter::Vek_BitSet bit_ = 0;
  bool atEnd_ = false;  // the bit's value when the anchor ends
};

// The same for an adapter (null: none) that the caller holds while the anchor lives: it
// takes no reference, sets one guarded bit now and clears it at its end.
class StreamAdapterHeldFlagAnchor {
 public:
  [[gnu::always_inline]] ~StreamAdapterHeldFlagAnchor() {
    if (adapter_) adapter_->guardedFlagIs(bit_, false);
  }
  StreamAdapterHeldFlagAnchor(const StreamAdapterHeldFlagAnchor&) = delete;
  StreamAdapterHeldFlagAnchor& operator=(const StreamAdapterHeldFlagAnchor&) = delete;

 protected:
  [[gnu::always_inline]] StreamAdapterHeldFlagAnchor(StreamAdapter* a,
                                                     StreamAdapter::Vek_BitSet bit) noexcept
      : adapter_(a), bit_(bit) {
    if (a) a->guardedFlagIs(bit, true);
  }

 private:
  StreamAdapter* adapter_;
  StreamAdapter::Vek_BitSet bit_;
};

class VEK_EXPORT Entity::VekNboAttrLogSa : public StreamAdapter {
 public:
  // Sets 0x10 on the adapter given to telIs and clears it when it ends, whatever the bit
  // was meanwhile.
  class VEK_EXPORT IsActiveAnchor : public StreamAdapterFlagAnchor {
   public:
    IsActiveAnchor() noexcept = default;
    explicit IsActiveAnchor(VekNboAttrLogSa* a) noexcept { telIs(a); }
    void telIs(VekNboAttrLogSa* a) noexcept { arm(a, isActiveFlag, Now::set, false, false); }
  };
  // As IsActiveAnchor, for an adapter (null: none) that the caller holds while the
  // anchor lives.
  class IsActiveHeldAnchor : public StreamAdapterHeldFlagAnchor {
   public:
    [[gnu::always_inline]] explicit IsActiveHeldAnchor(VekNboAttrLogSa* a) noexcept
        : StreamAdapterHeldFlagAnchor(a, isActiveFlag) {}
    [[gnu::always_inline]] ~IsActiveHeldAnchor() = default;
  };
  // Clears 0x10 when it ends: every way out of an outbound hook.
  class VEK_EXPORT IsActiveClearAnchor : public StreamAdapterFlagAnchor {
   public:
    explicit IsActiveClearAnchor(VekNboAttrLogSa* a) noexcept
        : StreamAdapterFlagAnchor(a, isActiveFlag, false) {}
    // What an anchor made and ended at once does, without holding the adapter.
    static void now(VekNboAttrLogSa& a) noexcept { bitIs(a, isActiveFlag, false); }
  };
  // Sets 0x400000 (on) or clears it for its life and puts the old value back.
  class VEK_EXPORT HandlingScheduledFlowOutAnchor : public StreamAdapterFlagAnchor {
   public:
    HandlingScheduledFlowOutAnchor(VekNboAttrLogSa* a, bool on) noexcept {
      arm(a, scheduledFlowOutFlag, on ? Now::set : Now::clear, true, false);
    }
  };
  // Sets 0x2000 for its life and puts the old value back.
  class VEK_EXPORT SyncModeAnchor : public StreamAdapterFlagAnchor {
   public:
    explicit SyncModeAnchor(VekNboAttrLogSa* a) noexcept {
      arm(a, syncModePassingFlag, Now::set, true, false);
    }
  };

  VekNboAttrLogSa(Vek_BitSet flags, unsigned value, const Ptr<NboAttrLog::Out>& out,
                  PtrInterface* entry);
  ~VekNboAttrLogSa() override;

  // The replicated entity (the notifier), without a reference; null when unbound.
  virtual Entity* vekNotifierEntity() const;
  virtual Entity* vekNotifierEntity();

  // A received record: in null applies it from the connection's input, an input echoes
  // it. The base passes it to doBaseVekNboAttrLogSaMsg.
  virtual void handleAttrDeserialization(AttributeId id, DeserializationOptions options,
                                         unsigned size, const Ptr<NboAttrLog::In>& in);
  // A record without options that the dispatch of the demultiplexer bound to in hands
  // over, in being the input of the adapter's output: the record's adapter is this one,
  // the connection has no FlowIn, and the adapter is no read-only proxy and applies
  // nothing. The same as handleAttrDeserialization(id, 0, size, null), which the base calls.
  virtual void handleAttrRecord(NboAttrLog::In& in, AttributeId id, unsigned size);
  // A received transaction marker. The base closes the FlowIn of id at its end or abort
  // marker (a partial text of another attribute keeps it open).
  virtual void handleAttrTransaction(AttributeId id, AttrTransactionType type, unsigned count);
  // Moves the adapter to another output (null: none): it leaves its old connection.
  virtual void doRemountSelf(const Ptr<NboAttrLog::Out>& out);
  // Announces the entity to the peer: type, constructor arguments (the name) and id.
  virtual void doSerializeOrphan();
  // The entity is going: the adapter leaves its connection.
  void onZeroReferences() override;
};

}  // namespace Vek
