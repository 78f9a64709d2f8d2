/*
 * Turns values into text and text back into values: printf-style formatting, quoted printing, and
 * readers that take one token at a time from a range. The token readers skip leading white space,
 * advance a private copy of the position and store it in cur only on success, so a throw leaves
 * cur where it was. Their errors are RangeExceptions, which give a column only while a TextScope
 * on the same thread covers the failing position. A caller therefore opens the scope before
 * reading and can finish with needEndOfText to reject leftovers.
 */
#include <Vek/Text.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <istream>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

namespace Vek {

namespace {

// Head of this thread's chain of live scopes, linked through outer_; null when none is open.
thread_local TextScope* innermostScope = nullptr;

constexpr char hexDigits[] = "0123456789abcdef";

// Compared by value, so the C locale has no say and bytes above 0x7f, negative where char is
// signed, need no cast.
bool isSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isAlnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isWordChar(char c) noexcept { return isAlnum(c) || c == '_'; }

// Letters belong to the set so that 1.5e-3, inf and nan stay whole. It also keeps junk attached:
// 12abc is one token and fails, where a narrower set would read 12 and leave abc behind.
bool isNumberChar(char c) noexcept { return isAlnum(c) || c == '.' || c == '+' || c == '-'; }

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void skipSpace(TextIter& p, const TextIter& end) noexcept {
  while (p != end && isSpace(*p)) ++p;
}

// Bytes from outside as messages show them: quoted, and cut after a few bytes.
std::string shown(std::string_view bytes) {
  constexpr std::size_t limit = 16;
  // The cut comes before the escaping, so an escape is never split; 16 unprintable bytes can still
  // show as 66 characters.
  std::string s = valueToStrep(bytes.substr(0, limit)).string();
  if (bytes.size() > limit) s += "...";
  return s;
}

// What the reader found at p: the next few bytes, or end of text.
std::string found(TextIter p, const TextIter& end) {
  return p == end ? std::string("end of text") : shown(std::string_view(p, end - p));
}

// Being noreturn lets callers fail in a branch that sets no result, as the bool reader does.
[[noreturn]] void fail(std::string message) { throw RangeException(std::move(message)); }

std::string_view readNumberToken(TextIter& p, const TextIter& end) {
  skipSpace(p, end);
  const TextIter start = p;
  while (p != end && isNumberChar(*p)) ++p;
  if (p == start)
    fail("expected a number" + TextScope::columnOf(start) + ", found " + found(start, end));
  return std::string_view(start, p - start);
}

// A leading '+' is allowed in the text; std::from_chars takes none.
std::string_view withoutPlus(std::string_view tok) noexcept {
  // The plus stays when another sign follows: stripping it from +-5 would let std::from_chars
  // accept -5. A lone + stays too and is rejected as a bad number.
  if (tok.size() > 1 && tok[0] == '+' && tok[1] != '+' && tok[1] != '-') tok.remove_prefix(1);
  return tok;
}

// Fails unless std::from_chars took the whole token tok (ending at e) as a value in range;
// what names the kind of value in the message.
void checkConverted(std::from_chars_result r, const char* e, std::string_view tok,
                    const char* what) {
  // This test goes first because std::from_chars moves ptr past all matching digits even on
  // overflow. For an int, 99999999999x is thus bad, while 99999999999 is out of range.
  if (r.ptr != e || r.ec == std::errc::invalid_argument) {
    fail(std::string("bad ") + what + TextScope::columnOf(tok.data()) + ", found " + shown(tok));
  }
  if (r.ec != std::errc()) {
    fail(what + std::string(" out of range") + TextScope::columnOf(tok.data()) + ", found " +
         shown(tok));
  }
}

template <class T>
T readFloat(TextIter& cur, const TextIter& end) {
  TextIter p = cur;
  const std::string_view tok = readNumberToken(p, end);
  // std::from_chars of long double may look for a NUL past the given end: it gets a
  // terminated copy of the token.
  const std::string digits(withoutPlus(tok));
  const char* const b = digits.c_str();
  const char* const e = b + digits.size();
  T v{};
  auto r = std::from_chars(b, e, v);
  if constexpr (std::is_same_v<T, long double>) {
    // Narrowing a long double read from decimal text can round twice and miss the
    // double that the text names; where the two readings disagree the double wins.
    double d = 0;
    const auto rd = std::from_chars(b, e, d);
    // A NaN differs even from itself, so without the isnan test it would count as a disagreement.
    // Text beyond the range of double, such as 1e400, fails the first test and keeps the long
    // double result.
    if (rd.ec == std::errc() && rd.ptr == e && !std::isnan(d) &&
        (r.ec != std::errc() || static_cast<double>(v) != d)) {
      v = d;
      r = rd;
    }
  }
  // The pointers r.ptr and e lie in the copy, but tok still views the caller's text, which
  // columnOf needs to find the position.
  checkConverted(r, e, tok, "number");
  cur = p;
  return v;
}

template <class T>
T readInteger(TextIter& cur, const TextIter& end) {
  TextIter p = cur;
  const std::string_view tok = readNumberToken(p, end);
  // For unsigned types std::from_chars takes no minus sign, so -5 ends as a bad integer and does
  // not wrap around.
  const std::string_view digits = withoutPlus(tok);
  const char* const e = digits.data() + digits.size();
  T v{};
  auto r = std::from_chars(digits.data(), e, v, 10);
  checkConverted(r, e, tok, "integer");
  cur = p;
  return v;
}

// Accepts a bare word of letters, digits and underscores, or text in single or double quotes with
// escapes. Only the quoted form can give an empty string. It reads back what valueToStrep writes
// for bytes.
std::string readStringToken(TextIter& cur, const TextIter& end) {
  TextIter p = cur;
  skipSpace(p, end);
  if (p == end) fail("expected a string" + TextScope::columnOf(p) + ", found end of text");
  const char quote = *p;
  if (quote != '\'' && quote != '"') {
    if (!isWordChar(quote)) {
      fail("expected a string" + TextScope::columnOf(p) + ", found " + found(p, end));
    }
    const TextIter start = p;
    while (p != end && isWordChar(*p)) ++p;
    cur = p;
    return std::string(start, p);
  }

  const TextIter start = p++;
  std::string out;
  for (;;) {
    // Plain bytes are appended a run at a time, up to the next backslash or the quote that opened
    // the string; the other kind of quote is ordinary text.
    const TextIter run = p;
    while (p != end && *p != quote && *p != '\\') ++p;
    out.append(run, p);
    if (p == end) fail("unterminated string starting" + TextScope::columnOf(start));
    if (*p == quote) break;

    // Keeps the place of the backslash, so that errors point at the start of the escape while p
    // moves on.
    const TextIter escape = p++;
    if (p == end) fail("truncated escape" + TextScope::columnOf(escape));
    switch (*p++) {
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      // Takes exactly two hex digits: \x41 gives 4, then 4 * 16 + 1 = 65, the letter A. A third
      // digit is ordinary text.
      case 'x': {
        int byte = 0;
        for (int i = 0; i < 2; ++i, ++p) {
          if (p == end) fail("truncated escape" + TextScope::columnOf(escape));
          const int h = hexValue(*p);
          if (h < 0)
            fail("bad escape" + TextScope::columnOf(escape) + ", found " + found(escape, end));
          byte = byte * 16 + h;
        }
        out += static_cast<char>(byte);
        break;
      }
      default:
        fail("bad escape" + TextScope::columnOf(escape) + ", found " + found(escape, end));
    }
  }
  // The loop leaves p on the closing quote, which is consumed here.
  cur = p + 1;
  return out;
}

template <class T>
String8 integerStrep(T v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters. std::to_chars
  // writes no terminator, so the length is passed along.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return String8(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

// ---- formatting ----

String8 vformat(const char* fmt, va_list args) {
  // A null format gives an empty string.
  if (!fmt) return String8();
  char buf[256];
  va_list probe;
  // The measuring pass uses up its argument list, so it runs on a copy and leaves args fresh for a
  // second pass.
  va_copy(probe, args);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, probe);
  va_end(probe);
  if (n < 0) throw RangeException("format: output error");
  // The count n excludes the terminator: 255 characters still fit in buf, while 256 need the
  // second pass.
  if (static_cast<std::size_t>(n) < sizeof buf) return String8(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n), '\0');
  // The extra byte is for the terminator, which lands on the string's own.
  std::vsnprintf(big.data(), big.size() + 1, fmt, args);
  return String8(big);
}

String8 format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  String8 s;
  // Every va_start needs its va_end in the same function, so a throw from vformat is caught just
  // to run it.
  try {
    s = vformat(fmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return s;
}

void throwRangeException(std::string_view message) { throw RangeException(std::string(message)); }

// ---- printing ----

String8 valueToStrep(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '\'';
  for (const char ch : bytes) {
    // Through a signed char, bytes from 0x80 up would be negative and index hexDigits out of
    // bounds. As unsigned, 0xe9 gives digits 14 and 9, printed as \xe9.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += ch;
        } else {
          const char esc[4] = {'\\', 'x', hexDigits[c >> 4], hexDigits[c & 15]};
          out.append(esc, 4);
        }
    }
  }
  out += '\'';
  return String8(out);
}

// Without a precision std::to_chars writes the shortest text that reads back as the same double,
// so 0.1 prints as 0.1. The longest results, such as -2.2250738585072014e-308, take 24 characters.
String8 valueToStrep(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return String8(buf, static_cast<std::size_t>(r.ptr - buf));
}

String8 valueToStrep(bool v) { return String8(v ? "true" : "false"); }
String8 valueToStrep(int v) { return integerStrep(v); }
String8 valueToStrep(unsigned v) { return integerStrep(v); }
String8 valueToStrep(long v) { return integerStrep(v); }
String8 valueToStrep(unsigned long v) { return integerStrep(v); }
String8 valueToStrep(long long v) { return integerStrep(v); }
String8 valueToStrep(unsigned long long v) { return integerStrep(v); }

// ---- token readers ----

String8 sequenceToValue(TextIter& cur, const TextIter& end, String8*) {
  return String8(readStringToken(cur, end));
}

Name sequenceToValue(TextIter& cur, const TextIter& end, Name*) {
  return Name(readStringToken(cur, end));
}

long double sequenceToValue(TextIter& cur, const TextIter& end, long double*) {
  return readFloat<long double>(cur, end);
}

double sequenceToValue(TextIter& cur, const TextIter& end, double*) {
  return readFloat<double>(cur, end);
}

bool sequenceToValue(TextIter& cur, const TextIter& end, bool*) {
  TextIter p = cur;
  skipSpace(p, end);
  const TextIter start = p;
  while (p != end && isWordChar(*p)) ++p;
  // The whole word is compared, so truex fails and does not read as true with an x left over. An
  // empty word fails too.
  const std::string_view word(start, p - start);
  bool v;
  if (word == "true" || word == "True") {
    v = true;
  } else if (word == "false" || word == "False") {
    v = false;
  } else {
    fail("expected true or false" + TextScope::columnOf(start) + ", found " + found(start, end));
  }
  cur = p;
  return v;
}

int sequenceToValue(TextIter& cur, const TextIter& end, int*) { return readInteger<int>(cur, end); }
unsigned sequenceToValue(TextIter& cur, const TextIter& end, unsigned*) {
  return readInteger<unsigned>(cur, end);
}
long sequenceToValue(TextIter& cur, const TextIter& end, long*) {
  return readInteger<long>(cur, end);
}
unsigned long sequenceToValue(TextIter& cur, const TextIter& end, unsigned long*) {
  return readInteger<unsigned long>(cur, end);
}
long long sequenceToValue(TextIter& cur, const TextIter& end, long long*) {
  return readInteger<long long>(cur, end);
}
unsigned long long sequenceToValue(TextIter& cur, const TextIter& end, unsigned long long*) {
  return readInteger<unsigned long long>(cur, end);
}

// A space in the literal matches any run of white space, even none; other characters must match
// exactly. The literal " , " thus accepts a bare comma as well as one with line breaks around it.
// A null literal matches without moving.
void needString(TextIter& cur, const TextIter& end, const char* literal) {
  if (!literal) return;
  TextIter p = cur;
  for (const char* l = literal; *l; ++l) {
    if (*l == ' ') {
      skipSpace(p, end);
    } else if (p != end && *p == *l) {
      ++p;
    } else {
      fail("expected \"" + std::string(literal) + "\"" + TextScope::columnOf(p) + ", found " +
           found(p, end));
    }
  }
  cur = p;
}

// Throws a new exception with the attribute name added after the original message; a null name is
// left blank.
void rethrowFromDeserializeAttr(const RangeException& e, const char* attrName) {
  throw RangeException(e.message() + " deserializing attribute " + (attrName ? attrName : ""));
}

// Scopes form a stack through outer_: the destructor puts the previous one back, so they must end
// in reverse order of creation, on the thread that made them.
TextScope::TextScope(TextIter begin, TextIter end) noexcept
    : begin_(begin), end_(end), outer_(innermostScope) {
  innermostScope = this;
}

TextScope::~TextScope() { innermostScope = outer_; }

std::string TextScope::columnOf(TextIter cur) {
  const std::less<TextIter> less;
  // The innermost scope that contains cur wins; a position in an outer text is still found further
  // along the chain.
  for (const TextScope* s = innermostScope; s; s = s->outer_) {
    // The end counts as inside, since errors at the end of the text point there. std::less orders
    // pointers into unrelated buffers, where a plain < gives no guaranteed result. Columns count
    // from 0.
    if (!less(cur, s->begin_) && !less(s->end_, cur)) {
      return " at column " + std::to_string(cur - s->begin_);
    }
  }
  return std::string();
}

// Trailing white space is allowed. The column is measured from text.begin(), so cur must point
// into text itself, and no TextScope is needed.
void needEndOfText(TextIter cur, const String8& text) {
  const TextIter end = text.end();
  skipSpace(cur, end);
  if (cur == end) return;
  throw RangeException(format("junk at column %lld deserializing %s",
                              static_cast<long long>(cur - text.begin()), text.c_str())
                           .string());
}

// ---- lines ----

std::istream& getline(std::istream& in, String8& out) {
  std::string line;
  std::getline(in, line);
  // Assigned even when the read fails, so out is then empty and does not keep its earlier line.
  out = String8(line);
  return in;
}

// A last line without a newline sets only eofbit and still counts as read; the call after it
// extracts nothing and returns false.
bool readLine(std::istream& in, String8& out) { return !getline(in, out).fail(); }

}  // namespace Vek
