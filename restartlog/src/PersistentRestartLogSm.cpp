#include <Stage/PersistentRestartLogSm.h>

#include <Vek/Activity.h>
#include <Vek/ObjectRef.h>

#include "Registration.h"
#include "Units.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>  // the unit's standard streams
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <Vek/Exception.h>
#include <Vek/Log.h>

#include <Stage/PersistentRestartLogUtils.h>

#include "PersistentRestartLogDetail.h"
#include "PersistentRestartLogGenericIf.h"

namespace Stage {

// The descriptor of Stage::PersistentRestartLogSm.
class PersistentRestartLogSm::_Type final : public Vek::VekType {
 public:
  _Type()
      : Vek::VekType(Vek::Name("PersistentRestartLogSm"), nullptr, nullptr,
                     Vek::VekType::VekTypeFlags()) {}
  Vek::Ptr<Vek::GenericIf> genericIf(const Vek::GenericIf* list, bool isConst) const override;
  Vek::Ptr<Vek::GenericIf> genericIf(const Vek::String8& text, bool isConst) const override;
  Vek::Ptr<Vek::GenericIf> genericIf_(Vek::PtrInterface* obj, bool isConst) const override;
};

// A new state machine from an empty list; the wrapper is non-const whatever is asked.
Vek::Ptr<Vek::GenericIf> PersistentRestartLogSm::_Type::genericIf(const Vek::GenericIf* list,
                                                                  bool) const {
  const Vek::Ptr<const Vek::GenericIf> hold(list);
  return PersistentRestartLogSm::GenericIf_::genericIfListConstructor(hold);
}

// The state machine that the text names (an object reference), or none for null.
Vek::Ptr<Vek::GenericIf> PersistentRestartLogSm::_Type::genericIf(const Vek::String8& text,
                                                                  bool isConst) const {
  const Vek::Ptr<PersistentRestartLogSm> sm =
      Vek::strepToValue<Vek::Ptr<PersistentRestartLogSm>>(text);
  return PersistentRestartLogSm::GenericIf_::genericIfIs(sm.ptr(), isConst);
}

// A wrapper of obj when it is a state machine, of none otherwise.
Vek::Ptr<Vek::GenericIf> PersistentRestartLogSm::_Type::genericIf_(Vek::PtrInterface* obj,
                                                                   bool isConst) const {
  return PersistentRestartLogSm::GenericIf_::genericIfIs(obj, isConst);
}

namespace {
bool registered = false;
PersistentRestartLogSm::_Type* descriptor = nullptr;
}  // namespace

Vek::VekType* PersistentRestartLogSm::_fwkType() {
  return Vek::lazyFwkType(descriptor, &vekInitPersistentRestartLogSm);
}

const Vek::VekType* PersistentRestartLogSm::fwkType() const { return _fwkType(); }

void vekInitPersistentRestartLogSm() {
  std::optional<detail::Registration> started = detail::Registration::start(registered);
  if (!started) return;
  detail::Registration& r = *started;
  PersistentRestartLogSm::_fwkType();
  detail::forcePointerAccess<PersistentRestartLogSm>();
  r.nameSpace("Stage");
  Vek::VekType* type = PersistentRestartLogSm::_fwkType();
  r.objectType(type, sizeof(PersistentRestartLogSm));
  r.plain(type, "vekFwkActivity", Vek::ActivityConfig::_fwkType(), nullptr, {0x8000001, 0x400, 0},
          PersistentRestartLogSm::vekFwkActivityAttrId);
  r.plain(type, "initialized", Vek::Builtin<bool>::_fwkType(), nullptr, {0x220103, 0x400, 2},
          PersistentRestartLogSm::initializedAttrId);
  r.plain(type, "handleInitialized", Vek::Builtin<void*>::_fwkType(), nullptr, {0x20001, 0x400, 8},
          PersistentRestartLogSm::handleInitializedAttrId);
  r.function(type, "hasNotificationActiveIs", {"hasNotificationActiveIs", "bool"});
  r.function(type, "vekDoZombieReactors", {"on", "bool"});
  r.scopeExit();
  r.scopeExit();
}

const Vek::TraceHandle& detail::trace() {
  static const Vek::TraceHandle handle("PersistentRestartLogSm", false);
  return handle;
}

namespace {

// Runs when the library is loaded, after PersistentRestartLogUtils: publishes the state
// machine's type and registers it; the message handle below is built after it.
struct PersistentRestartLogSmUnitInit {
  PersistentRestartLogSmUnitInit() {
    detail::publish("Stage::PersistentRestartLogSm",
                    [] { return PersistentRestartLogSm::_fwkType(); });
    vekInitPersistentRestartLogSm();
  }
};
const PersistentRestartLogSmUnitInit persistentRestartLogSmUnitInit;

// Built when the library is loaded, before any replay.
const Vek::LogHandle restartLogRequest(
    "KORVALDE_PERSISTENT_RESTART_LOG_REQUEST", Vek::LogSeverity{4},
    "Agent %s encountered a non-fatal error prior to reload. (%s)",
    "An agent encountered a problem prior to restarting the system.", Vek::NoActionRequired, 0.0,
    1.0, 0);

#define RESTART_LOG_TRACE(level, expr) \
  STAGE_RESTART_LOG_TRACE("PersistentRestartLogSm", "handleInitialized", level, expr)

[[noreturn]] void fail(const std::string& what) {
  throw Vek::InternalException("PersistentRestartLogSm::handleInitialized: " + what);
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Reports one record of agent.
void report(const char* agent, std::string_view line) {
  RESTART_LOG_TRACE(0, "Logging " << line);
  Vek::log(restartLogRequest, agent, Vek::String8(line));
}

// Reports the lines of the open regular file fd; false when a read failed.
bool replayLines(int fd, const char* agent) {
  std::string pending;  // the start of a line that the last read did not finish
  auto flush = [&](std::string_view rest) {
    if (pending.empty()) {
      report(agent, rest);
    } else {
      pending.append(rest);
      report(agent, pending);
      pending.clear();
    }
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    std::string_view data(buf, static_cast<std::size_t>(n));
    while (!data.empty()) {
      std::size_t nl = data.find('\n');
      std::size_t take = nl == std::string_view::npos ? data.size() : nl;
      std::size_t room = detail::maxRecordBytes - pending.size();
      if (take > room) {
        // An overlong line goes out in pieces.
        flush(data.substr(0, room));
        data.remove_prefix(room);
      } else if (nl != std::string_view::npos) {
        flush(data.substr(0, take));
        data.remove_prefix(take + 1);
      } else {
        pending.append(data);
        break;
      }
    }
  }
  // A last line without its newline byte is a record too.
  if (!pending.empty()) report(agent, pending);
  return true;
}

// Replays the entry name of the directory dirFd, known to the world as path. The file is
// locked while it is read and removed, so that no writer appends to it unseen and no
// other replay reports it too; a file that another process holds locked is kept for the
// next replay, without waiting.
void replayEntry(int dirFd, const dirent& entry, const std::string& path) {
  const char* name = entry.d_name;
  auto keep = [&](const char* what) {
    int err = errno;
    RESTART_LOG_TRACE(4, what << path << ": " << std::strerror(err) << "; keeping it");
  };
  auto skip = [&] { RESTART_LOG_TRACE(4, "Skipping " << path << ": not a regular file"); };

  if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) return skip();
  // Neither a link is followed nor a FIFO waited for; the kind is checked once open.
  detail::Fd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return skip();
    if (errno == ENOENT) return;  // replayed by another replay since the listing
    return keep("Unable to open ");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return keep("Unable to open ");
  if (!S_ISREG(st.st_mode)) return skip();
  RESTART_LOG_TRACE(4, "Opened " << path);
  RESTART_LOG_TRACE(0, 1);  // the stream state: good

  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return keep("Unable to lock ");
  }
  // Another replay may have reported and removed it between the listing and the lock.
  if (!detail::isStillEntry(dirFd, name, fd.get(), st)) return;
  if (!replayLines(fd.get(), name)) return keep("Unable to read ");
  if (::unlinkat(dirFd, name, 0) != 0) keep("Unable to remove ");
}

}  // namespace

PersistentRestartLogSm::PersistentRestartLogSm() { handleInitialized(); }

PersistentRestartLogSm::~PersistentRestartLogSm() { vekDoZombieReactors(true); }

Vek::Ptr<PersistentRestartLogSm> PersistentRestartLogSm::PersistentRestartLogSmIs() {
  Vek::Ptr<PersistentRestartLogSm> sm(new PersistentRestartLogSm, Vek::adoptRef);
  sm->hasNotificationActiveIs(true);
  return sm;
}

Vek::Ptr<PersistentRestartLogSm> persistentRestartLogSmFactory() {
  return PersistentRestartLogSm::PersistentRestartLogSmIs();
}

void PersistentRestartLogSm::hasNotificationActiveIs(bool on) {
  if (on == hasNotificationActive()) return;
  Vek::PtrInterface::hasNotificationActiveIs(on);
}

void PersistentRestartLogSm::vekDoZombieReactors(bool on) {
  if (on != vekMarkedForDeletion()) vekMarkedForDeletionIs(on);
}

void PersistentRestartLogSm::handleInitialized() {
  RESTART_LOG_TRACE(9, "void Stage::PersistentRestartLogSm::handleInitialized()");
  const std::string dir = persistentRestartLogPath().string();
  RESTART_LOG_TRACE(0, "Check dirpath " << dir);
  // A symbolic link in place of the directory is refused, as if it could not be made.
  auto refuseLink = [&] {
    RESTART_LOG_TRACE(4, "Refusing " << dir << ": a symbolic link, not a directory");
    fail("failed to mkdir " + dir);
  };
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) fail("stat " + dir + " failed");
    // A replay running beside this one may have just made it.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) fail("failed to mkdir " + dir);
  } else if (S_ISLNK(st.st_mode)) {
    refuseLink();
  }
  RESTART_LOG_TRACE(4, "Scanning " << dir << " for logs");

  DirHandle listing;
  detail::Fd dirFd = detail::openDirectory(dir, O_RDONLY);
  if (!dirFd && detail::isSymbolicLink(dir)) refuseLink();
  if (dirFd) {
    listing.reset(::fdopendir(dirFd.get()));
    if (listing) dirFd.release();
  }
  if (!listing) fail("failed to opendir " + dir);

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) {
        int err = errno;
        RESTART_LOG_TRACE(4, "Unable to list " << dir << ": " << std::strerror(err));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    replayEntry(::dirfd(listing.get()), *entry, dir + "/" + entry->d_name);
  }
}

}  // namespace Stage
