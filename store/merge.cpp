#include "store/merge.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace brovik {

namespace {

// The tables of a merge grow with the documents (tens of MB for the
// largest): in large blocks, which fault in 2 MiB at a time where the
// system offers huge pages and are given back to the system afterwards.
template <class T>
using BigVector = std::vector<T, LargeBlockAllocator<T>>;

template <class T>
bool sameOrBothAbsent(const T* a, const T* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a == b || *a == *b;
}

template <class T>
const T* pickOf(const T* base, const T* ours, const T* theirs) {
  if (sameOrBothAbsent(ours, theirs)) return ours;
  if (sameOrBothAbsent(ours, base)) return theirs;  // only theirs changed
  return ours;
}

// Calls fn(name, base, ours, theirs) for every member name of the three
// objects in ascending order, with nullptr where a side lacks the member.
template <class Fn>
void forEachName(const JsonValue& base, const JsonValue& ours, const JsonValue& theirs, Fn&& fn) {
  auto b = base.members(), o = ours.members(), t = theirs.members();
  size_t i = 0, j = 0, k = 0;
  while (i < b.size() || j < o.size() || k < t.size()) {
    std::string_view name;
    bool have = false;
    auto consider = [&](std::span<const JsonMember> s, size_t at) {
      if (at < s.size() && (!have || s[at].name < name)) {
        name = s[at].name;
        have = true;
      }
    };
    consider(b, i);
    consider(o, j);
    consider(t, k);
    const JsonValue* bv = i < b.size() && b[i].name == name ? &b[i++].value : nullptr;
    const JsonValue* ov = j < o.size() && o[j].name == name ? &o[j++].value : nullptr;
    const JsonValue* tv = k < t.size() && t[k].name == name ? &t[k++].value : nullptr;
    fn(name, bv, ov, tv);
  }
}

// The value itself when it is an object, else the empty object.
JsonValue objectOrEmpty(const JsonValue* v) { return v != nullptr && v->isObject() ? *v : JsonValue::emptyObject(); }

bool hasId(const JsonValue& entry) {
  const JsonValue* id = entry.find("id");
  return id != nullptr && id->isString() && !id->asString().empty();
}

// An entry's identity: its "id" when that is a non-empty string, else "~",
// the bucket key and the entry's written text (built in `scratch`; the view
// is valid until scratch changes).
std::string_view identityOf(std::string_view bucket, const JsonValue& entry, std::string& scratch) {
  const JsonValue* id = entry.find("id");
  if (id != nullptr && id->isString() && !id->asString().empty()) return id->asString();
  scratch.clear();
  scratch += '~';
  scratch.append(bucket);
  appendJSON(scratch, entry);
  return scratch;
}

double sortKey(const JsonValue& entry) {
  if (const JsonValue* t = entry.find("t"); t != nullptr && t->isNumber()) return t->asNumber();
  if (const JsonValue* s = entry.find("start"); s != nullptr && s->isNumber()) return s->asNumber();
  return 0;
}

// Text -> number, by open addressing: faster than std::unordered_map for the
// hundreds of thousands of identities of a large document. The text of
// number v is keys[v]; a cell holds only a hash and a number, so the table
// stays small (fewer fresh pages and cache misses).
class TextIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  TextIndex(size_t expected, const BigVector<std::string_view>& keys) : keys_(keys) {
    size_t cap = 16;
    while (cap * 7 < expected * 10) cap *= 2;
    cells_.assign(cap, Cell{});
  }

  // The number of `text`, or kNone; then remembers where to add it.
  uint32_t find(std::string_view text) {
    hash_ = static_cast<uint32_t>(std::hash<std::string_view>{}(text));
    size_t mask = cells_.size() - 1;
    for (size_t i = hash_ & mask;; i = (i + 1) & mask) {
      const Cell& c = cells_[i];
      if (c.value == kNone) {
        free_ = i;
        return kNone;
      }
      if (c.hash == hash_ && detail::sameText(keys_[c.value], text)) return c.value;
    }
  }

  // Adds the number of the text that the last find did not find.
  void add(uint32_t value) {
    cells_[free_] = {hash_, value};
    if (++count_ * 10 > cells_.size() * 7) grow();
  }

 private:
  struct Cell {
    uint32_t hash = 0;
    uint32_t value = kNone;
  };
  const BigVector<std::string_view>& keys_;
  BigVector<Cell> cells_;
  size_t count_ = 0;
  uint32_t hash_ = 0;
  size_t free_ = 0;

  void grow() {
    BigVector<Cell> old(cells_.size() * 2);
    old.swap(cells_);
    size_t mask = cells_.size() - 1;
    for (const Cell& c : old) {
      if (c.value == kNone) continue;
      size_t i = c.hash & mask;
      while (cells_[i].value != kNone) i = (i + 1) & mask;
      cells_[i] = c;
    }
  }
};

// The steps of the bucketed merge (mergeIDBuckets).

std::string mergeDecoded(const JsonValue& b, const JsonValue& o, const JsonValue& t, size_t largest);

// The three sides, as indexes into per-side arrays.
constexpr int kBase = 0, kOurs = 1, kTheirs = 2;

// Step 1, the sides flattened: every identity of the three sides gets a
// slot, numbered in order of first appearance (ours, theirs, base, as added).
class EntrySlots {
 public:
  struct Slot {
    const JsonMember* bucket[3] = {nullptr, nullptr, nullptr};  // null: the side lacks it
    const JsonValue* entry[3] = {nullptr, nullptr, nullptr};
    // sortKey of each side's entry, taken while the entry is at hand: by the
    // time the winners are known it is long out of the cache.
    double key[3] = {0, 0, 0};
  };

  explicit EntrySlots(size_t expected) : index_(expected, identities_), copies_(4096) {
    slots_.reserve(expected);
    identities_.reserve(expected);
  }
  EntrySlots(const EntrySlots&) = delete;
  EntrySlots& operator=(const EntrySlots&) = delete;

  // Every entry of every list of `buckets` (a section of one side); within a
  // side, the last occurrence of an identity counts.
  void add(const JsonValue& buckets, int side) {
    // The sides mostly hold the same entries in the same order: the slot
    // after the one matched last is tried before the table.
    uint32_t next = 0;
    for (const JsonMember& bucket : buckets.members()) {
      for (const JsonValue& entry : bucket.value.elements()) {
        uint32_t at;
        double key;
        if (next < slots_.size() && sameAsAnother(slots_[next], side, bucket.name, entry, key)) {
          at = next;
        } else {
          std::string_view identity = identityOf(bucket.name, entry, scratch_);
          key = sortKey(entry);
          bool guessed = next < slots_.size() && detail::sameText(identities_[next], identity);
          at = guessed ? next : index_.find(identity);
          if (at == TextIndex::kNone) {
            at = static_cast<uint32_t>(slots_.size());
            // An identity built in the scratch text needs a copy that lasts.
            identities_.push_back(identity.data() == scratch_.data() ? copies_.copy(identity) : identity);
            slots_.emplace_back();
            index_.add(at);
          }
        }
        slots_[at].bucket[side] = &bucket;
        slots_[at].entry[side] = &entry;
        slots_[at].key[side] = key;
        next = at + 1;
      }
    }
  }

  const BigVector<Slot>& slots() const { return slots_; }
  std::string_view identity(size_t slot) const { return identities_[slot]; }

 private:
  // Whether `entry`, in the list `bucket` of `side`, is the very object that
  // another side holds in `slot`, in a list of the same key: then it has the
  // slot's identity (and that side's sort key) without a look at its
  // members. Documents decoded like the base share the objects of every
  // unchanged entry.
  static bool sameAsAnother(const Slot& slot, int side, std::string_view bucket, const JsonValue& entry,
                            double& key) {
    if (!entry.isObject()) return false;
    for (int other : {kOurs, kTheirs, kBase}) {
      const JsonValue* e = slot.entry[other];
      if (other == side || e == nullptr || !e->isObject()) continue;
      if (e->members().data() == entry.members().data() && e->members().size() == entry.members().size() &&
          !entry.members().empty() && detail::sameText(slot.bucket[other]->name, bucket)) {
        key = slot.key[other];
        return true;
      }
    }
    return false;
  }

  BigVector<Slot> slots_;
  BigVector<std::string_view> identities_;  // of each slot
  TextIndex index_;
  JsonArena copies_;  // identities of entries without an id
  std::string scratch_;
};

size_t entryCount(const JsonValue& buckets) {
  size_t n = 0;
  for (const JsonMember& m : buckets.members()) n += m.value.elements().size();
  return n;
}

// The winners of step 2, each with the number of its list and what orders
// it within the list: the sort key, then entries with an id before those
// without, then the identity (the id, or the entry's written text). That
// order depends only on the entries, never on which side they came from, so
// every device writes equal-time entries the same way and an idle sync has
// nothing to upload.
struct Winners {
  struct Item {
    uint32_t list;
    bool noId;
    double key;
    std::string_view identity;
    const JsonValue* entry;
  };
  BigVector<Item> items;
  BigVector<std::string_view> lists;  // list number -> bucket key
};

// Step 2: pick for each slot; lists numbered in order of first appearance.
Winners pickWinners(const EntrySlots& entrySlots) {
  const BigVector<EntrySlots::Slot>& slots = entrySlots.slots();
  Winners w;
  w.items.reserve(slots.size());
  TextIndex lists(256, w.lists);
  const JsonMember* lastBucket = nullptr;
  uint32_t lastList = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    const EntrySlots::Slot& s = slots[i];
    Placed p[3];
    for (int side = 0; side < 3; ++side)
      if (s.bucket[side]) p[side] = {s.bucket[side]->name, *s.entry[side]};
    auto at = [&](int side) { return s.bucket[side] ? &p[side] : nullptr; };
    const Placed* r = pickOf(at(kBase), at(kOurs), at(kTheirs));
    if (r == nullptr) continue;
    const JsonMember* bucket = s.bucket[r - p];
    if (bucket != lastBucket) {  // neighbours mostly share their list
      lastBucket = bucket;
      lastList = lists.find(bucket->name);
      if (lastList == TextIndex::kNone) {
        lastList = static_cast<uint32_t>(w.lists.size());
        w.lists.push_back(bucket->name);
        lists.add(lastList);
      }
    }
    const JsonValue* entry = s.entry[r - p];
    std::string_view identity = entrySlots.identity(i);
    w.items.push_back({lastList, identity.starts_with('~') && !hasId(*entry), s.key[r - p], identity, entry});
  }
  return w;
}

// Step 3: lists renumbered in byte order of their keys, entries by list and
// then by their order within it. Identities are unique, so the order is total.
void sortWinners(Winners& w) {
  std::vector<uint32_t> order(w.lists.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return w.lists[a] < w.lists[b]; });
  std::vector<uint32_t> rank(w.lists.size());
  BigVector<std::string_view> sorted(w.lists.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    rank[order[i]] = i;
    sorted[i] = w.lists[order[i]];
  }
  w.lists = std::move(sorted);
  for (Winners::Item& item : w.items) item.list = rank[item.list];
  auto less = [](const Winners::Item& a, const Winners::Item& b) {
    if (a.list != b.list) return a.list < b.list;
    if (a.key != b.key) return a.key < b.key;
    if (a.noId != b.noId) return b.noId;
    return a.identity < b.identity;
  };
  // The items come mostly in order already (ours' lists in key order, their
  // entries by time), the others' additions after them: those out of order
  // are sorted on their own and merged in, from the back, into the room
  // they left. The order is total, so this is the one sorted order.
  BigVector<Winners::Item> late;
  size_t kept = 0;
  for (const Winners::Item& item : w.items) {
    if (kept == 0 || !less(item, w.items[kept - 1])) {
      w.items[kept++] = item;
    } else {
      late.push_back(item);
    }
  }
  std::sort(late.begin(), late.end(), less);
  size_t to = w.items.size(), i = kept, j = late.size();
  while (j > 0) {
    if (i > 0 && less(late[j - 1], w.items[i - 1])) {
      w.items[--to] = w.items[--i];
    } else {
      w.items[--to] = late[--j];
    }
  }
}

// Step 4: one list per bucket key that received entries.
JsonValue buildLists(JsonArena& out, const Winners& w) {
  std::vector<JsonMember> result;
  result.reserve(w.lists.size());
  std::vector<JsonValue> entries;
  for (size_t i = 0; i < w.items.size();) {
    size_t j = i;
    entries.clear();
    while (j < w.items.size() && w.items[j].list == w.items[i].list) entries.push_back(*w.items[j++].entry);
    result.push_back({w.lists[w.items[i].list], out.array(entries)});
    i = j;
  }
  return out.objectWithNames(result);
}

}  // namespace

const JsonValue* pick(const JsonValue* base, const JsonValue* ours, const JsonValue* theirs) {
  return pickOf(base, ours, theirs);
}

const Placed* pick(const Placed* base, const Placed* ours, const Placed* theirs) { return pickOf(base, ours, theirs); }

JsonValue mergeKeys(JsonArena& out, const JsonValue& base, const JsonValue& ours, const JsonValue& theirs) {
  std::vector<JsonMember> result;
  result.reserve(std::max({base.members().size(), ours.members().size(), theirs.members().size()}));
  forEachName(base, ours, theirs,
              [&](std::string_view name, const JsonValue* b, const JsonValue* o, const JsonValue* t) {
                if (const JsonValue* r = pick(b, o, t)) result.push_back({name, *r});
              });
  return out.objectWithNames(result);
}

std::map<std::string, Placed> flatten(const JsonValue& buckets) {
  std::map<std::string, Placed> result;
  std::string scratch;
  for (const JsonMember& bucket : buckets.members())
    for (const JsonValue& entry : bucket.value.elements())
      result[std::string(identityOf(bucket.name, entry, scratch))] = {bucket.name, entry};
  return result;
}

JsonValue mergeIDBuckets(JsonArena& out, const JsonValue& base, const JsonValue& ours, const JsonValue& theirs) {
  EntrySlots slots(std::max({entryCount(ours), entryCount(theirs), entryCount(base)}) + 64);
  slots.add(ours, kOurs);
  slots.add(theirs, kTheirs);
  slots.add(base, kBase);
  Winners winners = pickWinners(slots);
  sortWinners(winners);
  return buildLists(out, winners);
}

namespace {

// From this many entries in one bucketed section (of the three sides
// together: documents of about 1 MiB) the section is merged aside.
constexpr size_t kAsideEntries = 30000;

// The largest bucketed section of large documents, merged on a second
// thread while the calling one merges the rest, into an arena of its own
// that the result then keeps. Where no thread can be had, it is merged at
// once. The destructor waits for the thread.
class SectionAside {
 public:
  SectionAside(std::string_view name, const JsonValue& b, const JsonValue& o, const JsonValue& t)
      : name_(name), arena_(std::make_shared<JsonArena>()) {
    auto merge = [this, b, o, t] { result_ = mergeIDBuckets(*arena_, b, o, t); };
    try {
      thread_ = std::thread([this, merge] {
        try {
          merge();
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      merge();
    }
  }
  ~SectionAside() {
    if (thread_.joinable()) thread_.join();
  }
  SectionAside(const SectionAside&) = delete;
  SectionAside& operator=(const SectionAside&) = delete;

  std::string_view name() const { return name_; }
  // The merged section, once done; `out` keeps its storage. What the merge
  // threw (out of memory) is thrown here.
  JsonValue take(JsonArena& out) {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    out.keep(arena_);
    return result_;
  }

 private:
  std::string_view name_;
  std::shared_ptr<JsonArena> arena_;
  JsonValue result_;
  std::thread thread_;
  std::exception_ptr failure_;
};

}  // namespace

JsonValue merge3(JsonArena& out, const JsonValue& base, const JsonValue& ours, const JsonValue& theirs) {
  auto isOneOf = [](std::string_view name, const auto& set) {
    return std::find(set.begin(), set.end(), name) != set.end();
  };
  auto section = [](const JsonValue& doc, std::string_view name) { return objectOrEmpty(doc.find(name)); };
  std::optional<SectionAside> aside;
  std::string_view largest;
  size_t most = 0;
  for (std::string_view name : kIdBucketMembers) {
    size_t n = entryCount(section(base, name)) + entryCount(section(ours, name)) + entryCount(section(theirs, name));
    if (n > most) {
      most = n;
      largest = name;
    }
  }
  if (most >= kAsideEntries)
    aside.emplace(largest, section(base, largest), section(ours, largest), section(theirs, largest));
  std::vector<JsonMember> result;
  size_t asideAt = SIZE_MAX;
  forEachName(base, ours, theirs,
              [&](std::string_view name, const JsonValue* b, const JsonValue* o, const JsonValue* t) {
                if (aside && name == aside->name()) {
                  asideAt = result.size();
                  result.push_back({name, JsonValue()});
                } else if (isOneOf(name, kIdBucketMembers)) {
                  result.push_back({name, mergeIDBuckets(out, objectOrEmpty(b), objectOrEmpty(o), objectOrEmpty(t))});
                } else if (isOneOf(name, kKeyedMembers)) {
                  result.push_back({name, mergeKeys(out, objectOrEmpty(b), objectOrEmpty(o), objectOrEmpty(t))});
                } else if (const JsonValue* r = pick(b, o, t)) {
                  result.push_back({name, *r});
                }
              });
  if (aside) {
    JsonValue merged = aside->take(out);
    if (asideAt != SIZE_MAX) result[asideAt].value = merged;  // always: some side holds the section
  }
  return out.objectWithNames(result);
}

Json merge3(const Json& base, const Json& ours, const Json& theirs) {
  auto out = std::make_shared<JsonArena>();
  out->keep(base.arena());
  out->keep(ours.arena());
  out->keep(theirs.arena());
  JsonValue root = merge3(*out, *base, *ours, *theirs);
  return Json(std::move(out), root);
}

Result<std::string> merge3JSON(std::string_view base, std::string_view ours, std::string_view theirs) {
  const size_t largest = std::max({base.size(), ours.size(), theirs.size()});
  // The sides mostly repeat the base: decoded like it, every unchanged list
  // and entry is the base's value (one comparison of bytes instead of a
  // decode, and equal to the base's at once when the merge compares them).
  // Errors are reported base first, then ours, then theirs.
  Result<JsonReference> b = JsonReference::decode(base);
  if (!b.isOk()) return b.status();
  // Sides unlike the base are decoded in full: theirs on a second thread
  // meanwhile when both are large.
  DecodeAside aside(theirs, theirs.size() >= kDecodeAsideBytes && ours.size() >= kDecodeAsideBytes, &*b);
  Result<Json> o = b->decodeLike(ours);
  Result<Json> t = aside.take();
  if (!o.isOk()) return o.status();
  if (!t.isOk()) return t.status();
  return mergeDecoded(*b->doc(), **o, **t, largest);
}

namespace {

std::string mergeDecoded(const JsonValue& b, const JsonValue& o, const JsonValue& t, size_t largest) {
  JsonArena out;
  JsonValue merged = merge3(out, b, o, t);
  std::string text;
  // The written form runs a little longer than a page's text (escaped < > &
  // in names): an eighth more, so that the text is written without a move.
  // Pages of it that are never written are never faulted in.
  text.reserve(largest + largest / 8 + 4096);
  appendJSON(text, merged);
  return text;
}

}  // namespace

}  // namespace brovik
