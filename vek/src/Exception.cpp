/*
 * Builds the exception types and tracks which ids are currently expected. Each concrete type sets
 * its own bit in a 64-bit mask that the base keeps, so a handler can test for an id without a
 * cast. Expectations form a per-thread chain from the innermost outward, which isExpected
 * searches.
 */
#include <Vek/Exception.h>

#include <utility>

namespace Vek {

Exception::Exception(std::string message) : message_(std::move(message)) {}
Exception::~Exception() = default;

// The range test guards the shift, which is undefined for 64 and above; such ids answer false.
bool Exception::hasId(int id) const noexcept { return id >= 0 && id < 64 && (ids_ >> id) & 1u; }

void Exception::idIs(int id) noexcept {
  if (id >= 0 && id < 64) ids_ |= std::uint64_t(1) << id;
}

InternalException::InternalException(std::string message) : Exception(std::move(message)) {
  idIs(ExceptionId::internal);
}

RangeException::RangeException(std::string message) : Exception(std::move(message)) {
  idIs(ExceptionId::range);
}

NameInUseException::NameInUseException(std::string message) : Exception(std::move(message)) {
  idIs(ExceptionId::nameInUse);
}

AttrLogEntityException::AttrLogEntityException(std::string message)
    : Exception(std::move(message)) {
  idIs(ExceptionId::attrLogEntity);
}

AttrLogRecordException::AttrLogRecordException(std::string message)
    : Exception(std::move(message)) {
  idIs(ExceptionId::attrLogRecord);
}

EntityIdUnavailableException::EntityIdUnavailableException(std::string message)
    : Exception(std::move(message)) {
  idIs(ExceptionId::entityIdUnavailable);
}

void throwNameInUseException(std::string message) { throw NameInUseException(std::move(message)); }

namespace detail {
constinit thread_local Expect* expectTop = nullptr;
}  // namespace detail

// A suspended expectation hides only itself: an outer one with the same id still counts.
bool Expect::isExpected(int id) noexcept {
  for (const Expect* e = detail::expectTop; e; e = e->outer_) {
    if (e->id_ == id && !e->suspended_) return true;
  }
  return false;
}

}  // namespace Vek
