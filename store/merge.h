// The three-way merge of record documents: two copies that changed apart
// (ours, theirs) against the copy both started from (base), without asking
// anyone. Conflicts always go to ours; callers pass the local copy as ours.
//
// Settings and sleep records merge key by key; intake entries, naps and
// focus sessions entry by entry, followed by id across the day lists; every
// other top-level member as one value.
//
// All functions are pure and thread-safe. None can fail once the texts have
// decoded: members of unexpected kinds are treated as empty sections or
// carried whole.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"
#include "store/json.h"

namespace brovik {

// Top-level members merged entry by entry, across all their lists.
inline constexpr std::array<std::string_view, 3> kIdBucketMembers = {"days", "naps", "sessions"};
// Top-level members merged member by member.
inline constexpr std::array<std::string_view, 2> kKeyedMembers = {"sleeps", "settings"};

// An entry of a bucketed section together with the key of the list it sits
// in. Equal when both parts are equal.
struct Placed {
  std::string_view bucket;
  JsonValue entry;
  friend bool operator==(const Placed& a, const Placed& b) {
    return detail::sameText(a.bucket, b.bucket) && a.entry == b.entry;
  }
};

// The leaf rule. A null pointer is the absent marker: the side lacks the
// member or entry (distinct from a JSON null). Returns ours when ours equals
// theirs, theirs when only theirs changed (ours equals base), else ours.
const JsonValue* pick(const JsonValue* base, const JsonValue* ours, const JsonValue* theirs);
const Placed* pick(const Placed* base, const Placed* ours, const Placed* theirs);

// The merge steps below build new nodes in `out` and point into the inputs'
// storage for everything they keep; the inputs must outlive the result (or
// `out` must keep their arenas, as merge3 of Json values does).

// Member by member with pick, for three objects; members picked absent are
// left out.
JsonValue mergeKeys(JsonArena& out, const JsonValue& base, const JsonValue& ours, const JsonValue& theirs);

// One side of a bucketed section as identity -> Placed. The identity is the
// entry's "id" when that is a non-empty string, else "~" + bucket key + the
// entry's compact JSON text. Non-array buckets count for nothing; within a
// side, the last occurrence of an identity counts.
std::map<std::string, Placed> flatten(const JsonValue& buckets);

// Entry by entry across all lists of the three sections (objects from bucket
// key to list): each identity is picked as a Placed value, so a move to
// another list is a change like any other. Each result list is sorted by its
// entries' "t", else "start", else 0; lists left empty are dropped. Entries
// with equal keys are ordered by their content alone, so that the same
// entries come out in the same order whichever side held them: entries with
// an id first, by id in byte order, then those without, by their identity.
JsonValue mergeIDBuckets(JsonArena& out, const JsonValue& base, const JsonValue& ours, const JsonValue& theirs);

// The whole document: bucketed and keyed sections (a section missing or not
// an object counts as empty; the merged section is always written) and every
// other top-level member with pick.
JsonValue merge3(JsonArena& out, const JsonValue& base, const JsonValue& ours, const JsonValue& theirs);
// The same for owned values; the result keeps the inputs' storage alive.
Json merge3(const Json& base, const Json& ours, const Json& theirs);

// Decodes the three texts with decodeObj's verdicts (the first error is
// returned: base, then ours, then theirs; the sides are decoded like the
// base, see JsonReference), merges them and writes the result as compact
// JSON (appendJSON).
Result<std::string> merge3JSON(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace brovik
