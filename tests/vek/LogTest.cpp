/*
 * Drives message logging and tracing through replaceable sinks and checks what each sink receives.
 * The fixture puts its own sinks in place before a test and restores the replaced ones afterwards,
 * because sinks and the coverage stream are state shared by the whole process. A log call that its
 * handle's rate limit accepts returns true and lands in logged with its arguments and finished
 * text. The last test feeds byte strings to escapedText and reads the results back with an inverse
 * written here.
 */
#include <Vek/Log.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// Strings are copied out of the record so that a test can look at them after the sink has
// returned. The handle is kept as an address alone, enough to check which handle logged.
struct Captured {
  const Vek::LogHandle* handle;
  std::vector<std::string> args;
  std::string text;
};

// Captures system-log and trace output for the duration of a test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installing a sink hands back the one it replaces, which TearDown needs. Both lambdas capture
    // this, so they must be uninstalled before the fixture is destroyed.
    previousLog_ = Vek::logSinkIs([this](const Vek::LogRecord& r) {
      Captured c{&r.handle, {}, r.text.string()};
      for (const Vek::String8& a : r.args) c.args.push_back(a.string());
      logged.push_back(std::move(c));
    });
    previousTrace_ = Vek::traceSinkIs([this](const Vek::TraceRecord& r) {
      traced.push_back(r);
      tracedText.emplace_back(r.text);
    });
  }
  void TearDown() override {
    Vek::logSinkIs(std::move(previousLog_));
    Vek::traceSinkIs(std::move(previousTrace_));
    Vek::coverageStream_ = nullptr;
  }

  // The interval of 0.0 turns the rate limit off, so a test can log through this handle repeatedly
  // without losing messages.
  static Vek::LogHandle unlimited(std::string_view format) {
    return {"TEST_MESSAGE",
            Vek::LogSeverity::warning,
            format,
            "explained",
            Vek::NoActionRequired,
            0.0,
            1.0,
            0};
  }

  std::vector<Captured> logged;
  std::vector<Vek::TraceRecord> traced;  // views valid only inside the sink: use tracedText
  std::vector<std::string> tracedText;

 private:
  Vek::LogSink previousLog_;
  Vek::TraceSink previousTrace_;
};

TEST_F(LogTest, FormatTakesArgumentsOnlyAsText) {
  struct Case {
    const char* format;
    std::vector<std::string> args;
    std::string text;
  };
  // Only %s takes an argument and only %% collapses; %d and a lone trailing % stay as text.
  // Reading goes left to right, so %%s gives a percent sign and then a plain s. With too few
  // arguments the leftover %s stays, and surplus arguments are dropped.
  const Case cases[] = {
      {"Agent %s said (%s)", {"a", "b"}, "Agent a said (b)"},
      // An argument is never read as a format.
      {"[%s]", {"%s%n%d%%"}, "[%s%n%d%%]"},
      {"100%% of %s", {"x"}, "100% of x"},
      {"%%s", {"x"}, "%s"},
      {"%d and %s", {"x"}, "%d and x"},
      {"%s %s", {"only"}, "only %s"},
      {"%s", {"one", "extra"}, "one"},
      {"trailing %", {}, "trailing %"},
      {"", {"x"}, ""},
      {"<%s>", {"nul\0byte\nline"s}, "<nul\0byte\nline>"s},
  };
  for (const Case& c : cases) {
    Vek::LogHandle h = unlimited(c.format);
    std::vector<Vek::String8> args(c.args.begin(), c.args.end());
    EXPECT_EQ(h.text(args).string(), c.text) << c.format;
  }
}

TEST_F(LogTest, LogHandsTheSinkTheHandleAndEveryArgumentByteForByte) {
  const Vek::LogHandle h("KIND", Vek::LogSeverity{4}, "%s/%s/%s/%s", "why", "what", 0.0, 1.0, 0);
  EXPECT_EQ(h.name(), "KIND");
  EXPECT_EQ(h.severity(), Vek::LogSeverity::warning);
  EXPECT_EQ(h.format(), "%s/%s/%s/%s");
  EXPECT_EQ(h.explanation(), "why");
  EXPECT_EQ(h.recommendedAction(), "what");

  // The explicit length of 3 carries the NUL inside the string; measured as a C string it would
  // end after the a.
  const Vek::String8 withNul("a\0b", 3);
  EXPECT_TRUE(Vek::log(h, "agent", withNul, 42, Vek::Name("n")));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].handle, &h);
  EXPECT_EQ(logged[0].args, (std::vector<std::string>{"agent", "a\0b"s, "42", "n"}));
  EXPECT_EQ(logged[0].text, "agent/a\0b/42/n"s);
}

TEST_F(LogTest, InstallingASinkReturnsTheOneItReplaces) {
  int other = 0;
  // While the counting sink is active, mine holds the fixture's sink, so putting it back must send
  // the second message to logged again.
  Vek::LogSink mine = Vek::logSinkIs([&](const Vek::LogRecord&) { ++other; });
  ASSERT_TRUE(mine);
  const Vek::LogHandle h = unlimited("x");
  Vek::log(h);
  EXPECT_EQ(other, 1);
  EXPECT_TRUE(logged.empty());
  Vek::logSinkIs(std::move(mine));
  Vek::log(h);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(LogTest, ZeroIntervalNeverSuppresses) {
  const Vek::LogHandle h("R", Vek::LogSeverity::warning, "%s", "", "", 0.0, 1.0, 2);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(Vek::log(h, "same", "same"));
  EXPECT_EQ(logged.size(), 1000u);
}

TEST_F(LogTest, RateLimitKeysOnTheLeadingArguments) {
  // With an interval of 3600 seconds no credit comes back during the test, so the burst of 2.0 is
  // all a key gets. The key count of 1 gives "a" and "b" separate budgets.
  const Vek::LogHandle h("R", Vek::LogSeverity::warning, "%s %s", "", "", 3600.0, 2.0, 1);
  EXPECT_TRUE(Vek::log(h, "a", "1"));
  EXPECT_TRUE(Vek::log(h, "a", "2"));   // the burst of two
  EXPECT_FALSE(Vek::log(h, "a", "3"));  // the second argument is not part of the key
  EXPECT_TRUE(Vek::log(h, "b", "1"));
  // Keys are length-prefixed: "ab" + "" and "a" + "b" differ under two key arguments.
  const Vek::LogHandle two("R2", Vek::LogSeverity::warning, "", "", "", 3600.0, 1.0, 2);
  EXPECT_TRUE(Vek::log(two, "ab", ""));
  EXPECT_TRUE(Vek::log(two, "a", "b"));
  EXPECT_FALSE(Vek::log(two, "a", "b"));
  // Refused calls leave no record. Three calls pass on the first handle and two on the second,
  // which makes five.
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[2].text, "b 1");
}

TEST_F(LogTest, RateLimitEarnsMessagesBackOverTime) {
  // The sleep of 50 ms spans five intervals of 10 ms, a wide margin for earning back the single
  // message that the burst of 1.0 allows.
  const Vek::LogHandle h("R", Vek::LogSeverity::warning, "", "", "", 0.01, 1.0, 0);
  EXPECT_TRUE(Vek::log(h));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Vek::log(h));
}

TEST_F(LogTest, RateLimitForgetsKeysRatherThanGrowWithoutBound) {
  // Each i is a new key with its own burst of one. If a full key table refused newcomers instead
  // of dropping keys, a later call would return false.
  const Vek::LogHandle h("R", Vek::LogSeverity::warning, "", "", "", 3600.0, 1.0, 1);
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(Vek::log(h, i));
  EXPECT_EQ(logged.size(), 5000u);
}

TEST_F(LogTest, TraceLevelsAreSharedByTheHandlesOfAFacility) {
  const Vek::TraceHandle first("LogTest.shared", false);
  EXPECT_FALSE(first.levelEnabled(0));
  EXPECT_EQ(Vek::traceLevelsIs("LogTest.shared", 1u << 0 | 1u << 9), 0u);
  const Vek::TraceHandle second("LogTest.shared", true);  // configured: keeps the set
  for (const Vek::TraceHandle* h : {&first, &second}) {
    EXPECT_TRUE(h->levelEnabled(0));
    EXPECT_FALSE(h->levelEnabled(4));
    EXPECT_TRUE(h->levelEnabled(9));
    EXPECT_FALSE(h->levelEnabled(10));
    EXPECT_FALSE(h->levelEnabled(-1));
  }
  EXPECT_EQ(Vek::traceLevels("LogTest.shared"), 1u << 0 | 1u << 9);

  const Vek::TraceHandle fresh("LogTest.fresh", true);
  EXPECT_EQ(Vek::traceLevels("LogTest.fresh"), Vek::TraceHandle::allLevels);
  EXPECT_EQ(Vek::traceLevels("LogTest.unknown"), 0u);
}

TEST_F(LogTest, TraceHelperFeedsTheSinkWhenEnabledAndTheCoverageStreamAlways) {
  const Vek::TraceHandle h("LogTest.helper", false);
  std::ostringstream coverage;
  Vek::coverageStream_ = &coverage;
  std::ostringstream on, off;
  on << "shown\n";
  off << "hidden";
  // The enabled argument decides whether the sink sees the message, while the coverage stream gets
  // one line for either value. The newline is written there as an octal escape so that it cannot
  // break the line, but the sink receives it raw.
  Vek::traceHelper(h, "<unknown>", on, 4, true, "Unit", 12, "fn");
  Vek::traceHelper(h, "<unknown>", off, 0, false, "Unit", 13, "fn");

  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(tracedText[0], "shown\n");
  EXPECT_EQ(traced[0].level, 4);
  EXPECT_TRUE(traced[0].enabled);
  EXPECT_EQ(traced[0].line, 12);
  EXPECT_EQ(coverage.str(),
            "LogTest.helper 4 Unit:12 fn <unknown>: shown\\012\n"
            "LogTest.helper 0 Unit:13 fn <unknown>: hidden (not enabled)\n");
}

// Reads the form of escapedText back; the test's oracle.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (text.at(i + 1) == '\\') {
      out += '\\';
      ++i;
    } else {
      // Three octal digits make one byte: 012 is 0 * 64 + 1 * 8 + 2 = 10, a newline. The at()
      // calls throw on an escape cut short, so bad output fails the test instead of being read
      // past its end.
      out += static_cast<char>((text.at(i + 1) - '0') * 64 + (text.at(i + 2) - '0') * 8 +
                               (text.at(i + 3) - '0'));
      i += 3;
    }
  }
  return out;
}

TEST(EscapedText, WritesControlBytesAsOctalAndBackslashesDoubled) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text ~", "plain text ~"},
      {"\0"s, "\\000"},
      {"a\nb", "a\\012b"},
      {"\x1f\x7f\x20", "\\037\\177 "},
      {"\\", "\\\\"},
      {"\\000", "\\\\000"},  // a backslash is never taken for an escape
      {"\t\t", "\\011\\011"},
      {"x\0\0y"s, "x\\000\\000y"},
      {"\x80\xff", "\x80\xff"},  // bytes above 0x7f stand as they are
  };
  for (const auto& c : cases) EXPECT_EQ(Vek::escapedText(c.in), c.out) << c.out;

  // Every byte, alone and between runs of others, reads back as it was.
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string escaped = Vek::escapedText(one);
    EXPECT_EQ(unescaped(escaped), one) << b;
    // One byte out means the byte was copied as it stands; a doubled backslash takes two and an
    // octal escape four.
    EXPECT_EQ(escaped.size() == 1, (b >= 0x20 && b < 0x7f && b != '\\') || b >= 0x80) << b;
    all += "run" + one + one + "run";
  }
  EXPECT_EQ(unescaped(Vek::escapedText(all)), all);
}

}  // namespace
