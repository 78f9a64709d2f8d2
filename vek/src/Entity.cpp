/*
 * Keeps the links between reactors and the objects they watch, and between entities and their
 * parents. A reactor holds a counted reference to its notifier unless it is weak. The empty
 * handlers are defaults that do nothing on a notification. Entities know their parent, from which
 * full names are built on demand, and a directory holds its entries by name.
 */
#include <Vek/Entity.h>

#include <string>
#include <vector>

#include <Vek/ListRaw.h>
#include <Vek/StreamAdapter.h>

namespace Vek {

using NC = PtrInterface::NotifieeConst;

NC::NotifieeConst() noexcept { flagIs(notificationActiveBit, true); }

NC::~NotifieeConst() {
  if (notifier_ && !weak_) notifier_->deleteRef();
}

// The count follows the flag: going weak gives back the reference to the notifier and going strong
// takes one again, so the destructor releases only what is still held.
void NC::isWeakReferenceIs(bool b) noexcept {
  if (b == weak_) return;
  weak_ = b;
  if (!notifier_) return;
  if (b) {
    notifier_->deleteRef();
  } else {
    notifier_->newRef();
  }
}

// Deactivating remembers in registrationSuspendedFlag whether the reactor was registered, and
// reactivating registers it again only in that case.
void NC::hasNotificationActiveIs(bool b) {
  if (b == hasNotificationActive()) return;
  if (b) {
    flagIs(notificationActiveBit, true);
    if (flags_ & registrationSuspendedFlag) {
      flags_ &= ~registrationSuspendedFlag;
      isRegisteredNotifieeIs(true);
    }
  } else {
    flagIs(notificationActiveBit, false);
    if (registered_) {
      flags_ |= registrationSuspendedFlag;
    } else {
      flags_ &= ~registrationSuspendedFlag;
    }
    // Comes after the flag is settled, since it clears registered_, from which the flag is
    // derived.
    isRegisteredNotifieeIs(false);
  }
}

Ptr<NC> NC::vekReactor() const { return Ptr<NC>(const_cast<NC*>(this)); }
NC* NC::vekRawReactor() const { return const_cast<NC*>(this); }
bool NC::isStreamAdapter() const { return false; }
void NC::isRegisteredNotifieeIs(bool b) const { registered_ = b; }
void NC::vek_bitSetIs(Vek_BitSet flags) { flags_ = flags; }
Name NC::name() const { return Name(); }

// Takes the new reference before dropping the old one, and stores the new pointer in between, so
// code run by the old object's destruction already sees the new notifier.
void NC::notifierIs(const Ptr<const PtrInterface>& n) {
  const PtrInterface* old = notifier_;
  if (n.ptr() == old) return;
  if (n) n->newRef();
  notifier_ = n.ptr();
  if (old) old->deleteRef();
}

void NC::handleNotification(ActivityConfig*) {}
void NC::handleDefault(ActivityConfig*, AttributeId, bool) {}
void NC::onAttribute(AttributeId) {}
void NC::onNotification() {}
void NC::onCollectionNotification(String8) {}
void NC::onNotificationException() {}
void NC::onNotificationException(AttributeId) {}
void NC::handleNotificationException(AttributeId) {}
void NC::handleNotificationException() {}
void NC::onZeroReferences() {}
ActivityConfig* NC::activityPtr() const { return nullptr; }
ActivityConfig* NC::vekFwkActivity() { return nullptr; }
const ActivityConfig* NC::vekFwkActivity() const { return nullptr; }
ActivitySm* NC::actsm() { return nullptr; }

void Entity::NotifieeConst::onParent() {}
void Entity::NotifieeConst::onVersion() {}

bool isStreamAdapterReactor(const NC& r) {
  Ptr<NC> reactor = r.vekReactor();
  return reactor && dynamic_cast<const Entity::VekNboAttrLogSa*>(reactor.ptr()) != nullptr;
}

void streamAdapterListedIs(const NC& r, const Entity* e) {
  if (auto* sa = dynamic_cast<StreamAdapter*>(r.vekRawReactor())) sa->listedInIs(e);
}

void streamAdapterEntityGone(const NC& r) {
  auto* sa = dynamic_cast<StreamAdapter*>(r.vekRawReactor());
  if (!sa) return;
  sa->listedInIs(nullptr);
  if (sa->notifier() == r.notifier()) sa->vekNotifierDetach();
}

Entity::~Entity() = default;

Name Entity::name() const { return name_; }
Ptr<const Entity> Entity::parent() const { return Ptr<const Entity>(parent_); }
Ptr<Entity> Entity::parent() { return Ptr<Entity>(parent_); }
// Only the step from a parent to none leaves the connections; moving straight to another parent
// does not. The new value is stored first, so vekConnectionsLeave runs on an entity already
// without a parent.
void Entity::parentIs(const Ptr<Entity>& p) {
  const bool removed = parent_ && !p;
  parent_ = p.ptr();
  if (removed) vekConnectionsLeave();
}
const VekAttr* Entity::parentAttr() const { return nullptr; }
AttributeId Entity::parentAttrId() const { return static_cast<AttributeId>(fwkWord0_); }
void Entity::parentAttrIdIs(AttributeId id) { fwkWord0_ = static_cast<std::uint32_t>(id); }

String8 Entity::uriPath() const { return fullName(); }

// Climbs to the root, then joins the names from the top: c under b under a gives /a/b/c, and an
// entity without a parent gives a slash and its own name.
String8 Entity::fullName() const {
  std::vector<const Entity*> chain;
  for (const Entity* e = this; e; e = e->parent_) chain.push_back(e);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->name_.view();
  }
  return String8(out);
}

String8 Entity::attributeString(AttributeId id) const {
  switch (id) {
    case fwkKeyAttrId:
      return String8("fwkKey");
    case isNondestructingAttrId:
      return String8("isNondestructing");
    case vekHasAttrLogInterfaceAttrId:
      return String8("vekHasAttrLogInterface");
    default:
      return String8(std::to_string(id));
  }
}

void Entity::vekNotifieeAdapterIs(const Ptr<const Entity>&) {}
void Entity::handleParent(const Ptr<Entity>&) {}
bool Entity::vekHasAttrLogInterface() const { return false; }

Dir::~Dir() = default;

Dir::Entry::~Entry() = default;

void Dir::Entry::syncStateIs(std::uint32_t state) { syncState_ = state; }

// An entry replaces one of the same name, and null is refused before the collection is touched.
void Dir::entryIs(const Ptr<Entry>& e) {
  if (!e) throw RangeException("null Dir entry");
  (void)entries_.deleteMember(e->name());
  entries_.newMember(e);
}

Ptr<Dir> dirFactory(const Name& name) { return Ptr<Dir>(new Dir(name), adoptRef); }

}  // namespace Vek
