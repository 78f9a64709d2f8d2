// A small model-like entity with a scalar, a value collection and a queue, and its
// hand-written generic wrapper, written as the generated wrappers are: on the bases and
// mechanisms of Vek/GenericIf.h and Vek/GenericIfWrapper.h. Shared by the tests and the
// fuzz target.
#pragma once

#include <Vek/Collection.h>
#include <Vek/Entity.h>
#include <Vek/GenericIf.h>
#include <Vek/GenericIfWrapper.h>
#include <Vek/HashMap.h>
#include <Vek/LinkQueue.h>
#include <Vek/ListRaw.h>
#include <Vek/Mutator.h>
#include <Vek/ObjectRef.h>
#include <Vek/Registry.h>

#include <cstdint>

namespace gitest {

using Vek::AttributeId;
using Vek::GenericIf;
using Vek::Name;
using Vek::Ptr;
using Vek::String8;

// Holds a double, a map and a queue, and runs each change through a Vek::detail helper that is
// handed a callable for telling the reactors linked in reactors_. ThingGenericIf exposes the same
// three attributes by id: attributeOp turns an operation into a call on the Thing, while its
// Adapter, itself a reactor, carries notifications back to the wrapper's hooks. ThingType ties the
// two together by registering the attribute names and ids and by building wrappers from an object,
// an argument list or text.
class Thing : public Vek::Entity {
 public:
  class NotifieeConst;
  class Notifiee;
  class VekFlag;
  class VekLog;

  // These ids are the contract between the notifications, the wrapper's switches and the names
  // registered in ThingType. They must stay distinct, since they are case labels in the same
  // switches.
  static constexpr AttributeId levelAttrId = 258;  // scalar, double
  static constexpr AttributeId flagAttrId = 259;   // value collection, String8 to bool
  static constexpr AttributeId logAttrId = 260;    // queue of String8

  using FlagMap = Vek::HashMap<VekFlag, String8, bool>;
  using LogQueue = Vek::LinkQueue<VekLog, unsigned int, String8>;

  explicit Thing(const Name& name) : Vek::Entity(name) {}
  // Defined further down, after NotifieeConst is complete, because it works on the list of
  // reactors.
  ~Thing() override;

  static const Vek::VekType* _fwkType();
  const Vek::VekType* fwkType() const override { return _fwkType(); }

  double level() const { return level_; }
  void levelIs(double v);

  const FlagMap& flag() const { return flag_; }
  void flagIs(const String8& key, bool v);
  bool flagDel(const String8& key);

  const LogQueue& log() const { return log_; }
  void logEnq(const String8& v);
  void logIs(unsigned int index, const String8& v);
  String8 logDel(unsigned int index);
  String8 logDeq();

  void isNondestructingIs(bool b) override { Vek::detail::entityIsNondestructingIs(this, b); }
  // Gives a writable list even from a const Thing, which the mutable member allows. Reactors see
  // their notifier as const, yet linking one changes the list.
  Vek::ListRaw<NotifieeConst>& vekReactorList() const { return reactors_; }

 private:
  void flagNotify(const String8& key);
  void logNotify(unsigned int index);

  double level_ = 0.0;
  FlagMap flag_;
  LogQueue log_;
  mutable Vek::ListRaw<NotifieeConst> reactors_;
};

// Thing already has a map of these as a member while this class is only declared, so the map's
// class definition must not depend on the entry being complete.
class Thing::VekFlag : public Vek::ValueEntry<Thing::VekFlag, String8, bool> {
 public:
  using ValueEntry::ValueEntry;
};

class Thing::VekLog : public Vek::QueueEntry<Thing::VekLog, unsigned int, String8> {
 public:
  using QueueEntry::QueueEntry;
};

inline Ptr<Thing> thingFactory(const Name& name) { return Vek::make<Thing>(name); }

class Thing::NotifieeConst : public Vek::Entity::NotifieeConst {
  using Ops = Vek::detail::ReactorOps<Thing, Thing::NotifieeConst>;

 public:
  // Runs after any derived part of the reactor is gone but while this part still exists, so
  // virtual calls made from here no longer reach a subclass's overrides.
  ~NotifieeConst() override { Ops::destroy(this); }
  void isRegisteredNotifieeIs(bool b) const override { Ops::isRegisteredNotifieeIs(this, b); }
  void notifierIs(const Ptr<const Vek::PtrInterface>& p) override { Ops::notifierIs(this, p); }
  Name name() const override { return Ops::name(this); }
  // Narrows the base's pointer without a run-time check, so it relies on the stored notifier being
  // a Thing.
  const Thing* notifier() const noexcept {
    return static_cast<const Thing*>(Vek::Entity::NotifieeConst::notifier());
  }

  virtual void onIsNondestructing() {}
  virtual void onLevel() {}
  // The keyed form is the one flagNotify calls. A subclass that overrides just one of the two
  // overloads hides the other by name, so the adapter overrides both; the same goes for onLog.
  virtual void onFlag(String8) {}
  virtual void onFlag() {}
  virtual void onLog(unsigned int) {}
  virtual void onLog() {}

  // The last key and pending count of each collection, for generic reports.
  String8 flagLastKey;
  std::uint8_t flagPendingCount = 0;
  unsigned int logLastKey = 0;
  std::uint8_t logPendingCount = 0;
  NotifieeConst* fwkListNext = nullptr;
};

class Thing::Notifiee : public Thing::NotifieeConst {};

// The body runs before the members are destroyed, so the reactors are unlinked while the list, the
// map and the queue all still exist.
inline Thing::~Thing() { reactors_.unlinkAll(); }

// The notification goes in as a callable, leaving it to scalarIs whether and when it runs. It
// carries no value, so a reactor that wants the new level reads level().
inline void Thing::levelIs(double v) {
  Vek::detail::scalarIs(level_, v, reactors_, [this] {
    Vek::notifyReactors(reactors_, levelAttrId, [](NotifieeConst* r) { r->onLevel(); });
  });
}

// The key is captured by reference but onFlag takes it by value, so each reactor gets its own
// String8.
inline void Thing::flagNotify(const String8& key) {
  Vek::detail::notify(reactors_, flagAttrId, [&key](NotifieeConst* r) { r->onFlag(key); });
}

inline void Thing::logNotify(unsigned int index) {
  Vek::detail::notify(reactors_, logAttrId, [index](NotifieeConst* r) { r->onLog(index); });
}

// Takes two callables: one makes an entry for the key, the other announces the key. valueIs
// decides which of them to run, so neither must be called here directly.
inline void Thing::flagIs(const String8& key, bool v) {
  Vek::detail::valueIs(
      flag_, key, v, reactors_, [&] { return Vek::detail::newValue(flag_, key, v); },
      [&] { flagNotify(key); });
}

// The lookup happens first, so valueDel receives an entry pointer, which is null when the key is
// absent. The returned bool becomes the result of the wrapper's del operation.
inline bool Thing::flagDel(const String8& key) {
  return Vek::detail::valueDel(flag_, flag_[key], [&] { flagNotify(key); });
}

// The caller does not choose the index here; the helper passes it to the callable, unlike logIs,
// where the caller's index serves both the new entry and the notification.
inline void Thing::logEnq(const String8& v) {
  Vek::detail::queueEnq(log_, v, reactors_, [this](unsigned int i) { logNotify(i); });
}

inline void Thing::logIs(unsigned int index, const String8& v) {
  Vek::detail::queueIs(
      log_, index, v, [&] { log_.newMember(index, v); }, [&] { logNotify(index); });
}

// The removal is an argument and so is complete before queueRemoved starts to notify: a reactor
// that looks at the log from onLog finds it after the removal.
inline String8 Thing::logDel(unsigned int index) {
  return Vek::detail::queueRemoved<LogQueue>(log_.del(index), reactors_,
                                             [this](unsigned int i) { logNotify(i); });
}

inline String8 Thing::logDeq() {
  return Vek::detail::queueRemoved<LogQueue>(log_.deq(), reactors_,
                                             [this](unsigned int i) { logNotify(i); });
}

// The wrapper, as the generator would write it.
class ThingGenericIf final : public Vek::GenericIfEntityT<Thing, ThingGenericIf> {
 public:
  // Each hook tests wrapper() and drops the notification when it is null, so nothing here may use
  // the wrapper without that test.
  class Adapter final : public Vek::GenericIfAdapterT<Thing, ThingGenericIf> {
   public:
    using GenericIfAdapterT::GenericIfAdapterT;
    void onIsNondestructing() override {
      if (ThingGenericIf* w = wrapper()) w->onIsNondestructing();
    }
    void onLevel() override {
      if (ThingGenericIf* w = wrapper()) w->onLevel();
    }
    void onFlag(String8 key) override {
      if (ThingGenericIf* w = wrapper()) w->onFlag(key);
    }
    // With no key to record, this bypasses the wrapper's onFlag and its last-key bookkeeping and
    // reports the attribute by id alone.
    void onFlag() override {
      if (ThingGenericIf* w = wrapper()) w->onAttribute(Thing::flagAttrId);
    }
    void onLog(unsigned int index) override {
      if (ThingGenericIf* w = wrapper()) w->onLog(index);
    }
    void onLog() override {
      if (ThingGenericIf* w = wrapper()) w->onAttribute(Thing::logAttrId);
    }
  };

  ThingGenericIf(const Ptr<Thing>& thing, bool isConst) : GenericIfEntityT(thing, isConst) {}

  // Reads the arguments in order and closes the list before the Thing is made, so an exception
  // from either step leaves no entity behind. The new Thing is wrapped as non-const.
  static Ptr<GenericIf> genericIfListConstructor(const Ptr<const GenericIf>& list) {
    GenericIf::ListReader args(list);
    const Name name = args.next<Name>("name");
    args.end("Thing");
    return Vek::VekType::genericIf(thingFactory(name).ptr(), false);
  }

  Ptr<GenericIf> attributeOp(const AttributeOp& op, const Ptr<const GenericIf>& index,
                             const Ptr<GenericIf>& value) override {
    // Comes before the dispatch, so an operation refused for a const wrapper is stopped before its
    // arguments are converted or the entity is touched.
    checkConst(op);
    switch (op.attrId) {
      case Thing::levelAttrId:
        return levelOp(op.opId, index.ptr(), value.ptr());
      case Thing::flagAttrId:
        return flagOp(op.opId, index.ptr(), value.ptr());
      case Thing::logAttrId:
        return logOp(op.opId, index.ptr(), value.ptr());
      default:
        return GenericIfEntity::attributeOp(op, index, value);
    }
  }

  // Handles the two collections; the scalar level goes to the base class together with the ids
  // that Thing does not define.
  AttributeIteratorConst attributeIteratorConst(AttributeId id) const override {
    switch (id) {
      case Thing::flagAttrId: {
        const Thing& t = entity();
        return Vek::genericIfIterator<Vek::GenericIfValueAccess>(*this, id, t, t.flag());
      }
      case Thing::logAttrId: {
        const Thing& t = entity();
        return Vek::genericIfIterator<Vek::GenericIfQueueAccess>(*this, id, t, t.log());
      }
      default:
        return GenericIfEntity::attributeIteratorConst(id);
    }
  }

  // The key arrives as a generic value and is converted to the collection's own key type, String8
  // for flag and unsigned int for log, before the iterator is made.
  AttributeIteratorConst attributeIteratorKeyConst(AttributeId id,
                                                   const Ptr<const GenericIf>& key) const override {
    switch (id) {
      case Thing::flagAttrId: {
        const String8 k = argument<String8>(key.ptr(), "vek_index");
        const Thing& t = entity();
        return Vek::genericIfIteratorAt<Vek::GenericIfValueAccess>(*this, id, t, t.flag(), k);
      }
      case Thing::logAttrId: {
        const unsigned int k = argument<unsigned int>(key.ptr(), "vek_index");
        const Thing& t = entity();
        return Vek::genericIfIteratorAt<Vek::GenericIfQueueAccess>(*this, id, t, t.log(), k);
      }
      default:
        return GenericIfEntity::attributeIteratorKeyConst(id, key);
    }
  }

  // Hooks, called by the adapter.
  void onIsNondestructing() { reportNothing(Vek::isNondestructingAttrId); }
  void onLevel() { reportAttribute(Thing::levelAttrId); }
  // The last key and pending count are kept in the adapter, one pair for each collection.
  // deliverFlag passes the same pair, so direct and deferred reports share their state.
  void onFlag(const String8& key) {
    reportKey(Thing::flagAttrId, adapter()->flagLastKey, adapter()->flagPendingCount, key);
  }
  void onLog(unsigned int index) {
    reportKey(Thing::logAttrId, adapter()->logLastKey, adapter()->logPendingCount, index);
  }

  // Takes the pending id and delivers what it stands for. With 259 only flag is delivered and the
  // method returns; -1 and -2 go through the base and then all four attributes in turn, and an id
  // unknown here is left to the base.
  void handleNotification(Vek::ActivityConfig* activity) override {
    const AttributeId p = pendingAttributeIdTake();
    // Read once, before any handler runs, so every redispatch in the sweep gets the same value
    // even if a handler changes what actsm() returns.
    Vek::ActivitySm* sm = actsm();
    switch (p) {
      case Vek::isNondestructingAttrId:
        onIsNondestructing();
        return;
      case Thing::levelAttrId:
        onLevel();
        return;
      case Thing::flagAttrId:
        deliverFlag(false);
        return;
      case Thing::logAttrId:
        deliverLog(false);
        return;
      case -1:
      case -2:
        break;
      default:
        // The id was taken at the top, so it is put back for the base class to find.
        pendingAttributeIdIs(p);
        GenericIf::handleNotification(activity);
        return;
    }
    pendingAttributeIdIs(p);
    GenericIf::handleNotification(activity);
    redispatch(sm);
    onIsNondestructing();
    redispatch(sm);
    onLevel();
    redispatch(sm);
    // Both -1 and -2 reach this sweep, but only -2 asks for the collection as a whole; a single
    // pending flag id above passes false.
    deliverFlag(p == -2);
    redispatch(sm);
    deliverLog(p == -2);
  }

 private:
  // Ends in the same onFlag hook that the adapter calls directly, so a key is reported in one way
  // whichever path it came by.
  void deliverFlag(bool whole) {
    deliverCollection(Thing::flagAttrId, adapter()->flagLastKey, adapter()->flagPendingCount, whole,
                      [this](const String8& k) { onFlag(k); });
  }
  void deliverLog(bool whole) {
    deliverCollection(Thing::logAttrId, adapter()->logLastKey, adapter()->logPendingCount, whole,
                      [this](unsigned int i) { onLog(i); });
  }

  Ptr<GenericIf> levelOp(OpId op, const GenericIf* index, const GenericIf* value) {
    // Stands before the switch, so an index is checked for every operation, unsupported ones
    // included.
    noIndex(index, "level");
    switch (op) {
      case AttributeOp::get:
        return wrapValue(entity().level(), isConst());
      case AttributeOp::set: {
        const double v = argument<double>(value, "level");
        entity().levelIs(v);
        return nullptr;
      }
      default:
        // Must not return: no value is returned after it, here or at the end of the method.
        throwOpNotSupportedException("level", op, false);
    }
  }

  // Lets through the ops that take a key; refuses the others.
  void keyedOpOrThrow(const char* attr, OpId op) const {
    // Callers rely on this to leave exactly get, exists, set and del, because their last switch
    // treats its default as del. Letting another operation through here without a case of its own
    // there would make it delete an entry.
    if (op != AttributeOp::get && op != AttributeOp::exists && op != AttributeOp::set &&
        op != AttributeOp::del) {
      throwOpNotSupportedException(attr, op, false);
    }
  }

  // Works in two passes: operations on the whole map are answered without looking at the index,
  // then the key is converted for the rest. An enq on flag, for example, is refused by
  // keyedOpOrThrow before any key is read.
  Ptr<GenericIf> flagOp(OpId op, const GenericIf* index, const GenericIf* value) {
    switch (op) {
      case AttributeOp::memberCount:
        return wrapValue(entity().flag().members(), isConst());
      case AttributeOp::modificationCount:
        return wrapValue(entity().flag().modifications(), isConst());
      default:
        keyedOpOrThrow("flag", op);
    }
    const String8 key = argument<String8>(index, "vek_index");
    switch (op) {
      case AttributeOp::get: {
        // An absent key reads as false, just like a key stored with false; exists is what tells
        // them apart.
        const Thing::VekFlag* e = entity().flag()[key];
        return wrapValue(e ? e->value() : false, isConst());
      }
      case AttributeOp::exists:
        return wrapValue(entity().flag()[key] != nullptr, isConst());
      case AttributeOp::set: {
        const bool v = argument<bool>(value, "flag");
        entity().flagIs(key, v);
        return nullptr;
      }
      // Only del can arrive here, since keyedOpOrThrow has turned away everything else. The result
      // is the bool from flagDel.
      default:
        return wrapValue(entity().flagDel(key), isConst());
    }
  }

  // Follows flagOp, with enq and deq added to the first pass because they work on the queue
  // without an index from the caller.
  Ptr<GenericIf> logOp(OpId op, const GenericIf* index, const GenericIf* value) {
    switch (op) {
      case AttributeOp::memberCount:
        return wrapValue(entity().log().count(), isConst());
      case AttributeOp::modificationCount:
        return wrapValue(entity().log().modifications(), isConst());
      case AttributeOp::enq: {
        const String8 v = argument<String8>(value, "log");
        entity().logEnq(v);
        return nullptr;
      }
      case AttributeOp::deq:
        return wrapValue(entity().logDeq(), isConst());
      default:
        keyedOpOrThrow("log", op);
    }
    const unsigned int i = argument<unsigned int>(index, "vek_index");
    switch (op) {
      case AttributeOp::get: {
        const Thing::VekLog* e = entity().log().find(i);
        // A missing index reads as an empty string, so a caller needs exists to tell it from an
        // entry holding an empty one.
        return wrapValue(e ? e->value() : String8(), isConst());
      }
      case AttributeOp::exists:
        return wrapValue(entity().log().find(i) != nullptr, isConst());
      case AttributeOp::set: {
        const String8 v = argument<String8>(value, "log");
        entity().logIs(i, v);
        return nullptr;
      }
      // As in flagOp, only del is left for the default, and it returns the removed value instead
      // of a bool.
      default:
        return wrapValue(entity().logDel(i), isConst());
    }
  }
};

// Thing's descriptor.
class ThingType final : public Vek::VekType {
 public:
  ThingType() : VekType(Name("Thing"), nullptr, Vek::Entity::_fwkType(), VekTypeFlags()) {
    isEntityIs(true);
    hasGenericIfSupportIs(true);
    // Each collection is registered with the type of its values, not of its keys: bool for flag,
    // String8 for log. The ids are the constants that attributeOp switches on.
    typeAttr()->attrIs("level", Vek::Builtin<double>::_fwkType(), nullptr, nullptr, {},
                       Thing::levelAttrId);
    typeAttr()->attrIs("flag", Vek::Builtin<bool>::_fwkType(), nullptr, nullptr, {},
                       Thing::flagAttrId);
    typeAttr()->attrIs("log", Vek::Builtin<String8>::_fwkType(), nullptr, nullptr, {},
                       Thing::logAttrId);
  }

  Ptr<GenericIf> genericIf_(Vek::PtrInterface* obj, bool isConst) const override {
    return ThingGenericIf::genericIfIs(obj, isConst);
  }
  // Makes a new Thing from the list instead of wrapping an existing one. The bool is ignored, as
  // the list constructor always asks for a non-const wrapper.
  Ptr<GenericIf> genericIf(const GenericIf* list, bool) const override {
    return ThingGenericIf::genericIfListConstructor(Ptr<const GenericIf>(list));
  }
  Ptr<GenericIf> genericIf(const String8& text, bool isConst) const override {
    // The temporary Ptr lives until the end of the full expression, so it holds its reference
    // while genericIfIs builds the wrapper from the raw pointer.
    return ThingGenericIf::genericIfIs(Vek::strepToValue<Ptr<Thing>>(text).ptr(), isConst);
  }
  using VekType::genericIf;
};

// Defined last because it needs ThingType to be complete. As the function is inline, its static
// cache is one object shared by all translation units that include this header.
inline const Vek::VekType* Thing::_fwkType() {
  static ThingType* cache = nullptr;
  return Vek::lazyFwkType(cache, nullptr);
}

}  // namespace gitest
