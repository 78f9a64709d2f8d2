// Object references in text: how a text names a counted object, for the descriptors that
// make a generic wrapper of an object from a text (strepToValue<Ptr<T>>).
//
// Text form: the bare word null, or a string token (Text.h: a quoted string, or a bare
// word other than null) holding a name that a host has given an object with
// objectRefIs. An object is found only through that table: no text is ever taken as an
// address, so no text can make a pointer to something that is not a live object.
//
// Errors are RangeExceptions, with the cursor left where it was: no token; a name that no
// object holds ("no object is named ..."); an object of the wrong type (cannotConvert).
#pragma once

#include <type_traits>

#include <Vek/Entity.h>
#include <Vek/Export.h>
#include <Vek/Ptr.h>
#include <Vek/Registry.h>
#include <Vek/String.h>
#include <Vek/Text.h>

namespace Vek {

// Names obj for text (a reference is kept); a null obj removes the name. Throws
// RangeException for an empty name or for the name null, which always means no object.
// Thread-safe.
VEK_EXPORT void objectRefIs(const String8& name, const Ptr<PtrInterface>& obj);
// The object of the name, or null.
VEK_EXPORT Ptr<PtrInterface> objectRef(const String8& name);
// Forgets every name.
VEK_EXPORT void objectRefDelAll() noexcept;

// Read one object reference at cur: the object, or null for null. The pointer argument
// selects the overload and is passed null; the Entity form refuses an object that is no
// entity with cannotConvert.
VEK_EXPORT Ptr<PtrInterface> sequenceToValueOfPtr(TextIter& cur, const TextIter& end,
                                                  PtrInterface*);
VEK_EXPORT Ptr<Entity> sequenceToValueOfPtr(TextIter& cur, const TextIter& end, Entity*);

// Refuses the object named at cur as not of the type: RangeException
// "the object named at column N is not a <type>" (no column outside a TextScope).
[[noreturn]] VEK_EXPORT void cannotConvert(TextIter cur, const TextIter& end, const VekType* type);

// strepToValue<Ptr<T>>: an object reference, tested to be a T.
template <class T>
struct StrepReader<Ptr<T>> {
  static Ptr<T> read(TextIter& cur, const TextIter& end) {
    const TextIter start = cur;
    Ptr<PtrInterface> o;
    if constexpr (std::is_base_of_v<Entity, T>) {
      o = sequenceToValueOfPtr(cur, end, static_cast<Entity*>(nullptr));
    } else {
      o = sequenceToValueOfPtr(cur, end, static_cast<PtrInterface*>(nullptr));
    }
    if (!o) return nullptr;
    if (T* t = dynamic_cast<T*>(o.ptr())) return Ptr<T>(t);
    cur = start;
    const VekType* type = nullptr;
    if constexpr (requires { T::_fwkType(); }) type = T::_fwkType();
    cannotConvert(start, end, type);
  }
};

}  // namespace Vek
