#include "store/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brovik {

// ---------------------------------------------------------------- values

namespace {

bool lessByName(const JsonMember& a, const JsonMember& b) { return a.name < b.name; }

// Sorts members by name in place (stable, so the last of equal names is the
// last written) and drops all but the last of each name. Returns the count.
size_t sortMembers(JsonMember* m, size_t n) {
  bool sorted = true;
  for (size_t i = 1; i < n; ++i) {
    if (!(m[i - 1].name < m[i].name)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return n;
  std::stable_sort(m, m + n, lessByName);
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && m[i].name == m[i + 1].name) continue;  // a later one counts
    m[out++] = m[i];
  }
  return out;
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view name) const {
  if (kind_ != JsonKind::Object) return nullptr;
  const JsonMember* first = obj_;
  const JsonMember* last = obj_ + size_;
  if (size_ <= 8) {
    for (const JsonMember* m = first; m != last; ++m)
      if (detail::sameText(m->name, name)) return &m->value;
    return nullptr;
  }
  const JsonMember* it = std::lower_bound(first, last, name,
                                          [](const JsonMember& m, std::string_view n) { return m.name < n; });
  return it != last && it->name == name ? &it->value : nullptr;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return a.size_ == b.size_;
    case JsonKind::Number:
      return a.num_ == b.num_;
    case JsonKind::String:
      return detail::sameText({a.str_, a.size_}, {b.str_, b.size_});
    case JsonKind::Array:
      if (a.size_ != b.size_) return false;
      if (a.arr_ == b.arr_) return true;
      for (uint32_t i = 0; i < a.size_; ++i)
        if (!(a.arr_[i] == b.arr_[i])) return false;
      return true;
    case JsonKind::Object:
      if (a.size_ != b.size_) return false;
      if (a.obj_ == b.obj_) return true;
      for (uint32_t i = 0; i < a.size_; ++i)
        if (!detail::sameText(a.obj_[i].name, b.obj_[i].name) || !(a.obj_[i].value == b.obj_[i].value)) return false;
      return true;
  }
  return false;
}

// ---------------------------------------------------------------- arena

JsonArena::JsonArena(size_t firstBlock) : next_(std::max<size_t>(firstBlock, 256)) {}

// Large blocks are asked for in huge pages where the system offers them:
// faulting in fresh 4 KiB pages one by one costs more than parsing into them
// (an 8 MiB document fills ≈ 23 MB of nodes, ≈ 5,600 page faults).
constexpr size_t kHugePage = size_t{2} << 20;

char* JsonArena::newBlock(size_t& size) {
#if defined(__linux__)
  if (size >= 2 * kHugePage) {
    size = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* p = std::aligned_alloc(kHugePage, size);
    if (p == nullptr) throw std::bad_alloc();
    madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the block still works
    return static_cast<char*>(p);
  }
#endif
  void* p = std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void JsonArena::FreeBlock::operator()(char* p) const { std::free(p); }

void* JsonArena::allocate(size_t bytes) {
  bytes = (bytes + 7) & ~size_t{7};
  if (bytes > left_) {
    size_t size = std::max(bytes, next_);
    // The memory is left untouched: pages are only faulted in as the bump
    // pointer reaches them.
    char* block = newBlock(size);
    blocks_.push_back({std::unique_ptr<char, FreeBlock>(block), size});
    cur_ = block;
    left_ = size;
    next_ = std::min<size_t>(size * 2, size_t{64} << 20);
  }
  void* p = cur_;
  cur_ += bytes;
  left_ -= bytes;
  used_ += bytes;
  return p;
}

std::string_view JsonArena::copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* p = static_cast<char*>(allocate(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

JsonValue JsonArena::makeString(const char* p, size_t n) {
  JsonValue v;
  v.kind_ = JsonKind::String;
  v.str_ = p;
  v.size_ = static_cast<uint32_t>(n);
  return v;
}

JsonValue JsonArena::makeArray(const JsonValue* p, size_t n) {
  JsonValue v;
  v.kind_ = JsonKind::Array;
  v.arr_ = p;
  v.size_ = static_cast<uint32_t>(n);
  return v;
}

JsonValue JsonArena::makeObject(const JsonMember* p, size_t n) {
  JsonValue v;
  v.kind_ = JsonKind::Object;
  v.obj_ = p;
  v.size_ = static_cast<uint32_t>(n);
  return v;
}

JsonValue JsonArena::string(std::string_view bytes) {
  std::string_view s = copy(bytes);
  return makeString(s.data(), s.size());
}

JsonValue JsonArena::array(std::span<const JsonValue> elements) {
  if (elements.empty()) return makeArray(nullptr, 0);
  auto* p = static_cast<JsonValue*>(allocate(elements.size() * sizeof(JsonValue)));
  std::copy(elements.begin(), elements.end(), p);
  return makeArray(p, elements.size());
}

JsonValue JsonArena::objectWithNames(std::span<const JsonMember> members) {
  if (members.empty()) return makeObject(nullptr, 0);
  auto* p = static_cast<JsonMember*>(allocate(members.size() * sizeof(JsonMember)));
  std::copy(members.begin(), members.end(), p);
  return makeObject(p, sortMembers(p, members.size()));
}

JsonValue JsonArena::object(std::span<const JsonMember> members) {
  JsonValue v = objectWithNames(members);
  auto* p = const_cast<JsonMember*>(v.members().data());
  for (size_t i = 0; i < v.members().size(); ++i) p[i].name = copy(p[i].name);
  return v;
}

void JsonArena::keep(std::shared_ptr<const JsonArena> other) {
  if (other && other.get() != this) kept_.push_back(std::move(other));
}

// ---------------------------------------------------------------- UTF-8

namespace {

// The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the
// byte at p does not begin one. Well-formed excludes overlong forms, encoded
// surrogates (ED A0..BF) and anything above U+10FFFF.
inline size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    unsigned c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    unsigned c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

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
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

struct DecodeTable {
  uint8_t cls[256];
  constexpr DecodeTable() : cls() {
    for (int i = 0; i < 256; ++i) cls[i] = i < 0x20 ? kControl : i >= 0x80 ? kHigh : kPlain;
    cls[static_cast<int>('"')] = kQuote;
    cls[static_cast<int>('\\')] = kBackslash;
  }
};
constexpr DecodeTable kDecode;

}  // namespace

// ---------------------------------------------------------------- parser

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
        arena_(arena) {}

  Result<JsonValue> parseDocument() {
    JsonValue v;
    skipSpace();
    if (!parseValue(v, 0)) return Status::error(error_);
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
  JsonArena* const arena_;           // null without Build
  std::vector<JsonMember> members_;  // members of the open objects, innermost last
  std::vector<JsonValue> elements_;  // elements of the open arrays, innermost last
  std::conditional_t<Build, std::string, NoScratch> scratch_;
  std::string error_;

  void addUtf8(uint32_t cp) {
    if constexpr (Build) appendUtf8(scratch_, cp);
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Records an error about the byte at p_ (or the end) and returns false.
  bool fail(const char* context) {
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
      error_ = std::string("invalid character ") + shown + " " + context + " at offset " +
               std::to_string(p_ - begin_);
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

  bool parseValue(JsonValue& out, int depth) {
    if (p_ == end_) return fail("looking for beginning of value");
    switch (*p_) {
      case '{':
        return parseObject(out, depth + 1);
      case '[':
        return parseArray(out, depth + 1);
      case '"':
        return parseString(out);
      case 't':
        if (!literal("true", 4)) return false;
        out = JsonValue::boolean(true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        out = JsonValue::boolean(false);
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        out = JsonValue();
        return true;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parseNumber(out);
        return fail("looking for beginning of value");
    }
  }

  bool parseObject(JsonValue& out, int depth) {
    if (depth > kJsonMaxDepth) {
      error_ = "JSON nested too deeply at offset " + std::to_string(p_ - begin_);
      return false;
    }
    ++p_;  // {
    size_t mark = members_.size();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = JsonArena::makeObject(nullptr, 0);
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fail("looking for beginning of object key string");
      JsonValue name;
      if (!parseString(name)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return fail("after object key");
      ++p_;
      skipSpace();
      JsonValue value;
      if (!parseValue(value, depth)) return false;
      if constexpr (Build) members_.push_back({name.asString(), value});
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
      return fail("after object key:value pair");
    }
    if constexpr (!Build) {
      out = JsonValue::emptyObject();  // only its kind counts
      return true;
    }
    size_t n = members_.size() - mark;
    auto* m = static_cast<JsonMember*>(arena_->allocate(n * sizeof(JsonMember)));
    std::copy(members_.begin() + static_cast<ptrdiff_t>(mark), members_.end(), m);
    members_.resize(mark);
    out = JsonArena::makeObject(m, sortMembers(m, n));
    return true;
  }

  bool parseArray(JsonValue& out, int depth) {
    if (depth > kJsonMaxDepth) {
      error_ = "JSON nested too deeply at offset " + std::to_string(p_ - begin_);
      return false;
    }
    ++p_;  // [
    size_t mark = elements_.size();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = JsonArena::makeArray(nullptr, 0);
      return true;
    }
    for (;;) {
      JsonValue value;
      if (!parseValue(value, depth)) return false;
      if constexpr (Build) elements_.push_back(value);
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
      return fail("after array element");
    }
    if constexpr (!Build) {
      out = JsonValue::emptyArray();
      return true;
    }
    size_t n = elements_.size() - mark;
    auto* e = static_cast<JsonValue*>(arena_->allocate(n * sizeof(JsonValue)));
    std::copy(elements_.begin() + static_cast<ptrdiff_t>(mark), elements_.end(), e);
    elements_.resize(mark);
    out = JsonArena::makeArray(e, n);
    return true;
  }

  // Most strings hold neither escapes nor invalid UTF-8: they are copied to
  // the arena in one piece. The others are rebuilt byte by byte.
  bool parseString(JsonValue& out) {
    const unsigned char* start = ++p_;  // after the opening quote
    const unsigned char* q = start;
    for (;;) {
      while (q != end_ && kDecode.cls[*q] == kPlain) ++q;
      if (q == end_) {
        p_ = q;
        return fail("in string literal");
      }
      uint8_t c = kDecode.cls[*q];
      if (c == kQuote) {
        if constexpr (Build) {
          std::string_view s = arena_->copy({reinterpret_cast<const char*>(start), static_cast<size_t>(q - start)});
          out = JsonArena::makeString(s.data(), s.size());
        } else {
          out = JsonArena::makeString(nullptr, 0);
        }
        p_ = q + 1;
        return true;
      }
      if (c == kHigh) {
        size_t n = utf8Length(q, end_);
        if (n != 0) {
          q += n;
          continue;
        }
      }
      if (c == kControl) {
        p_ = q;
        return fail("in string literal");
      }
      break;  // an escape or invalid UTF-8
    }
    scratch_.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start));
    p_ = q;
    for (;;) {
      if (p_ == end_) return fail("in string literal");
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
            out = JsonArena::makeString(s.data(), s.size());
          } else {
            out = JsonArena::makeString(nullptr, 0);
          }
          return true;
        }
        case kControl:
          return fail("in string literal");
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
          if (!parseEscape()) return false;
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
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v * 16 + d;
    }
    return true;
  }

  bool parseEscape() {
    ++p_;  // the backslash
    if (p_ == end_) return fail("in string escape code");
    char c = static_cast<char>(*p_);
    switch (c) {
      case '"': case '\\': case '/': scratch_ += c; ++p_; return true;
      case 'b': scratch_ += '\b'; ++p_; return true;
      case 'f': scratch_ += '\f'; ++p_; return true;
      case 'n': scratch_ += '\n'; ++p_; return true;
      case 'r': scratch_ += '\r'; ++p_; return true;
      case 't': scratch_ += '\t'; ++p_; return true;
      case 'u': break;
      default: return fail("in string escape code");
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
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 1, low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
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

  bool parseNumber(JsonValue& out) {
    const unsigned char* start = p_;
    const unsigned char* q = p_;
    bool negative = false;
    if (*q == '-') {
      negative = true;
      ++q;
    }
    if (q == end_ || *q < '0' || *q > '9') {
      p_ = q;
      return fail("in numeric literal");
    }
    const unsigned char* digits = q;
    uint64_t mantissa = 0;
    if (*q == '0') {
      ++q;
    } else {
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
        return fail("after decimal point in numeric literal");
      }
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      plainInteger = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || *q < '0' || *q > '9') {
        p_ = q;
        return fail("in exponent of numeric literal");
      }
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    p_ = q;
    // Up to 15 digits an integer is exact as a double: no rounding to do.
    if (plainInteger && intDigits <= 15) {
      double d = static_cast<double>(mantissa);
      out = JsonValue::number(negative ? -d : d);
      return true;
    }
    double d = 0;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(q);
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large has no double.
      if (tooLarge(digits, q)) {
        p_ = start;
        error_ = "number " + std::string(first, last) + " is out of range at offset " +
                 std::to_string(start - begin_);
        return false;
      }
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last) {
      p_ = start;
      return fail("in numeric literal");
    }
    out = JsonValue::number(d);
    return true;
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
    case JsonKind::Object:
    case JsonKind::Null:
      return {};
    case JsonKind::Array:
      return Status::error("the document is an array, not an object");
    case JsonKind::String:
      return Status::error("the document is a string, not an object");
    case JsonKind::Number:
      return Status::error("the document is a number, not an object");
    case JsonKind::Bool:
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

// ---------------------------------------------------------------- writing

namespace {

// Appends to a string through a raw pointer: the string is grown ahead (to
// twice its size) and cut to what was written at the end, so that single
// characters cost a store, not a call.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), n_(s.size()) {}
  Sink(const Sink&) = delete;
  ~Sink() { s_.resize(n_); }

  // Room for k more bytes; write them, then commit the end.
  char* room(size_t k) {
    if (s_.size() - n_ < k) s_.resize(std::max(s_.size() * 2, n_ + k + 64));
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
    case '"': short_ = '"'; break;
    case '\\': short_ = '\\'; break;
    case '\b': short_ = 'b'; break;
    case '\f': short_ = 'f'; break;
    case '\n': short_ = 'n'; break;
    case '\r': short_ = 'r'; break;
    case '\t': short_ = 't'; break;
    default: break;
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
  // Each input byte becomes at most 6 output bytes (\u00XX; U+FFFD is 3).
  char* o = sink.room(utf8.size() * 6 + 2);
  *o++ = '"';
  const unsigned char* run = p;  // start of bytes not yet written
  auto flush = [&] {
    if (p == run) return;  // also keeps memcpy away from the null data of ""
    std::memcpy(o, run, static_cast<size_t>(p - run));
    o += p - run;
  };
  while (p != end) {
    uint8_t c = kEncode.cls[*p];
    if (c == 0) {
      ++p;
      continue;
    }
    if (c == 2) {
      size_t n = utf8Length(p, end);
      // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript source.
      bool separator = n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n != 0 && !separator) {
        p += n;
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
  flush();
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
    case JsonKind::Null:
      sink.put("null");
      return;
    case JsonKind::Bool:
      sink.put(v.asBool() ? std::string_view("true") : std::string_view("false"));
      return;
    case JsonKind::Number:
      sink.commit(putNumber(sink.room(32), v.asNumber()));
      return;
    case JsonKind::String:
      putString(sink, v.asString());
      return;
    case JsonKind::Array: {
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
    case JsonKind::Object: {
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

std::string toJSON(const JsonValue& v) {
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
