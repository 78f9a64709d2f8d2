#include <Stage/PersistentRestartLogUtils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>  // the unit's standard streams
#include <cstdlib>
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

}  // namespace

namespace detail {

Vek::String8 persistentRestartLogPath(PathProbe exists) {
  std::string base;
  Vek::String8 primary = PersistentRestartLogConstants::primaryPersistentFs();
  if (const char* env = std::getenv(PersistentRestartLogConstants::simulationPersistentFsEnv().c_str())) {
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
  std::string file = persistentRestartLogPath().string();
  file += '/';
  file += name.view();

  // Without following a link, and without waiting for a reader should a FIFO stand there.
  detail::Fd fd(::open(file.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                           O_CLOEXEC,
                       0666));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail("unable to open ", file);

  // One write where the system allows it, so that records of concurrent writers do not mix.
  std::string record;
  record.reserve(msg.size() + 1);
  record.append(msg.view());
  record += '\n';
  std::size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd.get(), record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("unable to write ", file);
    done += static_cast<std::size_t>(n);
  }
  // The record must survive the reload that follows.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) fail("unable to write ", file);
  if (!fd.close()) fail("unable to write ", file);
}

}  // namespace Stage
