/*
 * Moves the user's records between the store and HTTP clients: export as JSON or CSV, import as a
 * union, and listing and restoring snapshots. Import and a merging restore both end in addRecords,
 * which has unionText build the combined document and then answers the counts per kind. Changes go
 * through Store::rewrite, while exports and dry runs work from store.snapshot(). kindParam and
 * incomingRecords write their refusal into the response themselves and return an empty optional,
 * so a caller that gets nothing must return without touching the response again.
 */
#include "localapi/records_api.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "localapi/json_io.h"
#include "store/json.h"
#include "store/records.h"
#include "store/snapshots.h"

namespace brovik {

namespace {

// The query's parameters. Values are taken as they are (the API's values
// need no percent-encoding); a repeated name keeps its last value.
std::map<std::string, std::string, std::less<>> queryParams(std::string_view q) {
  // The transparent comparator std::less<> lets param look up a string_view without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> out;
  while (!q.empty()) {
    std::string_view part = q.substr(0, q.find('&'));
    // Drops the part and its '&'. For "format=csv&kind=naps" the first part has 10 characters and
    // 11 are removed; the last part has no '&', so the minimum keeps the removal within the
    // remaining text and ends the loop.
    q.remove_prefix(std::min(q.size(), part.size() + 1));
    size_t eq = part.find('=');
    // A part without '=' is stored under its whole text with an empty value; only the first '='
    // splits, so "a=b=c" gives "b=c".
    out[std::string(part.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
  }
  return out;
}

// A missing parameter and an empty one look the same to the caller, so checks on the result must
// treat the empty string as not given.
std::string param(const std::map<std::string, std::string, std::less<>>& p, std::string_view name) {
  auto it = p.find(name);
  return it == p.end() ? std::string() : it->second;
}

void refuse(Response& res, const std::string& text) { res.plainText(400, text); }

// Lists the kinds in kRecordKinds order, which ordered_json preserves, and includes those with a
// count of zero.
nlohmann::ordered_json countsJSON(const KindCounts& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (RecordKind k : kRecordKinds) j[std::string(kindName(k))] = c[k];
  return j;
}

// The kind named by the query's "kind"; refuses (answering 400) otherwise.
std::optional<RecordKind> kindParam(const std::map<std::string, std::string, std::less<>>& p, Response& res) {
  auto kind = kindNamed(param(p, "kind"));
  if (!kind) refuse(res, "kind는 drinks, sleep, naps, sessions 중 하나여야 해요.");
  return kind;
}

// The records the body brings, as a document; refuses (answering 400)
// otherwise.
std::optional<Json> incomingRecords(const std::map<std::string, std::string, std::less<>>& p, std::string_view body,
                                    Response& res) {
  const std::string format = param(p, "format");
  if (format != "json" && format != "csv") {
    refuse(res, "format은 json 또는 csv여야 해요.");
    return std::nullopt;
  }
  // Checked before parsing so that an empty or whitespace-only file gets its own message instead
  // of a parser error.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    refuse(res, "빈 파일이에요.");
    return std::nullopt;
  }
  if (format == "csv") {
    // On failure kindParam has already put the 400 in the response, so nothing is added here.
    auto kind = kindParam(p, res);
    if (!kind) return std::nullopt;
    auto doc = recordsFromCSV(body, *kind);
    if (!doc.isOk()) {
      refuse(res, "CSV 파일을 읽지 못했어요. " + doc.message());
      return std::nullopt;
    }
    return *std::move(doc);
  }
  auto doc = decodeObj(body);
  if (!doc.isOk()) {
    refuse(res, "JSON 파일을 읽지 못했어요. (" + doc.message() + ")");
    return std::nullopt;
  }
  // Syntactically valid JSON can still be the wrong shape for a record document, so it gets this
  // second check before it may reach the union.
  if (Status st = checkRecords(**doc); !st.isOk()) {
    refuse(res, st.message());
    return std::nullopt;
  }
  return *std::move(doc);
}

// The union of `incoming` with `cur` as a text, or null when it adds nothing.
Result<Text> unionText(const Text& cur, const Json& incoming, RecordUnion* counts) {
  // The stored text is parsed afresh on each call, so the union is always taken against the text
  // passed in, not against an earlier reading.
  auto local = decodeObj(*cur);
  if (!local.isOk()) return local.status();
  JsonArena arena;
  RecordUnion u = unionRecords(arena, **local, *incoming);
  *counts = u;
  // The counts are handed out before this return, so the caller can still report the unchanged
  // records when there is no new text.
  if (u.added.total() == 0) return Text();
  std::string bytes;
  appendJSON(bytes, u.doc);
  // Two documents that each fit can exceed the limit together, so the size is checked on the
  // serialised union.
  if (bytes.size() > kMaxDocumentBytes) return Status::error("합친 기록이 너무 커요 (8 MiB 넘음).");
  return makeText(std::move(bytes));
}

// Adds `incoming`'s records to the store (or only counts them), answering
// the counts.
void addRecords(Store& store, const Json& incoming, bool dryRun, Response& res) {
  RecordUnion counts;
  std::int64_t ver = 0;
  // A dry run does the same union, including its size check, but drops the text and reports the
  // version of the snapshot it read.
  if (dryRun) {
    StoredDoc doc = store.snapshot();
    auto text = unionText(doc.text, incoming, &counts);
    if (!text.isOk()) return refuse(res, text.message());
    ver = doc.ver;
  } else {
    // The union is computed inside the callback, from the text the store passes in, rather than
    // from a snapshot taken earlier that another write could have outdated.
    auto out = store.rewrite([&](const Text& cur) { return unionText(cur, incoming, &counts); });
    if (!out.isOk()) return refuse(res, out.message());
    ver = out->ver;
  }
  nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
  for (RecordKind k : kRecordKinds)
    kinds[std::string(kindName(k))] = {{"added", counts.added[k]}, {"unchanged", counts.unchanged[k]}};
  writeJSON(res, 200,
            {{"added", counts.added.total()}, {"unchanged", counts.unchanged.total()}, {"kinds", kinds}, {"ver", ver}});
}

}  // namespace

void handleExport(Store& store, const Request& req, Response& res) {
  auto p = queryParams(req.query);
  const std::string format = param(p, "format");
  std::string file = "brovik-" + localDay(store.now());
  res.setHeader("Cache-Control", "no-store");
  if (format == "json") {
    res.status = 200;
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.setHeader("Content-Disposition", "attachment; filename=\"" + file + ".json\"");
    res.body.clear();
    // Hands over the stored text by shared pointer, without parsing or reformatting it, so the
    // download is byte for byte what the store holds.
    res.sharedBody = store.snapshot().text;
    return;
  }
  if (format != "csv") return refuse(res, "format은 json 또는 csv여야 해요.");
  auto kind = kindParam(p, res);
  if (!kind) return;
  auto doc = decodeObj(*store.snapshot().text);
  if (!doc.isOk()) return refuse(res, doc.message());
  res.status = 200;
  res.setHeader("Content-Type", "text/csv; charset=utf-8");
  res.setHeader("Content-Disposition",
                "attachment; filename=\"" + file + "-" + std::string(kindName(*kind)) + ".csv\"");
  res.sharedBody.reset();
  res.body = recordsToCSV(**doc, *kind);
}

void handleImport(Store& store, Request& req, Response& res) {
  // The server's own limit, HttpServer::kMaxBody, is one byte above 8 MiB, so a body just over the
  // limit can get this far and is refused here with a text for the user.
  if (req.body.size() > kMaxDocumentBytes) return res.plainText(413, "파일이 너무 커요 (8 MiB까지).");
  auto p = queryParams(req.query);
  auto incoming = incomingRecords(p, req.body, res);
  if (!incoming) return;
  // Only the exact value "1" asks for a dry run; "dryRun=true" would write.
  addRecords(store, *incoming, param(p, "dryRun") == "1", res);
}

void handleBackups(Store& store, Response& res) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SnapshotInfo& s : listSnapshots(store.snapshotDir()))
    list.push_back({{"name", s.name}, {"time", s.time}, {"size", s.size}, {"counts", countsJSON(s.counts)}});
  res.setHeader("Cache-Control", "no-store");
  writeJSON(res, 200, list);
}

void handleRestore(Store& store, const Request& req, Response& res) {
  std::string name, mode;
  // A member left out of the body leaves its string empty, so a request without a mode is refused
  // by the next check.
  if (Status st = readBody(req, {{"name", &name}, {"mode", &mode}}); !st.isOk()) return refuse(res, st.message());
  if (mode != "merge" && mode != "replace") return refuse(res, "mode는 merge 또는 replace여야 해요.");
  auto text = readSnapshot(store.snapshotDir(), name);
  if (!text.isOk()) return refuse(res, text.isNotFound() ? text.message() : "백업을 읽지 못했어요. " + text.message());
  // Restored whole, a larger document could never be written back by the
  // page or uploaded: every later change would be refused.
  if (text->size() > kMaxDocumentBytes) return refuse(res, "백업이 너무 커요 (8 MiB 넘음).");
  // Decoded for both modes: a merge needs the records, and a replace must not store a text that
  // does not parse. The replace answer also takes its counts from this document.
  auto doc = decodeObj(*text);
  if (!doc.isOk()) return refuse(res, "백업 파일이 손상됐어요.");
  if (mode == "merge") return addRecords(store, *doc, false, res);
  // The bytes are moved out of the result here, so the size check has to come earlier. They are
  // stored as read, not serialised again.
  Text restored = makeText(*std::move(text));
  // The callback ignores the current text because a replace does not depend on it. With
  // keepCurrent the store reports the name of the kept document in keptAs, which the answer
  // returns as "undo".
  auto out = store.rewrite([&](const Text&) -> Result<Text> { return restored; }, /*keepCurrent=*/true);
  if (!out.isOk()) return refuse(res, "복원하지 못했어요. " + out.message());
  writeJSON(res, 200, {{"undo", out->keptAs}, {"counts", countsJSON(countRecords(**doc))}, {"ver", out->ver}});
}

}  // namespace brovik
