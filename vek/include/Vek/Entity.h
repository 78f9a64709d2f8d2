// Named entities with a parent, and the reactor bases.
#pragma once

#include <cstdint>

#include <Vek/HashMap.h>
#include <Vek/Ptr.h>
#include <Vek/String.h>
#include <Vek/Types.h>

namespace Vek {

class ActivityConfig;
class ActivitySm;
class VekAttr;
namespace NboAttrLog {
class Out;
}  // namespace NboAttrLog

// Base of every reactor: a counted object bound to at most one notifier.
class VEK_EXPORT PtrInterface::NotifieeConst : public VFPtrInterface {
 public:
  using Vek_BitSet = std::uint32_t;
  // Flags-word bit that remembers the registration while notifications are off.
  static constexpr Vek_BitSet registrationSuspendedFlag = 0x04000000u;

  NotifieeConst() noexcept;
  ~NotifieeConst() override;

  const PtrInterface* notifier() const noexcept { return notifier_; }
  bool isWeakReference() const noexcept { return weak_; }
  // A weak reactor holds no reference to its notifier.
  void isWeakReferenceIs(bool b) noexcept;
  bool isRegisteredNotifiee() const noexcept { return registered_; }
  Vek_BitSet vek_bitSet() const noexcept { return flags_; }

  // Virtual operations after PtrInterface's, in slot order.
  void hasNotificationActiveIs(bool b) override;
  virtual Ptr<NotifieeConst> vekReactor() const;
  virtual NotifieeConst* vekRawReactor() const;
  virtual bool isStreamAdapter() const;
  virtual void isRegisteredNotifieeIs(bool b) const;
  virtual void vek_bitSetIs(Vek_BitSet flags);
  virtual Name name() const;
  // Makes n the notifier: takes a reference to n and releases one of the old notifier.
  virtual void notifierIs(const Ptr<const PtrInterface>& n);
  virtual void handleNotification(ActivityConfig* activity);
  virtual void handleDefault(ActivityConfig* activity, AttributeId id, bool b);
  virtual void onAttribute(AttributeId id);
  virtual void onNotification();
  virtual void onCollectionNotification(String8 key);
  virtual void onNotificationException();
  virtual void onNotificationException(AttributeId id);
  virtual void handleNotificationException(AttributeId id);
  virtual void handleNotificationException();
  virtual void onZeroReferences();
  virtual ActivityConfig* activityPtr() const;
  virtual ActivityConfig* vekFwkActivity();
  virtual const ActivityConfig* vekFwkActivity() const;
  // The delivery state of the reactor's activity; null by default.
  virtual ActivitySm* actsm();

 public:
  // Stores the registration flag only; the typed reactor base links the list.
  void vekRegisteredIs(bool b) const noexcept { registered_ = b; }
  // Forgets the notifier without releasing it: its entity is being destroyed.
  void vekNotifierDetach() noexcept { notifier_ = nullptr; }

 protected:
  // Stores the flags word without vek_bitSetIs: the framework's guarded bits.
  void vekBitSetStore(Vek_BitSet flags) noexcept { flags_ = flags; }

 private:
  const PtrInterface* notifier_ = nullptr;
  Vek_BitSet flags_ = 0;
  mutable bool registered_ = false;
  bool weak_ = false;
};

class VEK_EXPORT PtrInterface::Notifiee : public PtrInterface::NotifieeConst {};

// Base of every entity: the name, the framework's two words and the parent.
class VEK_EXPORT Entity : public VFPtrInterface {
 public:
  class NotifieeConst;
  class Notifiee;
  class VekNboAttrLogSa;

  explicit Entity(const Name& name) noexcept : name_(name) {}
  ~Entity() override;

  // The framework's entity descriptor (Registry.h).
  static const VekType* _fwkType();

  virtual Name name() const;
  virtual Ptr<const Entity> parent() const;
  virtual Ptr<Entity> parent();
  // The parent is held without a reference. A child removed from its parent (p null)
  // leaves every attribute-log connection: its stream adapters are remounted on no
  // output, so nothing more is sent or received for it and references to it wait.
  virtual void parentIs(const Ptr<Entity>& p);
  virtual const VekAttr* parentAttr() const;
  virtual AttributeId parentAttrId() const;
  virtual void parentAttrIdIs(AttributeId id);
  virtual String8 uriPath() const;
  // The names from the root down to this entity, each after a "/".
  virtual String8 fullName() const;
  // The name of a framework attribute; the id's decimal text for any other id.
  virtual String8 attributeString(AttributeId id) const;
  virtual void vekNotifieeAdapterIs(const Ptr<const Entity>& e);
  virtual void handleParent(const Ptr<Entity>& p);
  virtual bool vekHasAttrLogInterface() const;
  // The entity's stream adapters, one per output (the attribute-log channel). The base
  // has none: the lookups give null and vekNboAttrLogSaIs throws
  // UnsupportedOperationException.
  virtual Ptr<VekNboAttrLogSa> vekNboAttrLogSa(const Ptr<const NboAttrLog::Out>& out) const;
  virtual Ptr<VekNboAttrLogSa> vekNboAttrLogSa(const Ptr<const NboAttrLog::Out>& out);
  virtual Ptr<VekNboAttrLogSa> vekNboAttrLogSaForMsgChannel(
      const Ptr<VekNboAttrLogSa>& other) const;
  // The adapter for out, made when there is none. flags: named bits of StreamAdapter
  // (StreamAdapter::outputFlag | StreamAdapter::flowControlledFlag for a peer); value:
  // kept for the caller, never read; out: not null (RangeException); entry: a
  // message-channel entry or null. The peer knows the entity only once the result's
  // doSerializeOrphan() has announced it; vekNboAttrLogSaDel(out) when the connection ends.
  virtual ValidPtr<VekNboAttrLogSa> vekNboAttrLogSaIs(PtrInterface::NotifieeConst::Vek_BitSet flags,
                                                      unsigned value,
                                                      const Ptr<NboAttrLog::Out>& out,
                                                      PtrInterface* entry);
  virtual Ptr<VekNboAttrLogSa> vekNboAttrLogSaDel(const Ptr<const NboAttrLog::Out>& out);

  // The entity's id on the output: the id of its stream adapter there. Throws
  // EntityIdUnavailableException when it has no adapter there, or (mustBeAnnounced) the
  // peer does not know the adapter's id yet; create mounts an adapter without an id.
  EntityId entityId(const Ptr<NboAttrLog::Out>& out, bool create, bool mustBeAnnounced,
                    bool mustExist) const;

  const Entity* rawParent() const noexcept { return parent_; }

 private:
  void vekConnectionsLeave();

  Name name_;
  std::uint32_t fwkWord0_ = 0;                   // the parent attribute id
  [[maybe_unused]] std::uint32_t fwkWord1_ = 0;  // reserved
  Entity* parent_ = nullptr;
};

// Base of every entity reactor.
class VEK_EXPORT Entity::NotifieeConst : public PtrInterface::NotifieeConst {
 public:
  virtual void onParent();
  virtual void onVersion();
};

class VEK_EXPORT Entity::Notifiee : public Entity::NotifieeConst {};

// The directory entity: entries by name, each referring to an entity.
class VEK_EXPORT Dir : public Entity {
 public:
  // A name of the directory and the entity it refers to (held with a reference).
  class VEK_EXPORT Entry : public PtrInterface {
   public:
    Entry(const Name& name, const Ptr<Entity>& entity) : name_(name), entity_(entity) {}
    ~Entry() override;

    const Name& name() const noexcept { return name_; }
    const Name& fwkKey() const noexcept { return name_; }
    Entity* entity() const noexcept { return entity_.ptr(); }
    // The state the attribute log last reported for the entry's entity (3 once a peer
    // has brought it in sync); 0 before any report.
    std::uint32_t syncState() const noexcept { return syncState_; }
    virtual void syncStateIs(std::uint32_t state);
    Entry* fwkHmNext() const noexcept { return fwkHmNext_.ptr(); }

   private:
    Name name_;
    Ptr<Entity> entity_;
    std::uint32_t syncState_ = 0;

   public:
    Ptr<Entry> fwkHmNext_;
  };

  explicit Dir(const Name& name) noexcept : Entity(name) {}
  ~Dir() override;

  static const VekType* _fwkType();
  const VekType* fwkType() const override;

  // The entry of the name, or null.
  Ptr<const Entry> entry(const Name& name) const { return Ptr<const Entry>(entries_[name]); }
  Ptr<Entry> entry(const Name& name) { return Ptr<Entry>(entries_[name]); }
  // Files e under its name, in place of the entry of that name.
  void entryIs(const Ptr<Entry>& e);

 private:
  HashMap<Entry, Name> entries_;
};

VEK_EXPORT Ptr<Dir> dirFactory(const Name& name);

}  // namespace Vek
