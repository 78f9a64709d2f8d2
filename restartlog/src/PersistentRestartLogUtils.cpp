#include <Stage/PersistentRestartLogUtils.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>  // the unit's standard streams
#include <string>
#include <string_view>

#include <Vek/Exception.h>
#include <Vek/Log.h>

#include <Stage/PersistentRestartLog.h>

#include "PersistentRestartLogDetail.h"

namespace Stage {

namespace {

bool statSucceeds(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// A name that stays a single entry of the restart-log directory.
bool isAgentFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

[[noreturn]] void fail(const char* what, const std::string& file) {
  throw Vek::InternalException(std::string("persistentRestartLog: ") + what + file);
}

// "unable to open <file>: <the system's reason>".
[[noreturn]] void failOpen(const std::string& file, const char* reason) {
  throw Vek::InternalException("persistentRestartLog: unable to open " + file + ": " + reason);
}
[[noreturn]] void failOpen(const std::string& file, int err) {
  failOpen(file, err ? std::strerror(err) : "unknown error");
}

// Opens the record file name of the directory dirFd for appending, creating it when
// missing, and locks it against replays and other writers. A replay removes a file only
// while it holds the lock, so a file that is no longer the entry once locked has been
// replayed and the record goes into a new one. size is the size of the file once locked.
detail::Fd openLocked(int dirFd, const char* name, const std::string& file, off_t& size) {
  for (;;) {
    // Without following a link, and without waiting for a reader should a FIFO stand there.
    detail::Fd fd(::openat(
        dirFd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
        0666));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) failOpen(file, errno);
    if (!S_ISREG(st.st_mode)) failOpen(file, "not a regular file");
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) failOpen(file, errno);
    struct stat at;
    if (::fstat(fd.get(), &st) != 0) failOpen(file, errno);
    if (st.st_nlink == 0) continue;
    if (::fstatat(dirFd, name, &at, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      failOpen(file, errno);
    }
    if (at.st_dev == st.st_dev && at.st_ino == st.st_ino) {
      size = st.st_size;
      return fd;
    }
  }
}

}  // namespace

namespace detail {

Vek::String8 persistentRestartLogPath(PathProbe exists) {
  std::string base;
  Vek::String8 primary = PersistentRestartLogConstants::primaryPersistentFs();
  if (const char* env =
          std::getenv(PersistentRestartLogConstants::simulationPersistentFsEnv().c_str())) {
    base = env;
  } else if (exists(primary.c_str())) {
    base = primary.view();
  } else {
    base = PersistentRestartLogConstants::secondaryPersistentFs().view();
  }
  base += '/';
  base += PersistentRestartLogConstants::persistentRestartPath().view();
  return Vek::String8(base);
}

}  // namespace detail

Vek::String8 persistentRestartLogPath() { return detail::persistentRestartLogPath(statSucceeds); }

void persistentRestartLog(const Vek::String8& name, const Vek::String8& msg) {
  // Shown escaped: a NUL byte would cut the message short.
  if (!isAgentFileName(name.view())) fail("invalid agent name ", Vek::escapedText(name.view()));
  const std::string dir = persistentRestartLogPath().string();
  std::string file = dir;
  file += '/';
  file += name.view();

  errno = 0;
  const detail::Fd dirFd = detail::openDirectory(dir, O_PATH);
  if (!dirFd) {
    const int err = errno ? errno : ENOTDIR;
    if (detail::isSymbolicLink(dir)) {
      STAGE_RESTART_LOG_TRACE("PersistentRestartLogUtils", "persistentRestartLog", 4,
                              "Refusing " << dir << ": a symbolic link, not a directory");
      failOpen(file, "the directory is a symbolic link");
    }
    failOpen(file, err);
  }
  const std::string agent = name.string();
  off_t oldSize = 0;
  detail::Fd fd = openLocked(dirFd.get(), agent.c_str(), file, oldSize);

  // The lock keeps other writers out, so the record is appended at oldSize and a failed
  // write is undone by cutting the file back there.
  auto undo = [&] {
    while (::ftruncate(fd.get(), oldSize) != 0 && errno == EINTR) {
    }
    fail("unable to write ", file);
  };
  // One write where the system allows it.
  std::string record;
  record.reserve(msg.size() + 1);
  record.append(msg.view());
  record += '\n';
  std::size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd.get(), record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) undo();
    done += static_cast<std::size_t>(n);
  }
  // The record must survive the reload that follows.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) undo();
  if (!fd.close()) fail("unable to write ", file);
}

}  // namespace Stage
