// Fuzz target for the restart-log replay: the bytes become a record file in a temporary
// restart-log directory, which a replay reports and removes. Every record must be a piece
// of the file without its newline bytes, no longer than the record limit, and the records
// together must be the whole file less its newline bytes. Each record's escaped form, as
// the default log sink writes it, must hold no control byte and read back to the record.
#include <Stage/PersistentRestartLog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <Vek/Log.h>

#include "FuzzCheck.h"
#include "PersistentRestartLogDetail.h"

namespace {

namespace fs = std::filesystem;

std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      FUZZ_CHECK(i + 3 < text.size());
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    }
  }
  return out;
}

struct Dir {
  fs::path logDir;
  std::string reported;  // the records of one replay, one after the other

  Dir() {
    std::string pattern = (fs::temp_directory_path() / "restartlog-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()));
    ::setenv("PERSISTENT_LOG_DIR", pattern.c_str(), 1);
    logDir = fs::path(pattern) / "persistentRestartLog";
    Vek::logSinkIs([this](const Vek::LogRecord& r) {
      FUZZ_CHECK(r.args.size() == 2 && r.args[0].view() == "agent");
      std::string_view record = r.args[1].view();
      FUZZ_CHECK(record.find('\n') == std::string_view::npos);
      FUZZ_CHECK(record.size() <= Stage::detail::maxRecordBytes);
      const std::string escaped = Vek::escapedText(record);
      for (unsigned char c : escaped) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
      FUZZ_CHECK(unescaped(escaped) == record);
      reported.append(record);
    });
    Stage::persistentRestartLogSmFactory();  // makes the directory
  }
  ~Dir() {
    Vek::logSinkIs({});
    std::error_code ec;
    fs::remove_all(logDir.parent_path(), ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Dir dir;
  const fs::path file = dir.logDir / "agent";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);

  dir.reported.clear();
  Stage::persistentRestartLogSmFactory();
  FUZZ_CHECK(!fs::exists(file));
  std::string expected(reinterpret_cast<const char*>(data), size);
  std::erase(expected, '\n');
  FUZZ_CHECK(dir.reported == expected);
  return 0;
}
