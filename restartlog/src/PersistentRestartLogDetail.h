// Internals of the restart log shared by its source units and its tests.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Vek/Log.h>
#include <Vek/String.h>

#include <Stage/Export.h>

namespace Stage::detail {

// Tells whether something exists at path.
using PathProbe = bool (*)(const char* path);

// The directory rule of persistentRestartLogPath(), asking exists whether "/archive" is
// there.
STAGE_EXPORT Vek::String8 persistentRestartLogPath(PathProbe exists);

// The longest record the replay reports in one message; a longer line is reported in
// consecutive pieces of this size, so that no file can make the replay hold more.
inline constexpr std::size_t maxRecordBytes = std::size_t(1) << 20;

// A file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Hands the descriptor over to whoever closes it now.
  int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now; false when the close failed.
  bool close() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_;
};

// The trace facility "PersistentRestartLogSm", made on first use.
const Vek::TraceHandle& trace();

// A trace of the facility from function of file; builds the text only when the level is
// enabled or a coverage stream is set.
#define STAGE_RESTART_LOG_TRACE(file, function, level, expr)                                     \
  do {                                                                                           \
    const bool traceOn = ::Stage::detail::trace().levelEnabled(level);                           \
    if (traceOn || ::Vek::coverageStream_) {                                                     \
      std::ostringstream traceText;                                                              \
      traceText << expr;                                                                         \
      ::Vek::traceHelper(::Stage::detail::trace(), "<unknown>", traceText, level, traceOn, file, \
                         __LINE__, function);                                                    \
    }                                                                                            \
  } while (false)

// True when a symbolic link stands at path.
inline bool isSymbolicLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Opens the directory at path, refusing a symbolic link in its place; access is O_RDONLY
// to list it or O_PATH to reach its entries only.
inline Fd openDirectory(const std::string& path, int access) {
  Fd fd(::open(path.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))) return Fd(-1);
  return fd;
}

// True when the open file fd is still the entry name of the directory dirFd: no replay
// has removed it since it was opened.
inline bool isStillEntry(int dirFd, const char* name, int fd, struct stat& st) {
  struct stat at;
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0 &&
         ::fstatat(dirFd, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == st.st_dev &&
         at.st_ino == st.st_ino;
}

}  // namespace Stage::detail
