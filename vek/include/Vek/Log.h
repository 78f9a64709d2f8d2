// System-log messages and trace facilities.
//
// A LogHandle describes one kind of system-log message: its name, severity, format,
// explanation and recommended action, and a rate limit. Vek::log turns its arguments
// into texts and emits the message through the handle. Messages go to the process's
// log sink: the system log (syslog(3)) unless a hosting process or a test installs
// another one.
//
// A TraceHandle names a trace facility. Every handle of one facility shares the
// facility's level enables, which traceLevelsIs sets. Enabled traces go to the trace
// sink (standard error unless another one is installed); while coverageStream_ is set,
// every trace statement that is reached is also written there, enabled or not.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <Vek/Export.h>
#include <Vek/String.h>

namespace Vek {

// ---- System log ----

// Severity of a message, on the syslog(3) scale: 0 is the most severe.
enum class LogSeverity : std::uint8_t {
  emergency = 0,
  alert = 1,
  critical = 2,
  error = 3,
  warning = 4,
  notice = 5,
  info = 6,
  debug = 7,
};

// The recommended action of a message that asks nothing of the operator.
VEK_EXPORT extern const char* const NoActionRequired;

class LogHandle;

// One message as it leaves its handle.
struct LogRecord {
  const LogHandle& handle;
  std::span<const String8> args;  // the argument texts, byte for byte as given
  const String8& text;            // the format with the arguments put in
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs the process's log sink and returns the one it replaces; an empty sink
// restores the system log. The sink is called outside any lock of the library, from the
// thread that logs.
VEK_EXPORT LogSink logSinkIs(LogSink sink);

// text with its control bytes (0x00 to 0x1f, 0x7f) as \ooo and its backslashes as \\:
// every byte stays visible and the form reads back unambiguously.
VEK_EXPORT std::string escapedText(std::string_view text);

// The default sink: writes the record to syslog(3) as "<name>: <text>", name and text
// in the form of escapedText so that no byte is lost.
VEK_EXPORT void systemLog(const LogRecord& record);

class VEK_EXPORT LogHandle {
 public:
  // interval: seconds that one message of a rate-limit key earns back (0 or less: no
  // limit); burst: messages of one key that may go out back to back (at least 1);
  // rateLimitArgs: how many leading arguments make up the key (0: one key per handle).
  LogHandle(std::string_view name, LogSeverity severity, std::string_view format,
            std::string_view explanation, std::string_view recommendedAction, double interval,
            double burst, std::uint8_t rateLimitArgs);
  LogHandle(const LogHandle&) = delete;
  LogHandle& operator=(const LogHandle&) = delete;
  ~LogHandle();

  const String8& name() const noexcept { return name_; }
  LogSeverity severity() const noexcept { return severity_; }
  const String8& format() const noexcept { return format_; }
  const String8& explanation() const noexcept { return explanation_; }
  const String8& recommendedAction() const noexcept { return recommendedAction_; }
  double interval() const noexcept { return interval_; }
  double burst() const noexcept { return burst_; }
  unsigned rateLimitArgs() const noexcept { return rateLimitArgs_; }

  // The format with the argument texts put in: each "%s" takes the next argument, "%%"
  // is one "%"; any other "%" stands as it is, and so does a "%s" without an argument.
  // The arguments are only ever copied, never read as formats.
  String8 text(std::span<const String8> args) const;

  // Emits the message unless the rate limit holds it back; true when it went out.
  bool emit(std::span<const String8> args) const;

 private:
  struct Bucket {
    double tokens;
    double last;  // seconds on the steady clock
  };
  bool admitted(std::span<const String8> args) const;

  String8 name_;
  LogSeverity severity_;
  String8 format_;
  String8 explanation_;
  String8 recommendedAction_;
  double interval_;
  double burst_;
  std::uint8_t rateLimitArgs_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Bucket> buckets_;
};

namespace detail {
inline String8 logText(const StringN& s) { return String8(s); }
inline String8 logText(const char* s) { return String8(s); }
inline String8 logText(std::string_view s) { return String8(s); }
inline String8 logText(const std::string& s) { return String8(s); }
inline String8 logText(char c) { return String8(&c, 1); }
inline String8 logText(bool b) { return String8(b ? "true" : "false"); }
template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
String8 logText(T v) {
  std::ostringstream os;
  os << v;
  return String8(os.str());
}
}  // namespace detail

// Emits the message of handle with the texts of args; true when it went out.
template <class... Args>
bool log(const LogHandle& handle, const Args&... args) {
  const std::array<String8, sizeof...(Args)> texts{detail::logText(args)...};
  return handle.emit(texts);
}

// ---- Trace ----

class VEK_EXPORT TraceHandle {
 public:
  // Levels 0 (most detail) to 9.
  static constexpr int levelCount = 10;
  static constexpr std::uint32_t allLevels = (1u << levelCount) - 1;

  // A handle of facility. A facility that was not configured before starts with every
  // level on when enabled is true, with every level off otherwise.
  explicit TraceHandle(std::string_view facility, bool enabled = false);
  TraceHandle(const TraceHandle&) = delete;
  TraceHandle& operator=(const TraceHandle&) = delete;

  const std::string& facility() const noexcept { return facility_; }
  // True when the facility has level on.
  bool levelEnabled(int level) const noexcept {
    return level >= 0 && level < levelCount &&
           (levels_->load(std::memory_order_relaxed) >> level & 1u);
  }

 private:
  std::string facility_;
  const std::atomic<std::uint32_t>* levels_;  // the facility's enables, shared
};

// Sets the enabled levels of facility (bit n for level n) for its handles, present and
// future; returns the previous set.
VEK_EXPORT std::uint32_t traceLevelsIs(std::string_view facility, std::uint32_t levels);
VEK_EXPORT std::uint32_t traceLevels(std::string_view facility);

// One trace as it leaves traceHelper.
struct TraceRecord {
  std::string_view facility;
  std::string_view entity;
  int level;
  bool enabled;
  std::string_view file;
  int line;
  std::string_view function;
  std::string_view text;
};

using TraceSink = std::function<void(const TraceRecord&)>;

// Installs the sink of enabled traces and returns the one it replaces; an empty sink
// restores standard error.
VEK_EXPORT TraceSink traceSinkIs(TraceSink sink);

// While set, every trace statement that is reached is written here, those of disabled
// levels marked " (not enabled)". Set it before traces run and clear it after.
VEK_EXPORT extern std::ostream* coverageStream_;

// Emits one trace: to the trace sink when enabled, and to coverageStream_ when set.
VEK_EXPORT void traceHelper(const TraceHandle& handle, std::string_view entity,
                            const std::ostringstream& text, int level, bool enabled,
                            std::string_view file, int line, std::string_view function);

}  // namespace Vek
