// Reading JSON: one recursive-descent grammar, building values in an arena
// (decodeJSON, decodeObj) or only checking the text (checkObj).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "store/json.h"
#include "store/json_detail.h"

namespace brovik {

using jsondetail::kReplacement;
using jsondetail::sortMembers;
using jsondetail::utf8Length;

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Byte classes inside a JSON string while decoding.
constexpr uint8_t kPlain = 0, kQuote = 1, kBackslash = 2, kControl = 3, kHigh = 4;

struct DecodeTable {
  uint8_t cls[256];
  constexpr DecodeTable() : cls() {
    for (int i = 0; i < 256; ++i) cls[i] = i < 0x20 ? kControl : i >= 0x80 ? kHigh : kPlain;
    cls[static_cast<int>('"')] = kQuote;
    cls[static_cast<int>('\\')] = kBackslash;
  }
};
constexpr DecodeTable kDecode;

// The first byte of [p, end) that is not plain inside a string (a quote, a
// backslash, a control character or a byte of a multi-byte sequence), or end.
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
  return jsondetail::skipPlainBytes<'"', '\\'>(p, end, kDecode.cls);
}

}  // namespace

// Stands in for the string being rebuilt when nothing is built.
struct NoScratch {
  void operator+=(char) {}
  void operator+=(std::string_view) {}
  void append(const char*, size_t) {}
  void assign(const char*, size_t) {}
};

// One grammar for both uses: with Build, values are built in the arena;
// without, the text is only checked (same acceptance, same errors), which
// costs no allocation and runs about three times as fast.
template <bool Build>
class JsonParser {
 public:
  JsonParser(std::string_view text, JsonArena* arena)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        arena_(arena) {
    if constexpr (Build) {
      if (!text.empty()) copy_ = static_cast<char*>(arena->allocate(text.size()));
      copied_ = begin_;
    }
  }

  Result<JsonValue> parseDocument() {
    skipSpace();
    JsonValue v = parseValue(0);
    if (failed_) return Status::error(error_);
    skipSpace();
    if (p_ != end_) {
      fail("after top-level value");
      return Status::error(error_);
    }
    return v;
  }

 private:
  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  JsonArena* const arena_;  // null without Build
  // With Build, the arena holds a copy of the text, which the strings
  // without escapes point into. It is filled in steps a little ahead of the
  // parse, so that the bytes are still in the cache when the object's
  // members are sorted by name; [begin_, copied_) is copied.
  char* copy_ = nullptr;
  const unsigned char* copied_ = nullptr;
  static constexpr size_t kCopyStep = 16 << 10;

  // Copies the text up to at least `to` (and a step further).
  void copyUpTo(const unsigned char* to) {
    size_t from = static_cast<size_t>(copied_ - begin_);
    size_t upTo = std::min(static_cast<size_t>(to - begin_) + kCopyStep, static_cast<size_t>(end_ - begin_));
    std::memcpy(copy_ + from, copied_, upTo - from);
    copied_ = begin_ + upTo;
  }
  std::vector<JsonMember> members_;  // members of the open objects, innermost last
  std::vector<JsonValue> elements_;  // elements of the open arrays, innermost last
  std::conditional_t<Build, std::string, NoScratch> scratch_;
  std::string error_;
  // Set with error_ by the first failure; the steps then unwind, each
  // returning a null value that nobody looks at. Values come back in
  // registers rather than through memory, which the parse of small values
  // would otherwise wait on.
  bool failed_ = false;

  void addUtf8(uint32_t cp) {
    if constexpr (Build) appendUtf8(scratch_, cp);
  }

  void skipSpace() {
    if (p_ != end_ && *p_ > ' ') return;  // compact text: nothing to skip
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Records an error about the byte at p_ (or the end) and returns false.
  bool fail(const char* context) {
    failed_ = true;
    if (p_ == end_) {
      error_ = "unexpected end of JSON input";
    } else {
      unsigned c = *p_;
      char shown[8];
      if (c >= 0x20 && c < 0x7F) {
        shown[0] = '\'';
        shown[1] = static_cast<char>(c);
        shown[2] = '\'';
        shown[3] = 0;
      } else {
        static const char hex[] = "0123456789abcdef";
        std::memcpy(shown, "0x00", 5);
        shown[2] = hex[c >> 4];
        shown[3] = hex[c & 15];
      }
      error_ = std::string("invalid character ") + shown + " " + context + " at offset " + std::to_string(p_ - begin_);
    }
    return false;
  }

  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) {
      // Point at the first byte that differs.
      size_t i = 0;
      while (p_ + i != end_ && i < n && p_[i] == static_cast<unsigned char>(word[i])) ++i;
      p_ += i;
      return fail("in literal");
    }
    p_ += n;
    return true;
  }

  JsonValue parseValue(int depth) {
    if (p_ == end_) return failed("looking for beginning of value");
    switch (*p_) {
      case '{':
        return parseObject(depth + 1);
      case '[':
        return parseArray(depth + 1);
      case '"':
        return parseString();
      case 't':
        literal("true", 4);
        return JsonValue::boolean(true);
      case 'f':
        literal("false", 5);
        return JsonValue::boolean(false);
      case 'n':
        literal("null", 4);
        return JsonValue();
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parseNumber();
        return failed("looking for beginning of value");
    }
  }

  // fail() for the steps that return a value.
  JsonValue failed(const char* context) {
    fail(context);
    return JsonValue();
  }

  JsonValue tooDeep() {
    failed_ = true;
    error_ = "JSON nested too deeply at offset " + std::to_string(p_ - begin_);
    return JsonValue();
  }

  JsonValue parseObject(int depth) {
    if (depth > kJsonMaxDepth) return tooDeep();
    ++p_;  // {
    size_t mark = members_.size();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return JsonArena::makeObject(nullptr, 0);
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return failed("looking for beginning of object key string");
      JsonValue name = parseString();
      if (failed_) return JsonValue();
      skipSpace();
      if (p_ == end_ || *p_ != ':') return failed("after object key");
      ++p_;
      skipSpace();
      JsonValue value = parseValue(depth);
      if (failed_) return JsonValue();
      if constexpr (Build) {
        // Field by field: a member built whole went through the stack in
        // halves and was read back in one piece, which stalls the store.
        JsonMember& m = members_.emplace_back();
        m.name = name.asString();
        m.value = value;
      }
      skipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        break;
      }
      return failed("after object key:value pair");
    }
    if constexpr (!Build) {
      return JsonValue::emptyObject();  // only its kind counts
    } else {
      size_t n = members_.size() - mark;
      const JsonMember* staged = members_.data() + mark;
      auto* m = static_cast<JsonMember*>(arena_->allocate(n * sizeof(JsonMember)));
      size_t kept = n;
      if (sameShape(staged, n)) {
        for (size_t i = 0; i < n; ++i) m[i] = staged[shape_.order[i]];
      } else {
        std::memcpy(static_cast<void*>(m), staged, n * sizeof(JsonMember));
        kept = sortMembers(m, n);
        if (kept == n) rememberShape(staged, m, n);
      }
      members_.resize(mark);
      return JsonArena::makeObject(m, kept);
    }
  }

  // Records are objects of a few members written in the same order each
  // time: the order that sorted the last such object sorts the next one
  // with the same names, without comparing names with each other.
  static constexpr size_t kShapeMembers = 8;
  struct Shape {
    size_t size = 0;                        // 0: none yet
    std::string_view names[kShapeMembers];  // in the order written
    uint8_t order[kShapeMembers];           // sorted position -> written position
  };
  Shape shape_;

  bool sameShape(const JsonMember* staged, size_t n) const {
    if (n != shape_.size) return false;
    for (size_t i = 0; i < n; ++i)
      if (!detail::sameText(staged[i].name, shape_.names[i])) return false;
    return true;
  }

  // `sorted` is `staged` sorted, with no repeated name.
  void rememberShape(const JsonMember* staged, const JsonMember* sorted, size_t n) {
    if (n < 2 || n > kShapeMembers) return;
    for (size_t i = 0; i < n; ++i) {
      shape_.names[i] = staged[i].name;
      for (size_t j = 0; j < n; ++j)
        if (sorted[i].name.data() == staged[j].name.data()) shape_.order[i] = static_cast<uint8_t>(j);
    }
    shape_.size = n;
  }

  JsonValue parseArray(int depth) {
    if (depth > kJsonMaxDepth) return tooDeep();
    ++p_;  // [
    size_t mark = elements_.size();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return JsonArena::makeArray(nullptr, 0);
    }
    for (;;) {
      JsonValue value = parseValue(depth);
      if (failed_) return JsonValue();
      if constexpr (Build) elements_.emplace_back() = value;  // as for members
      skipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        break;
      }
      return failed("after array element");
    }
    if constexpr (!Build) {
      return JsonValue::emptyArray();
    } else {
      size_t n = elements_.size() - mark;
      auto* e = static_cast<JsonValue*>(arena_->allocate(n * sizeof(JsonValue)));
      std::memcpy(static_cast<void*>(e), elements_.data() + mark, n * sizeof(JsonValue));
      elements_.resize(mark);
      return JsonArena::makeArray(e, n);
    }
  }

  // Most strings hold neither escapes nor invalid UTF-8: their value is the
  // very bytes between the quotes, taken from the arena's copy of the text.
  // The others are rebuilt byte by byte.
  JsonValue parseString() {
    const unsigned char* start = ++p_;  // after the opening quote
    const unsigned char* q = start;
    for (;;) {
      q = skipPlain(q, end_);
      if (q == end_) {
        p_ = q;
        return failed("in string literal");
      }
      uint8_t c = kDecode.cls[*q];
      if (c == kQuote) {
        if constexpr (Build) {
          p_ = q + 1;
          if (q > copied_) copyUpTo(q);
          return JsonArena::makeString(copy_ + (start - begin_), static_cast<size_t>(q - start));
        } else {
          p_ = q + 1;
          return JsonArena::makeString(nullptr, 0);
        }
      }
      if (c == kHigh) {
        // Text in another script: its sequences mostly follow each other.
        size_t n;
        while ((n = utf8Length(q, end_)) != 0) {
          q += n;
          if (q == end_ || *q < 0x80) break;
        }
        if (n != 0) continue;
      }
      if (c == kControl) {
        p_ = q;
        return failed("in string literal");
      }
      break;  // an escape or invalid UTF-8
    }
    scratch_.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start));
    p_ = q;
    for (;;) {
      if (p_ == end_) return failed("in string literal");
      unsigned char b = *p_;
      switch (kDecode.cls[b]) {
        case kPlain:
          scratch_ += static_cast<char>(b);
          ++p_;
          break;
        case kQuote: {
          ++p_;
          if constexpr (Build) {
            std::string_view s = arena_->copy(scratch_);
            return JsonArena::makeString(s.data(), s.size());
          } else {
            return JsonArena::makeString(nullptr, 0);
          }
        }
        case kControl:
          return failed("in string literal");
        case kHigh: {
          size_t n = utf8Length(p_, end_);
          if (n == 0) {
            scratch_ += kReplacement;
            ++p_;
          } else {
            scratch_.append(reinterpret_cast<const char*>(p_), n);
            p_ += n;
          }
          break;
        }
        case kBackslash:
          if (!parseEscape()) return JsonValue();
          break;
      }
    }
  }

  // Reads four hex digits after "\u" at p_ (which points at the 'u').
  bool hex4(const unsigned char* at, uint32_t& v) {
    if (end_ - at < 5) return false;
    v = 0;
    for (int i = 1; i <= 4; ++i) {
      unsigned c = at[i];
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      v = v * 16 + d;
    }
    return true;
  }

  bool parseEscape() {
    ++p_;  // the backslash
    if (p_ == end_) return fail("in string escape code");
    char c = static_cast<char>(*p_);
    switch (c) {
      case '"':
      case '\\':
      case '/':
        scratch_ += c;
        ++p_;
        return true;
      case 'b':
        scratch_ += '\b';
        ++p_;
        return true;
      case 'f':
        scratch_ += '\f';
        ++p_;
        return true;
      case 'n':
        scratch_ += '\n';
        ++p_;
        return true;
      case 'r':
        scratch_ += '\r';
        ++p_;
        return true;
      case 't':
        scratch_ += '\t';
        ++p_;
        return true;
      case 'u':
        break;
      default:
        return fail("in string escape code");
    }
    uint32_t cp;
    if (!hex4(p_, cp)) {
      // Point at the first byte that is not a hex digit.
      ++p_;
      while (p_ != end_ && std::isxdigit(*p_)) ++p_;
      return fail("in \\u hexadecimal character escape");
    }
    p_ += 5;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it; alone it
      // is U+FFFD and whatever follows is read on its own.
      uint32_t low;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 1, low) && low >= 0xDC00 && low <= 0xDFFF) {
        p_ += 6;
        addUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      cp = 0xFFFD;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    addUtf8(cp);
    return true;
  }

  // The value of the eight bytes at p when all are decimal digits.
  static bool eightDigits(const unsigned char* p, uint64_t& value) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ull;
    // '0'..'9' are 0x30..0x39: high nibble 3, and adding 6 keeps it at 3.
    if (((x & kHighNibbles) | (((x + 0x0606060606060606ull) & kHighNibbles) >> 4)) != 0x3333333333333333ull)
      return false;
    x -= 0x3030303030303030ull;
    x = x * 10 + (x >> 8);  // pairs of digits
    x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    value = static_cast<uint32_t>(x);
    return true;
  }

  JsonValue parseNumber() {
    const unsigned char* start = p_;
    const unsigned char* q = p_;
    bool negative = false;
    if (*q == '-') {
      negative = true;
      ++q;
    }
    if (q == end_ || *q < '0' || *q > '9') {
      p_ = q;
      return failed("in numeric literal");
    }
    const unsigned char* digits = q;
    uint64_t mantissa = 0;
    if (*q == '0') {
      ++q;
    } else {
      // Eight digits at a time while they last (times in milliseconds have
      // thirteen). Past 16 digits the mantissa is not used.
      if constexpr (std::endian::native == std::endian::little) {
        uint64_t eight;
        while (end_ - q >= 8 && q - digits < 16 && eightDigits(q, eight)) {
          mantissa = mantissa * 100000000 + eight;
          q += 8;
        }
      }
      while (q != end_ && *q >= '0' && *q <= '9') {
        mantissa = mantissa * 10 + (*q - '0');
        ++q;
      }
    }
    size_t intDigits = static_cast<size_t>(q - digits);
    bool plainInteger = true;
    if (q != end_ && *q == '.') {
      plainInteger = false;
      ++q;
      if (q == end_ || *q < '0' || *q > '9') {
        p_ = q;
        return failed("after decimal point in numeric literal");
      }
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      plainInteger = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || *q < '0' || *q > '9') {
        p_ = q;
        return failed("in exponent of numeric literal");
      }
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    p_ = q;
    // Up to 15 digits an integer is exact as a double: no rounding to do.
    if (plainInteger && intDigits <= 15) {
      double d = static_cast<double>(mantissa);
      return JsonValue::number(negative ? -d : d);
    }
    double d = 0;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(q);
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large has no double.
      if (tooLarge(digits, q)) {
        p_ = start;
        // The message quotes at most the number's first 200 characters: it
        // goes back to the client, and the number may be megabytes long.
        constexpr ptrdiff_t kShown = 200;
        std::string shown(first, std::min(last - first, kShown));
        if (last - first > kShown) shown += "...";
        error_ = "number " + shown + " is out of range at offset " + std::to_string(start - begin_);
        failed_ = true;
        return JsonValue();
      }
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last) {
      p_ = start;
      return failed("in numeric literal");
    }
    return JsonValue::number(d);
  }

  // Whether a number that does not fit a double is too large (rather than too
  // small): its decimal exponent, counted from the first non-zero digit, is
  // positive. [digits, end) is the number without its sign.
  static bool tooLarge(const unsigned char* digits, const unsigned char* end) {
    long long pointPos = 0;  // digits before the point, after leading zeros
    long long firstNonZero = -1;
    long long index = 0;
    const unsigned char* q = digits;
    bool afterPoint = false;
    for (; q != end && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        afterPoint = true;
        continue;
      }
      if (*q != '0' && firstNonZero < 0) firstNonZero = index;
      ++index;
      if (!afterPoint) ++pointPos;
    }
    if (firstNonZero < 0) return false;  // zero
    long long exp = 0;
    if (q != end) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      for (; q != end; ++q) exp = std::min<long long>(exp * 10 + (*q - '0'), 1000000000);
      if (neg) exp = -exp;
    }
    return pointPos - firstNonZero + exp > 0;
  }
};

Result<Json> decodeJSON(std::string_view text) {
  if (text.size() >= UINT32_MAX) return Status::error("the JSON text is too large");
  // Parsed record documents take about 2.8 times the text's size: one block
  // of 3 times spares further blocks. Untouched pages of it cost nothing.
  auto arena = std::make_shared<JsonArena>(text.size() * 3 + 1024);
  JsonParser<true> parser(text, arena.get());
  Result<JsonValue> root = parser.parseDocument();
  if (!root.isOk()) return root.status();
  return Json(std::move(arena), *root);
}

namespace {

// Which top-level values are documents: objects and null.
Status documentKind(JsonKind kind) {
  switch (kind) {
    case JsonKind::object:
    case JsonKind::null:
      return {};
    case JsonKind::array:
      return Status::error("the document is an array, not an object");
    case JsonKind::string:
      return Status::error("the document is a string, not an object");
    case JsonKind::number:
      return Status::error("the document is a number, not an object");
    case JsonKind::boolean:
      return Status::error("the document is a boolean, not an object");
  }
  return Status::error("the document is not an object");
}

}  // namespace

Result<Json> decodeObj(std::string_view text) {
  if (text.empty()) return Json(nullptr, JsonValue::emptyObject());
  Result<Json> doc = decodeJSON(text);
  if (!doc.isOk()) return doc;
  if (Status st = documentKind(doc->value().kind()); !st.isOk()) return st;
  if (doc->value().isNull()) return Json(nullptr, JsonValue::emptyObject());
  return doc;
}

Status checkObj(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() >= UINT32_MAX) return Status::error("the JSON text is too large");
  JsonParser<false> parser(text, nullptr);
  Result<JsonValue> root = parser.parseDocument();
  if (!root.isOk()) return root.status();
  return documentKind(root->kind());
}

bool sameJSON(std::string_view a, std::string_view b) {
  Result<Json> x = decodeObj(a);
  if (!x.isOk()) return false;
  if (a == b) return true;  // the same bytes decode the same
  Result<Json> y = decodeObj(b);
  return y.isOk() && x->value() == y->value();
}

DecodeAside::DecodeAside(std::string_view text, bool aside) : result_(Status::error("not decoded")) {
  if (aside) {
    try {
      thread_ = std::thread([this, text] {
        try {
          result_ = decodeObj(text);
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: decoded here.
    }
  }
  result_ = decodeObj(text);
}

DecodeAside::~DecodeAside() {
  if (thread_.joinable()) thread_.join();
}

Result<Json> DecodeAside::take() {
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(failure_);
  return std::move(result_);
}

}  // namespace brovik
