/*
 * Checks the three-way merge at growing scale: the leaf rule on hand-made values, whole small
 * documents against exact expected text, random documents against rules that must hold for them,
 * and large generated ones. Most tests go through merged(), which turns a result or an error into
 * one string to compare. In the random tests DocGen makes a base Doc and edits two copies of it,
 * render() turns the three into JSON text, and normal() gives the written form that a result is
 * compared with. One DocGen has to serve the base and both edits, because its running id and time
 * counters keep the additions of the two sides apart.
 */
#include "store/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/testdocs.h"

namespace brovik {
namespace {

// Folds both outcomes into one string, so a single EXPECT_EQ covers either. An error text starts
// with "error: " and so cannot equal a merged document, which starts with a brace.
std::string merged(std::string_view base, std::string_view ours, std::string_view theirs) {
  Result<std::string> r = merge3JSON(base, ours, theirs);
  return r.isOk() ? *r : "error: " + r.message();
}

// ---------------------------------------------------------------- pick

TEST(MergePick, LeafRuleTable) {
  JsonArena arena;
  const JsonValue x = arena.string("X"), y = arena.string("Y"), z = arena.string("Z");
  const JsonValue* none = nullptr;
  // The columns are pointers because absence is part of the rule: a null pointer means that side
  // lacks the value.
  struct Row {
    const JsonValue *base, *ours, *theirs, *want;
  };
  const Row rows[] = {
      {none, none, &x, &x},  // added by theirs
      {none, &x, none, &x},  // added by ours
      {none, &x, &y, &x},    // added differently: ours
      {&x, none, &x, none},  // deleted by ours
      {&x, &x, none, none},  // deleted by theirs
      {&x, none, &y, none},  // ours' deletion beats theirs' change
      {&x, &y, none, &y},    // ours' change beats theirs' deletion
      {&x, &x, &y, &y},      // only theirs changed
      {&x, &y, &x, &y},      // only ours changed
      {&x, &y, &z, &y},      // both changed: ours
      {none, none, none, none},
  };
  for (const Row& r : rows) {
    const JsonValue* got = pick(r.base, r.ours, r.theirs);
    // Absence is checked on the pointer itself. In the other branch ASSERT_NE ends the test before
    // a null result could be dereferenced.
    if (r.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *r.want);
    }
  }
  // The absent marker is not null: deleting a null member is a change.
  const JsonValue null;
  EXPECT_EQ(pick(&null, nullptr, &null), nullptr);
  // This compares addresses: the result is one of the pointers passed in, here ours.
  EXPECT_EQ(pick(nullptr, &null, nullptr), &null);
  // Equal means deep equality, not identity: 1 and 1.0, members in any order.
  const JsonValue one = JsonValue::number(1), alsoOne = JsonValue::number(1.0), two = JsonValue::number(2);
  // Ours counts as unchanged although it is another object than base, so theirs' 2 is taken. A
  // comparison of addresses would see a change by ours and return alsoOne.
  EXPECT_EQ(pick(&one, &alsoOne, &two), &two);
}

TEST(MergePick, PlacedCompareBucketAndEntry) {
  JsonArena arena;
  const JsonValue a = arena.string("A");
  // The entry is the same in all three, so inD1 and inD2 differ by bucket alone. alsoInD1 is built
  // separately with a string of its own, to show that equality looks at the contents.
  const Placed inD1{"D1", a}, inD2{"D2", a}, alsoInD1{"D1", arena.string("A")};
  EXPECT_EQ(pick(&inD1, &inD1, &inD2), &inD2);      // theirs moved it
  EXPECT_EQ(pick(&inD1, &alsoInD1, &inD2), &inD2);  // equal Placed values
  EXPECT_EQ(pick(&inD1, &inD2, &inD1), &inD2);      // ours moved it
}

// ---------------------------------------------------------------- edge cases

struct MergeCase {
  // Printed when the case fails; it is the only thing that tells the rows of a table apart.
  const char* what;
  const char* base;
  const char* ours;
  const char* theirs;
  // The exact text expected, in the written form: compact, object members in byte order of their
  // names. An entry given as id, t, mg is therefore expected as id, mg, t, and a row written in
  // input order would fail.
  const char* want;
};

// Cases without an id follow from the identity being the content. With mg 1 in base, 2 in ours and
// 3 in theirs there are three identities: the one with mg 1 is missing on both sides and goes, the
// other two each look like an addition, so both stay. With an id the same edits would be one
// conflict and ours alone would remain.
TEST(MergeDocument, EdgeCases) {
  // The sorting row works out as v = -1, y = 0, the bare 7 = 0, z = 3, w = 4, x = 5. The "t" of w
  // is the string "9", not a number, so its start counts; y and 7 tie at 0, and y goes first
  // because it has an id.
  const MergeCase cases[] = {
      {"empty base: union, ours wins where both have a value", "",
       R"({"version":3,"days":{"d1":[{"id":"a","t":1,"mg":10}]},"settings":{"limit":300,"theme":"dark"},)"
       R"("sleeps":{"d1":{"bed":1,"wake":2,"rating":3}}})",
       R"({"version":2,"days":{"d1":[{"id":"a","t":1,"mg":20}],"d2":[{"id":"b","t":5}]},)"
       R"("settings":{"limit":400,"focus":50},"sleeps":{"d1":{"bed":1,"wake":2,"rating":1},"d0":{"bed":0}},)"
       R"("timer":{"mode":"focus"}})",
       R"({"days":{"d1":[{"id":"a","mg":10,"t":1}],"d2":[{"id":"b","t":5}]},"settings":{"focus":50,"limit":300,)"
       R"("theme":"dark"},"sleeps":{"d0":{"bed":0},"d1":{"bed":1,"rating":3,"wake":2}},"timer":{"mode":"focus"},)"
       R"("version":3})"},
      {"ours deletes A, theirs changes its amount: A is gone", R"({"days":{"D1":[{"id":"A","t":1,"mg":100}]}})",
       R"({"days":{}})", R"({"days":{"D1":[{"id":"A","t":1,"mg":200}]}})", R"({"days":{}})"},
      {"theirs deletes A, ours changes it: ours' A stays", R"({"days":{"D1":[{"id":"A","t":1,"mg":100}]}})",
       R"({"days":{"D1":[{"id":"A","t":1,"mg":150}]}})", R"({"days":{}})",
       R"({"days":{"D1":[{"id":"A","mg":150,"t":1}]}})"},
      {"ours moves A to another day: once, under D2, D1 dropped", R"({"days":{"D1":[{"id":"A","t":1}]}})",
       R"({"days":{"D2":[{"id":"A","t":1}]}})", R"({"days":{"D1":[{"id":"A","t":1}]}})",
       R"({"days":{"D2":[{"id":"A","t":1}]}})"},
      {"theirs moves A, D1 keeps its other entry", R"({"days":{"D1":[{"id":"A","t":1},{"id":"B","t":2}]}})",
       R"({"days":{"D1":[{"id":"A","t":1},{"id":"B","t":2}]}})",
       R"({"days":{"D1":[{"id":"B","t":2}],"D3":[{"id":"A","t":1}]}})",
       R"({"days":{"D1":[{"id":"B","t":2}],"D3":[{"id":"A","t":1}]}})"},
      {"both move A to different days: ours' day", R"({"days":{"D1":[{"id":"A","t":1}]}})",
       R"({"days":{"D2":[{"id":"A","t":1}]}})", R"({"days":{"D3":[{"id":"A","t":1}]}})",
       R"({"days":{"D2":[{"id":"A","t":1}]}})"},
      {"an entry without id edited on both sides: both versions, base gone", R"({"days":{"D":[{"t":1,"mg":1}]}})",
       R"({"days":{"D":[{"t":1,"mg":2}]}})", R"({"days":{"D":[{"t":1,"mg":3}]}})",
       R"({"days":{"D":[{"mg":2,"t":1},{"mg":3,"t":1}]}})"},
      {"an entry without id edited by one side only: the edit", R"({"days":{"D":[{"t":1,"mg":1}]}})",
       R"({"days":{"D":[{"t":1,"mg":1}]}})", R"({"days":{"D":[{"mg":3,"t":1}]}})",
       R"({"days":{"D":[{"mg":3,"t":1}]}})"},
      {"two identical entries without id in one list collapse", "", R"({"days":{"D":[{"mg":5},{"mg":5}]}})", "",
       R"({"days":{"D":[{"mg":5}]}})"},
      {"identical entries without id on both sides are one", "", R"({"naps":{"D":[{"start":5,"end":9}]}})",
       R"({"naps":{"D":[{"end":9,"start":5}]}})", R"({"naps":{"D":[{"end":9,"start":5}]}})"},
      {"a numeric id is no id: the entry is matched by content", R"({"days":{"D":[{"id":7,"t":1,"mg":1}]}})",
       R"({"days":{"D":[{"id":7,"t":1,"mg":2}]}})", R"({"days":{"D":[{"id":7,"t":1,"mg":3}]}})",
       R"({"days":{"D":[{"id":7,"mg":2,"t":1},{"id":7,"mg":3,"t":1}]}})"},
      {"an empty id is no id either", R"({"days":{"D":[{"id":"","t":1,"mg":1}]}})",
       R"({"days":{"D":[{"id":"","t":1,"mg":2}]}})", R"({"days":{"D":[{"id":"","t":1,"mg":1}]}})",
       R"({"days":{"D":[{"id":"","mg":2,"t":1}]}})"},
      {"the same entry without id on two days is two entries", "", R"({"days":{"D1":[{"mg":5}],"D2":[{"mg":5}]}})", "",
       R"({"days":{"D1":[{"mg":5}],"D2":[{"mg":5}]}})"},
      {"empty lists everywhere: the list goes, the section stays", R"({"days":{"D":[]}})", R"({"days":{"D":[]}})",
       R"({"days":{"D":[]}})", R"({"days":{}})"},
      {"a section on one side only is still written", "", R"({"sessions":{}})", "", R"({"sessions":{}})"},
      {"a keyed section on one side only is still written", "", "", R"({"sleeps":{}})", R"({"sleeps":{}})"},
      {"days: null deletes every entry that side had in the base", R"({"days":{"D":[{"id":"A","t":1}]}})",
       R"({"days":null})", R"({"days":{"D":[{"id":"A","t":1}],"E":[{"id":"B","t":2}]}})",
       R"({"days":{"E":[{"id":"B","t":2}]}})"},
      {"a section that is not an object counts as empty", R"({"naps":{"D":[{"id":"A","start":1}]},"settings":{"a":1}})",
       R"({"naps":"gone","settings":[1]})", R"({"naps":{"D":[{"id":"A","start":1}]},"settings":{"a":1}})",
       R"({"naps":{},"settings":{}})"},
      {"a list that is not an array contributes nothing", "", R"({"days":{"D":{"id":"a"},"E":[{"id":"b"}],"F":null}})",
       "", R"({"days":{"E":[{"id":"b"}]}})"},
      {"timer changed on both sides: ours whole, members not mixed",
       R"({"timer":{"mode":"focus","left":1,"label":""}})", R"({"timer":{"mode":"break","left":1,"label":""}})",
       R"({"timer":{"mode":"focus","left":2,"label":"x"}})", R"({"timer":{"label":"","left":1,"mode":"break"}})"},
      {"timer changed by theirs only", R"({"timer":{"mode":"focus"}})", R"({"timer":{"mode":"focus"}})",
       R"({"timer":{"mode":"break"}})", R"({"timer":{"mode":"break"}})"},
      {"settings changed one each: both survive", R"({"settings":{"limit":400,"theme":"system"}})",
       R"({"settings":{"limit":300,"theme":"system"}})", R"({"settings":{"limit":400,"theme":"dark"}})",
       R"({"settings":{"limit":300,"theme":"dark"}})"},
      {"a setting deleted by theirs, another added by ours", R"({"settings":{"a":1,"b":2}})",
       R"({"settings":{"a":1,"b":2,"c":3}})", R"({"settings":{"a":1}})", R"({"settings":{"a":1,"c":3}})"},
      {"a sleep record changed on both sides comes whole from ours",
       R"({"sleeps":{"d":{"bed":1,"wake":2,"rating":0}}})", R"({"sleeps":{"d":{"bed":1,"wake":2,"rating":4}}})",
       R"({"sleeps":{"d":{"bed":0,"wake":2,"rating":0}}})", R"({"sleeps":{"d":{"bed":1,"rating":4,"wake":2}}})"},
      {"a top-level member deleted by ours is gone", R"({"pendingNap":{"start":1,"min":20}})", R"({})",
       R"({"pendingNap":{"start":1,"min":20}})", R"({})"},
      {"null is a value: deleting it is a change", R"({"pendingSleep":null})", R"({})", R"({"pendingSleep":null})",
       R"({})"},
      {"null is a value: adding it is a change", R"({})", R"({"pendingSleep":null})", R"({})",
       R"({"pendingSleep":null})"},
      {"null over a number: ours", R"({"pendingSleep":5})", R"({"pendingSleep":null})", R"({"pendingSleep":7})",
       R"({"pendingSleep":null})"},
      {"0 and -0 are the same value: ours' form", R"({"n":0})", R"({"n":0})", R"({"n":-0})", R"({"n":0})"},
      {"1 and 1.0 are the same value", R"({"version":1})", R"({"version":1.0})", R"({"version":2})",
       R"({"version":2})"},
      {"unknown top-level members merge whole", R"({"extra":[1,2]})", R"({"extra":[1,2]})",
       R"({"extra":[1,2,3],"more":{"x":1}})", R"({"extra":[1,2,3],"more":{"x":1}})"},
      {"entries sort by t, else start, else 0", "",
       R"({"naps":{"D":[{"id":"x","start":5},{"id":"y"},{"id":"z","t":3},{"id":"w","t":"9","start":4},)"
       R"(7,{"id":"v","t":-1}]}})",
       "",
       R"({"naps":{"D":[{"id":"v","t":-1},{"id":"y"},7,{"id":"z","t":3},{"id":"w","start":4,"t":"9"},)"
       R"({"id":"x","start":5}]}})"},
      {"lists are written in byte order of their keys", "",
       R"({"days":{"2025-01-10":[{"id":"b","t":2}],"2025-01-09":[{"id":"a","t":1}],"2024-12-31":[{"id":"c","t":0}]}})",
       "",
       R"({"days":{"2024-12-31":[{"id":"c","t":0}],"2025-01-09":[{"id":"a","t":1}],"2025-01-10":[{"id":"b","t":2}]}})"},
      {"strings and numbers come out in the one written form", "",
       R"({"s":"<b>&\u2028","n":1.0,"m":1e21,"k":0.0000001,"e":1E-6,"z":-0})", "",
       R"({"e":0.000001,"k":1e-7,"m":1e+21,"n":1,"s":"\u003cb\u003e\u0026\u2028","z":-0})"},
      {"null documents are empty", "null", "null", "", "{}"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const MergeCase& c : cases) EXPECT_EQ(merged(c.base, c.ours, c.theirs), c.want) << c.what;
}

// Entries with equal times come out in one order, whichever side holds
// them and in whatever order the sides list them: two devices that each
// merge with the other's copy then write the same text, and an idle sync
// has nothing to upload.
TEST(MergeDocument, EqualTimesHaveOneOrder) {
  // Entries without an id are ordered as text, not by amount: "mg":10 comes before "mg":9 because
  // the character 1 sorts before 9. The id "~z" is still an id, so it stays ahead of both although
  // it begins with the mark used for entries without one.
  const MergeCase cases[] = {
      {"drinks at the same minute, one added on each side", R"({"days":{"D":[{"id":"m","t":5}]}})",
       R"({"days":{"D":[{"id":"z","t":5},{"id":"m","t":5}]}})", R"({"days":{"D":[{"id":"m","t":5},{"id":"b","t":5}]}})",
       R"({"days":{"D":[{"id":"b","t":5},{"id":"m","t":5},{"id":"z","t":5}]}})"},
      {"naps with the same start, first sync", "", R"({"naps":{"D":[{"id":"n2","start":7,"end":9}]}})",
       R"({"naps":{"D":[{"id":"n1","start":7,"end":8}]}})",
       R"({"naps":{"D":[{"end":8,"id":"n1","start":7},{"end":9,"id":"n2","start":7}]}})"},
      {"sessions with the same start, listed in opposite orders", "",
       R"({"sessions":{"D":[{"id":"s2","start":1},{"id":"s1","start":1}]}})",
       R"({"sessions":{"D":[{"id":"s1","start":1},{"id":"s2","start":1}]}})",
       R"({"sessions":{"D":[{"id":"s1","start":1},{"id":"s2","start":1}]}})"},
      {"ids in byte order, not by length or case", "", R"({"days":{"D":[{"id":"b","t":1},{"id":"B","t":1}]}})",
       R"({"days":{"D":[{"id":"aa","t":1},{"id":"a","t":1}]}})",
       R"({"days":{"D":[{"id":"B","t":1},{"id":"a","t":1},{"id":"aa","t":1},{"id":"b","t":1}]}})"},
      {"entries with an id before those without, these by their text", "",
       R"({"days":{"D":[{"t":1,"mg":9},{"id":"~z","t":1}]}})", R"({"days":{"D":[{"t":1,"mg":10},{"id":"q","t":1}]}})",
       R"({"days":{"D":[{"id":"q","t":1},{"id":"~z","t":1},{"mg":10,"t":1},{"mg":9,"t":1}]}})"},
      {"a start equal to a t ties too", "", R"({"naps":{"D":[{"id":"y","start":3},{"id":"x","t":3}]}})", "",
       R"({"naps":{"D":[{"id":"x","t":3},{"id":"y","start":3}]}})"},
  };
  for (const MergeCase& c : cases) {
    // Names the case for the three checks below, which otherwise would not say which row failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merged(c.base, c.ours, c.theirs), c.want);
    // Swapping the sides may only give the same text because no row has both sides changing one
    // entry differently. A row with a real conflict would fail here, as ours wins and the winner
    // would swap too.
    EXPECT_EQ(merged(c.base, c.theirs, c.ours), c.want);
    // The result is in its own order: merging it again moves nothing.
    EXPECT_EQ(merged("", c.want, ""), c.want);
  }
}

TEST(MergeDocument, AnIdHeldTwiceBySideCountsOnce) {
  // Within one list the last occurrence counts; across lists of one side any
  // one of them, but only one.
  EXPECT_EQ(merged("", R"({"days":{"D":[{"id":"a","t":1,"mg":1},{"id":"a","t":1,"mg":2}]}})", ""),
            R"({"days":{"D":[{"id":"a","mg":2,"t":1}]}})");
  // Either list is an acceptable home for the id, so the result is held and compared with both
  // texts. A result with the entry in D1 and D2 at once matches neither.
  Result<std::string> r = merge3JSON("", R"({"days":{"D1":[{"id":"a","t":1}],"D2":[{"id":"a","t":2}]}})", "");
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(*r == R"({"days":{"D1":[{"id":"a","t":1}]}})" || *r == R"({"days":{"D2":[{"id":"a","t":2}]}})") << *r;
}

// All three texts are refused at first; each step then replaces the earliest bad one, so the next
// error in line must surface. The expected messages come from decodeObj on the same text, which
// keeps the test free of their wording.
TEST(MergeDocument, DecodingErrorsComeInOrder) {
  Result<std::string> r = merge3JSON("[", "[]", "1");
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.message(), decodeObj("[").message());
  r = merge3JSON("{}", "[]", "1");
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.message(), decodeObj("[]").message());
  r = merge3JSON("{}", "", "1");
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.message(), decodeObj("1").message());
}

// Large documents are decoded side by side: the result and the order of
// the errors are those of one after the other.
TEST(MergeDocument, LargeDocumentsDecodedSideBySide) {
  int entries = testdocs::intakeEntriesForSize(1 << 20);
  std::string base = makeRecordDocument(entries, 6);
  std::string ours = editRecordDocument(entries, 6, 1, 100);
  std::string theirs = editRecordDocument(entries, 6, 2, 100);
  Json b = *decodeObj(base), o = *decodeObj(ours), t = *decodeObj(theirs);
  // The right-hand side decodes the three texts one after the other and merges the values, which
  // is the plain sequence that merge3JSON has to match.
  EXPECT_EQ(merged(base, ours, theirs), encodeJSON(*merge3(b, o, t)));

  std::string badBase = base, badOurs = ours, badTheirs = theirs;
  // The base is damaged in its last byte but ours in its middle, so a decoder working on ours can
  // meet its error well before the one on the base does. The base's error must be reported all the
  // same.
  badBase.back() = ',';
  // A raw control byte is not allowed in JSON, inside a string or outside, so the text is refused
  // wherever its middle happens to fall.
  badOurs.insert(badOurs.size() / 2, "\x01");
  badTheirs.pop_back();
  // These lines take away the bad texts from the front: first base, ours and theirs are bad, then
  // ours and theirs, then theirs alone. The last check has only the base bad, with two good sides
  // decoding beside it.
  EXPECT_EQ(merged(badBase, badOurs, badTheirs), "error: " + decodeObj(badBase).message());
  EXPECT_EQ(merged(base, badOurs, badTheirs), "error: " + decodeObj(badOurs).message());
  EXPECT_EQ(merged(base, ours, badTheirs), "error: " + decodeObj(badTheirs).message());
  EXPECT_EQ(merged(badBase, ours, theirs), "error: " + decodeObj(badBase).message());
}

TEST(MergeFlatten, IdentitiesOfOneSide) {
  // List D holds one entry of each sort: with an id, without one, not an object, and with an id
  // that is not a string. F is an object instead of a list, so its "c" must not turn up.
  Result<Json> doc =
      decodeObj(R"({"D":[{"id":"a","t":1},{"t":2,"mg":5},"x",{"id":3}],"E":[{"id":"b"}],"F":{"id":"c"}})");
  ASSERT_TRUE(doc.isOk());
  // The result points into the storage of doc, which therefore has to stay in scope for the checks
  // below.
  std::map<std::string, Placed> flat = flatten(doc->value());
  std::vector<std::string> ids;
  for (const auto& [id, p] : flat) ids.push_back(id + "@" + std::string(p.bucket));
  // The order is the byte order of the map's keys. "~" sorts after the letters, so the real ids
  // lead; after "~D" a quote sorts before a brace, and "id" before "mg". The entry given as t, mg
  // appears as mg, t because the identity uses the written form.
  EXPECT_EQ(ids, (std::vector<std::string>{"a@D", "b@E", "~D\"x\"@D", "~D{\"id\":3}@D", "~D{\"mg\":5,\"t\":2}@D"}));
  EXPECT_EQ(encodeJSON(flat["a"].entry), R"({"id":"a","t":1})");
}

TEST(MergeDocument, ResultOutlivesItsInputs) {
  Json result;
  {
    // The three inputs are gone at the closing brace, before the result is first read.
    Json base = *decodeObj(R"({"days":{"D":[{"id":"a","t":1,"name":"녹차"}]},"timer":{"mode":"focus"}})");
    Json ours = *decodeObj(R"({"days":{"D":[{"id":"a","t":1,"name":"녹차"}]},"timer":{"mode":"break"}})");
    Json theirs = *decodeObj(R"({"days":{"D":[{"id":"a","t":1,"name":"홍차"}]}})");
    // The result draws on two inputs: the entry comes from theirs, which alone renamed it, and the
    // timer from ours, whose change beats theirs' deletion. Keeping only one side's storage alive
    // would not be enough.
    result = merge3(base, ours, theirs);
  }
  EXPECT_EQ(encodeJSON(*result), R"({"days":{"D":[{"id":"a","name":"홍차","t":1}]},"timer":{"mode":"break"}})");
}

// ---------------------------------------------------------------- properties
//
// Random record documents in normal form (every list sorted by its sort key,
// with no two equal keys; ids unique within a section; no empty lists; all
// five sections present), a base and two sides edited from it independently.

struct Entry {
  std::string id;  // "" for an entry without id
  // Set only when id is empty. Such an entry is rendered with the number 42 as its id, which is no
  // identity, so it is matched by content like one without an id.
  bool numericId = false;
  const char* timeKey = "t";  // "t", "start" or nullptr (sort key 0)
  // Ignored when timeKey is null; the entry then sorts as 0.
  double time = 0;
  // Each member here ends in a comma, since render() puts further members after them.
  std::string fields;  // extra members, as JSON text ("" or `"mg":5,...`)
};

// A document as the tests handle it. The maps keep names unique and in byte order, and a name
// missing from a map is a member missing from the text.
struct Doc {
  std::map<std::string, std::map<std::string, std::vector<Entry>>> lists;  // section -> day -> entries
  std::map<std::string, std::map<std::string, std::string>> keyed;         // section -> key -> JSON text
  std::map<std::string, std::string> others;                               // name -> JSON text
};

// Generates a base and its edits from a fixed seed, so a failing case comes back on the next run.
// Use the same object for the base and both sides: its counters run on, so an entry added by one
// side cannot share an id, a content or a time with one added by the other.
class DocGen {
 public:
  explicit DocGen(unsigned seed) : rng_(seed) {}

  Doc make() {
    Doc d;
    for (std::string_view s : kIdBucketMembers) {
      // Indexing creates the section even if no entry follows. It has to exist, because the merge
      // writes these sections even when empty and the result is compared with the rendered text.
      auto& sec = d.lists[std::string(s)];
      int n = rng_.range(0, 12);
      for (int i = 0; i < n; ++i) addEntry(sec);
    }
    for (std::string_view s : kKeyedMembers) {
      auto& sec = d.keyed[std::string(s)];
      int n = rng_.range(0, 6);
      // A key drawn twice overwrites the earlier value, so the section can end up with fewer than
      // n members.
      for (int i = 0; i < n; ++i) sec[key()] = value(1);
    }
    const char* names[] = {"version", "timer", "pendingSleep", "pendingNap", "extra"};
    for (const char* n : names)
      if (rng_.chance(70)) d.others[n] = value(0);
    // Entries with no time key sort as 0 but were appended wherever they were drawn, so the lists
    // are not yet in order.
    normalise(d);
    return d;
  }

  // One device's edits.
  void edit(Doc& d) {
    // The edits build on one another: a later one can hit an entry that an earlier one added,
    // changed or moved.
    int edits = rng_.range(0, 8);
    for (int k = 0; k < edits; ++k) {
      // Of the nine numbers drawn, two add an entry, three touch an existing one, two touch a
      // keyed member and the last two, 7 and 8, reach the default. A break on the way ends only
      // this edit, so an edit that finds nothing to work on still counts.
      switch (rng_.below(9)) {
        case 0:
        case 1:
          addEntry(anySection(d));
          break;
        case 2:
        case 3:
        case 4: {  // delete, change or move an entry
          auto& sec = anySection(d);
          // Without an entry to choose from, the draws below would have no valid position to
          // return.
          if (sec.empty()) break;
          auto day = std::next(sec.begin(), static_cast<long>(rng_.below(sec.size())));
          auto& list = day->second;
          // An earlier edit may have taken the last entry of this list; empty lists are removed
          // only by normalise() at the end.
          if (list.empty()) break;
          size_t at = rng_.below(list.size());
          // Copied before the erase, as a reference into the list would no longer be valid after
          // it.
          Entry e = list[at];
          list.erase(list.begin() + static_cast<long>(at));
          if (rng_.chance(30)) break;  // deleted
          if (rng_.chance(50)) {
            e.fields = fields();  // changed
            // The new fields replaced the old "n" as well. Without a fresh one, two entries
            // without an id could become equal in content and count as one.
            if (e.id.empty()) e.fields += "\"n\":" + std::to_string(nextId_++) + ",";
            // The changed entry gets a time later than any handed out before, so it cannot tie
            // with another in the list it lands in.
            if (e.timeKey) e.time = freshTime();
          }
          std::string to = rng_.chance(50) ? day->first : dayKey();  // possibly moved
          // Two entries without a time key would both sort as 0 and break the promise of no equal
          // keys in a list. The entry is already out of its old list, so skipping the insert
          // amounts to a deletion.
          if (!e.timeKey && hasKeyless(sec[to])) break;
          sec[to].push_back(e);
          break;
        }
        case 5:
        case 6: {  // a keyed member added, changed or deleted
          // The key may not be present. Erasing it then changes nothing, and setting it adds a
          // member.
          auto& sec = d.keyed[rng_.chance(50) ? "sleeps" : "settings"];
          std::string k = key();
          if (rng_.chance(30))
            sec.erase(k);
          else
            sec[k] = value(1);
          break;
        }
        default: {  // a top-level member
          const char* names[] = {"version", "timer", "pendingSleep", "pendingNap", "extra"};
          const char* n = names[rng_.below(5)];
          if (rng_.chance(25))
            d.others.erase(n);
          else
            d.others[n] = value(0);
        }
      }
    }
    normalise(d);
  }

 private:
  testdocs::Rng rng_;
  // Shared by the ids and the "n" members, so a number is used once across both.
  int nextId_ = 0;
  // Only grows, by at least what freshTime() draws, so later entries get later times.
  double nextTime_ = 1765000000000;

  // Only a few days are in play, so that the two sides often work on the same list.
  std::string dayKey() { return testdocs::dayKey(20000 + rng_.range(0, 5)); }
  // Few names, so that the sides often meet on one key. They are pasted into JSON text unescaped
  // in value(), so a name with a quote or a backslash must not be added. "x<y" is there for the
  // escaping of < in the written form.
  std::string key() {
    const char* keys[] = {"halfLife", "limit", "theme", "2025-01-01", "2025-01-02", "x<y", "é"};
    return keys[rng_.below(std::size(keys))];
  }
  double freshTime() { return nextTime_ += rng_.range(1, 100000); }

  std::string fields() {
    std::string f;
    if (rng_.chance(80)) f += "\"mg\":" + std::to_string(rng_.range(1, 500)) + ",";
    if (rng_.chance(50)) f += "\"name\":" + value(1) + ",";
    return f;
  }

  static bool hasKeyless(const std::vector<Entry>& list) {
    return std::any_of(list.begin(), list.end(), [](const Entry& e) { return !e.timeKey; });
  }

  void addEntry(std::map<std::string, std::vector<Entry>>& sec) {
    Entry e;
    // Seven in ten entries get an id, one a numeric id, and two none at all.
    int kind = static_cast<int>(rng_.below(10));
    if (kind < 7)
      e.id = "id" + std::to_string(nextId_++);
    else if (kind == 7)
      e.numericId = true;
    // Six in ten are timed by "t", three by "start", and one has no time key.
    int time = static_cast<int>(rng_.below(10));
    e.timeKey = time < 6 ? "t" : time < 9 ? "start" : nullptr;
    e.time = freshTime();
    e.fields = fields();
    // Such an entry is known by its list and content. Two equal ones in a list would collapse in
    // the merge, while the text it is compared with would still hold both.
    if (e.id.empty()) e.fields += "\"n\":" + std::to_string(nextId_++) + ",";  // distinct content
    std::string day = dayKey();
    // A second entry sorting as 0 in this list would make a tie, so this one is given "t" with the
    // time drawn above.
    if (!e.timeKey && hasKeyless(sec[day])) e.timeKey = "t";
    sec[day].push_back(e);
  }

  std::map<std::string, std::vector<Entry>>& anySection(Doc& d) {
    // The 3 must follow the size of kIdBucketMembers. The sections were created by make(), so the
    // lookup adds none.
    return d.lists[std::string(kIdBucketMembers[rng_.below(3)])];
  }

  // A random JSON value as text; containers only near the top.
  std::string value(int depth) {
    // Choices 6 and 7, the containers, exist only at depth 0 and 1. From value(0) an array can
    // hold an object whose members are then scalars, so the recursion ends there; value(1) allows
    // one level less.
    switch (rng_.below(depth < 2 ? 8 : 6)) {
      case 0:
        return "null";
      case 1:
        return rng_.chance(50) ? "true" : "false";
      case 2: {
        // Several forms of numbers that are written differently from how they are read, such as
        // 1.0 as 1, so that comparisons must go by value.
        const char* nums[] = {"0", "1", "1.0", "-2.5", "1e21", "0.0000001", "123456789012345678901", "7"};
        return nums[rng_.below(std::size(nums))];
      }
      case 3:
      case 4: {
        const char* strs[] = {"\"\"",           "\"dark\"",     "\"<&>\"",     "\"a\\u2028b\"",
                              "\"아메리카노\"", "\"q\\\"\\n\"", "\"\\ud800\"", "\"23:30\""};
        return strs[rng_.below(std::size(strs))];
      }
      case 5:
        return std::to_string(rng_.range(0, 1000));
      case 6: {
        std::string s = "[";
        int n = rng_.range(0, 3);
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        int n = rng_.range(0, 3);
        // A name can be drawn twice, so objects with repeated members are covered too.
        for (int i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + key() + "\":" + value(depth + 1);
        return s + "}";
      }
    }
  }

  // Puts a document into the form the merge itself produces: lists sorted, empty ones gone.
  // Otherwise a side could not be compared directly with a merge that should return it unchanged.
  static void normalise(Doc& d) {
    for (auto& [name, sec] : d.lists) {
      for (auto it = sec.begin(); it != sec.end();) {
        std::stable_sort(it->second.begin(), it->second.end(), [](const Entry& a, const Entry& b) {
          // Has to follow the merge's own sort key, with 0 for an entry that has no time. No
          // tie-break by id is needed, as the generator avoids equal keys within a list.
          return (a.timeKey ? a.time : 0) < (b.timeKey ? b.time : 0);
        });
        // erase() returns the element after the removed one, so the loop goes on without touching
        // the dead iterator.
        it = it->second.empty() ? sec.erase(it) : std::next(it);
      }
    }
  }
};

std::string render(const Doc& d) {
  std::string out = "{";
  // Shared by the three loops below, so the comma is right also where one group of members follows
  // another. The groups are not in overall name order; comparisons go through normal(), which
  // settles that.
  bool first = true;
  auto member = [&](const std::string& name) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, name);
    out += ':';
  };
  for (const auto& [name, sec] : d.lists) {
    member(name);
    out += '{';
    bool firstDay = true;
    for (const auto& [day, list] : sec) {
      if (!firstDay) out += ',';
      firstDay = false;
      appendJSONString(out, day);
      out += ":[";
      for (size_t i = 0; i < list.size(); ++i) {
        const Entry& e = list[i];
        if (i) out += ',';
        // With fields "mg":5, and the id id3 at t 7 this gives {"mg":5,"id":"id3","t":7,"k":0}.
        // The members before the last bring their own comma, and the fixed "k" closes the object
        // without one.
        out += '{' + e.fields;
        // Written without escaping, which holds for the generated ids, "id" and a number.
        if (!e.id.empty()) out += "\"id\":\"" + e.id + "\",";
        if (e.numericId) out += "\"id\":42,";
        if (e.timeKey) {
          out += std::string("\"") + e.timeKey + "\":";
          appendJSONNumber(out, e.time);
          out += ',';
        }
        out += "\"k\":0}";
      }
      out += ']';
    }
    out += '}';
  }
  for (const auto& [name, sec] : d.keyed) {
    member(name);
    out += '{';
    bool firstKey = true;
    for (const auto& [k, v] : sec) {
      if (!firstKey) out += ',';
      firstKey = false;
      appendJSONString(out, k);
      out += ':' + v;
    }
    out += '}';
  }
  for (const auto& [name, v] : d.others) {
    member(name);
    out += v;
  }
  return out + "}";
}

// For texts that are expected to decode. A refusal is recorded as a failure together with the
// text, and the caller goes on with a default Json.
Json decoded(const std::string& text) {
  Result<Json> r = decodeObj(text);
  EXPECT_TRUE(r.isOk()) << r.message() << " in " << text;
  return r.isOk() ? *r : Json();
}

// The written form of a decoded text (member order, number forms).
std::string normal(const std::string& text) { return encodeJSON(*decoded(text)); }

TEST(MergeProperty, UnchangedSidesAndAgreement) {
  DocGen gen(20241215);
  for (int i = 0; i < 3000; ++i) {
    Doc b = gen.make();
    // Both sides start from the same base, and the edits draw on the same generator one after the
    // other.
    Doc o = b, t = b;
    gen.edit(o);
    gen.edit(t);
    std::string bt = render(b), ot = render(o), tt = render(t);
    // Shows the three documents when a check fails, so the case can be copied into a table above.
    // ASSERT then stops at the first failing case instead of printing thousands.
    SCOPED_TRACE("case " + std::to_string(i) + "\nbase   " + bt + "\nours   " + ot + "\ntheirs " + tt);
    // Where the sides agree their common version wins, even though it differs from the base.
    ASSERT_EQ(merged(bt, ot, ot), normal(ot));  // both sides agree
    ASSERT_EQ(merged(bt, bt, tt), normal(tt));  // only theirs changed
    ASSERT_EQ(merged(bt, ot, bt), normal(ot));  // only ours changed
    ASSERT_EQ(merged(bt, bt, bt), normal(bt));

    // The result decodes, and writing it again changes nothing.
    std::string r = merged(bt, ot, tt);
    // The result is already in the written form, so decoding and encoding it must give the same
    // bytes.
    ASSERT_EQ(normal(r), r);
    ASSERT_TRUE(sameJSON(r, normal(r)));
  }
}

// Every entry, setting and member of the result is what pick makes of the
// three sides, by identity; lists are sorted and none is empty.
TEST(MergeProperty, EveryIdentityFollowsPick) {
  // The expected result is worked out a second way here, from flatten() and pick() alone, and
  // compared with what merge3 builds.
  DocGen gen(777);
  for (int i = 0; i < 3000; ++i) {
    Doc b = gen.make();
    Doc o = b, t = b;
    gen.edit(o);
    gen.edit(t);
    std::string bt = render(b), ot = render(o), tt = render(t);
    SCOPED_TRACE("case " + std::to_string(i) + "\nbase   " + bt + "\nours   " + ot + "\ntheirs " + tt);
    Json bj = decoded(bt), oj = decoded(ot), tj = decoded(tt);
    Json rj = merge3(bj, oj, tj);
    std::string r = encodeJSON(*rj);
    // The path through text must agree with the merge of values decoded beforehand.
    ASSERT_EQ(merged(bt, ot, tt), r);

    // Stands in for a missing section with an empty object, as the merge does.
    auto section = [](const Json& doc, std::string_view name) {
      const JsonValue* v = doc->find(name);
      return v != nullptr ? *v : JsonValue::emptyObject();
    };
    for (std::string_view name : kIdBucketMembers) {
      auto fb = flatten(section(bj, name)), fo = flatten(section(oj, name)), ft = flatten(section(tj, name));
      std::map<std::string, Placed> want;
      // Walking all three sides covers every identity that exists. One held by several sides is
      // picked again with the same outcome, which just overwrites itself.
      for (const auto* side : {&fb, &fo, &ft}) {
        for (const auto& [id, p] : *side) {
          // Gives a null pointer where a side lacks the identity, which is the absent marker
          // pick() expects.
          auto at = [&](const std::map<std::string, Placed>& m) {
            auto it = m.find(id);
            return it == m.end() ? nullptr : &it->second;
          };
          if (const Placed* w = pick(at(fb), at(fo), at(ft))) want[id] = *w;
        }
      }
      const JsonValue got = section(rj, name);
      auto fr = flatten(got);
      // Equal sizes, together with each wanted identity being found below, mean that the result
      // has no extra ones.
      ASSERT_EQ(fr.size(), want.size()) << name;
      for (const auto& [id, p] : want) {
        // Checked before fr[id], because indexing a map adds a default entry for a missing key.
        ASSERT_TRUE(fr.count(id)) << name << " lacks " << id;
        ASSERT_TRUE(fr[id] == p) << name << " " << id;
      }
      // Counts the entries as they stand in the lists. flatten() would fold an id sitting in two
      // lists into one, so its size alone cannot show a duplicate.
      size_t entries = 0;
      for (const JsonMember& list : got.members()) {
        ASSERT_FALSE(list.value.elements().empty());
        entries += list.value.elements().size();
        double last = -1e300;
        for (const JsonValue& e : list.value.elements()) {
          // Repeats the sort key rule on the result: "t" if it is a number, else "start" if that
          // is one, else 0.
          const JsonValue* k = e.find("t");
          if (!k || !k->isNumber()) k = e.find("start");
          double key = k && k->isNumber() ? k->asNumber() : 0;
          ASSERT_LE(last, key);
          last = key;
        }
      }
      ASSERT_EQ(entries, want.size()) << name << ": an entry is in two lists";
    }
    for (std::string_view name : kKeyedMembers) {
      JsonValue sb = section(bj, name), so = section(oj, name), st = section(tj, name), sr = section(rj, name);
      // The keyed section has to be written even when nothing is left in it.
      ASSERT_TRUE(rj->find(name));
      for (const JsonValue* side : {&sb, &so, &st}) {
        for (const JsonMember& m : side->members()) {
          const JsonValue* w = pick(sb.find(m.name), so.find(m.name), st.find(m.name));
          const JsonValue* g = sr.find(m.name);
          // Both present or both absent; only then is it right to compare the values.
          ASSERT_EQ(w == nullptr, g == nullptr) << name << "." << m.name;
          if (w) {
            ASSERT_TRUE(*w == *g) << name << "." << m.name;
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------- realistic documents

TEST(MergeRecordDocuments, EditsOfTwoDevicesMeet) {
  std::string base = makeRecordDocument(2000, 3);
  std::string ours = editRecordDocument(2000, 3, 1, 60);
  std::string theirs = editRecordDocument(2000, 3, 2, 60);
  // If an edit had changed nothing, the checks below would pass without testing a merge of two
  // changes.
  ASSERT_NE(ours, base);
  ASSERT_NE(theirs, base);
  Result<std::string> r = merge3JSON(base, ours, theirs);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(normal(*r), *r);
  // The page appends sessions and naps unsorted, so a document is compared
  // with its merge against nothing (which sorts its lists).
  EXPECT_EQ(merged(base, ours, ours), merged("", ours, ""));
  EXPECT_EQ(merged(base, base, theirs), merged("", "", theirs));
  EXPECT_TRUE(sameJSON(*r, merged(base, ours, theirs)));
  // Nothing a side did alone is lost: merging the result again with either
  // side against the same base gives the result back.
  EXPECT_EQ(merged(ours, *r, ours), *r);
}

// Three sides with no entry in common: the identity table must grow far
// beyond the size of one side, and every entry of ours and theirs survives
// (base's are deleted by both).
TEST(MergeRecordDocuments, DisjointSidesKeepEveryEntry) {
  // Gives each entry a list of its own, four lists to a day: entry 5 goes to day 20001 with the
  // suffix -1. The list keys are the same for every prefix while the ids differ, so the sides
  // share lists but no entries.
  auto side = [](const char* prefix, int n) {
    std::string doc = "{\"days\":{";
    for (int i = 0; i < n; ++i) {
      if (i) doc += ',';
      doc += "\"" + testdocs::dayKey(20000 + i / 4) + "-" + std::to_string(i % 4) + "\":[{\"id\":\"" + prefix +
             std::to_string(i) + "\",\"t\":" + std::to_string(i) + "}]";
    }
    return doc + "}}";
  };
  Result<std::string> r = merge3JSON(side("b", 3000), side("o", 3000), side("t", 3000));
  ASSERT_TRUE(r.isOk()) << r.message();
  Json doc = *decodeObj(*r);
  std::map<std::string, Placed> flat = flatten(*doc->find("days"));
  // 3000 entries of ours and 3000 of theirs, both looking like additions. The base's 3000 are
  // missing from both sides and so are deleted.
  EXPECT_EQ(flat.size(), 6000u);
  // One each for o2999 and t0, none for b0.
  EXPECT_EQ(flat.count("o2999") + flat.count("t0") + flat.count("b0"), 2u);
  // Entry i of ours and entry i of theirs land in the same list, so each holds exactly two.
  for (const JsonMember& list : doc->find("days")->members()) ASSERT_EQ(list.value.elements().size(), 2u);
}

// Documents large enough for the big-block path of the value storage.
TEST(MergeRecordDocuments, LargeDocuments) {
  int entries = testdocs::intakeEntriesForSize(3 << 20);
  std::string base = makeRecordDocument(entries, 5);
  std::string ours = editRecordDocument(entries, 5, 1, 300);
  std::string theirs = editRecordDocument(entries, 5, 2, 300);
  Result<std::string> r = merge3JSON(base, ours, theirs);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(normal(*r), *r);
  EXPECT_EQ(merged(base, base, theirs), merged("", "", theirs));
  // With three equal documents nothing has changed, and a merged document has its lists in order
  // already, so it must come out byte for byte.
  EXPECT_EQ(merged(*r, *r, *r), *r);
  // The largest section is merged on a second thread: as it merges alone.
  Json b = *decodeObj(base), o = *decodeObj(ours), t = *decodeObj(theirs);
  Json m = merge3(b, o, t);
  // Owns the nodes built by the separate section merges and so has to live until they are encoded.
  // The inputs b, o and t must live as long, since kept entries point into them.
  JsonArena arena;
  auto section = [](const Json& doc, std::string_view name) {
    const JsonValue* v = doc->find(name);
    return v != nullptr ? *v : JsonValue::emptyObject();
  };
  // Comparing the encoded text covers the order of lists and entries as well as their contents.
  for (std::string_view name : kIdBucketMembers)
    EXPECT_EQ(encodeJSON(*m->find(name)),
              encodeJSON(mergeIDBuckets(arena, section(b, name), section(o, name), section(t, name))))
        << name;
}

}  // namespace
}  // namespace brovik
