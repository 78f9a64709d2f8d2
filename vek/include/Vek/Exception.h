// The framework's exceptions: a message and a set of exception ids.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include <Vek/Export.h>

namespace Vek {

class String8;

// Exception ids of the framework.
namespace ExceptionId {
inline constexpr int none = 0;
inline constexpr int internal = 11;
inline constexpr int range = 12;
inline constexpr int nameInUse = 13;
inline constexpr int childCreation = 16;
inline constexpr int attrLogEntity = 42;
inline constexpr int attrLogRecord = 43;
inline constexpr int entityIdUnavailable = 47;
inline constexpr int entityIdOutput = 48;
inline constexpr int generic = 60;
}  // namespace ExceptionId

class VEK_EXPORT Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

  // True when id is one of this exception's ids.
  bool hasId(int id) const noexcept;
  // The ids in ascending order, as a bit set over 0..63.
  std::uint64_t ids() const noexcept { return ids_; }

 protected:
  void idIs(int id) noexcept;

 private:
  std::string message_;
  std::uint64_t ids_ = 0;
};

class VEK_EXPORT InternalException : public Exception {
 public:
  explicit InternalException(std::string message);
};

class VEK_EXPORT RangeException : public Exception {
 public:
  explicit RangeException(std::string message);
};

class VEK_EXPORT NameInUseException : public Exception {
 public:
  explicit NameInUseException(std::string message);
};

class VEK_EXPORT AttrLogEntityException : public Exception {
 public:
  explicit AttrLogEntityException(std::string message);
};

class VEK_EXPORT AttrLogRecordException : public Exception {
 public:
  explicit AttrLogRecordException(std::string message);
};

class VEK_EXPORT EntityIdUnavailableException : public Exception {
 public:
  explicit EntityIdUnavailableException(std::string message);
};

// Throw the matching exception with the message.
[[noreturn]] VEK_EXPORT void throwNameInUseException(std::string message);

class Expect;

namespace detail {
// The innermost Expect guard of the calling thread (static TLS: one pointer).
extern VEK_EXPORT constinit thread_local Expect* expectTop
    __attribute__((tls_model("initial-exec")));
}  // namespace detail

// Names the exception id that a block expects while it runs; nests per thread. The
// notification passes are guards too (of id 0), each naming its reactor list, so that a
// list finds the passes that run over it among the thread's guards.
class VEK_EXPORT Expect {
 public:
  explicit Expect(int id) noexcept : Expect(id, nullptr) {}
  ~Expect() { detail::expectTop = outer_; }
  Expect(const Expect&) = delete;
  Expect& operator=(const Expect&) = delete;

  int id() const noexcept { return id_; }

  // Takes a guard out of force for the life of the suspension; the guard is back
  // afterwards. It stays in the thread's chain, passed over by current() and isExpected().
  class Suspension {
   public:
    explicit Suspension(Expect& guard) noexcept : guard_(guard) { guard.suspended_ = true; }
    ~Suspension() { guard_.suspended_ = false; }
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;

   private:
    Expect& guard_;
  };

  // The innermost guard's id in this thread, or -1 outside any guard.
  static int current() noexcept {
    for (const Expect* e = detail::expectTop; e; e = e->outer_) {
      if (!e->suspended_) return e->id_;
    }
    return -1;
  }
  // True when a guard of this id is active in this thread.
  static bool isExpected(int id) noexcept;

  // The thread's guards, innermost first, for the reactor lists.
  static Expect* vekInnermost() noexcept { return detail::expectTop; }
  Expect* vekOuter() const noexcept { return outer_; }
  // The reactor list whose pass this guard is; null for any other guard.
  const void* vekPassList() const noexcept { return passList_; }

 protected:
  // The guard of a pass over passList.
  Expect(int id, const void* passList) noexcept
      : id_(id), outer_(detail::expectTop), passList_(passList) {
    detail::expectTop = this;
  }
  // The pass's list went.
  void vekPassListIs(const void* list) noexcept { passList_ = list; }
  // Ends the guard ahead of its destructor, which then changes nothing: for an owner
  // whose own teardown runs code that must not see the guard.
  void vekEnd() noexcept { detail::expectTop = outer_; }

 private:
  int id_;
  bool suspended_ = false;

 protected:
  // A pass's own state, in the guard's padding (set with the id in one store).
  std::uint8_t vekPassState_ = 0;

 private:
  Expect* outer_;
  const void* passList_;
};

}  // namespace Vek
