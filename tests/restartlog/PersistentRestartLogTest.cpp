/*
 * Tests a restart log kept as one file per agent: persistentRestartLog appends a record to the
 * agent's file, and a replay reports the lines as log messages and removes the file. The factory
 * of the state machine already runs a replay, so a test puts its files in place before calling it
 * and uses handleInitialized for later rounds. The fixture points the environment variable at a
 * temporary directory and collects messages in reports and traces in traces. The tests go from the
 * path rule over the writer and the replay to several processes at once and the flags of the state
 * machine.
 */
#include <Stage/PersistentRestartLog.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Vek/Exception.h>
#include <Vek/Log.h>

#include "PersistentRestartLogDetail.h"
#include "ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* envName = "PERSISTENT_LOG_DIR";
constexpr const char* facility = "PersistentRestartLogSm";

// Sets or unsets PERSISTENT_LOG_DIR and puts the old state back when it goes.
class EnvGuard {
 public:
  EnvGuard() {
    // The value is copied at once, because the pointer from getenv may become invalid when setenv
    // changes the variable.
    if (const char* v = std::getenv(envName)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(envName, old_->c_str(), 1);
    } else {
      ::unsetenv(envName);
    }
  }
  static void set(const std::string& v) { ::setenv(envName, v.c_str(), 1); }
  static void unset() { ::unsetenv(envName); }

 private:
  // Empty means the variable was not set, which is not the same as set to an empty string: the
  // path rule below treats the two differently.
  std::optional<std::string> old_;
};

// A missing file also reads as an empty string, so a test that must tell the two apart checks the
// directory as well.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The stream is flushed and closed on return, so a replay started next
// sees all the bytes.
void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

template <class F>
std::string thrownMessage(F&& f) {
  return StageTest::thrownMessage<Vek::InternalException>(f, Vek::ExceptionId::internal);
}

// The count includes the descriptor that the listing itself opens. That one is there on each call,
// so two counts can still be compared.
std::size_t openFds() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The lines of bytes, split at newline bytes the way a line reader does: a last line
// without a newline counts, an empty input has none.
std::vector<std::string> linesOf(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : bytes) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // After a final newline cur is empty and adds nothing: "a\n" gives one line, while "a\n\nb"
  // gives "a", "" and "b".
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

struct Report {
  std::string agent;
  std::string record;
  std::string text;
  bool operator==(const Report&) const = default;
};

struct Trace {
  int level;
  std::string text;
};

// Every test works in its own temporary PERSISTENT_LOG_DIR and sees what the replay
// reports and traces.
class RestartLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "restartlog-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
    // Just the path is set here. The directory is not made, so tests of the writer create it
    // themselves and tests of the replay can watch it being created.
    logDir = base / "persistentRestartLog";
    EnvGuard::set(base.string());
    previousLog_ = Vek::logSinkIs([this](const Vek::LogRecord& r) {
      // reports.size() + 1 is the number of the report now arriving. With throwAt at 2 the first
      // is stored, and the second throws before it is stored.
      if (throwAt && reports.size() + 1 == *throwAt) throw Vek::InternalException("sink failed");
      EXPECT_EQ(r.handle.name(), "KORVALDE_PERSISTENT_RESTART_LOG_REQUEST");
      EXPECT_EQ(r.args.size(), 2u);
      reports.push_back({r.args[0].string(), r.args[1].string(), r.text.string()});
    });
    previousTrace_ = Vek::traceSinkIs([this](const Vek::TraceRecord& r) {
      EXPECT_EQ(r.facility, facility);
      // The replay's or the writer's.
      EXPECT_EQ(r.file == "PersistentRestartLogSm" ? "handleInitialized" : "persistentRestartLog",
                r.function);
      EXPECT_EQ(r.entity, "<unknown>");
      traces.push_back({r.level, std::string(r.text)});
    });
    // Turns on every level of the facility so that the tests can look for traces; the old mask is
    // kept for TearDown.
    previousLevels_ = Vek::traceLevelsIs(facility, Vek::TraceHandle::allLevels);
  }

  void TearDown() override {
    // Both sinks capture this, so the previous ones must be back before the fixture is destroyed.
    Vek::logSinkIs(std::move(previousLog_));
    Vek::traceSinkIs(std::move(previousTrace_));
    Vek::traceLevelsIs(facility, previousLevels_);
    std::error_code ec;
    // Gives the owner's rights on the base directory back before the removal. The error_code forms
    // keep a failed cleanup from throwing out of TearDown.
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base, ec);
  }

  // Makes the restart-log directory and a record file of agent holding bytes.
  void record(const std::string& agent, const std::string& bytes) {
    fs::create_directories(logDir);
    writeFile(logDir / agent, bytes);
  }

  // Sorted, because a directory listing comes in no particular order. Throws if the directory does
  // not exist, so it also fails a test that expected one.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logDir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order among agents follows the directory listing, so tests compare the sequence of records
  // per agent and not across agents.
  std::vector<std::string> recordsOf(const std::string& agent) const {
    std::vector<std::string> out;
    for (const Report& r : reports) {
      if (r.agent == agent) out.push_back(r.record);
    }
    return out;
  }

  bool traced(int level, const std::string& text) const {
    return std::any_of(traces.begin(), traces.end(),
                       [&](const Trace& t) { return t.level == level && t.text == text; });
  }

  // Built with the fixture, before SetUp changes the variable, so it is the outer value that gets
  // restored.
  EnvGuard env;
  fs::path base;
  fs::path logDir;
  std::vector<Report> reports;
  std::vector<Trace> traces;
  std::optional<std::size_t> throwAt;  // the report at which the sink throws, from 1

 private:
  Vek::LogSink previousLog_;
  Vek::TraceSink previousTrace_;
  std::uint32_t previousLevels_ = 0;
};

// ---- The directory rule ----

std::optional<std::string> probed;
bool archiveExists = false;
// Takes the place of the file system query: it notes the path it was asked about and answers with
// archiveExists, so the test needs no real /archive.
bool probe(const char* path) {
  probed = path;
  return archiveExists;
}

TEST(PersistentRestartLogPath, FollowsTheVariableThenArchiveThenFlash) {
  struct Case {
    std::optional<std::string> env;
    bool archive;
    std::string path;
  };
  // The parts are joined as text with a slash and not normalized: "/trailing/" keeps its double
  // slash, "rel/./x/.." stays as it is, and an empty value leads to the root directory.
  const Case cases[] = {
      {"/some/dir", true, "/some/dir/persistentRestartLog"},
      {"/some/dir", false, "/some/dir/persistentRestartLog"},
      {"", true, "/persistentRestartLog"},  // set but empty counts as set
      {"/trailing/", false, "/trailing//persistentRestartLog"},
      {"rel/./x/..", false, "rel/./x/../persistentRestartLog"},
      {std::nullopt, true, "/archive/persistentRestartLog"},
      {std::nullopt, false, "/mnt/flash/persist/persistentRestartLog"},
  };
  EnvGuard env;
  for (const Case& c : cases) {
    if (c.env) {
      EnvGuard::set(*c.env);
    } else {
      EnvGuard::unset();
    }
    // Cleared for each case, so a path noted in an earlier round cannot pass for a query made in
    // this one.
    probed.reset();
    archiveExists = c.archive;
    EXPECT_EQ(Stage::detail::persistentRestartLogPath(probe).string(), c.path);
    if (c.env) {
      EXPECT_FALSE(probed) << "the file system is asked although the variable is set";
    } else {
      EXPECT_EQ(probed, "/archive");
    }
  }
  // The one-argument form above gets its query from the test; this one takes none. With the
  // variable set, the result does not depend on what the machine has mounted.
  EnvGuard::set("/from/env");
  EXPECT_EQ(Stage::persistentRestartLogPath(), "/from/env/persistentRestartLog");
}

TEST(PersistentRestartLogConstants, PublishTheLiteralsOfTheRule) {
  using C = Stage::PersistentRestartLogConstants;
  EXPECT_EQ(C::primaryPersistentFs(), "/archive");
  EXPECT_EQ(C::secondaryPersistentFs(), "/mnt/flash/persist");
  EXPECT_EQ(C::simulationPersistentFsEnv(), "PERSISTENT_LOG_DIR");
  EXPECT_EQ(C::persistentRestartPath(), "persistentRestartLog");
  EXPECT_EQ(C::primaryPersistentFsAttrId, 2);
  EXPECT_EQ(C::persistentRestartPathAttrId, 5);

  const C a, b;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(Stage::valueToStrep(a).empty());
  std::ostringstream os;
  os << "[" << a << "]";
  EXPECT_EQ(os.str(), "[]");
}

// ---- The writer ----

TEST_F(RestartLogTest, WriterAppendsTheRawBytesAndANewline) {
  fs::create_directories(logDir);
  Stage::persistentRestartLog("agent", "M1");
  Stage::persistentRestartLog("agent", "M2");
  Stage::persistentRestartLog("agent", "inner\nnewline");
  Stage::persistentRestartLog("agent", "");
  // The length of 8 carries the record past its NUL byte, which a plain C string would end at.
  Stage::persistentRestartLog("agent", Vek::String8("nul\0byte", 8));
  Stage::persistentRestartLog(".hidden", "h");
  // Newlines inside a message are not escaped, so "inner\nnewline" reads back as two records, and
  // an empty message leaves a bare newline.
  EXPECT_EQ(readFile(logDir / "agent"), "M1\nM2\ninner\nnewline\n\nnul\0byte\n"s);
  EXPECT_EQ(readFile(logDir / ".hidden"), "h\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{".hidden", "agent"}));
}

TEST_F(RestartLogTest, WriterRefusesNamesThatLeaveTheDirectory) {
  fs::create_directories(logDir);
  // With this directory present, "a/b" could really be created, so its refusal has to come from
  // the check of the name and not from a missing directory.
  fs::create_directories(logDir / "a");
  const struct {
    std::string name, shown;  // the name and how the error shows it
  } cases[] = {
      {"", ""},         {".", "."},
      {"..", ".."},     {"../x", "../x"},
      {"a/b", "a/b"},   {"/abs", "/abs"},
      {"x/", "x/"},     {"x\0y"s, "x\\000y"},
      {"\0"s, "\\000"}, {"\n/\\"s, "\\012/\\\\"},
  };
  for (const auto& c : cases) {
    const std::string message = thrownMessage([&] { Stage::persistentRestartLog(c.name, "m"); });
    EXPECT_EQ(message, "persistentRestartLog: invalid agent name " + c.shown);
    EXPECT_EQ(message.find('\0'), std::string::npos) << c.shown;
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(fs::is_empty(logDir / "a"));
  // This is where "../x" would have ended up.
  EXPECT_FALSE(fs::exists(base / "x"));
}

TEST_F(RestartLogTest, WriterFailsToOpenWhatIsNoRegularFileOfItsOwn) {
  const std::string prefix = "persistentRestartLog: unable to open " + logDir.string() + "/";
  // No directory yet: the writer makes none. The message carries the system's reason.
  EXPECT_EQ(thrownMessage([] { Stage::persistentRestartLog("agent", "m"); }),
            prefix + "agent: " + std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(logDir));

  fs::create_directories(logDir / "dir");
  writeFile(base / "outside", "kept\n");
  fs::create_symlink(base / "outside", logDir / "link");
  fs::create_symlink(base / "nowhere", logDir / "dangling");
  ASSERT_EQ(::mkfifo((logDir / "fifo").c_str(), 0666), 0);
  ::alarm(30);  // a writer that waits for the FIFO's reader fails the test
  const struct {
    const char* name;
    int reason;
  } cases[] = {{"dir", EISDIR}, {"link", ELOOP}, {"dangling", ELOOP}, {"fifo", ENXIO}};
  for (const auto& c : cases) {
    EXPECT_EQ(thrownMessage([&] { Stage::persistentRestartLog(c.name, "m"); }),
              prefix + c.name + ": " + std::strerror(c.reason));
  }
  ::alarm(0);
  // Neither link was followed: the target keeps its content, and the dangling one did not bring
  // its target into being.
  EXPECT_EQ(readFile(base / "outside"), "kept\n");
  EXPECT_FALSE(fs::exists(base / "nowhere"));
}

TEST_F(RestartLogTest, AFailedWriteIsReportedAndLeavesTheFileAsItWas) {
  fs::create_directories(logDir);
  Stage::persistentRestartLog("agent", "M1");
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
  // limit fails with an error that the writer can handle.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The file already holds the 3 bytes of "M1\n", so 5 of the record's 11 bytes fit. The writer
  // has to take those 5 back out to leave the file as it was.
  small.rlim_cur = 8;  // room for part of the record only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message = thrownMessage([] { Stage::persistentRestartLog("agent", "0123456789"); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // Checked after the limit and the signal handler are restored, since the limit also covers other
  // files this process writes, such as redirected test output.
  EXPECT_EQ(message, "persistentRestartLog: unable to write " + (logDir / "agent").string());
  EXPECT_EQ(readFile(logDir / "agent"), "M1\n");

  // The next record is not glued onto a fragment.
  Stage::persistentRestartLog("agent", "M2");
  // The replay confirms it from the reader's side: a leftover fragment would show up as "01234M2".
  Stage::persistentRestartLogSmFactory();
  EXPECT_EQ(recordsOf("agent"), (std::vector<std::string>{"M1", "M2"}));
}

TEST_F(RestartLogTest, SymbolicLinkInPlaceOfTheDirectoryIsRefused) {
  const fs::path target = base / "target";
  fs::create_directories(target);
  writeFile(target / "victim", "not a record\n");
  const std::string dir = logDir.string();
  const std::string refused = "Refusing " + dir + ": a symbolic link, not a directory";
  // Runs once with a link to a real directory and once with a dangling one. The first could let
  // files be written or removed elsewhere, the second could have its target created.
  for (const fs::path& to : {target, base / "nowhere"}) {
    SCOPED_TRACE(to.string());
    // Removes the link itself and not what it points to; in the first round there is nothing to
    // remove yet.
    fs::remove(logDir);
    fs::create_directory_symlink(to, logDir);
    traces.clear();
    EXPECT_EQ(
        thrownMessage([] { Stage::persistentRestartLog("agent", "m"); }),
        "persistentRestartLog: unable to open " + dir + "/agent: the directory is a symbolic link");
    EXPECT_TRUE(traced(4, refused));
    traces.clear();
    // The replay reports the link as a failed mkdir; the real reason is found in the trace at
    // level 4.
    EXPECT_EQ(thrownMessage([] { Stage::persistentRestartLogSmFactory(); }),
              "PersistentRestartLogSm::handleInitialized: failed to mkdir " + dir);
    EXPECT_TRUE(traced(4, refused));
    EXPECT_TRUE(fs::is_symlink(logDir));
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(readFile(target / "victim"), "not a record\n");
  // Just the victim is left in the target: the writer added no file there and the replay took none
  // away.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(base / "nowhere"));
}

// ---- The replay ----

TEST_F(RestartLogTest, ReplayCreatesTheDirectoryAndReportsNothingWhenEmpty) {
  // The directory is asked for with full permissions and the umask takes its bits away: 022 leaves
  // rwxr-xr-x and 077 leaves rwx for the owner.
  const struct {
    mode_t umask;
    fs::perms mode;
  } cases[] = {
      {0, fs::perms::all},
      {022, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec},
      {077, fs::perms::owner_all},
  };
  for (const auto& c : cases) {
    fs::remove_all(logDir);
    // The umask belongs to the whole process, so it is put back right after the one call it is
    // meant for.
    mode_t old = ::umask(c.umask);
    Vek::Ptr<Stage::PersistentRestartLogSm> sm = Stage::persistentRestartLogSmFactory();
    ::umask(old);
    ASSERT_TRUE(sm);
    ASSERT_TRUE(fs::is_directory(logDir));
    EXPECT_EQ(fs::status(logDir).permissions(), c.mode) << std::oct << c.umask;
    EXPECT_TRUE(fs::is_empty(logDir));
    // A second one finds the directory.
    EXPECT_TRUE(Stage::persistentRestartLogSmFactory());
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(RestartLogTest, ReplayReportsEveryLineOnceInOrderAndRemovesTheFile) {
  // A blank line is a record of its own, and a last line without a newline still counts, which
  // makes four here.
  record("agentA", "first\n\nsecond\nlast without newline");
  record("agentB", "b1\n");
  record("empty", "");
  Stage::persistentRestartLogSmFactory();

  EXPECT_EQ(recordsOf("agentA"),
            (std::vector<std::string>{"first", "", "second", "last without newline"}));
  EXPECT_EQ(recordsOf("agentB"), (std::vector<std::string>{"b1"}));
  // Four from agentA, one from agentB and none from the empty file, which is removed all the same.
  EXPECT_EQ(reports.size(), 5u);
  const Report first{"agentA", "first",
                     "Agent agentA encountered a non-fatal error prior to reload. (first)"};
  EXPECT_NE(std::find(reports.begin(), reports.end(), first), reports.end());
  EXPECT_TRUE(entries().empty());

  reports.clear();
  Stage::persistentRestartLogSmFactory();
  EXPECT_TRUE(reports.empty()) << "a record was reported twice";
}

TEST_F(RestartLogTest, MessageHandleCarriesItsTextsAndNeverSuppresses) {
  const Vek::LogHandle* handle = nullptr;
  int seen = 0;
  // Receives the fixture's sink while the local one is in place. It goes back before the checks,
  // so that no sink refers to these locals once the test ends.
  Vek::LogSink mine = Vek::logSinkIs([&](const Vek::LogRecord& r) {
    handle = &r.handle;
    ++seen;
  });
  // Identical messages in quick succession are what a rate limit would hold back, so all 500 must
  // arrive.
  record("agent", std::string(500, '\n'));  // 500 identical (empty) records
  Stage::persistentRestartLogSmFactory();
  Vek::logSinkIs(std::move(mine));
  EXPECT_EQ(seen, 500);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->name(), "KORVALDE_PERSISTENT_RESTART_LOG_REQUEST");
  EXPECT_EQ(handle->severity(), Vek::LogSeverity{4});
  EXPECT_EQ(handle->format(), "Agent %s encountered a non-fatal error prior to reload. (%s)");
  EXPECT_EQ(handle->explanation(),
            "An agent encountered a problem prior to restarting the system.");
  EXPECT_EQ(handle->recommendedAction(), Vek::NoActionRequired);
  EXPECT_EQ(handle->interval(), 0.0);
  EXPECT_EQ(handle->burst(), 1.0);
  EXPECT_EQ(handle->rateLimitArgs(), 0u);
}

TEST_F(RestartLogTest, WrittenRecordsComeBackAsTheirLines) {
  fs::create_directories(logDir);
  Stage::persistentRestartLog("agent", "one\ntwo");
  Stage::persistentRestartLog("agent", "");
  // Conversion marks in a record are data. They have to come through untouched although the
  // message is built from a format with %s.
  Stage::persistentRestartLog("agent", "percent %s %n");
  Stage::persistentRestartLogSmFactory();
  EXPECT_EQ(recordsOf("agent"), (std::vector<std::string>{"one", "two", "", "percent %s %n"}));
  EXPECT_EQ(reports.back().text,
            "Agent agent encountered a non-fatal error prior to reload. (percent %s %n)");
}

TEST_F(RestartLogTest, HiddenNamesAreReplayedAndDotEntriesLeftAlone) {
  // "..." is a legal file name. Skipping everything that starts with a dot would lose this record
  // and the hidden one.
  record("...", "three dots\n");
  record(".hidden", "dot word\n");
  Stage::persistentRestartLogSmFactory();
  EXPECT_EQ(recordsOf("..."), (std::vector<std::string>{"three dots"}));
  EXPECT_EQ(recordsOf(".hidden"), (std::vector<std::string>{"dot word"}));
  EXPECT_EQ(reports.size(), 2u);  // nothing for "." or ".."
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(fs::is_directory(logDir));
  EXPECT_TRUE(fs::is_directory(base));
}

TEST_F(RestartLogTest, ReplayTracesItsSteps) {
  record("agent", "line\n");
  Stage::persistentRestartLogSmFactory();
  const std::string dir = logDir.string();
  std::vector<std::pair<int, std::string>> got;
  for (const Trace& t : traces) got.emplace_back(t.level, t.text);
  // Compared as a whole sequence, so a trace that is added, dropped or moved to another level
  // fails here too.
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {9, "void Stage::PersistentRestartLogSm::handleInitialized()"},
                     {0, "Check dirpath " + dir},
                     {4, "Scanning " + dir + " for logs"},
                     {4, "Opened " + dir + "/agent"},
                     {0, "1"},
                     {0, "Logging line"},
                 }));
}

TEST_F(RestartLogTest, DisabledTracesReachOnlyTheCoverageStream) {
  Vek::traceLevelsIs(facility, 0);
  std::ostringstream coverage;
  // The stream is a local object, so the global pointer must be reset before the test returns, or
  // later traces would write to a dead stream.
  Vek::coverageStream_ = &coverage;
  Stage::persistentRestartLogSmFactory();
  Vek::coverageStream_ = nullptr;
  EXPECT_TRUE(traces.empty());
  // With the levels at 0 the sink gets nothing, while the coverage stream still receives the text
  // with a note that it was not enabled.
  EXPECT_NE(coverage.str().find("Scanning " + logDir.string() + " for logs (not enabled)"),
            std::string::npos);
}

TEST_F(RestartLogTest, ReplayErrorsComeBeforeAnyFileIsTouched) {
  const std::string prefix = "PersistentRestartLogSm::handleInitialized: ";
  // A missing parent: only the last component is made.
  EnvGuard::set((base / "missing").string());
  EXPECT_EQ(thrownMessage([] { Stage::persistentRestartLogSmFactory(); }),
            prefix + "failed to mkdir " + (base / "missing" / "persistentRestartLog").string());
  EXPECT_FALSE(fs::exists(base / "missing"));

  // stat fails otherwise than with a missing path: the base is a plain file.
  writeFile(base / "plain", "");
  // A path that runs through a plain file makes stat fail with ENOTDIR and not ENOENT. The replay
  // has to stop there and not try mkdir.
  EnvGuard::set((base / "plain").string());
  EXPECT_EQ(thrownMessage([] { Stage::persistentRestartLogSmFactory(); }),
            prefix + "stat " + (base / "plain" / "persistentRestartLog").string() + " failed");

  // The restart-log directory is a plain file.
  EnvGuard::set(base.string());
  writeFile(logDir, "not a directory\n");
  // stat succeeds on the plain file, so no mkdir is tried and the error comes from opendir.
  EXPECT_EQ(thrownMessage([] { Stage::persistentRestartLogSmFactory(); }),
            prefix + "failed to opendir " + logDir.string());
  EXPECT_EQ(readFile(logDir), "not a directory\n");
  EXPECT_TRUE(reports.empty());
}

TEST_F(RestartLogTest, NonRegularEntriesAreSkippedPromptlyAndKept) {
  // The regular file lies among the others to show that the replay goes on past the entries it
  // skips.
  record("agent", "real\n");
  writeFile(base / "outside", "secret\n");
  fs::create_symlink(base / "outside", logDir / "link");
  ASSERT_EQ(::mkfifo((logDir / "fifo").c_str(), 0666), 0);
  fs::create_directories(logDir / "dirAgent");
  writeFile(logDir / "dirAgent" / "inner", "inner\n");

  ::alarm(30);  // a replay that waits for the FIFO's writer fails the test
  Stage::persistentRestartLogSmFactory();
  ::alarm(0);

  EXPECT_EQ(
      reports,
      (std::vector<Report>{
          {"agent", "real", "Agent agent encountered a non-fatal error prior to reload. (real)"}}));
  // Skipped entries stay in place, so the next replay meets them again. The directory is not
  // entered either, or "inner" would have been reported.
  EXPECT_EQ(entries(), (std::vector<std::string>{"dirAgent", "fifo", "link"}));
  EXPECT_EQ(readFile(base / "outside"), "secret\n");
  EXPECT_EQ(readFile(logDir / "dirAgent" / "inner"), "inner\n");
  for (const char* name : {"link", "fifo", "dirAgent"}) {
    EXPECT_TRUE(traced(4, "Skipping " + (logDir / name).string() + ": not a regular file")) << name;
  }
}

TEST_F(RestartLogTest, FileThatCannotBeOpenedIsKeptForTheNextReplay) {
  record("agent", "keep me\n");
  // While this process holds a write lease on the file, any other non-blocking open of it
  // fails at once with EWOULDBLOCK, also for root.
  const std::string path = (logDir / "agent").string();
  auto oldHandler = ::signal(SIGIO, SIG_IGN);  // the lease-break notice
  int held = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Not every file system grants leases. Without one the situation cannot be set up, so the test
  // is skipped and not failed.
  if (::fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
    ::close(held);
    ::signal(SIGIO, oldHandler);
    GTEST_SKIP() << "no file leases here: " << std::strerror(errno);
  }
  // A file that cannot be opened is no error for the replay as a whole: the factory still returns
  // the state machine, and the reason goes to a trace.
  Vek::Ptr<Stage::PersistentRestartLogSm> sm = Stage::persistentRestartLogSmFactory();
  ::fcntl(held, F_SETLEASE, F_UNLCK);
  ::close(held);
  ::signal(SIGIO, oldHandler);

  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(readFile(path), "keep me\n");
  EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [&](const Trace& t) {
    return t.level == 4 && t.text.starts_with("Unable to open " + path + ": ") &&
           t.text.ends_with("; keeping it");
  }));

  // With the lease gone, a second round on the same object picks the file up, so a kept file is
  // delayed and not lost.
  sm->handleInitialized();
  EXPECT_EQ(recordsOf("agent"), (std::vector<std::string>{"keep me"}));
  EXPECT_TRUE(entries().empty());
}

TEST_F(RestartLogTest, FileLockedByAWriterIsKeptForTheNextReplay) {
  record("agent", "keep me\n");
  record("other", "free\n");
  // A writer in the middle of its record holds the lock; the replay does not wait for it.
  const std::string path = (logDir / "agent").string();
  int held = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description and not to the process. The replay's own
  // open therefore conflicts with this one, and no second process is needed.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Vek::Ptr<Stage::PersistentRestartLogSm> sm = Stage::persistentRestartLogSmFactory();
  EXPECT_EQ(recordsOf("agent"), std::vector<std::string>{});
  // One locked file must not hold up the others.
  EXPECT_EQ(recordsOf("other"), (std::vector<std::string>{"free"}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"agent"}));
  EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [&](const Trace& t) {
    return t.level == 4 && t.text.starts_with("Unable to lock " + path + ": ") &&
           t.text.ends_with("; keeping it");
  }));

  ::close(held);
  // Closing the descriptor released the lock, so this round can take the file.
  sm->handleInitialized();
  EXPECT_EQ(recordsOf("agent"), (std::vector<std::string>{"keep me"}));
  EXPECT_TRUE(entries().empty());
}

TEST_F(RestartLogTest, UnreadableFileIsKeptWhenNotRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  record("agent", "keep me\n");
  fs::permissions(logDir / "agent", fs::perms::none);
  Stage::persistentRestartLogSmFactory();
  EXPECT_TRUE(reports.empty());
  // The owner's read permission is needed again for the check below; the file itself was neither
  // reported nor removed.
  fs::permissions(logDir / "agent", fs::perms::owner_read);
  EXPECT_EQ(readFile(logDir / "agent"), "keep me\n");
}

TEST_F(RestartLogTest, AnExceptionOfTheLogLeavesTheReplayAndKeepsTheFile) {
  record("agent", "one\ntwo\n");
  // The factory replays before it returns, so a sink that throws there would leave no object to
  // call again. This first round runs without a fault, uses up the file and yields sm; the file is
  // then written anew.
  Vek::Ptr<Stage::PersistentRestartLogSm> sm = Stage::persistentRestartLogSmFactory();
  record("agent", "one\ntwo\n");
  reports.clear();
  throwAt = 2;
  const std::size_t fds = openFds();
  EXPECT_EQ(thrownMessage([&] { sm->handleInitialized(); }), "sink failed");
  // The count was taken with sm already there, so a difference comes from the replay that was cut
  // off: its file or its directory left open.
  EXPECT_EQ(openFds(), fds) << "the replay leaked a descriptor";
  EXPECT_EQ(readFile(logDir / "agent"), "one\ntwo\n");

  throwAt.reset();
  reports.clear();
  sm->handleInitialized();
  // The file goes away after its last line is reported, so an interrupted replay starts over:
  // "one" had been delivered before the failure and is now delivered again. Repeating a record is
  // preferred here to losing one.
  EXPECT_EQ(recordsOf("agent"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(entries().empty());
}

TEST_F(RestartLogTest, OverlongLinesAreReportedInPieces) {
  constexpr std::size_t max = Stage::detail::maxRecordBytes;
  // A line of exactly max bytes is one record, with no empty piece after it. The longer one has 2
  // * max + 4 bytes and splits into max, max and 4, and "after" shows that the next line starts
  // afresh.
  const std::string exact(max, 'e');
  const std::string longLine = std::string(max, 'a') + std::string(max, 'b') + "tail";
  record("agent", exact + "\n" + longLine + "\nafter");
  Stage::persistentRestartLogSmFactory();
  EXPECT_EQ(recordsOf("agent"), (std::vector<std::string>{exact, std::string(max, 'a'),
                                                          std::string(max, 'b'), "tail", "after"}));
  EXPECT_TRUE(entries().empty());
}

TEST_F(RestartLogTest, RandomRecordFilesComeBackByteForByte) {
  // The seed is fixed and the output of mt19937 is set by the standard, so a failure comes back
  // with the same files.
  std::mt19937 rng(20240601);
  const std::string alphabet = "abcXYZ019._-";
  std::map<std::string, std::string> files;
  // Counts distinct names, because a repeated name overwrites its entry in the map.
  while (files.size() < 40) {
    std::string name(1 + rng() % 12, ' ');
    for (char& c : name) c = alphabet[rng() % alphabet.size()];
    // The alphabet contains a dot, so these two could come up, and they cannot be files.
    if (name == "." || name == "..") continue;
    std::string bytes(rng() % 4000, ' ');
    // At least one byte in eight is a newline on average; the rest take any value, NUL and percent
    // signs included.
    for (char& c : bytes) c = static_cast<char>(rng() % 8 == 0 ? '\n' : rng() % 256);
    files[name] = bytes;
  }
  for (const auto& [name, bytes] : files) record(name, bytes);

  Stage::persistentRestartLogSmFactory();

  std::size_t total = 0;
  for (const auto& [name, bytes] : files) {
    std::vector<std::string> lines = linesOf(bytes);
    total += lines.size();
    EXPECT_EQ(recordsOf(name), lines) << name;
  }
  // The comparison per agent would miss reports under a name that was not written, so the total is
  // checked too.
  EXPECT_EQ(reports.size(), total);
  for (const Report& r : reports) {
    EXPECT_EQ(r.text, "Agent " + r.agent + " encountered a non-fatal error prior to reload. (" +
                          r.record + ")");
  }
  EXPECT_TRUE(entries().empty());
}

// ---- Writers and replays in other processes ----

// Runs f in a child process, which exits with 0 when f returns and with 1 when it throws.
pid_t spawn(const std::function<void()>& f) {
  const pid_t pid = ::fork();
  // The child must not get back into the test's own code: an exception is caught here, and _exit
  // ends the process without running destructors or exit handlers. Otherwise TearDown could run in
  // the child and delete the directory the others still work in.
  if (pid == 0) {
    int code = 0;
    try {
      f();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  return pid;
}

bool exitedCleanly(pid_t pid) {
  int status = 0;
  // status has a meaning only after waitpid returned this pid, hence the order of the tests. A
  // child ended by a signal counts as failed.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns once every writing end of the pipe fd is closed.
void waitForClose(int fd) {
  char c;
  // Nothing is written into these pipes, so read blocks until the end of file gives 0. A read
  // broken off by a signal starts again.
  while (::read(fd, &c, 1) != 0 && errno == EINTR) {
  }
}

bool isClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  // With a timeout of 0 this asks without waiting. A pipe with no writing end left reports a
  // hang-up, which poll returns even though just POLLIN was requested.
  return ::poll(&p, 1, 0) > 0;
}

TEST_F(RestartLogTest, WritersAndReplaysAtOnceReportEveryRecordExactlyOnce) {
  constexpr int writers = 3;
  constexpr int recordsEach = 600;
  constexpr int replays = 2;
  constexpr int storedFiles = 300;  // listed by both replays at once
  fs::create_directories(logDir);
  // The value is the number of times the record was reported. Starting with 0 for each expected
  // record makes the lost ones visible later.
  std::map<std::string, int> reported;  // "agent\trecord", for every record written
  for (int i = 0; i < storedFiles; ++i) {
    const std::string agent = "stored" + std::to_string(i);
    record(agent, "first\nsecond\n");
    reported[agent + "\tfirst"] = 0;
    reported[agent + "\tsecond"] = 0;
  }
  // Two pipes serve as signals and carry no data. Closing the writing ends of start lets all
  // children go at once. Each writer keeps its copy of writing[1] until it exits, so the end of
  // that pipe means that the last writer is done.
  int start[2], writing[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(writing), 0);

  std::vector<pid_t> writerPids;
  for (int w = 0; w < writers; ++w) {
    writerPids.push_back(spawn([&, w] {
      ::close(start[1]);
      ::close(writing[0]);
      // The child has closed its own copy of start[1] above; while it held one, the end of the
      // pipe could not come and it would wait for itself.
      waitForClose(start[0]);
      for (int k = 0; k < recordsEach; ++k) {
        // Alternately into the file that every writer shares and into one of its own.
        const std::string agent = k % 2 ? "shared" : "writer" + std::to_string(w);
        Stage::persistentRestartLog(agent, "w" + std::to_string(w) + "-" + std::to_string(k));
      }
    }));
    // A child's changes to memory do not reach the parent, so the parent enters the same names by
    // the same rule: odd k goes to "shared", even k to the writer's own file.
    for (int k = 0; k < recordsEach; ++k) {
      const std::string agent = k % 2 ? "shared" : "writer" + std::to_string(w);
      reported[agent + "\tw" + std::to_string(w) + "-" + std::to_string(k)] = 0;
    }
  }
  std::vector<pid_t> replayPids;
  for (int r = 0; r < replays; ++r) {
    replayPids.push_back(spawn([&, r] {
      ::close(start[1]);
      ::close(writing[1]);
      // The child inherits the fixture's trace sink, which would store each trace of many replays
      // in memory.
      Vek::traceLevelsIs(facility, 0);
      std::string out;
      // Replaces the inherited sink, whose reports would be lost with the child. The old one is
      // not put back, since the child leaves through _exit.
      Vek::logSinkIs([&](const Vek::LogRecord& rec) {
        out += rec.args[0].string() + "\t" + rec.args[1].string() + "\n";
      });
      waitForClose(start[0]);
      Vek::Ptr<Stage::PersistentRestartLogSm> sm = Stage::persistentRestartLogSmFactory();
      // Replays until a replay has started after the last writer finished.
      for (bool last = false; !last;) {
        // Asked before the replay and not after it: a writer could otherwise add a record and
        // finish between the listing and the question, and the loop would end with that record
        // unseen.
        last = isClosed(writing[0]);
        sm->handleInitialized();
      }
      // Hands the result to the parent through a file. It lies in base and not in the log
      // directory, where a replay would take it for an agent's records.
      writeFile(base / ("reported" + std::to_string(r)), out);
    }));
  }
  ::close(start[0]);
  ::close(start[1]);  // off they go
  ::close(writing[0]);
  for (pid_t pid : writerPids) EXPECT_TRUE(exitedCleanly(pid)) << "a writer failed";
  ::close(writing[1]);
  // The parent's own writing end has to be closed before this wait. While it is open the replays
  // see the pipe as open, go on looping and do not exit.
  for (pid_t pid : replayPids) EXPECT_TRUE(exitedCleanly(pid)) << "a replay failed";

  // What the replays' last listings missed.
  Stage::persistentRestartLogSmFactory();
  std::vector<std::string> lines;
  // The final replay ran in this process, so its records are in reports. Those of the children are
  // added from their files in the same "agent, tab, record" form.
  for (const Report& rep : reports) lines.push_back(rep.agent + "\t" + rep.record);
  for (int r = 0; r < replays; ++r) {
    for (std::string& l : linesOf(readFile(base / ("reported" + std::to_string(r))))) {
      lines.push_back(std::move(l));
    }
  }
  std::size_t unknown = 0;
  for (const std::string& l : lines) {
    auto it = reported.find(l);
    if (it == reported.end()) {
      // A torn record, or two records run together, matches no expected entry and is counted here.
      ++unknown;
    } else {
      ++it->second;
    }
  }
  std::size_t lost = 0, twice = 0;
  for (const auto& [rec, times] : reported) {
    // Each comparison adds 0 or 1, so these count the records concerned and not the surplus
    // reports.
    lost += times == 0;
    twice += times > 1;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(unknown, 0u);
  // 300 stored files with 2 records each and 3 writers with 600 each make 2400.
  EXPECT_EQ(lines.size(), reported.size());
  EXPECT_TRUE(entries().empty());
}

// ---- The state machine object ----

TEST_F(RestartLogTest, StateMachineFlags) {
  Vek::Ptr<Stage::PersistentRestartLogSm> sm = Stage::persistentRestartLogSmFactory();
  EXPECT_EQ(sm->references(), 1u);
  EXPECT_TRUE(sm->hasNotificationActive());
  // The factory has already run a replay, but that does not set this flag; it changes through
  // initializedIs.
  EXPECT_FALSE(sm->initialized());
  // Both return a counted pointer, null: the state machine runs in no activity.
  static_assert(std::is_same_v<decltype(sm->vekFwkActivity()), Vek::Ptr<Vek::ActivityConfig>>);
  static_assert(
      std::is_same_v<decltype(std::as_const(*sm).vekFwkActivity()), Vek::Ptr<Vek::ActivityConfig>>);
  EXPECT_EQ(sm->vekFwkActivity(), nullptr);
  EXPECT_EQ(std::as_const(*sm).vekFwkActivity(), nullptr);

  sm->initializedIs(true);
  EXPECT_TRUE(sm->initialized());
  for (bool on : {true, false}) {
    sm->hasNotificationActiveIs(on);
    EXPECT_EQ(sm->hasNotificationActive(), on);
  }
  // Marking twice keeps the mark; unmarking clears it.
  for (bool on : {true, true, false}) {
    // Sets the mark to the value given and leaves the reference count alone, as the check at the
    // end shows.
    sm->vekDoZombieReactors(on);
    EXPECT_EQ(sm->vekMarkedForDeletion(), on);
  }
  EXPECT_EQ(sm->references(), 1u);
}

}  // namespace
