// The generic wrappers of values and enums, written once. The generated GenericIf_ of a
// value type derives from ValueWrapper<T, Self>, the wrapper of an enum from
// EnumWrapper<T, Self>; both hold their own copy of the value (GenericIfValueT) and have
// no entity, no adapter and no change reports.
//
// A value wrapper's attributeOp (generated) runs the const rule, serves attribute 0 by
// comparisons(), its fields and constants with the read-only scheme and its computed
// attributes with computed(); everything else goes to Vek::GenericIf::attributeOp.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <Vek/GenericIf.h>
#include <Vek/Ptr.h>
#include <Vek/Registry.h>
#include <Vek/String.h>
#include <Vek/Text.h>

#include "Schemes.h"

namespace Stage::GenericIfRt {

// A computed attribute that takes an empty argument list as its index: the operation
// id (only get), then the list (a List_, else the type error "Vek::GenericIf::List_"),
// then its emptiness (else the unknown-argument error attr).
inline void emptyArgList(std::uint32_t op, const IndexArg& index, const char* attr) {
  if (op != opGet) notSupported(attr, op);
  const G::ListReader args(index);
  args.end(attr);
}

template <class T, class Self>
class ValueWrapper : public Vek::GenericIfValueT<T, Self> {
  using Base = Vek::GenericIfValueT<T, Self>;

 public:
  // The text form of the value.
  Vek::String8 strRep() const override { return valueToStrep(this->value()); }

 protected:
  ValueWrapper(T value, bool isConst) : Base(std::move(value), isConst) {}

  // Attribute 0: the comparisons the type serves (with an order: 0x100 to 0x106; else
  // 0x100, 0x101, 0x106); null for any other operation.
  template <bool Ordered>
  Ptr<G> comparisons(std::uint32_t op, const IndexArg& index) const {
    return this->template comparison<Ordered>(op, index.ptr());
  }
  // A computed attribute without arguments.
  template <class R, class Get>
  Ptr<G> computed(std::uint32_t op, const IndexArg& index, const char* attr, Get get) const {
    emptyArgList(op, index, attr);
    return wrapValue<R>(get(), this->isConst());
  }
};

template <class T, class Self>
class EnumWrapper : public Vek::GenericIfValueT<T, Self> {
  using Base = Vek::GenericIfValueT<T, Self>;

 public:
  // "value" is 1; other names (the enumerators' among them) are the base's.
  Vek::AttributeId attributeId(Vek::String8 name) const override {
    if (name.view() == "value") return Vek::enumValueAttrId;
    return G::attributeId(name);
  }
  // Attribute 1, whatever the operation, index or value: a new non-const wrapper of the
  // same value; nothing changes, so the const rule does not apply. Other ids: unknown.
  Ptr<G> attributeOp(const G::AttributeOp& op, const IndexArg&, const ValueArg&) override {
    if (op.attrId == Vek::enumValueAttrId) return Base::genericIfIs(this->value(), false);
    G::throwUnknownAttrException(this->typeName(), op.attrId);
  }
  // The enumerator's text.
  Vek::String8 strRep() const override { return valueToStrep(this->value()); }

 protected:
  EnumWrapper(T value, bool isConst) : Base(value, isConst) {}
};

}  // namespace Stage::GenericIfRt
