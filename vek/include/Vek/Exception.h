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

// Names the exception id that a block expects while it runs; nests per thread.
class VEK_EXPORT Expect {
 public:
  explicit Expect(int id) noexcept : id_(id), outer_(detail::expectTop) {
    detail::expectTop = this;
  }
  ~Expect() { detail::expectTop = outer_; }
  Expect(const Expect&) = delete;
  Expect& operator=(const Expect&) = delete;

  int id() const noexcept { return id_; }

  // Ends a guard for the life of the suspension; the guard is back afterwards.
  class Suspension {
   public:
    explicit Suspension(Expect& guard) noexcept : guard_(guard) {
      detail::expectTop = guard.outer_;
    }
    ~Suspension() { detail::expectTop = &guard_; }
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;

   private:
    Expect& guard_;
  };

  // The innermost guard's id in this thread, or -1 outside any guard.
  static int current() noexcept { return detail::expectTop ? detail::expectTop->id_ : -1; }
  // True when a guard of this id is active in this thread.
  static bool isExpected(int id) noexcept;

 private:
  int id_;
  Expect* outer_;
};

}  // namespace Vek
