// Counted pointers to PtrInterface objects.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include <Vek/Exception.h>
#include <Vek/PtrInterface.h>

namespace Vek {

struct AdoptTag {};
inline constexpr AdoptTag adoptRef{};

// A counted pointer; may be null. Copying takes a reference, destruction releases one.
template <class T>
class Ptr {
 public:
  using element_type = T;

  constexpr Ptr() noexcept = default;
  constexpr Ptr(std::nullptr_t) noexcept {}
  // Takes a reference to p.
  Ptr(T* p) noexcept : p_(p) {
    if (p_) p_->newRef();
  }
  // Takes over the reference that p already carries (a new object's first reference).
  Ptr(T* p, AdoptTag) noexcept : p_(p) {}
  Ptr(const Ptr& o) noexcept : Ptr(o.p_) {}
  Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr(const Ptr<U>& o) noexcept : Ptr(static_cast<T*>(o.ptr())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr(Ptr<U>&& o) noexcept : p_(o.release()) {}
  ~Ptr() {
    if (p_) p_->deleteRef();
  }

  Ptr& operator=(const Ptr& o) noexcept { return *this = o.p_; }
  Ptr& operator=(Ptr&& o) noexcept {
    if (this != &o) {
      T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      if (old) old->deleteRef();
    }
    return *this;
  }
  // Takes a reference to the new object first, then releases the old one.
  Ptr& operator=(T* p) noexcept {
    if (p) p->newRef();
    T* old = std::exchange(p_, p);
    if (old) old->deleteRef();
    return *this;
  }
  Ptr& operator=(std::nullptr_t) noexcept { return *this = static_cast<T*>(nullptr); }

  T* ptr() const noexcept { return p_; }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Gives up the reference without releasing it.
  T* release() noexcept { return std::exchange(p_, nullptr); }

  template <class U>
  friend bool operator==(const Ptr& a, const Ptr<U>& b) noexcept {
    return a.ptr() == b.ptr();
  }
  friend bool operator==(const Ptr& a, const T* b) noexcept { return a.p_ == b; }
  friend bool operator==(const Ptr& a, std::nullptr_t) noexcept { return !a.p_; }
  template <class U>
  friend bool operator<(const Ptr& a, const Ptr<U>& b) noexcept {
    return std::less<const void*>()(a.ptr(), b.ptr());
  }

 private:
  T* p_ = nullptr;
};

// A counted pointer that refuses null.
template <class T>
class ValidPtr : public Ptr<T> {
 public:
  ValidPtr(T* p) : Ptr<T>(check(p)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ValidPtr(const Ptr<U>& o) : Ptr<T>(check(o.ptr())) {}

 private:
  static T* check(T* p) {
    if (!p) throw RangeException("null ValidPtr");
    return p;
  }
};

// Constructs a counted object and hands its first reference to the result.
template <class T, class... Args>
Ptr<T> make(Args&&... args) {
  return Ptr<T>(new T(std::forward<Args>(args)...), adoptRef);
}

template <class T, class U>
Ptr<T> ptr_cast(const Ptr<U>& p) noexcept {
  return Ptr<T>(dynamic_cast<T*>(p.ptr()));
}

}  // namespace Vek

template <class T>
struct std::hash<Vek::Ptr<T>> {
  std::size_t operator()(const Vek::Ptr<T>& p) const noexcept {
    return std::hash<const void*>()(p.ptr());
  }
};
