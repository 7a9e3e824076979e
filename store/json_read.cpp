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

// Where an array or object of a reference lies in its text: written in the
// arena right before the members or elements of each non-empty array and
// object that a reference parse builds.
struct Extent {
  uint32_t begin, length;
};
static_assert(sizeof(Extent) % 8 == 0, "members and elements after it stay 8-byte aligned");

// The extent of a non-empty array or object built by a reference parse.
const Extent& extentOf(const JsonValue& v) {
  const void* items = v.isObject() ? static_cast<const void*>(v.members().data()) : v.elements().data();
  return static_cast<const Extent*>(items)[-1];
}

// Asks for the Extent of `v` (a reference's value) to be loaded into the
// cache: the next member's is asked for while this one is compared, as the
// extents lie all over the reference's arena. (A hint without GCC or Clang.)
inline void prefetchExtent(const JsonValue& v) {
#if defined(__GNUC__)
  const void* items = nullptr;
  if (v.isObject() && !v.members().empty()) items = v.members().data();
  if (v.isArray() && !v.elements().empty()) items = v.elements().data();
  if (items != nullptr) __builtin_prefetch(static_cast<const char*>(items) - sizeof(Extent));
#else
  (void)v;
#endif
}

// The length of the common prefix of a[0, n) and b[0, n). Long equal runs
// (unchanged lists) go to memcmp, which the C library runs with vector
// instructions; the word loop then finds the first differing byte.
size_t commonPrefix(const unsigned char* a, const unsigned char* b, size_t n) {
  constexpr size_t kBlock = 256;
  size_t i = 0;
  while (n - i >= kBlock && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  if constexpr (std::endian::native == std::endian::little) {
    while (n - i >= 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + (std::countr_zero(x ^ y) >> 3);
      i += 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The length of the common suffix of the n bytes before a and the n bytes
// before b, found as commonPrefix finds its prefix.
size_t commonSuffix(const unsigned char* a, const unsigned char* b, size_t n) {
  constexpr size_t kBlock = 256;
  size_t i = 0;
  while (n - i >= kBlock && std::memcmp(a - i - kBlock, b - i - kBlock, kBlock) == 0) i += kBlock;
  if constexpr (std::endian::native == std::endian::little) {
    while (n - i >= 8) {
      uint64_t x, y;
      std::memcpy(&x, a - i - 8, 8);
      std::memcpy(&y, b - i - 8, 8);
      if (x != y) return i + (std::countl_zero(x ^ y) >> 3);
      i += 8;
    }
  }
  while (i < n && a[-1 - static_cast<ptrdiff_t>(i)] == b[-1 - static_cast<ptrdiff_t>(i)]) ++i;
  return i;
}

}  // namespace

namespace jsondetail {
// What a parse builds (JsonParser's parameter).
enum class ParseMode : uint8_t {
  check,      // nothing: the text is only checked
  copy,       // values in the arena; strings point into a copy of the text there
  reference,  // strings point into the text itself, and every non-empty array
              // and object records its Extent
  like,       // strings point into the text itself; arrays and objects whose
              // bytes repeat those of their counterpart in a reference are
              // the reference's values
};
}  // namespace jsondetail

using jsondetail::ParseMode;

// Stands in for the string being rebuilt when nothing is built.
struct NoScratch {
  void operator+=(char) {}
  void operator+=(std::string_view) {}
  void append(const char*, size_t) {}
  void assign(const char*, size_t) {}
};

// One grammar for every use: with Build, values are built in the arena;
// without, the text is only checked (same acceptance, same errors), which
// costs no allocation and runs about three times as fast.
//
// A parse like a reference reuses whole arrays and objects. An array or
// object of the text has a counterpart in the reference: the root has the
// root; a member the member of the same name of its object's counterpart;
// an element the element of its array's counterpart after the last one
// reused (or the one after that: an element deleted). When the bytes of the
// counterpart's extent come next in the text, they are the value there:
// equal bytes parse to an equal value, with the same verdict, ending as
// far on. Counterparts sit at the same depth, so the nesting limit holds as
// well. Compared bytes are bounded (budget_), and a comparison that fails
// leaves the equal run it found for the nested values to start from, so the
// comparisons stay linear in the text.
template <ParseMode Mode>
class JsonParser {
  static constexpr bool Build = Mode != ParseMode::check;
  static constexpr bool kCopy = Mode == ParseMode::copy;
  static constexpr bool kReference = Mode == ParseMode::reference;
  static constexpr bool kLike = Mode == ParseMode::like;

 public:
  JsonParser(std::string_view text, JsonArena* arena)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        arena_(arena) {
    if constexpr (kCopy) {
      if (!text.empty()) copy_ = static_cast<char*>(arena->allocate(text.size()));
      copied_ = begin_;
    }
  }

  // For a parse like a reference: its text and root value (built by a
  // reference parse of that text).
  void like(std::string_view refText, const JsonValue& refRoot) {
    ref_ = reinterpret_cast<const unsigned char*>(refText.data());
    refRoot_ = &refRoot;
    // Twice the text: each byte once where its list is unchanged, once more
    // where a comparison ran into a change, and the rest for failed guesses.
    budget_ = 2 * static_cast<int64_t>(end_ - begin_) + 4096;
  }

  // For a check like an earlier text (checkObjLike): that text and the
  // index its check made, and where this text receives its own index.
  void checkLike(std::string_view before, const JsonCheckIndex* beforeIndex, JsonCheckIndex* index) {
    index_ = index;
    indexRoom_ = static_cast<size_t>(end_ - begin_) / kCheckIndexBytesPerSpan + 1024;
    if (beforeIndex == nullptr || before.empty() || beforeIndex->textSize != before.size()) return;
    const auto* b = reinterpret_cast<const unsigned char*>(before.data());
    const size_t n = static_cast<size_t>(end_ - begin_), m = before.size();
    likeIndex_ = beforeIndex;
    prefix_ = commonPrefix(begin_, b, std::min(n, m));
    const size_t suffix = commonSuffix(end_, b + m, std::min(n, m) - prefix_);
    suffixFrom_ = n - suffix;
    suffixDelta_ = static_cast<int64_t>(m) - static_cast<int64_t>(n);
  }

  // The index was given up (too many values at its depth): it is empty.
  bool indexDropped() const { return indexDropped_; }

  Result<JsonValue> parseDocument() {
    skipSpace();
    JsonValue v;
    if (!reuse(refRoot_, v)) v = parseValue(0, refRoot_);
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
  // A parse like a reference: the reference's text and root, what may still
  // be compared, and the last run of equal bytes found: text[from, to)
  // equals ref_[from + delta, to + delta).
  const unsigned char* ref_ = nullptr;
  const JsonValue* refRoot_ = nullptr;
  int64_t budget_ = 0;
  struct Run {
    size_t from = 0, to = 0;
    int64_t delta = 0;
  } run_;
  // A check like an earlier text: the index of that text; both texts agree
  // on [0, prefix_), and this one's [suffixFrom_, end) is the other's
  // suffixDelta_ further on; the next spans of the index to look at, from
  // the start and at the end; and the index of this text, when wanted.
  const JsonCheckIndex* likeIndex_ = nullptr;
  size_t prefix_ = 0;
  size_t suffixFrom_ = SIZE_MAX;
  int64_t suffixDelta_ = 0;
  size_t nextAtStart_ = 0, nextAtEnd_ = 0;
  JsonCheckIndex* index_ = nullptr;
  size_t indexRoom_ = 0;  // spans the index may hold; more and it is dropped
  bool indexDropped_ = false;
  bool indexing_ = false;  // see indexedNow
  // In copy mode, the arena holds a copy of the text, which the strings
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

  [[gnu::always_inline]] void skipSpace() {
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

  // A value; `cp` is its counterpart in the reference (or null).
  JsonValue parseValue(int depth, const JsonValue* cp) {
    if (p_ == end_) return failed("looking for beginning of value");
    switch (*p_) {
      case '{':
        if constexpr (!Build) {
          if (depth + 1 == kCheckIndexDepth && !indexedNow()) return indexed(depth);
        }
        return parseObject(depth + 1, cp);
      case '[':
        if constexpr (!Build) {
          if (depth + 1 == kCheckIndexDepth && !indexedNow()) return indexed(depth);
        }
        return parseArray(depth + 1, cp);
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

  // In a check, an array or object at the indexed depth. Its bytes are
  // taken as checked when they repeat those of a value the earlier text's
  // index holds, at the same place counted from the start or from the end
  // of both texts: equal bytes hold an equal value, with the same verdict,
  // and at the same depth the same nesting limit. It goes into this text's
  // index either way.
  // (Out of line, and parsing through parseValue, so that parseObject and
  // parseArray keep their one caller each and stay inlined there.)
  [[gnu::noinline]] JsonValue indexed(int depth) {
    const size_t at = static_cast<size_t>(p_ - begin_);
    const bool object = *p_ == '{';
    size_t length = repeatedAt(at);
    if (length != 0) {
      p_ += length;
    } else {
      indexing_ = true;
      parseValue(depth, nullptr);
      if (failed_) return JsonValue();
      length = static_cast<size_t>(p_ - begin_) - at;
    }
    if (index_ != nullptr) {
      if (index_->spans.size() < indexRoom_) {
        index_->spans.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(length)});
      } else {
        // A text made of tiny lists: their index would cost about as much
        // memory as the text, for little to skip.
        *index_ = {};
        index_ = nullptr;
        indexDropped_ = true;
      }
    }
    return object ? JsonValue::emptyObject() : JsonValue::emptyArray();
  }

  // True once, for the parse that indexed() asks parseValue for.
  bool indexedNow() {
    const bool now = indexing_;
    indexing_ = false;
    return now;
  }

  // The length of the earlier text's indexed value whose bytes are this
  // text's from `at` on (0: none). The values come in the order of the
  // index, so each lookup goes on from the last.
  size_t repeatedAt(size_t at) {
    if (likeIndex_ == nullptr) return 0;
    const std::vector<JsonCheckIndex::Span>& spans = likeIndex_->spans;
    // The brackets at both ends are looked at too: a cheap guard against an
    // index that is not the earlier text's own.
    auto bracketed = [this](size_t from, size_t length) {
      if (length < 2 || length > static_cast<size_t>(end_ - begin_) - from) return false;
      const unsigned char open = begin_[from], close = begin_[from + length - 1];
      return open == '{' ? close == '}' : open == '[' && close == ']';
    };
    if (at < prefix_) {
      size_t& i = nextAtStart_;
      while (i < spans.size() && spans[i].begin < at) ++i;
      if (i < spans.size() && spans[i].begin == at && at + spans[i].length <= prefix_ && bracketed(at, spans[i].length))
        return spans[i].length;
    } else if (at >= suffixFrom_) {
      // Wholly in the part both texts end with.
      const size_t there = static_cast<size_t>(static_cast<int64_t>(at) + suffixDelta_);
      size_t& i = nextAtEnd_;
      while (i < spans.size() && spans[i].begin < there) ++i;
      if (i < spans.size() && spans[i].begin == there && bracketed(at, spans[i].length)) return spans[i].length;
    }
    return 0;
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

  // In a parse like a reference, takes the counterpart `cp` as the value at
  // p_ when its bytes come next (see the class comment).
  bool reuse(const JsonValue* cp, JsonValue& out) {
    if constexpr (!kLike) {
      return false;
    } else {
      if (cp == nullptr || budget_ <= 0) return false;
      if (cp->isObject() ? cp->members().empty() : !cp->isArray() || cp->elements().empty()) return false;
      const Extent& e = extentOf(*cp);
      const size_t at = static_cast<size_t>(p_ - begin_);
      if (e.length > static_cast<size_t>(end_ - p_)) return false;
      const size_t to = at + e.length;
      const int64_t delta = static_cast<int64_t>(e.begin) - static_cast<int64_t>(at);
      // Bytes the last comparison found equal at this alignment are not
      // compared again.
      const bool inRun = delta == run_.delta && at >= run_.from && at <= run_.to;
      size_t from = inRun ? run_.to : at;
      if (from < to) {
        size_t same = commonPrefix(begin_ + from, ref_ + static_cast<int64_t>(from) + delta, to - from);
        budget_ -= static_cast<int64_t>(same) + 16;
        if (inRun) {
          run_.to = from + same;
        } else {
          run_ = {at, from + same, delta};
        }
        if (from + same != to) return false;
      }
      p_ = begin_ + to;
      out = *cp;
      return true;
    }
  }

  // The counterpart of member `name` in the object `cp` (or null). The
  // members of a record's object mostly come in the order of the
  // reference's: `hint` is where the last one was found, plus one.
  static const JsonValue* memberOf(const JsonValue* cp, std::string_view name, size_t& hint) {
    if (cp == nullptr) return nullptr;
    std::span<const JsonMember> m = cp->members();
    if (hint < m.size() && detail::sameText(m[hint].name, name)) {
      if (hint + 1 < m.size()) prefetchExtent(m[hint + 1].value);
      return &m[hint++].value;
    }
    const JsonMember* it = std::lower_bound(m.data(), m.data() + m.size(), name,
                                            [](const JsonMember& x, std::string_view n) { return x.name < n; });
    if (it == m.data() + m.size() || !detail::sameText(it->name, name)) return nullptr;
    hint = static_cast<size_t>(it - m.data()) + 1;
    return &it->value;
  }

  JsonValue parseObject(int depth, const JsonValue* cp) {
    if (depth > kJsonMaxDepth) return tooDeep();
    [[maybe_unused]] const unsigned char* open = p_;
    [[maybe_unused]] size_t hint = 0;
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
      JsonValue value;
      if constexpr (kLike) {
        const JsonValue* counterpart = memberOf(cp, name.asString(), hint);
        if (!reuse(counterpart, value)) value = parseValue(depth, counterpart);
      } else {
        value = parseValue(depth, nullptr);
      }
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
      auto* m = static_cast<JsonMember*>(allocateItems(n * sizeof(JsonMember), open));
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

  // Room for the members or elements of the array or object that began at
  // `open` and ends at p_; in a reference parse, after its Extent.
  void* allocateItems(size_t bytes, [[maybe_unused]] const unsigned char* open) {
    if constexpr (kReference) {
      auto* e = static_cast<Extent*>(arena_->allocate(sizeof(Extent) + bytes));
      *e = {static_cast<uint32_t>(open - begin_), static_cast<uint32_t>(p_ - open)};
      return e + 1;
    } else {
      return arena_->allocate(bytes);
    }
  }

  JsonValue parseArray(int depth, const JsonValue* cp) {
    if (depth > kJsonMaxDepth) return tooDeep();
    [[maybe_unused]] const unsigned char* open = p_;
    // The elements of the counterpart, and the next one to try.
    [[maybe_unused]] std::span<const JsonValue> cps;
    if constexpr (kLike) {
      if (cp != nullptr) cps = cp->elements();
    }
    [[maybe_unused]] size_t next = 0;
    ++p_;  // [
    size_t mark = elements_.size();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return JsonArena::makeArray(nullptr, 0);
    }
    for (;;) {
      JsonValue value;
      if constexpr (kLike) {
        // The next element, or the one after it (one deleted); otherwise
        // the next stays next (this one changed or was added).
        const JsonValue* guess = next < cps.size() ? &cps[next] : nullptr;
        if (reuse(guess, value)) {
          next += 1;
        } else if (next + 1 < cps.size() && reuse(&cps[next + 1], value)) {
          next += 2;
        } else {
          value = parseValue(depth, guess);
        }
      } else {
        value = parseValue(depth, nullptr);
      }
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
      auto* e = static_cast<JsonValue*>(allocateItems(n * sizeof(JsonValue), open));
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
        if constexpr (kCopy) {
          p_ = q + 1;
          if (q > copied_) copyUpTo(q);
          return JsonArena::makeString(copy_ + (start - begin_), static_cast<size_t>(q - start));
        } else if constexpr (Build) {
          p_ = q + 1;
          return JsonArena::makeString(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start));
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

namespace {

// Any JSON text, parsed in `Mode` into a new arena of first block
// `firstBlock` (a parse like `ref` when it is given).
template <ParseMode Mode>
Result<Json> parseText(std::string_view text, size_t firstBlock, const Json* ref = nullptr,
                       std::string_view refText = {}) {
  if (text.size() >= UINT32_MAX) return Status::error("the JSON text is too large");
  auto arena = std::make_shared<JsonArena>(firstBlock);
  JsonParser<Mode> parser(text, arena.get());
  if (ref != nullptr) {
    parser.like(refText, ref->value());
    arena->keep(ref->arena());
  }
  Result<JsonValue> root = parser.parseDocument();
  if (!root.isOk()) return root.status();
  return Json(std::move(arena), *root);
}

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

// decodeObj's verdict on a decoded text (`doc`, decoded from a non-empty text).
Result<Json> asDocument(Result<Json> doc) {
  if (!doc.isOk()) return doc;
  if (Status st = documentKind(doc->value().kind()); !st.isOk()) return st;
  if (doc->value().isNull()) return Json(nullptr, JsonValue::emptyObject());
  return doc;
}

}  // namespace

Result<Json> decodeJSON(std::string_view text) {
  // Parsed record documents take about 2.8 times the text's size: one block
  // of 3 times spares further blocks. Untouched pages of it cost nothing.
  return parseText<ParseMode::copy>(text, text.size() * 3 + 1024);
}

Result<Json> decodeObj(std::string_view text) {
  if (text.empty()) return Json(nullptr, JsonValue::emptyObject());
  return asDocument(decodeJSON(text));
}

Result<JsonReference> JsonReference::decode(std::string_view text) {
  if (text.empty()) return JsonReference(Json(nullptr, JsonValue::emptyObject()), text);
  // Without the copy of the text, and with an Extent per array and object,
  // record documents take about 2.1 times the text's size.
  Result<Json> doc = asDocument(parseText<ParseMode::reference>(text, text.size() * 9 / 4 + 1024));
  if (!doc.isOk()) return doc.status();
  return JsonReference(std::move(*doc), text);
}

Result<Json> JsonReference::decodeLike(std::string_view text) const {
  if (text.empty()) return Json(nullptr, JsonValue::emptyObject());
  // Mostly what changed, and the objects and arrays above it: start small.
  return asDocument(parseText<ParseMode::like>(text, std::max<size_t>(text.size() / 16, 4096), &doc_, text_));
}

Status checkObj(std::string_view text) { return checkObjLike(text, {}, nullptr, nullptr); }

Status checkObjLike(std::string_view text, std::string_view before, const JsonCheckIndex* beforeIndex,
                    JsonCheckIndex* index) {
  if (index != nullptr) *index = {};
  if (text.empty()) return {};
  if (text.size() >= UINT32_MAX) return Status::error("the JSON text is too large");
  JsonParser<ParseMode::check> parser(text, nullptr);
  parser.checkLike(before, beforeIndex, index);
  Result<JsonValue> root = parser.parseDocument();
  Status st = root.isOk() ? documentKind(root->kind()) : root.status();
  if (index != nullptr) {
    if (st.isOk() && !parser.indexDropped())
      index->textSize = text.size();
    else
      *index = {};
  }
  return st;
}

bool sameJSON(std::string_view a, std::string_view b) {
  Result<Json> x = decodeObj(a);
  if (!x.isOk()) return false;
  if (a == b) return true;  // the same bytes decode the same
  Result<Json> y = decodeObj(b);
  return y.isOk() && x->value() == y->value();
}

DecodeAside::DecodeAside(std::string_view text, bool aside, const JsonReference* like)
    : result_(Status::error("not decoded")) {
  auto decode = [text, like] { return like != nullptr ? like->decodeLike(text) : decodeObj(text); };
  if (aside) {
    try {
      thread_ = std::thread([this, decode] {
        try {
          result_ = decode();
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: decoded here.
    }
  }
  result_ = decode();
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
