// JSON values: lookup, deep equality, and the arena they live in.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/memory.h"
#include "store/json.h"
#include "store/json_detail.h"

namespace brovik {

namespace {

// Byte order of names, inlined: member names are a few bytes long, shorter
// than what a call to memcmp is worth.
inline bool nameLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])  // most names differ at once
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

bool lessByName(const JsonMember& a, const JsonMember& b) { return nameLess(a.name, b.name); }

}  // namespace

size_t jsondetail::sortMembers(JsonMember* m, size_t n) {
  size_t i = 1;
  while (i < n && nameLess(m[i - 1].name, m[i].name)) ++i;
  if (i >= n) return n;  // sorted, no repeated name
  if (n <= 24) {
    // Insertion sort: stable, in place, and quickest for the few members
    // of a record.
    for (; i < n; ++i) {
      JsonMember x = m[i];
      size_t j = i;
      for (; j > 0 && nameLess(x.name, m[j - 1].name); --j) m[j] = m[j - 1];
      m[j] = x;
    }
  } else {
    std::stable_sort(m, m + n, lessByName);
  }
  size_t out = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && detail::sameText(m[k].name, m[k + 1].name)) continue;  // a later one counts
    m[out++] = m[k];
  }
  return out;
}

const JsonValue* JsonValue::find(std::string_view name) const {
  if (kind_ != JsonKind::object) return nullptr;
  const JsonMember* first = obj_;
  const JsonMember* last = obj_ + size_;
  if (size_ <= 8) {
    for (const JsonMember* m = first; m != last; ++m)
      if (detail::sameText(m->name, name)) return &m->value;
    return nullptr;
  }
  const JsonMember* it =
      std::lower_bound(first, last, name, [](const JsonMember& m, std::string_view n) { return m.name < n; });
  return it != last && it->name == name ? &it->value : nullptr;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonKind::null:
      return true;
    case JsonKind::boolean:
      return a.size_ == b.size_;
    case JsonKind::number:
      return a.num_ == b.num_;
    case JsonKind::string:
      return detail::sameText({a.str_, a.size_}, {b.str_, b.size_});
    case JsonKind::array:
      if (a.size_ != b.size_) return false;
      if (a.arr_ == b.arr_) return true;
      for (uint32_t i = 0; i < a.size_; ++i)
        if (!(a.arr_[i] == b.arr_[i])) return false;
      return true;
    case JsonKind::object:
      if (a.size_ != b.size_) return false;
      if (a.obj_ == b.obj_) return true;
      for (uint32_t i = 0; i < a.size_; ++i)
        if (!detail::sameText(a.obj_[i].name, b.obj_[i].name) || !(a.obj_[i].value == b.obj_[i].value)) return false;
      return true;
  }
  return false;
}

// The arena.

JsonArena::JsonArena(size_t firstBlock) : next_(std::max<size_t>(firstBlock, 256)) {}

// Large blocks come from the platform's allocator for them (huge pages where
// the system offers them: faulting in fresh 4 KiB pages one by one costs more
// than parsing into them; an 8 MiB document fills about 23 MB of nodes).
char* JsonArena::newBlock(size_t& size) {
  void* p = allocateLargeBlock(size);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void JsonArena::FreeBlock::operator()(char* p) const { freeLargeBlock(p, size); }

void* JsonArena::allocateBlock(size_t bytes) {
  size_t size = std::max(bytes, next_);
  // The memory is left untouched: pages are only faulted in as the bump
  // pointer reaches them.
  char* block = newBlock(size);
  blocks_.push_back({std::unique_ptr<char, FreeBlock>(block, FreeBlock{size}), size});
  cur_ = block + bytes;
  left_ = size - bytes;
  used_ += bytes;
  next_ = std::min<size_t>(size * 2, size_t{64} << 20);
  return block;
}

std::string_view JsonArena::copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* p = static_cast<char*>(allocate(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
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
  return makeObject(p, jsondetail::sortMembers(p, members.size()));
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

}  // namespace brovik
