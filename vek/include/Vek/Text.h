// Text forms of the framework's builtin values, the token readers that parse them back,
// printf-style formatting into String8 and a byte-exact line reader.
//
// Text forms written by valueToStrep:
//   strings (String8, Name)  single-quoted; inside the quotes the printable ASCII bytes
//                            0x20..0x7e stand for themselves except ' and \, which are
//                            written \' and \\; newline, tab and carriage return are \n,
//                            \t, \r; every other byte (NUL, controls, 0x7f..0xff) is \xHH
//                            with two lower-case hex digits. Examples: '' 'it\'s'
//                            'a\\b\n' '\x00\xff'.
//   double                   the shortest decimal text that reads back to the identical
//                            double (std::to_chars): 0.1, 1e+300, 5e-324, -0, inf, -inf,
//                            nan, -nan (a NaN keeps its sign, not its payload).
//   bool                     true, false.
//   integers                 plain decimal with a leading - when negative.
//
// Tokens read by sequenceToValue (leading white space is skipped first; white space is
// space, \t, \n, \v, \f, \r):
//   string  either a quoted string, in single or double quotes, with the escapes \\ \'
//           \" \n \t \r \xHH (hex digits in either case); bytes other than the closing
//           quote and \ are taken as they stand. Or a bare word: a non-empty run of
//           ASCII letters, digits and _ (so timestamp, resetLocal and 42 are tokens).
//   number  a run of letters, digits, '.', '+', '-' that as a whole is a decimal
//           number (an optional sign, digits, fraction, exponent; inf, infinity and nan
//           in any case). Integers take an optional sign and decimal digits only.
//   bool    the bare words true, false, True, False.
// A reader that fails throws RangeException and leaves the cursor where it was; no
// reader looks at or beyond `end`.
#pragma once

#include <cstdarg>
#include <iosfwd>
#include <string>
#include <string_view>

#include <Vek/Exception.h>
#include <Vek/Export.h>
#include <Vek/String.h>

namespace Vek {

using TextIter = String8::IteratorConst;

// printf-style formatting. Text from outside belongs in the arguments, never in fmt.
VEK_EXPORT String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
VEK_EXPORT String8 vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

[[noreturn]] VEK_EXPORT void throwRangeException(std::string_view message);

// ---- printing ----

VEK_EXPORT String8 valueToStrep(std::string_view bytes);
inline String8 valueToStrep(const char* s) { return valueToStrep(std::string_view(s ? s : "")); }
inline String8 valueToStrep(const std::string& s) { return valueToStrep(std::string_view(s)); }
inline String8 valueToStrep(const String8& s) { return valueToStrep(s.view()); }
inline String8 valueToStrep(const Name& s) { return valueToStrep(s.view()); }
VEK_EXPORT String8 valueToStrep(double v);
VEK_EXPORT String8 valueToStrep(bool v);
VEK_EXPORT String8 valueToStrep(int v);
VEK_EXPORT String8 valueToStrep(unsigned v);
VEK_EXPORT String8 valueToStrep(long v);
VEK_EXPORT String8 valueToStrep(unsigned long v);
VEK_EXPORT String8 valueToStrep(long long v);
VEK_EXPORT String8 valueToStrep(unsigned long long v);

// ---- token readers ----
// Each reads one token at cur and leaves cur just after it. The pointer argument only
// selects the overload and is passed null.

VEK_EXPORT String8 sequenceToValue(TextIter& cur, const TextIter& end, String8*);
VEK_EXPORT Name sequenceToValue(TextIter& cur, const TextIter& end, Name*);
// Reads back any double text of valueToStrep to the identical double, also when the
// caller narrows the result to double.
VEK_EXPORT long double sequenceToValue(TextIter& cur, const TextIter& end, long double*);
VEK_EXPORT double sequenceToValue(TextIter& cur, const TextIter& end, double*);
VEK_EXPORT bool sequenceToValue(TextIter& cur, const TextIter& end, bool*);
VEK_EXPORT int sequenceToValue(TextIter& cur, const TextIter& end, int*);
VEK_EXPORT unsigned sequenceToValue(TextIter& cur, const TextIter& end, unsigned*);
VEK_EXPORT long sequenceToValue(TextIter& cur, const TextIter& end, long*);
VEK_EXPORT unsigned long sequenceToValue(TextIter& cur, const TextIter& end, unsigned long*);
VEK_EXPORT long long sequenceToValue(TextIter& cur, const TextIter& end, long long*);
VEK_EXPORT unsigned long long sequenceToValue(TextIter& cur, const TextIter& end,
                                              unsigned long long*);

// Consumes `literal` at cur. A blank in the literal matches any run of white space, or
// none; every other byte matches itself. On a mismatch cur is left unchanged and a
// RangeException says: expected "<literal>" at column N, found <next bytes or "end of
// text">.
VEK_EXPORT void needString(TextIter& cur, const TextIter& end, const char* literal);

// Re-throws a reader's error for one attribute as
// RangeException("<original message> deserializing attribute <attrName>").
[[noreturn]] VEK_EXPORT void rethrowFromDeserializeAttr(const RangeException& e,
                                                        const char* attrName);

// Reads the value of attribute attrName with sequenceToValue; a RangeException gets
// the attribute name added (rethrowFromDeserializeAttr). The result is returned and,
// when out is not null, also stored there.
template <class T>
T deserializeAttr(TextIter& cur, const TextIter& end, T* out, const char* attrName) {
  try {
    T v = sequenceToValue(cur, end, static_cast<T*>(nullptr));
    if (out) *out = v;
    return v;
  } catch (const RangeException& e) {
    rethrowFromDeserializeAttr(e, attrName);
  }
}

// Columns in error messages count bytes from the start of the text being parsed. A
// scope names that text for the readers of this thread; strepToValue opens one. Without
// a scope (or for a cursor outside its text) messages carry no column.
class VEK_EXPORT TextScope {
 public:
  TextScope(TextIter begin, TextIter end) noexcept;
  explicit TextScope(const String8& text) noexcept : TextScope(text.begin(), text.end()) {}
  ~TextScope();
  TextScope(const TextScope&) = delete;
  TextScope& operator=(const TextScope&) = delete;

  // " at column N" for a cursor inside the innermost scope's text, else "".
  static std::string columnOf(TextIter cur);

 private:
  TextIter begin_;
  TextIter end_;
  TextScope* outer_;
};

// How strepToValue reads a T: the builtin token reader when there is one (found also
// by argument-dependent lookup, as for the model's enums), otherwise T's text
// constructor T(cur, end). Specialise for types read another way.
template <class T>
struct StrepReader {
  static T read(TextIter& cur, const TextIter& end) {
    if constexpr (requires { sequenceToValue(cur, end, static_cast<T*>(nullptr)); }) {
      return sequenceToValue(cur, end, static_cast<T*>(nullptr));
    } else {
      return T(cur, end);
    }
  }
};

// Throws the "junk at column" RangeException unless only white space is left between
// cur and the end of text.
VEK_EXPORT void needEndOfText(TextIter cur, const String8& text);

// Reads a whole text as one T. Leading white space is the reader's to skip; after the
// value only white space may remain, else RangeException with
// format("junk at column %lld deserializing %s", offset of the first junk byte, text)
// (the whole text, as far as its first NUL byte). The reader's own errors pass out.
template <class T>
T strepToValue(const String8& text) {
  TextScope scope(text);
  TextIter cur = text.begin();
  const TextIter end = text.end();
  T v = StrepReader<T>::read(cur, end);
  needEndOfText(cur, text);
  return v;
}

// Reads the next line into out, without its '\n'; every other byte is kept as it is
// ('\r' included). A last line without '\n' is returned too (with eof set on the
// stream); the read after the last line fails. Returns the stream.
VEK_EXPORT std::istream& getline(std::istream& in, String8& out);
// The same as a test: true when a line was read.
VEK_EXPORT bool readLine(std::istream& in, String8& out);

}  // namespace Vek
