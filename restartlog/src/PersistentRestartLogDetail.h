// Internals of the restart log shared by its source units and its tests.
#pragma once

#include <cerrno>
#include <cstddef>

#include <unistd.h>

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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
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

}  // namespace Stage::detail
