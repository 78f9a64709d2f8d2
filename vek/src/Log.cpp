/*
 * Formats log messages and hands them to a replaceable sink or to syslog, and does the same for
 * trace lines with a sink or stderr. LogHandle::emit first asks admitted() for a token from the
 * bucket chosen by the message's leading arguments, then fills in the format and passes on a
 * LogRecord. A TraceHandle points into a registry of level masks by facility, so traceLevelsIs
 * also reaches handles made before the call. The sink slots and the registry are process-wide,
 * made on first use, and a sink runs after its slot's mutex has been released.
 */
#include <Vek/Log.h>

#include <syslog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>

namespace Vek {

const char* const NoActionRequired = "No action is required.";

// While set, traceHelper writes its lines here too, including those whose level is not enabled.
std::ostream* coverageStream_ = nullptr;

namespace {

// Each byte in the form of escapedText: itself, two backslashes for a backslash, or a
// backslash and three octal digits for a control byte; width is how many bytes count.
struct EscapedByte {
  char bytes[4];
  std::uint8_t width;
};

constexpr std::array<EscapedByte, 256> escapedBytes = [] {
  std::array<EscapedByte, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == 0x7f) {
      // Octal digits from high to low: newline (10) becomes \012 and 0x7f (127) becomes \177.
      t[c] = {{'\\', char('0' + (c >> 6)), char('0' + (c >> 3 & 7)), char('0' + (c & 7))}, 4};
    } else if (c == '\\') {
      t[c] = {{'\\', '\\'}, 2};
    } else {
      // Bytes from 0x80 up land here too, so UTF-8 text passes through unchanged.
      t[c] = {{char(c)}, 1};
    }
  }
  return t;
}();

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keys a rate-limited handle remembers; past this, keys whose buckets have filled up
// again are forgotten first.
constexpr std::size_t maxBuckets = 1024;

// Holds one sink that a thread may replace while others are calling it. Each caller takes its own
// shared_ptr, so a replaced sink lives until the last call through it ends.
template <class Sink>
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;

  Sink swap(Sink next) {
    // An empty sink is stored as null, which emit and traceHelper read as "use the default
    // output". Since held is declared before the lock, the old sink's reference is given up after
    // the mutex is released.
    auto held = next ? std::make_shared<const Sink>(std::move(next)) : nullptr;
    std::lock_guard lock(mutex);
    std::swap(sink, held);
    // A copy, because another thread may still be running the shared one.
    return held ? *held : Sink();
  }
  std::shared_ptr<const Sink> current() {
    std::lock_guard lock(mutex);
    return sink;
  }
};

// Never destroyed, so that handles and traces of other libraries' static objects may
// still use them at process exit.
SinkSlot<LogSink>& logSlot() {
  static auto* slot = new SinkSlot<LogSink>;
  return *slot;
}

SinkSlot<TraceSink>& traceSlot() {
  static auto* slot = new SinkSlot<TraceSink>;
  return *slot;
}

struct TraceRegistry {
  std::mutex mutex;
  // std::map keeps its nodes in place, so handles may point into it.
  std::map<std::string, std::atomic<std::uint32_t>, std::less<>> levels;

  // Finds or creates a facility's mask; initial counts only when it is created. The caller must
  // hold mutex. Entries are not erased, so the reference stays good.
  std::atomic<std::uint32_t>& facility(std::string_view name, std::uint32_t initial) {
    auto it = levels.find(name);
    if (it == levels.end()) it = levels.try_emplace(std::string(name), initial).first;
    return it->second;
  }
};

TraceRegistry& traceRegistry() {
  static auto* registry = new TraceRegistry;
  return *registry;
}

std::mutex& coverageMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

// Adds up the output size first, so that text with nothing to escape is returned as a plain copy.
// For "a" and a newline the size is 1 + 4 = 5.
std::string escapedText(std::string_view text) {
  std::size_t size = 0;
  for (unsigned char c : text) size += escapedBytes[c].width;
  if (size == text.size()) return std::string(text);
  // Every byte stores all four bytes of its entry and advances by its width; the three
  // bytes past the end take what the last one stores beyond its width.
  std::string out(size + 3, '\0');
  char* o = out.data();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // The run of bytes that stand as they are, in one copy.
    const char* run = p;
    while (p != end && escapedBytes[static_cast<unsigned char>(*p)].width == 1) ++p;
    o = std::copy(run, p, o);
    // The bytes to escape, each by its table entry.
    for (; p != end && escapedBytes[static_cast<unsigned char>(*p)].width != 1; ++p) {
      const EscapedByte& e = escapedBytes[static_cast<unsigned char>(*p)];
      std::memcpy(o, e.bytes, sizeof e.bytes);
      o += e.width;
    }
  }
  out.resize(size);
  return out;
}

// ---- System log ----

LogSink logSinkIs(LogSink sink) { return logSlot().swap(std::move(sink)); }

void systemLog(const LogRecord& record) {
  // Larger values would spill out of the three severity bits into the facility bits of the syslog
  // priority.
  int priority = std::min<int>(static_cast<int>(record.handle.severity()), LOG_DEBUG);
  // Escaping keeps a newline from splitting the entry and a zero byte from ending the C string
  // early.
  std::string name = escapedText(record.handle.name().view());
  std::string text = escapedText(record.text.view());
  ::syslog(LOG_USER | priority, "%s: %s", name.c_str(), text.c_str());
}

// An interval that is not positive becomes 0, which turns rate limiting off. A burst below 1
// becomes 1, since a bucket that cannot hold a whole token would admit nothing.
LogHandle::LogHandle(std::string_view name, LogSeverity severity, std::string_view format,
                     std::string_view explanation, std::string_view recommendedAction,
                     double interval, double burst, std::uint8_t rateLimitArgs)
    : name_(name),
      severity_(severity),
      format_(format),
      explanation_(explanation),
      recommendedAction_(recommendedAction),
      interval_(interval > 0 ? interval : 0),
      burst_(burst >= 1 ? burst : 1),
      rateLimitArgs_(rateLimitArgs) {}

LogHandle::~LogHandle() = default;

// Puts the next argument in place of each %s and turns %% into %. A %s with no argument left and
// other uses of % are copied as they stand, and surplus arguments are ignored. With the one
// argument x, "%s at %s, 5%%" gives "x at %s, 5%".
String8 LogHandle::text(std::span<const String8> args) const {
  std::string_view fmt = format_.view();
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      if (fmt[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (fmt[i + 1] == 's' && next < args.size()) {
        out += args[next++].view();
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return String8(out);
}

// Keeps a token bucket per key: it starts with burst_ tokens, an admitted message takes one, and
// one returns every interval_ seconds up to burst_. With interval 10 and burst 2, two messages
// pass at once, a third 4 seconds later finds 0.4 tokens and is refused, and one at 12 seconds
// passes.
bool LogHandle::admitted(std::span<const String8> args) const {
  if (interval_ == 0) return true;
  std::string key;
  // With no key arguments the key is empty and the handle's messages share one bucket.
  std::size_t n = std::min<std::size_t>(rateLimitArgs_, args.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Length-prefixed, so that no two argument lists share a key.
    key += std::to_string(args[i].size());
    key += ':';
    key += args[i].view();
  }
  double now = steadySeconds();
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxBuckets) {
      // A bucket that has refilled to burst_ admits exactly what a new one would, so forgetting it
      // changes no decision.
      std::erase_if(buckets_, [&](const auto& e) {
        return e.second.tokens + (now - e.second.last) / interval_ >= burst_;
      });
      if (buckets_.size() >= maxBuckets) buckets_.clear();
    }
    it = buckets_.emplace(std::move(key), Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = std::min(burst_, b.tokens + (now - b.last) / interval_);
  // Set for refused messages as well: the time up to now is already counted in tokens and must not
  // be counted again.
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Returns false if the rate limit refuses the message, before any text is built. No lock is held
// while the sink runs, so it may log or replace the sink itself.
bool LogHandle::emit(std::span<const String8> args) const {
  if (!admitted(args)) return false;
  String8 message = text(args);
  LogRecord record{*this, args, message};
  if (auto sink = logSlot().current()) {
    (*sink)(record);
  } else {
    systemLog(record);
  }
  return true;
}

// ---- Trace ----

TraceHandle::TraceHandle(std::string_view facility, bool enabled) : facility_(facility) {
  TraceRegistry& r = traceRegistry();
  std::lock_guard lock(r.mutex);
  levels_ = &r.facility(facility_, enabled ? allLevels : 0);
}

// Returns the previous mask. A facility not seen before is created, so levels set ahead of its
// first handle win over that handle's enabled flag.
std::uint32_t traceLevelsIs(std::string_view facility, std::uint32_t levels) {
  TraceRegistry& r = traceRegistry();
  std::lock_guard lock(r.mutex);
  return r.facility(facility, 0).exchange(levels & TraceHandle::allLevels);
}

// Looks up without creating, since an entry made here with mask 0 would override the enabled flag
// of a later handle.
std::uint32_t traceLevels(std::string_view facility) {
  TraceRegistry& r = traceRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.levels.find(facility);
  return it == r.levels.end() ? 0 : it->second.load();
}

TraceSink traceSinkIs(TraceSink sink) { return traceSlot().swap(std::move(sink)); }

void traceHelper(const TraceHandle& handle, std::string_view entity, const std::ostringstream& text,
                 int level, bool enabled, std::string_view file, int line,
                 std::string_view function) {
  std::string body = text.str();
  TraceRecord record{handle.facility(), entity, level, enabled, file, line, function, body};
  // Built only when a line is written. The body is escaped here, while a sink gets it raw in the
  // record.
  auto lineText = [&] {
    return handle.facility() + " " + std::to_string(level) + " " + std::string(file) + ":" +
           std::to_string(line) + " " + std::string(function) + " " + std::string(entity) + ": " +
           escapedText(body);
  };
  if (std::ostream* cov = coverageStream_) {
    std::string out = lineText();
    if (!enabled) out += " (not enabled)";
    std::lock_guard lock(coverageMutex());
    *cov << out << '\n';
  }
  if (!enabled) return;
  if (auto sink = traceSlot().current()) {
    (*sink)(record);
  } else {
    // The newline is joined on first so that the whole line goes out in one fwrite, which keeps
    // lines of different threads apart.
    std::string out = lineText() + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
}

}  // namespace Vek
