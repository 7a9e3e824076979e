// JSON values, decoding, deep equality and the one byte-exact serialiser of
// the program (the merge, and every place that writes a document).
//
// Why not nlohmann/json here: the three-way merge must handle three 8 MiB
// documents at 300 MB/s of input, while nlohmann's tree is built at about
// 100 MB/s and costs as much again to free; it also refuses invalid UTF-8,
// which documents may carry and which we turn into U+FFFD, and its dump writes
// neither the escapes nor the number forms that stored documents use. So
// values live in an arena (a few large blocks, freed at once), objects keep
// their members sorted by name (equality and writing are then linear), and
// a small recursive-descent parser fills it.
//
// Values are immutable once built and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"

namespace brovik {

namespace detail {
// Byte equality, inlined for the short texts (names, ids, day keys) that
// equality and the merge compare by the million; a call to memcmp costs
// more than the comparison itself.
inline bool sameText(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (p == q || n == 0) return true;
  if (n > 16) return std::memcmp(p, q, n) == 0;
  uint64_t x, y;
  if (n >= 8) {
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
    std::memcpy(&x, p + n - 8, 8);  // overlaps the first 8 when n < 16
    std::memcpy(&y, q + n - 8, 8);
    return x == y;
  }
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}
}  // namespace detail

enum class JsonKind : uint8_t { null, boolean, number, string, array, object };

struct JsonMember;
class JsonArena;
namespace jsondetail {
enum class ParseMode : uint8_t;
}

// One JSON value: 16 bytes, trivially copyable. A string, array or object
// points into a JsonArena, which must outlive the value (Json below pairs a
// value with its arena).
class JsonValue {
 public:
  JsonValue() : num_(0), size_(0), kind_(JsonKind::null) {}  // null
  static JsonValue boolean(bool b) {
    JsonValue v;
    v.kind_ = JsonKind::boolean;
    v.size_ = b ? 1 : 0;
    return v;
  }
  static JsonValue number(double d) {
    JsonValue v;
    v.kind_ = JsonKind::number;
    v.num_ = d;
    return v;
  }
  // Empty containers need no arena.
  static JsonValue emptyObject() {
    JsonValue v;
    v.kind_ = JsonKind::object;
    v.obj_ = nullptr;
    return v;
  }
  static JsonValue emptyArray() {
    JsonValue v;
    v.kind_ = JsonKind::array;
    v.arr_ = nullptr;
    return v;
  }

  JsonKind kind() const { return kind_; }
  bool isNull() const { return kind_ == JsonKind::null; }
  bool isBool() const { return kind_ == JsonKind::boolean; }
  bool isNumber() const { return kind_ == JsonKind::number; }
  bool isString() const { return kind_ == JsonKind::string; }
  bool isArray() const { return kind_ == JsonKind::array; }
  bool isObject() const { return kind_ == JsonKind::object; }

  // Each accessor answers for its own kind only: false, 0, "" or empty
  // otherwise.
  bool asBool() const { return kind_ == JsonKind::boolean && size_ != 0; }
  double asNumber() const { return kind_ == JsonKind::number ? num_ : 0.0; }
  std::string_view asString() const {
    return kind_ == JsonKind::string ? std::string_view(str_, size_) : std::string_view();
  }
  std::span<const JsonValue> elements() const {
    return kind_ == JsonKind::array ? std::span<const JsonValue>(arr_, size_) : std::span<const JsonValue>();
  }
  // Object members in ascending byte order of their names, names unique.
  std::span<const JsonMember> members() const;

  // The member `name` of an object, or nullptr (also for non-objects).
  const JsonValue* find(std::string_view name) const;

  // Deep structural equality: numbers as doubles (1 == 1.0),
  // strings byte for byte, objects regardless of member order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  friend class JsonArena;
  union {
    double num_;
    const char* str_;
    const JsonValue* arr_;
    const JsonMember* obj_;
  };
  uint32_t size_;  // string bytes, elements, members; 0/1 for a boolean
  JsonKind kind_;
};

struct JsonMember {
  std::string_view name;
  JsonValue value;
};

inline std::span<const JsonMember> JsonValue::members() const {
  return kind_ == JsonKind::object ? std::span<const JsonMember>(obj_, size_) : std::span<const JsonMember>();
}

// Storage for values: a bump allocator over a few large blocks, all freed
// with the arena. It can keep other arenas alive, so that a value built here
// may point into values of other arenas (a merge result into its inputs).
class JsonArena {
 public:
  explicit JsonArena(size_t firstBlock = 4096);
  JsonArena(const JsonArena&) = delete;
  JsonArena& operator=(const JsonArena&) = delete;

  // A copy of the bytes, as they are (the serialiser repairs invalid UTF-8).
  JsonValue string(std::string_view bytes);
  // A copy of the elements (their contents are not copied).
  JsonValue array(std::span<const JsonValue> elements);
  // A copy of the members with copied names, sorted; for a repeated name
  // the last one counts.
  JsonValue object(std::span<const JsonMember> members);
  // As object(), but the names are not copied: they must outlive the arena
  // (live in it or in an arena it keeps).
  JsonValue objectWithNames(std::span<const JsonMember> members);

  // Keeps `other` alive as long as this arena lives.
  void keep(std::shared_ptr<const JsonArena> other);

  // Raw storage, for the parser and the merge.
  void* allocate(size_t bytes) {  // 8-byte aligned
    bytes = (bytes + 7) & ~size_t{7};
    if (bytes > left_) return allocateBlock(bytes);
    void* p = cur_;
    cur_ += bytes;
    left_ -= bytes;
    used_ += bytes;
    return p;
  }
  std::string_view copy(std::string_view bytes);
  size_t bytesUsed() const { return used_; }

 private:
  struct FreeBlock {
    size_t size;
    void operator()(char* p) const;
  };
  struct Block {
    std::unique_ptr<char, FreeBlock> data;
    size_t size;
  };
  static char* newBlock(size_t& size);
  void* allocateBlock(size_t bytes);  // allocate() when the block is full
  std::vector<Block> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_;
  size_t used_ = 0;
  std::vector<std::shared_ptr<const JsonArena>> kept_;

  template <jsondetail::ParseMode>
  friend class JsonParser;
  static JsonValue makeString(const char* p, size_t n) {
    JsonValue v = sized(JsonKind::string, n);
    v.str_ = p;
    return v;
  }
  static JsonValue makeArray(const JsonValue* p, size_t n) {
    JsonValue v = sized(JsonKind::array, n);
    v.arr_ = p;
    return v;
  }
  static JsonValue makeObject(const JsonMember* p, size_t n) {
    JsonValue v = sized(JsonKind::object, n);
    v.obj_ = p;
    return v;
  }
  static JsonValue sized(JsonKind kind, size_t n) {
    JsonValue v;
    v.kind_ = kind;
    v.size_ = static_cast<uint32_t>(n);
    return v;
  }
};

// A value together with the arena it lives in: cheap to copy (a shared
// pointer), immutable, safe to hand to other threads.
class Json {
 public:
  Json() = default;  // null
  Json(std::shared_ptr<const JsonArena> arena, JsonValue root) : arena_(std::move(arena)), root_(root) {}

  const JsonValue& value() const { return root_; }
  const JsonValue& operator*() const { return root_; }
  const JsonValue* operator->() const { return &root_; }
  const std::shared_ptr<const JsonArena>& arena() const { return arena_; }

 private:
  std::shared_ptr<const JsonArena> arena_;
  JsonValue root_;
};

// The deepest nesting of arrays and objects that decoding accepts. Record
// documents nest 4 deep; the limit keeps the recursive steps (decoding,
// equality, serialising, merging) well inside a thread's stack.
inline constexpr int kJsonMaxDepth = 1000;

// Any JSON text (one value, surrounded by optional whitespace). Strings may
// hold invalid UTF-8: each byte that does not begin a well-formed sequence
// becomes U+FFFD, as does an unpaired \uD800-\uDFFF escape. Numbers are read
// as doubles (rounded to nearest); a number too large for a double is an
// error, one too small becomes 0. Duplicate member names: the last counts.
Result<Json> decodeJSON(std::string_view text);

// A record document: the empty text and `null` give an empty object; an
// array, string, number or boolean is refused, as is a syntax error.
Result<Json> decodeObj(std::string_view text);

// Decoding texts that mostly repeat one another, as the three sides of a
// merge do. One text is decoded as the reference, the others like it: each
// of their arrays and objects whose bytes repeat those of its counterpart
// in the reference (at the same place in the structure: the member of the
// same name, a neighbouring list position) is the reference's value rather
// than a decoded copy. An unchanged entry then costs one comparison of its
// bytes, takes no memory of its own, and equality with its counterpart is
// immediate.
//
// Unlike decodeObj's, these values point into the texts themselves, not
// into copies: a text must outlive the values decoded from it, and the
// reference's text outlive those of every text decoded like it.
// Thread-safe (decodeLike may run on several threads at once).
class JsonReference {
 public:
  // decodeObj(text): the same verdict, the same error, an equal value.
  static Result<JsonReference> decode(std::string_view text);
  const Json& doc() const { return doc_; }
  // decodeObj(text), likewise, built against the reference; the result
  // keeps the reference's values alive.
  Result<Json> decodeLike(std::string_view text) const;

 private:
  JsonReference(Json doc, std::string_view text) : doc_(std::move(doc)), text_(text) {}
  Json doc_;
  std::string_view text_;
};

// decodeObj of one text (or `like->decodeLike`, when `like` is given) on a
// second thread, so that the caller can decode another meanwhile: for large
// documents, where decoding is most of the work. Where no thread can be
// had, or `aside` is false, the text is decoded at once on the calling
// thread. The text (and `like`) must outlive the object; the destructor
// waits for the thread.
class DecodeAside {
 public:
  DecodeAside(std::string_view text, bool aside, const JsonReference* like = nullptr);
  ~DecodeAside();
  DecodeAside(const DecodeAside&) = delete;
  DecodeAside& operator=(const DecodeAside&) = delete;
  // The result, once the decode is done (call once). What the decode threw
  // (out of memory) is thrown here.
  Result<Json> take();

 private:
  std::thread thread_;
  Result<Json> result_;
  std::exception_ptr failure_;
};

// Texts from this size on are worth decoding aside.
inline constexpr size_t kDecodeAsideBytes = 512 << 10;

// Exactly decodeObj's verdict (the same error for a refused text) without
// building any value: for checking a text that is stored as it is.
Status checkObj(std::string_view text);

// The nesting depth whose arrays and objects a check indexes: a record
// document's days, sleeps and naps (the root object is depth 1). A text with
// more of them than one per kCheckIndexBytesPerSpan bytes (and 1,024) gets
// no index (a record document has about one per kilobyte).
inline constexpr int kCheckIndexDepth = 3;
inline constexpr size_t kCheckIndexBytesPerSpan = 128;

// Where the arrays and objects at kCheckIndexDepth of a text that passed
// checkObjLike begin and how long they are, in the order of the text: what
// lets the next check of a text that repeats most of this one (the page
// writes its whole document for every change) skip what it repeats.
// Made only by checkObjLike; belongs to the one text it was made of.
struct JsonCheckIndex {
  struct Span {
    uint32_t begin = 0, length = 0;
  };
  std::vector<Span> spans;
  size_t textSize = 0;  // of the text indexed
};

// checkObj's verdict on `text` (the same error too). With `beforeIndex`, the
// index checkObjLike made of the text `before`, each array and object at the
// indexed depth whose bytes are, at the same place counted from the start
// or from the end of both texts, those of a value in that index is taken
// as checked without being read again. An index of another size than
// `before` is not used. `index`, when given, receives the index of `text`
// (empty when the text is refused or has too many values at that depth).
// Costs no allocation beyond the index.
Status checkObjLike(std::string_view text, std::string_view before, const JsonCheckIndex* beforeIndex,
                    JsonCheckIndex* index);

// Both texts decode with decodeObj and hold equal objects.
bool sameJSON(std::string_view a, std::string_view b);

// Compact JSON: no whitespace, members in ascending byte order of their
// names at every level, strings and numbers as below.
void appendJSON(std::string& out, const JsonValue& v);
std::string encodeJSON(const JsonValue& v);
// The same with a line break before each member and element, `indent`
// repeated per level, "key": value, and empty {} and [] on one line. An empty indent gives the compact form.
void appendJSONIndented(std::string& out, const JsonValue& v, std::string_view indent);

// A JSON string with its quotes. Escapes: \" \\ \b \f \n \r \t; other
// control characters as \u00XX (lower-case hex); "<" ">" "&" as \u003c
// \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; DEL and all other
// characters as they are. Each byte that does not begin a well-formed UTF-8
// sequence (a lone continuation byte, a truncated or overlong sequence, an
// encoded surrogate, anything above U+10FFFF) is written as U+FFFD.
void appendJSONString(std::string& out, std::string_view utf8);

// The fewest significant digits that read back to the same double; plain
// decimal when the magnitude is 0 or in [1e-6, 1e21), otherwise exponent form
// with a sign and no leading zeros (1e+21, 1e-7, 5e-324). Negative zero is
// written "-0": it is the shortest text that reads back to the same double,
// and it equals 0 under the deep equality. Infinities and NaN, which no JSON
// text can hold, are written as null.
void appendJSONNumber(std::string& out, double v);

}  // namespace brovik
