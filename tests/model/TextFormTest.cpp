/*
 * Checks the text form of value types and enums in both directions: valueToStrep prints a value
 * and parse reads one back through strepToValue. The helper parseError turns a failed read into
 * its message, so a test can compare the outcome as a plain string. The tests cover exact printed
 * forms, round trips with awkward contents, loosely written input, malformed input with its
 * messages, and enum names.
 */
#include <Stage/FatalError.h>
#include <Stage/Stage.h>
#include <Vek/Text.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace {

using Stage::LogEntry;
using Stage::StageInfo;

template <class T>
T parse(const std::string& text) {
  return Vek::strepToValue<T>(Vek::String8(text));
}

// Catches RangeException alone, so an exception of another type escapes and fails the test. The
// marker "(no error)" tells a successful read from a failure with an empty message.
template <class T>
std::string parseError(const std::string& text) {
  try {
    parse<T>(text);
  } catch (const Vek::RangeException& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ValueTextTest, PrintedForms) {
  EXPECT_EQ(Stage::valueToStrep(LogEntry(1.5, "boot done")),
            "Value('Stage::LogEntry', ** {'timestamp': 1.5, 'msg': 'boot done'})");
  EXPECT_EQ(Stage::valueToStrep(StageInfo("cls", "st")),
            "Value('Stage::StageInfo', ** {'stageClass': 'cls', 'stage': 'st'})");
  // These two types print as nothing, so their printed form cannot be read back: an empty text is
  // refused in the malformed cases below. Reading them takes the written-out form with empty
  // braces.
  EXPECT_EQ(Stage::valueToStrep(Stage::StageInstance()), "");
  EXPECT_EQ(Stage::valueToStrep(Stage::FatalErrorConstants()), "");
  std::ostringstream os;
  os << StageInfo("a", "b");
  EXPECT_EQ(os.str(), "Value('Stage::StageInfo', ** {'stageClass': 'a', 'stage': 'b'})");
}

TEST(ValueTextTest, PrintedFormsReadBack) {
  // The explicit length keeps the NUL and the bytes after it, which a plain C string would cut
  // off: 6+1+4+1+2+1+3+1 = 19. The last byte is not valid UTF-8.
  const std::string hostile("q'uote\\back\nnl\0nul\xff", 19);
  // The numbers need full precision in print: 0.1 has no exact binary form, and 5e-324 is the
  // smallest positive double, which rounds to zero if digits or range are lost.
  for (const LogEntry& v : {LogEntry(), LogEntry(-0.0, ""), LogEntry(1e300, hostile),
                            LogEntry(0.1, "x"), LogEntry(5e-324, "tiny")}) {
    EXPECT_EQ(parse<LogEntry>(Stage::valueToStrep(v).string()), v) << Stage::valueToStrep(v);
  }
  for (const StageInfo& v : {StageInfo(), StageInfo(hostile, "s"), StageInfo("c", hostile)}) {
    EXPECT_EQ(parse<StageInfo>(Stage::valueToStrep(v).string()), v);
  }
  const LogEntry inf(std::numeric_limits<double>::infinity(), "m");
  EXPECT_EQ(parse<LogEntry>(Stage::valueToStrep(inf).string()), inf);
  const LogEntry nan(std::nan(""), "m");
  // NaN is unequal to itself, so comparing whole entries would fail even after a correct round
  // trip.
  EXPECT_TRUE(std::isnan(parse<LogEntry>(Stage::valueToStrep(nan).string()).timestamp()));
}

TEST(ValueTextTest, PairsInAnyOrderRepeatedOrMissing) {
  // The key decides which attribute is set, not the position of the pair.
  EXPECT_EQ(parse<StageInfo>("Value('Stage::StageInfo', ** {'stage': 's', 'stageClass': 'c'})"),
            StageInfo("c", "s"));
  EXPECT_EQ(parse<StageInfo>("Value('Stage::StageInfo', ** {})"), StageInfo());
  EXPECT_EQ(parse<LogEntry>("Value('Stage::LogEntry',**{})"), LogEntry());
  // Blanks may stand between tokens, the later of two equal keys wins, and the missing timestamp
  // stays at its default of 0.0.
  EXPECT_EQ(parse<LogEntry>("  Value ( 'Stage::LogEntry' , ** { 'msg' : 'a' , 'msg' : 'b' } ) "),
            LogEntry(0.0, "b"));
  EXPECT_EQ(parse<Stage::StageInstance>("Value('Stage::StageInstance', ** {})"),
            Stage::StageInstance());
  EXPECT_EQ(parse<Stage::FatalErrorConstants>("Value('Stage::FatalErrorConstants', ** { })"),
            Stage::FatalErrorConstants());
}

TEST(ValueTextTest, MalformedTextsGiveRangeExceptions) {
  struct Case {
    // A function pointer lets one table cover several value types, each through its own instance
    // of parseError.
    std::string (*parse)(const std::string&);
    std::string text;
    std::string expected;  // a prefix of the message
  };
  const Case cases[] = {
      {parseError<LogEntry>, "Value('Stage::LogEntry', ** {'msg': 'a' ",
       "premature end of value type LogEntry"},
      {parseError<LogEntry>, "Value('Stage::LogEntry', ** {",
       "premature end of value type LogEntry"},
      {parseError<StageInfo>, "Value('Stage::StageInfo', ** {'colour' : 'red'})",
       "StageInfo has no such attribute: colour"},
      {parseError<Stage::StageInstance>, "Value('Stage::StageInstance', ** {'x': 1})",
       "StageInstance has no such attribute: x"},
      {parseError<Stage::StageInstance>, "", "expected \" Value\""},
      {parseError<Stage::FatalErrorConstants>, "", "expected \" Value\""},
      {parseError<LogEntry>, "Value('Stage::StageInfo', ** {})", "expected \" 'Stage::LogEntry'\""},
      {parseError<LogEntry>, "Value('Stage::LogEntry', ** {'timestamp': 'x'})", ""},
      {parseError<LogEntry>, "Value('Stage::LogEntry', ** {'msg': 'a' 'msg': 'b'})",
       "expected \", \""},
      {parseError<StageInfo>, "Value('Stage::StageInfo', ** {'stage': 'unterminated",
       "unterminated string"},
      {parseError<StageInfo>, "Value('Stage::StageInfo', ** {}) junk", "junk at column"},
  };
  for (const auto& c : cases) {
    const std::string message = c.parse(c.text);
    EXPECT_NE(message, "(no error)") << c.text;
    // An empty expected text matches every message, so for the bad timestamp the check above is
    // the one that counts in this loop. Its message is searched for the attribute's name below.
    EXPECT_EQ(message.substr(0, c.expected.size()), c.expected) << message;
  }
  EXPECT_NE(parseError<LogEntry>("Value('Stage::LogEntry', ** {'timestamp': 'x'})")
                .find("deserializing attribute timestamp"),
            std::string::npos);
  EXPECT_NE(parseError<StageInfo>("Value('Stage::StageInfo', ** {'stage': })")
                .find("deserializing attribute stage"),
            std::string::npos);
}

TEST(EnumTextTest, NamesQuotesAndUnknownValues) {
  using FE = Stage::FatalError;
  using GC = Stage::FatalErrorGlobalConfig;
  EXPECT_EQ(Stage::stringValue(FE::resetAll), "resetAll");
  EXPECT_EQ(Stage::stringValue(static_cast<FE::ResetMode>(7)), "FatalError::ResetMode(7)");
  EXPECT_EQ(Stage::valueToStrep(static_cast<FE::ResetMode>(7)), "'FatalError::ResetMode(7)'");
  EXPECT_EQ(Stage::valueToStrep(GC::reload), "'reload'");
  // An unknown value is printed as a signed number, so 0xffffffff comes out as -1.
  EXPECT_EQ(Stage::stringValue(static_cast<GC::Action>(0xffffffffu)),
            "FatalErrorGlobalConfig::Action(-1)");
  std::ostringstream os;
  os << static_cast<FE::ResetMode>(7) << " " << GC::ignore;
  EXPECT_EQ(os.str(), "FatalError::ResetMode(7) ignore");

  EXPECT_EQ(parse<FE::ResetMode>("resetLocal"), FE::resetLocal);
  // Quotes are optional and blanks around them are ignored. Blanks inside the quotes belong to the
  // name, so 'reload ' fails below, and case matters, so ResetAll is not resetAll.
  EXPECT_EQ(parse<FE::ResetMode>(" 'none' "), FE::none);
  EXPECT_EQ(parse<GC::Action>(Stage::valueToStrep(GC::reload).string()), GC::reload);
  EXPECT_EQ(parseError<FE::ResetMode>("ResetAll"), "ResetMode");
  EXPECT_EQ(parseError<GC::Action>("'reload '"), "Action");
  EXPECT_NE(parseError<GC::Action>(""), "(no error)");
}

}  // namespace
