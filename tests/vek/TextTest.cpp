/*
 * Checks the text form of values in both directions: strings, numbers and bools printed and read
 * back, literals matched in a text, whole texts turned into values, formatted strings and lines
 * from a stream. The readers share one contract, which most tests probe: a cursor passed by
 * reference moves past what was consumed, the end pointer bounds the read, and bad input raises a
 * RangeException. Tables of cases pair an input with the value and byte count, or with the exact
 * message. Messages carry a column when the read runs inside strepToValue or under a TextScope,
 * and none when sequenceToValue is called bare.
 */
#include <Vek/Text.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ThrownMessage.h"

namespace {

using Vek::String8;
using Vek::TextIter;

// The bytes of a text in a heap block of exactly their size, so that a reader looking
// at or past the end trips the address sanitizer.
class ExactBuffer {
 public:
  // Taking a view drops the terminator of a literal, so "nan" becomes a block of three bytes with
  // no zero after it. The bytes are copied, so the source may die first, but cursors from begin()
  // are valid only while this object lives, which is why the tests keep it in a named variable.
  explicit ExactBuffer(std::string_view bytes)
      : size_(bytes.size()), data_(new char[bytes.size()]) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    // The block then has size zero and begin() equals end().
    if (size_) std::memcpy(data_.get(), bytes.data(), size_);
  }
  TextIter begin() const { return data_.get(); }
  TextIter end() const { return data_.get() + size_; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

// Runs f, which is expected to throw a RangeException with the id range, and hands back its
// message so that a test can compare the full wording.
std::string messageOf(const std::function<void()>& f) {
  return StageTest::thrownMessage<Vek::RangeException>(f, Vek::ExceptionId::range);
}

// Goes through a view with its length, so zero bytes inside the string survive. Building from a
// bare char pointer would stop at the first one.
String8 bytes(std::string_view s) { return String8(s); }

// ---- strings ----

const std::vector<std::string> hostileStrings = {
    std::string(),
    "plain",
    "'",
    "\"",
    "''\"\"",
    "\\",
    "\\'",
    "it's a \"test\"\\",
    "\n\t\r",
    std::string("\0", 1),
    std::string("a\0b\0", 4),
    "\x01\x1f\x7f",
    "\x80\xff\xfe\xc3\x28",  // invalid UTF-8
    "caf\xc3\xa9",           // valid UTF-8
    "\\x41",                 // an escape spelt out
    "%s%n%d",
    "} ) , : **",
    std::string(300, '\''),
};

// Reads the same printed text back both as String8 and as Name, so the two types must agree on one
// text form.
TEST(TextStringTest, PrintedFormReadsBackByteForByte) {
  for (const std::string& s : hostileStrings) {
    const String8 text = Vek::valueToStrep(bytes(s));
    EXPECT_EQ(Vek::strepToValue<String8>(text), bytes(s)) << text;
    EXPECT_EQ(Vek::strepToValue<Vek::Name>(text).view(), s) << text;
    // The printed form is plain printable ASCII.
    for (char c : text.view()) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << text;
  }
}

// Only the delimiter and the backslash need a backslash of their own, so a double quote prints
// unchanged. Newline, tab and carriage return have short forms, while the other bytes outside
// printable ASCII become \x and two lowercase hex digits, as 0x1f becomes \x1f.
TEST(TextStringTest, PrintedFormIsSingleQuotedWithBackslashEscapes) {
  const struct {
    std::string value;
    std::string text;
  } cases[] = {
      {"", "''"},
      {"it's", "'it\\'s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\n\t\r", "'\\n\\t\\r'"},
      {std::string("\0\x1f\x7f\x80\xff", 5), "'\\x00\\x1f\\x7f\\x80\\xff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Vek::valueToStrep(bytes(c.value)).view(), c.text);
}

TEST(TextStringTest, RandomByteStringsRoundTripAndStopAfterTheirToken) {
  // The fixed seed makes a failing string come up again at the same step of the next run.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> length(0, 48), byte(0, 255), pick(0, 9);
  const char favourites[] = {'\'', '"', '\\', 'x', '\n', '\0', ' '};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int n = length(rng);
    for (int j = 0; j < n; ++j) {
      const int k = pick(rng);
      // There are seven favourites and k runs from 0 to 9, so about seven bytes in ten are quotes,
      // backslashes, or others that need care, and the rest are drawn from all 256 values. An
      // index of 7 or more must not reach the array.
      s += k < 7 ? favourites[k] : static_cast<char>(byte(rng));
    }
    // A token in the middle of a text: the reader stops right after the closing quote.
    const std::string text = " " + Vek::valueToStrep(bytes(s)).string() + "\t, next";
    ExactBuffer buf(text);
    TextIter cur = buf.begin();
    ASSERT_EQ(Vek::sequenceToValue(cur, buf.end(), static_cast<String8*>(nullptr)), bytes(s));
    // The first read must leave the cursor on the tab. The blank in the literal then takes the
    // tab, the comma matches, and the next read skips the space and takes the bare word up to the
    // end.
    Vek::needString(cur, buf.end(), " ,");
    EXPECT_EQ(Vek::sequenceToValue(cur, buf.end(), static_cast<String8*>(nullptr)), "next");
    EXPECT_EQ(cur, buf.end());
  }
}

// The consumed count includes leading blanks and both quotes, but not the byte that ends a bare
// word: "  resetLocal'" takes 2 + 10 = 12 and leaves the quote. Hex digits may be of either case
// on reading, though printing uses lowercase.
TEST(TextStringTest, ReaderAcceptsBareWordsDoubleQuotesAndRawBytes) {
  const struct {
    std::string text;
    std::string value;
    std::size_t consumed;
  } cases[] = {
      {"timestamp : 1", "timestamp", 9}, {"  resetLocal'", "resetLocal", 12},
      {"\n\tname_2,", "name_2", 8},      {"42}", "42", 2},
      {"\"it's\"", "it's", 6},           {"\"say \\\"x\\\"\"", "say \"x\"", 11},
      {"'\\x4A\\x4a'", "JJ", 10},        {"'raw\nline\xff'", "raw\nline\xff", 11},
  };
  for (const auto& c : cases) {
    ExactBuffer buf(c.text);
    TextIter cur = buf.begin();
    EXPECT_EQ(Vek::sequenceToValue(cur, buf.end(), static_cast<String8*>(nullptr)).view(), c.value)
        << c.text;
    EXPECT_EQ(static_cast<std::size_t>(cur - buf.begin()), c.consumed) << c.text;
  }
}

// The cursor must return to where it began even when blanks or part of a token were already
// passed, as with " \t\n". An escaped quote does not close a string, so 'abc\' counts as
// unterminated. The offending text is itself shown in printed form, which doubles its backslashes
// and escapes its quote.
TEST(TextStringTest, MalformedTokensThrowAndLeaveTheCursor) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "expected a string, found end of text"},
      {" \t\n", "expected a string, found end of text"},
      {"}", "expected a string, found '}'"},
      {"-x", "expected a string, found '-x'"},
      {"'abc", "unterminated string starting"},
      {"\"abc'", "unterminated string starting"},
      {"'abc\\'", "unterminated string starting"},
      {"'abc\\", "truncated escape"},
      {"'\\x", "truncated escape"},
      {"'\\x4", "truncated escape"},
      {"'\\x4g'", "bad escape, found '\\\\x4g\\''"},
      {"'\\q'", "bad escape, found '\\\\q\\''"},
      {"'\\0'", "bad escape, found '\\\\0\\''"},
  };
  for (const auto& c : cases) {
    ExactBuffer buf(c.text);
    TextIter cur = buf.begin();
    EXPECT_EQ(
        messageOf([&] { Vek::sequenceToValue(cur, buf.end(), static_cast<String8*>(nullptr)); }),
        c.message)
        << c.text;
    EXPECT_EQ(cur, buf.begin()) << c.text;
  }
}

// Columns count from 0 over the whole text, leading blanks included. In the first case the blanks
// are 0 and 1, the quote 2, a and b 3 and 4, so the backslash is at 5. An unterminated string is
// reported at its opening quote, not at the end of the text.
TEST(TextStringTest, ErrorsInsideAWholeTextNameTheColumn) {
  EXPECT_EQ(messageOf([] { Vek::strepToValue<String8>("  'ab\\q'"); }),
            "bad escape at column 5, found '\\\\q\\''");
  EXPECT_EQ(messageOf([] { Vek::strepToValue<String8>(" 'abc"); }),
            "unterminated string starting at column 1");
  EXPECT_EQ(messageOf([] { Vek::strepToValue<String8>(""); }),
            "expected a string at column 0, found end of text");
}

TEST(TextStringTest, ReaderStopsAtEndEvenWhenTheBytesGoOn) {
  // The closing quote lies beyond end and must not be seen.
  const std::string whole = "'abc'";
  TextIter cur = whole.data();
  // Four bytes in is just before the closing quote, so the reader is given 'abc and has to call it
  // unterminated.
  const TextIter end = whole.data() + 4;
  EXPECT_EQ(messageOf([&] { Vek::sequenceToValue(cur, end, static_cast<String8*>(nullptr)); }),
            "unterminated string starting");
  const std::string word = "abcdef";
  cur = word.data();
  const TextIter wordEnd = word.data() + 3;
  EXPECT_EQ(Vek::sequenceToValue(cur, wordEnd, static_cast<String8*>(nullptr)), "abc");
}

// ---- numbers ----

bool sameDouble(double a, double b) {
  // A NaN never equals itself, and its payload bits are not carried by the text "nan", so for NaNs
  // just the sign is compared.
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  // Comparing bytes tells 0.0 from -0.0, which == would call equal.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

double readDouble(const String8& text) { return Vek::strepToValue<double>(text); }
// Narrowing the long double must give the double that was printed. A plain long double reading can
// land exactly between two doubles and then round to the wrong one, so this path is tested apart
// from readDouble.
double readViaLongDouble(const String8& text) {
  return static_cast<double>(Vek::strepToValue<long double>(text));
}

TEST(TextNumberTest, DoublesRoundTripThroughBothReaders) {
  using L = std::numeric_limits<double>;
  const double cases[] = {
      0.0,
      -0.0,
      L::denorm_min(),
      -L::denorm_min(),
      L::min(),
      L::max(),
      L::lowest(),
      L::epsilon(),
      L::quiet_NaN(),
      -L::quiet_NaN(),
      L::infinity(),
      -L::infinity(),
      0.1,
      1e300,
      1.0 / 3,
      100.0,
      // Decimal texts that a long double reading would round twice to a neighbour.
      -1.706777165336792e-07,
      7.257868702803973e-208,
      6.449645412599608e-280,
  };
  for (double d : cases) {
    const String8 text = Vek::valueToStrep(d);
    EXPECT_TRUE(sameDouble(readDouble(text), d)) << text;
    EXPECT_TRUE(sameDouble(readViaLongDouble(text), d)) << text;
  }
}

// Random bit patterns, unlike random values, reach the whole exponent range and also bring up
// subnormal numbers and NaNs.
TEST(TextNumberTest, RandomDoublesRoundTripThroughTheLongDoubleReader) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t u = rng();
    double d;
    std::memcpy(&d, &u, sizeof d);
    const String8 text = Vek::valueToStrep(d);
    // ASSERT rather than EXPECT ends the loop at the first mismatch instead of reporting up to
    // 20000 of them.
    ASSERT_TRUE(sameDouble(readViaLongDouble(text), d)) << text;
  }
}

// Numbers print with just enough digits to read back, so 0.1 stays "0.1" and the smallest
// subnormal is "5e-324". The sign of a negative zero is kept.
TEST(TextNumberTest, DoubleTextForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(Vek::valueToStrep(c.value).view(), c.text);
}

TEST(TextNumberTest, NumberTokensInText) {
  EXPECT_EQ(readDouble("  +1.5e3 "), 1500.0);
  EXPECT_EQ(readDouble(".5"), 0.5);
  EXPECT_TRUE(std::isinf(readDouble("Infinity")));
  std::string text = "2.5}, x";
  TextIter cur = text.data();
  EXPECT_EQ(
      Vek::sequenceToValue(cur, text.data() + text.size(), static_cast<long double*>(nullptr)),
      2.5L);
  // The closing brace cannot belong to a number, so the reader ends its token there and leaves the
  // brace for whoever reads next.
  EXPECT_EQ(*cur, '}');
  // A long double beyond the range of double is still read as a long double.
  EXPECT_GT(Vek::strepToValue<long double>("1e400"), 1e300L);
}

TEST(TextNumberTest, NumberReadersStayInsideTheirText) {
  // Texts that end inside what could be the start of a longer number word.
  for (const char* text : {"na", "ininf", "in", "inf", "infinit", "nan", "1e", "5e-324", "-"}) {
    const ExactBuffer buf(text);
    // The same text may be good for one type and bad for another, as "nan" is for double and long
    // long. Both outcomes are accepted, but the cursor must be at the end after success and at the
    // start after a throw. Stopping halfway, such as reading "inf" out of "infinit", fails the
    // test.
    for (int kind = 0; kind < 3; ++kind) {
      TextIter cur = buf.begin();
      try {
        if (kind == 0) Vek::sequenceToValue(cur, buf.end(), static_cast<long double*>(nullptr));
        if (kind == 1) Vek::sequenceToValue(cur, buf.end(), static_cast<double*>(nullptr));
        if (kind == 2) Vek::sequenceToValue(cur, buf.end(), static_cast<long long*>(nullptr));
        EXPECT_EQ(cur, buf.end()) << text;
      } catch (const Vek::RangeException&) {
        EXPECT_EQ(cur, buf.begin()) << text;
      }
    }
  }
}

// A malformed token and one that is well formed but too large get different messages. The limits
// are tested one step outside: 4294967296 is 2^32, and -2147483649 is one below the smallest
// 32-bit int. A minus sign on an unsigned type is a bad integer and does not wrap around. The
// column is that of the token, after any blanks.
TEST(TextNumberTest, MalformedNumbersThrow) {
  const struct {
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {[] { readDouble(""); }, "expected a number at column 0, found end of text"},
      {[] { readDouble(" ,1"); }, "expected a number at column 1, found ',1'"},
      {[] { readDouble("abc"); }, "bad number at column 0, found 'abc'"},
      {[] { readDouble("1e"); }, "bad number at column 0, found '1e'"},
      {[] { readDouble("1.5.2"); }, "bad number at column 0, found '1.5.2'"},
      {[] { readDouble("0x10"); }, "bad number at column 0, found '0x10'"},
      {[] { readDouble("--1"); }, "bad number at column 0, found '--1'"},
      {[] { readDouble("1e999"); }, "number out of range at column 0, found '1e999'"},
      {[] { Vek::strepToValue<long double>("1e99999"); },
       "number out of range at column 0, found '1e99999'"},
      {[] { Vek::strepToValue<int>("1.5"); }, "bad integer at column 0, found '1.5'"},
      {[] { Vek::strepToValue<unsigned>("-1"); }, "bad integer at column 0, found '-1'"},
      {[] { Vek::strepToValue<unsigned>("4294967296"); },
       "integer out of range at column 0, found '4294967296'"},
      {[] { Vek::strepToValue<int>("-2147483649"); },
       "integer out of range at column 0, found '-2147483649'"},
      {[] { Vek::strepToValue<bool>("yes"); }, "expected true or false at column 0, found 'yes'"},
      {[] { Vek::strepToValue<bool>("truest"); },
       "expected true or false at column 0, found 'truest'"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(c.read), c.message);
}

// The smallest signed values matter because their magnitude does not fit the positive range: a
// reader that parsed 2147483648 as an int and then negated it would overflow.
TEST(TextNumberTest, IntegersAndBoolsRoundTrip) {
  EXPECT_EQ(Vek::strepToValue<int>(Vek::valueToStrep(std::numeric_limits<int>::min())),
            std::numeric_limits<int>::min());
  EXPECT_EQ(Vek::strepToValue<unsigned>(Vek::valueToStrep(0xffffffffu)), 0xffffffffu);
  EXPECT_EQ(Vek::strepToValue<unsigned long long>(Vek::valueToStrep(~0ull)), ~0ull);
  EXPECT_EQ(Vek::strepToValue<long long>(Vek::valueToStrep(std::numeric_limits<long long>::min())),
            std::numeric_limits<long long>::min());
  EXPECT_EQ(Vek::strepToValue<int>("+7"), 7);
  for (bool b : {true, false}) EXPECT_EQ(Vek::strepToValue<bool>(Vek::valueToStrep(b)), b);
  EXPECT_TRUE(Vek::strepToValue<bool>("True"));
  EXPECT_FALSE(Vek::strepToValue<bool>(" False "));
  // A string literal prints as a string, not as a bool.
  EXPECT_EQ(Vek::valueToStrep("x").view(), "'x'");
}

// ---- needString ----

TEST(TextNeedStringTest, BlanksMatchAnyRunOfWhiteSpaceOrNone) {
  // A blank in the literal stands for zero or more white space bytes in the text, wherever it
  // occurs. So "a b" matches "ab" with 2 bytes consumed, and "a \n b" with 1 + 3 + 1 = 5. A
  // literal that is only a blank matches even an empty text.
  const struct {
    const char* literal;
    std::string text;
    std::size_t consumed;
  } cases[] = {
      {" Value", "Value(", 5},
      {" Value", " \t\n\r\v\fValue(", 11},
      {"} ", "}", 1},
      {"} ", "}   x", 4},
      {" : ", ":1", 1},
      {" : ", "  :  1", 5},
      {"a b", "ab", 2},
      {"a b", "a \n b", 5},
      {" ", "", 0},
      {" ", "   ", 3},
      {"", "x", 0},
  };
  for (const auto& c : cases) {
    ExactBuffer buf(c.text);
    TextIter cur = buf.begin();
    Vek::needString(cur, buf.end(), c.literal);
    EXPECT_EQ(static_cast<std::size_t>(cur - buf.begin()), c.consumed)
        << c.literal << " in " << c.text;
  }
}

// The column names the first byte that failed to match, not the place where the literal began: "
// Value" against "  Valu" passes two blanks and four letters and fails at 6. The cursor still goes
// back to the start. A literal without a leading blank does not skip one in the text.
TEST(TextNeedStringTest, MismatchThrowsNamingTheLiteralAndLeavesTheCursor) {
  const struct {
    const char* literal;
    std::string text;
    std::string message;
  } cases[] = {
      {"Value", " Value", "expected \"Value\" at column 0, found ' Value'"},
      {" Value", "  Valu", "expected \" Value\" at column 6, found end of text"},
      {" Value", "value", "expected \" Value\" at column 0, found 'value'"},
      {" (", "", "expected \" (\" at column 0, found end of text"},
      {" : ", "  ;", "expected \" : \" at column 2, found ';'"},
      {" 'Stage::LogEntry'", " 'Stage::LogEntry\"",
       "expected \" 'Stage::LogEntry'\" at column 17, found '\"'"},
  };
  for (const auto& c : cases) {
    const String8 text(c.text);
    // Tells the error messages which text the cursor runs in, so that they can give a column. It
    // has to be in place before the read.
    Vek::TextScope scope(text);
    TextIter cur = text.begin();
    EXPECT_EQ(messageOf([&] { Vek::needString(cur, text.end(), c.literal); }), c.message);
    EXPECT_EQ(cur, text.begin());
  }
}

// ---- whole texts, attributes ----

// A value type with a text constructor, read as the model's value types are.
struct Point {
  double x = 0;
  String8 label;
  // Consumes the form (x, 'label') from the cursor, in that order. The blanks in the literals
  // allow white space around each part, and the last one also takes what follows the closing
  // bracket.
  Point(TextIter& cur, const TextIter& end) {
    Vek::needString(cur, end, " (");
    // The null pointer here serves to choose the type, and the value is returned. The call for the
    // label passes a real address instead and has the value stored there.
    x = Vek::deserializeAttr(cur, end, static_cast<double*>(nullptr), "x");
    Vek::needString(cur, end, " ,");
    Vek::deserializeAttr(cur, end, &label, "label");
    Vek::needString(cur, end, " ) ");
  }
};

TEST(TextStrepToValueTest, ReadsModelTypesThroughTheirTextConstructor) {
  const Point p = Vek::strepToValue<Point>(" ( -0.5 , 'a b' )  \n");
  EXPECT_EQ(p.x, -0.5);
  EXPECT_EQ(p.label, "a b");
}

// The attribute name is added after the reader's own message, and the column still counts from the
// start of the whole text: in "(1, 'a" the opening quote is at 4.
TEST(TextStrepToValueTest, FieldErrorsNameTheAttribute) {
  EXPECT_EQ(messageOf([] { Vek::strepToValue<Point>("(x, 'a')"); }),
            "bad number at column 1, found 'x' deserializing attribute x");
  EXPECT_EQ(messageOf([] { Vek::strepToValue<Point>("(1, 'a"); }),
            "unterminated string starting at column 4 deserializing attribute label");
  const Vek::RangeException original("boom");
  EXPECT_EQ(messageOf([&] { Vek::rethrowFromDeserializeAttr(original, "msg"); }),
            "boom deserializing attribute msg");
}

// White space after the value is skipped before the check, so the column points at the first byte
// of the junk: in "'abc' x" the token fills 0 to 4, the blank is 5 and the junk starts at 6. A
// bare word ends at a quote, which makes the rest of abc'd' junk at 3.
TEST(TextStrepToValueTest, JunkAfterTheValueIsRejected) {
  const struct {
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {[] { Vek::strepToValue<String8>("'abc' x"); }, "junk at column 6 deserializing 'abc' x"},
      {[] { Vek::strepToValue<String8>("abc'd'"); }, "junk at column 3 deserializing abc'd'"},
      {[] { Vek::strepToValue<double>("1.5 2"); }, "junk at column 4 deserializing 1.5 2"},
      {[] { Vek::strepToValue<Point>("(1, 'a') )"); }, "junk at column 9 deserializing (1, 'a') )"},
      // Text from outside is only ever an argument of the format.
      {[] { Vek::strepToValue<String8>("'a' %n%s%d"); },
       "junk at column 4 deserializing 'a' %n%s%d"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(c.read), c.message);
  EXPECT_EQ(Vek::strepToValue<String8>("  'abc' \t\n"), "abc");
}

}  // namespace

namespace texttest {
// An enum with its reader in its own namespace, as the model's enums have.
enum class Colour { red, green };
// The Colour pointer is never read. Its type brings the namespace texttest into the overload
// lookup, which lets strepToValue find this function without naming it. Since the word is read as
// a String8, both red and 'red' are accepted.
Colour sequenceToValue(TextIter& cur, const TextIter& end, Colour*) {
  const String8 word = Vek::sequenceToValue(cur, end, static_cast<String8*>(nullptr));
  if (word == "red") return Colour::red;
  if (word == "green") return Colour::green;
  throw Vek::RangeException("Colour");
}
}  // namespace texttest

namespace {

TEST(TextStrepToValueTest, FindsReadersOfOtherNamespaces) {
  EXPECT_EQ(Vek::strepToValue<texttest::Colour>(" 'green' "), texttest::Colour::green);
  EXPECT_EQ(Vek::strepToValue<texttest::Colour>("red"), texttest::Colour::red);
  // Junk is checked for after a reader from another namespace too.
  EXPECT_EQ(messageOf([] { Vek::strepToValue<texttest::Colour>("'red' ,"); }),
            "junk at column 6 deserializing 'red' ,");
}

// ---- format ----

TEST(TextFormatTest, ArgumentsArePrintedLiterally) {
  // The argument holds conversion specifiers, which must come out as text and not be interpreted
  // in a second pass.
  EXPECT_EQ(Vek::format("%s", "%n%s"), "%n%s");
  EXPECT_EQ(Vek::format("FatalError::ResetMode(%d)", 7), "FatalError::ResetMode(7)");
  EXPECT_EQ(Vek::format("%s/%s", "/dir", "name"), "/dir/name");
  // Long enough to show that the result is not cut to a small fixed size: the expected string has
  // 1 + 5000 + 4 = 5005 bytes.
  const std::string big(5000, 'z');
  EXPECT_EQ(Vek::format("<%s>%lld", big.c_str(), -12LL).view(), "<" + big + ">-12");
  EXPECT_TRUE(Vek::format("%s", "").empty());
}

// ---- lines ----

std::vector<std::string> lines(const std::string& input) {
  std::istringstream in(input);
  std::vector<std::string> out;
  // One string serves all the reads, so each call has to replace what the previous line left in
  // it.
  String8 line;
  while (Vek::readLine(in, line)) out.push_back(line.string());
  return out;
}

// A newline ends a line rather than separating two, so "a\nb\n" gives two lines and not a third
// empty one, while "\n\n" gives two empty ones. Only the newline is removed: a carriage return
// before it stays in the line, as do zero bytes.
TEST(TextLineTest, LinesComeBackByteForByte) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines(""), V{});
  EXPECT_EQ(lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(lines("a\nlast"), (V{"a", "last"}));
  EXPECT_EQ(lines("\n\n"), (V{"", ""}));
  EXPECT_EQ(lines(std::string("a\r\nb\0c\xff\n", 8)), (V{"a\r", std::string("b\0c\xff", 4)}));
}

TEST(TextLineTest, GetlineReportsTheStreamAsTheReplayLoopReadsIt) {
  std::istringstream in("one\ntwo");
  String8 line;
  EXPECT_FALSE(Vek::getline(in, line).fail());
  EXPECT_EQ(line, "one");
  EXPECT_FALSE(Vek::getline(in, line).fail());  // the unterminated last line
  EXPECT_EQ(line, "two");
  // Reading the last line without a newline sets eof but not fail, and its text is valid. A loop
  // over lines must therefore test fail(), since stopping at eof() would lose "two". The read
  // after that one fails.
  EXPECT_TRUE(in.eof());
  EXPECT_TRUE(Vek::getline(in, line).fail());
}

}  // namespace
