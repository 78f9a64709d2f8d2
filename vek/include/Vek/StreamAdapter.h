// Base of the attribute-log stream adapters: reactors that stand at the head of their
// entity's reactor list, one per entity and connection, with the flow state they keep
// for deferred output and the demultiplexer of their connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <Vek/Entity.h>
#include <Vek/Exception.h>
#include <Vek/Channel/FlowOut.h>
#include <Vek/NboAttrLog.h>

namespace Vek {

class VekAttr;

namespace NboAttrLog {

class Demuxer;

// The demultiplexer of one connection's input: its stream adapters by entity id, the
// entity ids of the other entities named on it, and the flows it makes.
class VEK_EXPORT Demuxer : public VFPtrInterface {
 public:
  Demuxer() noexcept;
  ~Demuxer() override;

  std::uint32_t state() const noexcept { return state_; }
  void stateIs(std::uint32_t s) noexcept { state_ = s; }

  // Gives the adapter a flow through its flowOutIs and keeps it as the adapter's
  // flowOut(); an adapter that has one keeps it.
  virtual Ptr<FlowOut> createFlowOut(Entity::VekNboAttrLogSa* sa, const ConnectDesc& desc,
                                     bool flag, AttributeId start);
  // Unregisters the adapter of an id; returns it, null when none.
  virtual Ptr<Entity::VekNboAttrLogSa> reactorDel(EntityId id);

  // The adapter registered under exactly this id, or null.
  Ptr<Entity::VekNboAttrLogSa> adapter(EntityId id) const;
  void adapterIs(EntityId id, const Ptr<Entity::VekNboAttrLogSa>& sa);
  // The adapter of a unified id: found through the slot bitReverse(id >> 1).
  Ptr<Entity::VekNboAttrLogSa> unifiedAdapter(EntityId id) const;
  std::size_t adapters() const noexcept { return adapters_.size(); }

  // Ids of entities without an adapter on this connection (referenced directories).
  void entityIdIs(const Entity* e, EntityId id);
  std::optional<EntityId> entityId(const Entity* e) const;

  // A fresh (even, not unified) id for an adapter of this connection.
  EntityId entityIdNew() noexcept { return nextEntityId_ += 2; }

  std::uint32_t unknownEnums() const noexcept { return unknownEnums_; }
  void unknownEnumsInc() noexcept { ++unknownEnums_; }

 private:
  std::unordered_map<EntityId, Ptr<Entity::VekNboAttrLogSa>> adapters_;
  std::unordered_map<std::uint32_t, EntityId> unified_;
  std::unordered_map<const Entity*, EntityId> entityIds_;
  std::uint32_t state_ = 0;
  std::uint32_t unknownEnums_ = 0;
  EntityId nextEntityId_ = 0;
};

}  // namespace NboAttrLog

// The id of a type on the attribute log: a 32-bit FNV-1a hash of its qualified name.
constexpr TypeId typeIdOf(std::string_view qualifiedName) noexcept {
  std::uint32_t h = 2166136261u;
  for (char c : qualifiedName) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// The demultiplexer of an input, null when it has none.
VEK_EXPORT Ptr<NboAttrLog::Demuxer> demuxFor(const NboAttrLog::In* in);
// Gives an input its demultiplexer (null removes it).
VEK_EXPORT void demuxForIs(const NboAttrLog::In* in, const Ptr<NboAttrLog::Demuxer>& d);
// The message-channel mark of an input.
VEK_EXPORT bool messageChannelMark(const NboAttrLog::In* in);
VEK_EXPORT void messageChannelMarkIs(const NboAttrLog::In* in, bool b);

class VEK_EXPORT StreamAdapter : public PtrInterface::NotifieeConst {
 public:
  using SyncMode = std::uint32_t;
  enum AttrTransactionType : std::uint32_t { begin = 0, abort = 1, end = 2 };

  static constexpr Vek_BitSet notificationBitMask() noexcept { return 0xfa8fffffu; }
  static constexpr Vek_BitSet inheritedFlagsMask() noexcept { return 0xffffc3cfu; }

  bool isStreamAdapter() const override;
  // Switches the notification-active flag only: a stream adapter never stands in a
  // reactor list itself, and its flags word is its own.
  void hasNotificationActiveIs(bool b) override;

  // Bits of the flags word.
  bool flag(Vek_BitSet bit) const noexcept { return (vek_bitSet() & bit) != 0; }
  void flagIs(Vek_BitSet bit, bool b) { vek_bitSetIs(b ? (vek_bitSet() | bit) : (vek_bitSet() & ~bit)); }
  // Replaces the bits of notificationBitMask() with those of flags.
  void notificationFlagsIs(Vek_BitSet flags) {
    vek_bitSetIs((vek_bitSet() & ~notificationBitMask()) | (flags & notificationBitMask()));
  }

  const Ptr<NboAttrLog::Out>& nboAttrLogOut() const noexcept { return out_; }
  EntityId entityId() const noexcept { return entityId_; }
  bool hasUnifiedEntityId() const noexcept { return (entityId_ & 1) != 0; }
  SyncMode syncMode() const noexcept { return syncMode_; }
  virtual void syncModeIs(SyncMode m);

  // The adapter's flow, null when it has none.
  const Ptr<NboAttrLog::FlowOut>& flowOut() const noexcept { return flowOut_; }
  void vekFlowOutIs(const Ptr<NboAttrLog::FlowOut>& f) { flowOut_ = f; }
  // The demultiplexer of the connection's input, null when none.
  Ptr<NboAttrLog::Demuxer> streamDemuxer() const;

  // True: write a change of id now; false: leave it to the deferred output.
  virtual bool prepareImmediateTransmission(AttributeId id, bool wait);
  // True while received data for id is being applied on this adapter.
  virtual bool handlingFlowInFor(AttributeId id) const;
  virtual bool convertedToWritable(bool b);
  // Reports a local write through a read-only adapter; always throws.
  virtual void doThrowReadOnly(const VekAttr* attr);
  // Whether deferred output may go on.
  virtual bool continueFlowOut();
  // The framework's completion of an announcement.
  virtual void doThis();
  virtual void doFixChildFlags(StreamAdapter* child);
  virtual void vekOnInit();
  // Binds the adapter to a peer's id in a demultiplexer; an id that another adapter
  // holds is refused with AttrLogEntityException.
  void doEntityIdIs(EntityId id, NboAttrLog::Demuxer* d, bool b);

  virtual void doRemountSelf(const Ptr<NboAttrLog::Out>& out);
  virtual void vekInstantiateSerialize();
  virtual AttributeId handleAttrFlowOut(AttributeId id);
  virtual void handleAttrTransaction(AttributeId id, AttrTransactionType type, std::uint32_t count);
  // Writes a transaction marker of id.
  void sendTransactionMarker(AttributeId id, AttrTransactionType type, std::uint32_t count);
  virtual Ptr<NboAttrLog::FlowOut> flowOutIs(const Ptr<NboAttrLog::Out>& out,
                                             const ConnectDesc& desc, bool flag, AttributeId start);
  virtual void doSerializeOrphan();
  virtual void freeResyncState(const Ptr<NboAttrLog::FlowOut>& flow);
  virtual void doNotification(AttributeId id, void* key);
  virtual void vekDoZombieReactors(bool b);

 protected:
  StreamAdapter(Vek_BitSet flags, unsigned value, const Ptr<NboAttrLog::Out>& out) noexcept;
  ~StreamAdapter() override;

 private:
  Ptr<NboAttrLog::Out> out_;
  Ptr<NboAttrLog::FlowOut> flowOut_;
  EntityId entityId_ = 0;
  SyncMode syncMode_ = 0;
  [[maybe_unused]] unsigned value_;
};

class VEK_EXPORT Entity::VekNboAttrLogSa : public StreamAdapter {
 public:
  VekNboAttrLogSa(Vek_BitSet flags, unsigned value, const Ptr<NboAttrLog::Out>& out,
                  PtrInterface* msgChannelEntry) noexcept;
  ~VekNboAttrLogSa() override;

  // The message-channel entry given at construction; may be null.
  PtrInterface* msgChannelEntry() const noexcept { return msgChannelEntry_; }

  // The replicated entity, raw; null when unbound.
  virtual const Entity* vekNotifierEntity() const;
  virtual Entity* vekNotifierEntity();

 private:
  PtrInterface* msgChannelEntry_;
};

}  // namespace Vek
