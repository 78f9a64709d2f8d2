// The mechanisms behind the generated mutators of entity attributes.
#pragma once

#include <utility>

#include <Vek/ListRaw.h>
#include <Vek/Types.h>

namespace Vek::detail {

// Stores v in field unless it is unchanged, then calls notify() when list has reactors.
// "Unchanged" is the value type's own ==: bytes for strings, IEEE equality for doubles (a
// NaN always differs, -0.0 equals 0.0), the 32-bit value for enums, identity for counted
// pointers. Inline, so that an unchanged value costs the caller a compare; notify() is
// the owner's out-of-line pass.
template <class Field, class V, class List, class Notify>
void scalarIs(Field& field, V&& v, const List& list, Notify&& notify) {
  if (field == v) return;
  field = std::forward<V>(v);
  if (list.count() != 0) notify();
}

// Runs the notification pass of an entity's reactor list, if it has reactors.
template <class List, class Hook>
void notify(const List& list, AttributeId id, Hook&& hook) {
  if (list.count() == 0) return;
  notifyReactors(list, id, hook);
}

// notify() inlined into its caller, which is marked VEK_NOTIFICATION_PASS.
template <class List, class Hook>
__attribute__((always_inline)) VEK_NOTIFICATION_PASS inline void notifyInline(const List& list,
                                                                              AttributeId id,
                                                                              Hook&& hook) {
  if (list.count() == 0) return;
  notifyReactorsInline(list, id, hook);
}

// isNondestructingIs of an entity type E with reactors of type E::NotifieeConst.
template <class E>
void entityIsNondestructingIs(E* e, bool b) {
  if (b == e->isNondestructing()) return;
  e->PtrInterface::isNondestructingIs(b);
  notify(e->vekReactorList(), isNondestructingAttrId,
         [](typename E::NotifieeConst* r) { r->onIsNondestructing(); });
}

// zeroReferencesIs of an entity type E: tells the reactors, changes nothing.
template <class E>
void entityZeroReferencesIs(E* e) {
  notify(e->vekReactorList(), zeroReferencesAttrId,
         [](typename E::NotifieeConst* r) { r->onZeroReferences(); });
}

}  // namespace Vek::detail
