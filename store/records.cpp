#include "store/records.h"

#include <set>
#include <vector>

#include "store/merge.h"

namespace brovik {

namespace {

// The members a record document may have; a file with none of them is not one.
constexpr std::array<std::string_view, 9> kDocumentMembers = {
    "version", "days", "sleeps", "naps", "sessions", "timer", "pendingSleep", "pendingNap", "settings"};

// The section of `doc` for `kind`, or the empty object when it is missing or
// not an object (the merge reads it the same way).
JsonValue sectionOf(const JsonValue& doc, RecordKind kind) {
  const JsonValue* s = doc.find(sectionName(kind));
  return s != nullptr && s->isObject() ? *s : JsonValue::emptyObject();
}

// The identities of the kind's records, as the merge matches them.
std::set<std::string> identities(const JsonValue& doc, RecordKind kind) {
  std::set<std::string> out;
  JsonValue section = sectionOf(doc, kind);
  if (kind == RecordKind::sleep) {
    for (const JsonMember& m : section.members()) out.emplace(m.name);
  } else {
    for (auto& [id, placed] : flatten(section)) out.insert(id);
  }
  return out;
}

Status notRecords(std::string_view what) {
  return Status::error("Brovik 기록 파일이 아니에요 (" + std::string(what) + "의 형식이 달라요).");
}

}  // namespace

std::string_view kindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::drinks: return "drinks";
    case RecordKind::sleep: return "sleep";
    case RecordKind::naps: return "naps";
    case RecordKind::sessions: return "sessions";
  }
  return {};
}

std::string_view sectionName(RecordKind kind) {
  switch (kind) {
    case RecordKind::drinks: return "days";
    case RecordKind::sleep: return "sleeps";
    case RecordKind::naps: return "naps";
    case RecordKind::sessions: return "sessions";
  }
  return {};
}

std::optional<RecordKind> kindNamed(std::string_view name) {
  for (RecordKind k : kRecordKinds)
    if (kindName(k) == name) return k;
  return std::nullopt;
}

KindCounts countRecords(const JsonValue& doc) {
  KindCounts c;
  for (RecordKind k : kRecordKinds) c[k] = static_cast<std::int64_t>(identities(doc, k).size());
  return c;
}

Status checkRecords(const JsonValue& doc) {
  if (!doc.isObject()) return Status::error("Brovik 기록 파일이 아니에요.");
  bool known = doc.members().empty();
  for (const JsonMember& m : doc.members())
    for (std::string_view name : kDocumentMembers) known = known || m.name == name;
  if (!known) return Status::error("Brovik 기록 파일이 아니에요.");
  for (RecordKind kind : kRecordKinds) {
    const JsonValue* s = doc.find(sectionName(kind));
    if (s == nullptr || s->isNull()) continue;
    if (!s->isObject()) return notRecords(sectionName(kind));
    for (const JsonMember& list : s->members()) {
      if (kind == RecordKind::sleep) {
        if (!list.value.isObject()) return notRecords(sectionName(kind));
        continue;
      }
      if (!list.value.isArray()) return notRecords(sectionName(kind));
      for (const JsonValue& e : list.value.elements())
        if (!e.isObject()) return notRecords(sectionName(kind));
    }
  }
  return {};
}

RecordUnion unionRecords(JsonArena& out, const JsonValue& local, const JsonValue& incoming) {
  RecordUnion u;
  std::vector<JsonMember> sections;
  for (RecordKind kind : kRecordKinds) {
    std::set<std::string> mine = identities(local, kind);
    for (const std::string& id : identities(incoming, kind)) ++(mine.contains(id) ? u.unchanged : u.added)[kind];
    if (const JsonValue* s = incoming.find(sectionName(kind))) sections.push_back({sectionName(kind), *s});
  }
  // Against an empty base every record is an addition by its side, and a
  // record both sides hold goes to ours: the union, local values kept.
  JsonValue records = out.objectWithNames(sections);
  u.doc = merge3(out, JsonValue::emptyObject(), local, records);
  return u;
}

}  // namespace brovik
