// Writing JSON: the one byte-exact serialiser (compact and indented forms).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "store/json.h"
#include "store/json_detail.h"

namespace brovik {

using jsondetail::kReplacement;
using jsondetail::utf8Length;

namespace {

// Appends to a string through a raw pointer: the string is grown ahead and
// cut to what was written at the end, so that single characters cost a
// store, not a call.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), n_(s.size()) {}
  Sink(const Sink&) = delete;
  ~Sink() { s_.resize(n_); }

  // Room for k more bytes; write them, then commit the end.
  char* room(size_t k) {
    if (s_.size() - n_ < k) grow(k);
    return s_.data() + n_;
  }
  void commit(char* end) { n_ = static_cast<size_t>(end - s_.data()); }
  void put(char c) { *room(1) = c, ++n_; }
  void put(std::string_view t) {
    char* p = room(t.size());
    std::memcpy(p, t.data(), t.size());
    n_ += t.size();
  }

 private:
  std::string& s_;
  size_t n_;

  // Growing fills the new bytes, which std::string cannot leave unset.
  // Within the reserved capacity it grows a step at a time, so that the
  // filled bytes are still in the cache when they are written (taking the
  // whole capacity at once filled megabytes that were then written again
  // from memory); past it, to twice its size.
  void grow(size_t k) {
    constexpr size_t kStep = 256 << 10;
    const size_t want = n_ + k;
    if (want <= s_.capacity()) {
      s_.resize(std::min(s_.capacity(), std::max(want, s_.size() + kStep)));
    } else {
      s_.resize(std::max({s_.size() * 2, want + 64, s_.size() + kStep}));
    }
  }
};

// Byte classes while writing a string: 0 as is, 1 escaped, 2 UTF-8 lead.
struct EncodeTable {
  uint8_t cls[256];
  constexpr EncodeTable() : cls() {
    for (int i = 0; i < 256; ++i) cls[i] = i < 0x20 ? 1 : i >= 0x80 ? 2 : 0;
    cls[static_cast<int>('"')] = 1;
    cls[static_cast<int>('\\')] = 1;
    cls[static_cast<int>('<')] = 1;
    cls[static_cast<int>('>')] = 1;
    cls[static_cast<int>('&')] = 1;
  }
};
constexpr EncodeTable kEncode;

char* putEscaped(char* o, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  char short_ = 0;
  switch (c) {
    case '"':
      short_ = '"';
      break;
    case '\\':
      short_ = '\\';
      break;
    case '\b':
      short_ = 'b';
      break;
    case '\f':
      short_ = 'f';
      break;
    case '\n':
      short_ = 'n';
      break;
    case '\r':
      short_ = 'r';
      break;
    case '\t':
      short_ = 't';
      break;
    default:
      break;
  }
  *o++ = '\\';
  if (short_ != 0) {
    *o++ = short_;
    return o;
  }
  *o++ = 'u';
  *o++ = '0';
  *o++ = '0';
  *o++ = hex[c >> 4];
  *o++ = hex[c & 15];
  return o;
}

void putString(Sink& sink, std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  // Room for the string as it is; before the first byte that is written
  // otherwise, for the worst of the rest: each byte becomes at most 6 output
  // bytes (\u00XX; U+FFFD is 3). Asking for the worst at once grew the
  // output past its reserve near its end, for strings that needed nothing.
  char* o = sink.room(utf8.size() + 2);
  bool roomForWorst = false;
  *o++ = '"';
  const unsigned char* run = p;  // start of bytes not yet written
  auto flush = [&] {
    if (!roomForWorst) {
      sink.commit(o);
      o = sink.room(static_cast<size_t>(end - run) * 6 + 1);
      roomForWorst = true;
    }
    if (p == run) return;  // also keeps memcpy away from the null data of ""
    std::memcpy(o, run, static_cast<size_t>(p - run));
    o += p - run;
  };
  while (p != end) {
    p = jsondetail::skipPlainBytes<'"', '\\', '<', '>', '&'>(p, end, kEncode.cls);
    if (p == end) break;
    uint8_t c = kEncode.cls[*p];
    if (c == 2) {
      // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript source.
      auto isSeparator = [](const unsigned char* q, size_t n) {
        return n == 3 && q[0] == 0xE2 && q[1] == 0x80 && (q[2] == 0xA8 || q[2] == 0xA9);
      };
      size_t n = utf8Length(p, end);
      bool separator = isSeparator(p, n);
      if (n != 0 && !separator) {
        // Text in another script: its sequences mostly follow each other,
        // and each would stop the word-at-a-time scan at once.
        p += n;
        while (p != end && *p >= 0x80 && (n = utf8Length(p, end)) != 0 && !isSeparator(p, n)) p += n;
        continue;
      }
      flush();
      if (separator) {
        std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        o += 6;
        p += 3;
      } else {
        std::memcpy(o, kReplacement, 3);
        o += 3;
        ++p;
      }
      run = p;
      continue;
    }
    flush();
    o = putEscaped(o, *p);
    run = ++p;
  }
  if (p != run) {
    if (roomForWorst) {
      flush();
    } else {
      std::memcpy(o, run, static_cast<size_t>(p - run));
      o += p - run;
    }
  }
  *o++ = '"';
  sink.commit(o);
}

// Writes the number at o (at most 32 bytes) and returns the end.
char* putNumber(char* o, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (v == 0) {
    if (std::signbit(v)) *o++ = '-';
    *o++ = '0';
    return o;
  }
  double a = std::fabs(v);
  if (a < 9007199254740992.0 && v == std::trunc(v)) {
    // Below 2^53 an integral double's shortest form is its integer digits.
    return std::to_chars(o, o + 32, static_cast<int64_t>(v)).ptr;
  }
  if (a < 1e-6 || a >= 1e21) {
    char* end = std::to_chars(o, o + 32, v, std::chars_format::scientific).ptr;
    // to_chars writes at least two exponent digits (1e-07); drop leading zeros.
    char* digits = std::find(o, end, 'e') + 2;  // after "e+" or "e-"
    char* firstNonZero = digits;
    while (firstNonZero + 1 < end && *firstNonZero == '0') ++firstNonZero;
    return std::copy(firstNonZero, end, digits);
  }
  // to_chars(fixed) writes every digit of the exact value (1.2345678901234568e20
  // as 123456789012345683968): take the shortest digits and place them.
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific).ptr;
  char* e = std::find(buf, end, 'e');
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  char digits[24];
  size_t n = 0;
  for (char* c = buf; c != e; ++c)
    if (*c != '.') digits[n++] = *c;
  if (v < 0) *o++ = '-';
  if (exp < 0) {  // 0.000001 .. 0.999…: "0." and -exp-1 zeros before the digits
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -exp - 1, '0');
    return std::copy(digits, digits + n, o);
  }
  size_t whole = static_cast<size_t>(exp) + 1;
  if (n <= whole) {
    o = std::copy(digits, digits + n, o);
    return std::fill_n(o, whole - n, '0');
  }
  o = std::copy(digits, digits + whole, o);
  *o++ = '.';
  return std::copy(digits + whole, digits + n, o);
}

void putValue(Sink& sink, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::null:
      sink.put("null");
      return;
    case JsonKind::boolean:
      sink.put(v.asBool() ? std::string_view("true") : std::string_view("false"));
      return;
    case JsonKind::number:
      sink.commit(putNumber(sink.room(32), v.asNumber()));
      return;
    case JsonKind::string:
      putString(sink, v.asString());
      return;
    case JsonKind::array: {
      sink.put('[');
      bool first = true;
      for (const JsonValue& e : v.elements()) {
        if (!first) sink.put(',');
        first = false;
        putValue(sink, e);
      }
      sink.put(']');
      return;
    }
    case JsonKind::object: {
      sink.put('{');
      bool first = true;
      for (const JsonMember& m : v.members()) {
        if (!first) sink.put(',');
        first = false;
        putString(sink, m.name);
        sink.put(':');
        putValue(sink, m.value);
      }
      sink.put('}');
      return;
    }
  }
}

void newline(Sink& sink, std::string_view indent, int level) {
  sink.put('\n');
  for (int i = 0; i < level; ++i) sink.put(indent);
}

void putIndented(Sink& sink, const JsonValue& v, std::string_view indent, int level) {
  if (v.isArray() && !v.elements().empty()) {
    sink.put('[');
    bool first = true;
    for (const JsonValue& e : v.elements()) {
      if (!first) sink.put(',');
      first = false;
      newline(sink, indent, level + 1);
      putIndented(sink, e, indent, level + 1);
    }
    newline(sink, indent, level);
    sink.put(']');
  } else if (v.isObject() && !v.members().empty()) {
    sink.put('{');
    bool first = true;
    for (const JsonMember& m : v.members()) {
      if (!first) sink.put(',');
      first = false;
      newline(sink, indent, level + 1);
      putString(sink, m.name);
      sink.put(": ");
      putIndented(sink, m.value, indent, level + 1);
    }
    newline(sink, indent, level);
    sink.put('}');
  } else {
    putValue(sink, v);
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view utf8) {
  Sink sink(out);
  putString(sink, utf8);
}

void appendJSONNumber(std::string& out, double v) {
  char buf[32];
  out.append(buf, static_cast<size_t>(putNumber(buf, v) - buf));
}

void appendJSON(std::string& out, const JsonValue& v) {
  Sink sink(out);
  putValue(sink, v);
}

std::string encodeJSON(const JsonValue& v) {
  std::string out;
  appendJSON(out, v);
  return out;
}

void appendJSONIndented(std::string& out, const JsonValue& v, std::string_view indent) {
  Sink sink(out);
  if (indent.empty()) {
    putValue(sink, v);
  } else {
    putIndented(sink, v, indent, 0);
  }
}

}  // namespace brovik
