// The record store as the page reaches it: GET, PUT and POST of "/api/data"
// (merges against a page's base, tags, backups, refused documents).
#include "localapi/data_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/fs.h"
#include "store/json.h"
#include "store/merge.h"
#include "store/store_testing.h"
#include "store/testdocs.h"
#include "tests/temp_dir.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

Response call(Store& store, const std::string& method, std::string body = {}, std::string baseTag = {}) {
  Request req;
  req.method = method;
  req.path = "/api/data";
  req.body = std::move(body);
  if (!baseTag.empty()) req.headers.emplace_back("X-Doc-Base", std::move(baseTag));
  Response res;
  handleData(store, req, res);
  return res;
}

// The sorted ids of the entries under "days" of a document.
std::vector<std::string> idsOf(std::string_view text) {
  std::vector<std::string> ids;
  auto doc = decodeObj(text);
  EXPECT_TRUE(doc.isOk()) << doc.message();
  if (!doc.isOk() || !doc->value().find("days")) return ids;
  for (const JsonMember& day : doc->value().find("days")->members())
    for (const JsonValue& e : day.value.elements()) ids.emplace_back(e.find("id")->asString());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A valid document of exactly `size` bytes (size >= 10).
std::string docOfSize(size_t size) {
  std::string s = "{\"p\":\"";
  s.append(size - s.size() - 2, 'x');
  s += "\"}";
  return s;
}

// --- the endpoint -------------------------------------------------------------

TEST_F(StoreFolder, StoreGetOfMissingFileAndFirstPut) {
  auto store = open();
  Response res = call(*store, "GET");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.bodyView(), "{}");
  EXPECT_EQ(res.header("X-Local-Ver"), "0");
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_TRUE(fs::is_empty(dir)) << "nothing is written before the first PUT";

  const std::string body = R"({ "settings" : {"limit": 1.0} })";
  res = call(*store, "PUT", body);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.bodyView(), "");
  EXPECT_EQ(res.header("X-Local-Ver"), "1");
  EXPECT_EQ(res.header("X-Reload"), "");
  EXPECT_EQ(read("data.json"), body) << "the page's text is stored byte for byte";
  EXPECT_FALSE(fs::exists(file("data.json.bak"))) << "no earlier file to back up";
  if (kHasModes) {
    EXPECT_EQ(fs::status(file("data.json")).permissions() & fs::perms::all, kOwnerOnly);
  }
  EXPECT_EQ(call(*store, "GET").bodyView(), body);
}

TEST_F(StoreFolder, StoreEmptyFileIsServedAsEmptyBody) {
  put("data.json", "");
  auto store = open();
  Response res = call(*store, "GET");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.bodyView(), "");
}

TEST_F(StoreFolder, StoreFirstPutAfterMalformedFileBacksUpTheMalformedFile) {
  const std::string bad = "{\"days\":{";
  const std::string good = R"({"version":3})";
  put("data.json", bad);
  put("data.json.bak", good);
  auto store = open();
  EXPECT_EQ(call(*store, "GET").bodyView(), good);
  EXPECT_EQ(call(*store, "PUT", R"({"version":4})").status, 204);
  EXPECT_EQ(read("data.json"), R"({"version":4})");
  EXPECT_EQ(read("data.json.bak"), bad);
}

TEST_F(StoreFolder, StoreSamePutTwiceWritesTwiceAndBacksUpThePreviousText) {
  put("data.json", R"({"a":0})");
  auto store = open();
  int changes = 0;
  store->setOnChange([&] { ++changes; });
  const std::string body = R"({"a":1})";
  Response r1 = call(*store, "PUT", body);
  EXPECT_EQ(read("data.json.bak"), R"({"a":0})");
  Response r2 = call(*store, "PUT", body);
  EXPECT_EQ(r1.header("X-Local-Ver"), "1");
  EXPECT_EQ(r2.header("X-Local-Ver"), "2");
  EXPECT_EQ(r2.header("X-Reload"), "");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(read("data.json"), body);
  EXPECT_EQ(read("data.json.bak"), body);
  EXPECT_FALSE(fs::exists(file("data.json.tmp")));
  // The backup it replaced stays as the spare where names can be swapped.
  EXPECT_EQ(read("data.json.bak.old"), kHasModes ? std::optional<std::string>(R"({"a":0})") : std::nullopt);
  EXPECT_FALSE(fs::exists(file("data.json.bak.tmp")));
}

// A write takes the spare (the backup before the last) as its temporary file
// and writes over it, but never through a name it shares with another file:
// after a failed write or by hand, the spare may be a second name of
// data.json, or a link to a file elsewhere.
TEST_F(StoreFolder, StoreWritesOverTheSpareButNeverThroughALink) {
  put("data.json", R"({"n":0})");
  auto store = open();
  auto putN = [&](int n) { EXPECT_EQ(call(*store, "PUT", R"({"n":)" + std::to_string(n) + "}").status, 204); };
  putN(1);
  putN(2);
#ifndef _WIN32
  EXPECT_EQ(read("data.json.bak.old"), R"({"n":0})");
  struct stat before = {}, after = {};
  ASSERT_EQ(::stat(file("data.json.bak.old").c_str(), &before), 0);
  putN(3);
  ASSERT_EQ(::stat(file("data.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the spare's file now holds data.json";
  EXPECT_EQ(read("data.json.bak.old"), R"({"n":1})");
#else
  putN(3);
#endif
  EXPECT_EQ(read("data.json"), R"({"n":3})");

  // The spare as a second name of data.json: data.json's old bytes stay.
  fs::remove(file("data.json.bak.old"));
  fs::create_hard_link(file("data.json"), file("data.json.bak.old"));
  putN(4);
  EXPECT_EQ(read("data.json"), R"({"n":4})");
  EXPECT_EQ(read("data.json.bak"), R"({"n":3})");

  // The spare as a link to a file elsewhere: that file is left alone.
  const fs::path victim = tmp.path.parent_path() / (tmp.path.filename().string() + "-victim");
  std::ofstream(victim, std::ios::binary) << "keep";
  fs::remove(file("data.json.bak.old"));
  std::error_code ec;
  fs::create_symlink(victim, file("data.json.bak.old"), ec);
  if (!ec) {
    putN(5);
    EXPECT_EQ(read("data.json"), R"({"n":5})");
    EXPECT_EQ(readFile(victim).value(), "keep");
  }
  fs::remove(victim);
  EXPECT_FALSE(fs::exists(file("data.json.tmp")));
}

TEST_F(StoreFolder, StoreBodyLimitAndRefusedDocuments) {
  auto store = open();
  std::int64_t ver = 0;
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {docOfSize(kMaxDocumentBytes), 204},
      {docOfSize(kMaxDocumentBytes + 1), 413},
      {docOfSize(kMaxDocumentBytes).substr(1), 400},  // large bodies are checked while written
      {"[" + docOfSize(200000) + "]", 400},
      {"[]", 400},
      {"\"text\"", 400},
      {"12", 400},
      {"true", 400},
      {"{\"a\":", 400},
      {"{} {}", 400},
      {"null", 204},
      {"", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    auto before = read("data.json");
    auto bakBefore = read("data.json.bak");
    Response res = call(*store, "PUT", c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 204) {
      EXPECT_EQ(res.header("X-Local-Ver"), std::to_string(++ver));
      EXPECT_EQ(read("data.json"), c.body);
      EXPECT_EQ(*store->snapshot().text, c.body);
    } else {
      const std::string text = c.status == 413 ? "Request Entity Too Large" : decodeObj(c.body).message();
      EXPECT_EQ(res.bodyView(), text + "\n");
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(store->version(), ver);
      EXPECT_EQ(read("data.json"), before);
      EXPECT_EQ(read("data.json.bak"), bakBefore);
    }
    EXPECT_FALSE(fs::exists(file("data.json.tmp")));
  }
}

TEST_F(StoreFolder, StoreOtherMethodsAre405) {
  auto store = open();
  for (const char* m : {"DELETE", "PATCH", "HEAD"}) {
    Response res = call(*store, m, "{}");
    EXPECT_EQ(res.status, 405) << m;
    EXPECT_EQ(res.bodyView(), "") << m;
  }
  EXPECT_TRUE(fs::is_empty(dir));
}

// --- page writes crossing sync writes -----------------------------------------

TEST_F(StoreFolder, StorePutAfterSyncIsMergedAndReloads) {
  const std::string a = R"({"settings":{"limit":400,"theme":"dark"},"timer":{"left":1}})";
  const std::string synced = R"({"settings":{"limit":300,"theme":"dark"},"timer":{"left":1}})";
  const std::string page = R"({"settings":{"limit":400,"theme":"light"},"timer":{"left":2}})";
  put("data.json", a);
  auto store = open();
  int changes = 0;
  store->setOnChange([&] { ++changes; });

  Text served = call(*store, "GET").sharedBody;
  auto applied = store->applySync(served, makeText(synced));
  ASSERT_TRUE(applied.isOk()) << applied.message();
  EXPECT_EQ(**applied, synced);
  EXPECT_EQ(store->version(), 1);
  EXPECT_EQ(changes, 0) << "sync writes do not call back";
  EXPECT_EQ(*served, a) << "a text handed out stays as it was";

  Response res = call(*store, "PUT", page);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.header("X-Reload"), "1");
  EXPECT_EQ(res.header("X-Local-Ver"), "2");
  auto merged = merge3JSON(a, page, synced);
  ASSERT_TRUE(merged.isOk());
  EXPECT_EQ(read("data.json"), *merged);
  EXPECT_TRUE(sameJSON(*merged, R"({"settings":{"limit":300,"theme":"light"},"timer":{"left":2}})"));
  EXPECT_EQ(changes, 1);

  // served now holds the page's body, which lacks the synced limit: the next
  // write is merged again and asks again for a reload.
  res = call(*store, "PUT", page);
  EXPECT_EQ(res.header("X-Reload"), "1");
  EXPECT_EQ(read("data.json"), *merged);

  // After a read the page is up to date and its text is taken as it is.
  call(*store, "GET");
  res = call(*store, "PUT", page);
  EXPECT_EQ(res.header("X-Reload"), "");
  EXPECT_EQ(read("data.json"), page);
}

// A page's write is checked like the text it replaces, skipping what it
// repeats of that text's checked lists, but only while that text is the
// current one: the index of an earlier text taken for the text a sync wrote
// since would pass a damaged body. Here the body repeats the synced text's
// first 13 bytes, where the earlier text had a list of 3 bytes at offset 10;
// the sizes match, so only the index's tie to its text tells them apart.
TEST_F(StoreFolder, StoreChecksLikeOnlyTheTextItsIndexWasMadeOf) {
  const std::string earlier = R"({"d":{"1":[1],"2":[34]}})";
  const std::string synced = R"({"d":{"1":[[]],"2":[3]}})";
  const std::string damaged = R"({"d":{"1":[[],"2":[3]}})";
  ASSERT_EQ(earlier.size(), synced.size());
  ASSERT_FALSE(decodeObj(damaged).isOk());
  auto store = open();
  Text served = call(*store, "GET").sharedBody;
  ASSERT_EQ(call(*store, "PUT", earlier).status, 204);
  auto applied = store->applySync(makeText(earlier), makeText(synced));
  ASSERT_TRUE(applied.isOk()) << applied.message();
  ASSERT_EQ(read("data.json"), synced);

  call(*store, "GET");  // the page is up to date: its body is taken as it is
  Response res = call(*store, "PUT", damaged);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.bodyView(), decodeObj(damaged).message() + "\n");
  EXPECT_EQ(read("data.json"), synced);

  // Checked like a text the store checked itself, a repeat is still read
  // where it changed.
  ASSERT_EQ(call(*store, "PUT", earlier).status, 204);
  res = call(*store, "PUT", R"({"d":{"1":[1],"2":[34}})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(read("data.json"), earlier);
}

// Two pages (or a page and the app window) each send the tag of the text
// they started from; neither may lose the other's records.
TEST_F(StoreFolder, StoreTwoPagesWritingInTurnKeepEveryRecord) {
  auto store = open();
  struct Page {
    std::vector<std::string> drinks;  // what this page shows
    std::string tag;
    std::string text() const {
      std::string s = R"({"days":{"d":[)";
      for (size_t i = 0; i < drinks.size(); ++i) s += (i ? "," : "") + std::string(R"({"id":")") + drinks[i] + "\"}";
      return s + "]}}";
    }
    void reload(Store& st) {
      Response r = call(st, "GET");
      tag = r.header("X-Doc-Tag");
      drinks = idsOf(r.bodyView());
    }
  };
  Page a, b;
  a.reload(*store);
  b.reload(*store);
  EXPECT_FALSE(a.tag.empty());
  std::vector<std::string> all;
  for (int i = 0; i < 12; ++i) {
    Page& p = i % 2 ? b : a;
    std::string id = "r" + std::to_string(i);
    p.drinks.push_back(id);
    all.push_back(id);
    Response r = call(*store, "PUT", p.text(), p.tag);
    ASSERT_EQ(r.status, 204) << r.bodyView();
    p.tag = r.header("X-Doc-Tag");
    // The first write, and every write of a page whose copy is current,
    // is stored as sent; the others are merged and ask for a reload. A page
    // that reloads only every third time still loses nothing.
    EXPECT_EQ(r.header("X-Reload"), i == 0 ? "" : "1") << i;
    if (i % 3 == 1) p.reload(*store);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(idsOf(*read("data.json")), all);

  // A page that reloaded and wrote nothing since sends the current tag: its
  // text is stored as it is, and its deletion holds.
  a.reload(*store);
  a.drinks.erase(a.drinks.begin());
  Response r = call(*store, "PUT", a.text(), a.tag);
  EXPECT_EQ(r.header("X-Reload"), "");
  EXPECT_EQ(read("data.json"), a.text());
}

// One page writes many times (and loses an answer, and reloads) while
// another stays idle: the idle page's next write is merged against what it
// loaded, so it neither reverts the busy page's edit nor brings back what
// that page deleted.
TEST_F(StoreFolder, StoreIdlePageKeepsItsBaseWhileAnotherWritesOften) {
  const std::string start = R"({"days":{"d":[{"id":"x","mg":1},{"id":"y","mg":1}]}})";
  put("data.json", start);
  auto store = open();
  const std::string idleTag = call(*store, "GET").header("X-Doc-Tag");
  std::string busyTag = call(*store, "GET").header("X-Doc-Tag");
  std::string busy = R"({"days":{"d":[{"id":"x","mg":2})";  // y deleted, x edited
  std::vector<std::string> want = {"x"};
  for (int i = 0; i < 3 * static_cast<int>(Store::kTextsPerPage) + 4; ++i) {
    std::string id = "a" + std::to_string(i);
    busy += R"(,{"id":")" + id + "\"}";
    want.push_back(id);
    Response r = call(*store, "PUT", busy + "]}}", busyTag);
    ASSERT_EQ(r.status, 204) << r.bodyView();
    // After a lost answer the page's base is behind its own last write.
    EXPECT_EQ(r.header("X-Reload"), i % 5 == 4 ? "1" : "") << i;
    if (i % 5 == 3) continue;  // the answer is lost: the page keeps its tag
    busyTag = r.header("X-Doc-Tag");
    if (i % 5 == 4) busyTag = call(*store, "GET", "", busyTag).header("X-Doc-Tag");
  }
  Response r = call(*store, "PUT", R"({"days":{"d":[{"id":"x","mg":1},{"id":"y","mg":1},{"id":"b"}]}})", idleTag);
  ASSERT_EQ(r.status, 204) << r.bodyView();
  EXPECT_EQ(r.header("X-Reload"), "1");
  want.push_back("b");
  std::sort(want.begin(), want.end());
  const std::string stored = *read("data.json");
  EXPECT_EQ(idsOf(stored), want);
  EXPECT_NE(stored.find(R"({"id":"x","mg":2})"), std::string::npos) << stored;
  EXPECT_LE(store->keptBytes(), Store::kMaxKeptBytes);
}

// A tag handed to a page that the store then forgets: more pages than it
// keeps load after it, each writing `othersDoc`.
std::string tagPushedOut(Store& store, const std::string& othersDoc) {
  const std::string first = call(store, "GET").header("X-Doc-Tag");
  for (size_t i = 0; i <= Store::kMaxPages; ++i)
    EXPECT_EQ(call(store, "PUT", othersDoc, call(store, "GET").header("X-Doc-Tag")).status, 204);
  return first;
}

TEST_F(StoreFolder, StorePutWithAForgottenTagKeepsBothSides) {
  put("data.json", R"({"days":{"d":[{"id":"x"},{"id":"y"}]}})");
  auto store = open();
  // More pages than are kept open load and write after it.
  const std::string first = tagPushedOut(*store, R"({"days":{"d":[{"id":"x"},{"id":"y"},{"id":"o"}]}})");
  // The page deleted y and added p: p and o stay, and y comes back rather
  // than risk losing what the page cannot be shown to have seen.
  for (const std::string& tag : {first, std::string("someone-else.1.1"), std::string("garbage")}) {
    SCOPED_TRACE(tag);
    Response r = call(*store, "PUT", R"({"days":{"d":[{"id":"x"},{"id":"p"}]}})", tag);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("X-Reload"), "1");
    EXPECT_EQ(idsOf(*read("data.json")), (std::vector<std::string>{"o", "p", "x", "y"}));
  }
}

// A page that can hand its base over again is asked to, rather than merged
// against nothing: with its base back, neither its own delete nor another
// page's delete is undone, and nothing is stored until then.
TEST_F(StoreFolder, StoreForgottenTagAsksForTheBase) {
  const std::string base = R"({"days":{"d":[{"id":"x"},{"id":"y"},{"id":"z"}]}})";
  const std::string mine = R"({"days":{"d":[{"id":"x"},{"id":"z"},{"id":"p"}]}})";  // y deleted, p added
  put("data.json", base);
  auto store = open();
  // Other pages delete z, add o, and push the first page's tag out.
  const std::string first = tagPushedOut(*store, R"({"days":{"d":[{"id":"x"},{"id":"y"},{"id":"o"}]}})");
  const auto send = [&](const std::string& method, std::string body, std::string tag, bool canSend) {
    Request req;
    req.method = method;
    req.path = "/api/data";
    req.body = std::move(body);
    if (!tag.empty()) req.headers.emplace_back("X-Doc-Base", std::move(tag));
    if (canSend) req.headers.emplace_back("X-Can-Send-Base", "1");
    Response res;
    handleData(*store, req, res);
    return res;
  };
  // Forgotten, of an earlier run, malformed, or of a page whose older texts went.
  for (const std::string& tag : {first, std::string("earlier-run.1.1"), std::string("garbage")}) {
    SCOPED_TRACE(tag);
    const std::string before = *read("data.json");
    const std::int64_t ver = store->version();
    Response r = send("PUT", mine, tag, true);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.header("X-Need-Base"), "1");
    EXPECT_EQ(read("data.json"), before);
    EXPECT_EQ(store->version(), ver);

    Response kept = send("POST", base, "", false);
    ASSERT_EQ(kept.status, 204) << kept.bodyView();
    EXPECT_EQ(store->version(), ver) << "handing a base over writes nothing";
    r = send("PUT", mine, kept.header("X-Doc-Tag"), true);
    ASSERT_EQ(r.status, 204) << r.bodyView();
    EXPECT_EQ(r.header("X-Reload"), "1");
    EXPECT_EQ(idsOf(*read("data.json")), (std::vector<std::string>{"o", "p", "x"}));
    // The answer's tag names the page's body, the base of its next write.
    r = send("PUT", R"({"days":{"d":[{"id":"x"},{"id":"z"}]}})", r.header("X-Doc-Tag"), true);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(idsOf(*read("data.json")), (std::vector<std::string>{"o", "x"}));
    ASSERT_EQ(send("PUT", R"({"days":{"d":[{"id":"x"},{"id":"y"},{"id":"o"}]}})", "", false).status, 204);
  }
  // A base that is not a document is refused, as is one too large.
  EXPECT_EQ(send("POST", "[1]", "", false).status, 400);
  EXPECT_EQ(send("POST", docOfSize(kMaxDocumentBytes + 1), "", false).status, 413);
}

// Pages holding large texts of their own: the store forgets the least
// recently used ones rather than keep them all, and the page in hand still
// has its base.
TEST_F(StoreFolder, StoreKeptTextsStayWithinTheirBytes) {
  auto store = open();
  const size_t size = 6 << 20;
  const size_t pages = Store::kMaxKeptBytes / size + 3;
  std::string tag;
  for (size_t i = 0; i < pages; ++i) {
    std::string doc = docOfSize(size);
    doc[7] = static_cast<char>('a' + i);  // each page's own text
    tag = call(*store, "GET").header("X-Doc-Tag");
    Response r = call(*store, "PUT", doc, tag);
    ASSERT_EQ(r.status, 204) << r.bodyView();
    tag = r.header("X-Doc-Tag");
    EXPECT_LE(store->keptBytes(), Store::kMaxKeptBytes) << i;
  }
  Response r = call(*store, "PUT", R"({"after":1})", tag);
  EXPECT_EQ(r.header("X-Reload"), "");
  EXPECT_EQ(read("data.json"), R"({"after":1})");
}

TEST_F(StoreFolder, StorePutReloadsEvenWhenTheMergeEqualsTheBody) {
  put("data.json", R"({"a":1})");
  auto store = open();
  Text served = call(*store, "GET").sharedBody;
  ASSERT_TRUE(store->applySync(served, makeText(R"({"a":2})")).isOk());
  Response res = call(*store, "PUT", R"({"a":3})");
  EXPECT_EQ(res.header("X-Reload"), "1");
  EXPECT_EQ(read("data.json"), merge3JSON(R"({"a":1})", R"({"a":3})", R"({"a":2})").value());
}

TEST_F(StoreFolder, StoreApplySync) {
  const std::string a = R"({"settings":{"limit":400,"theme":"dark"}})";
  put("data.json", a);
  auto store = open();
  Text base = store->snapshot().text;

  // Same document in other bytes: nothing is written, not even a backup.
  auto same = store->applySync(base, makeText(R"({ "settings": {"theme":"dark", "limit":400.0} })"));
  ASSERT_TRUE(same.isOk());
  EXPECT_EQ(*same, base) << "the current text itself is returned";
  EXPECT_EQ(store->version(), 0);
  EXPECT_FALSE(fs::exists(file("data.json.bak")));
  EXPECT_EQ(read("data.json"), a);

  // A local write while the engine talked to the server wins over the remote.
  const std::string local = R"({"settings":{"limit":200,"theme":"dark"}})";
  const std::string remote = R"({"settings":{"limit":300,"theme":"light"}})";
  call(*store, "GET");
  call(*store, "PUT", local);
  auto merged = store->applySync(base, makeText(remote));
  ASSERT_TRUE(merged.isOk()) << merged.message();
  EXPECT_EQ(**merged, merge3JSON(a, local, remote).value());
  EXPECT_EQ(read("data.json"), **merged);
  EXPECT_EQ(read("data.json.bak"), local);
  EXPECT_EQ(store->version(), 2);
  EXPECT_EQ(call(*store, "PUT", local).header("X-Reload"), "1") << "the page has not seen the sync";
}

// --- failing writes -------------------------------------------------------------

TEST_F(StoreFolder, StoreFailedWriteChangesNothing) {
  const std::string a = R"({"x":1})";
  const std::string synced = R"({"x":1,"y":2})";
  const std::string page = R"({"x":1,"z":3})";
  put("data.json", a);
  auto store = open();
  int changes = 0;
  store->setOnChange([&] { ++changes; });
  Text served = call(*store, "GET").sharedBody;
  ASSERT_TRUE(store->applySync(served, makeText(synced)).isOk());

  // The temporary file's name is taken by a folder, so the write fails (a
  // read-only folder would not stop root, who runs the tests).
  fs::create_directory(file("data.json.tmp"));
  Response res = call(*store, "PUT", page);
  EXPECT_EQ(res.status, 500) << "the machine failed, not the page's document";
  EXPECT_NE(res.bodyView().find("data.json.tmp"), std::string_view::npos) << res.bodyView();
  EXPECT_EQ(store->version(), 1);
  EXPECT_EQ(*store->snapshot().text, synced);
  EXPECT_EQ(read("data.json"), synced);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(fs::is_directory(file("data.json.tmp"))) << "what the store did not create is left alone";

  auto applied = store->applySync(makeText(synced), makeText(R"({"x":5})"));
  EXPECT_FALSE(applied.isOk());
  EXPECT_EQ(store->version(), 1);
  EXPECT_EQ(read("data.json"), synced);

  // The page sends the same body again. Had the failed write taken it as
  // served, the merge would read z as present in the base and missing from
  // the store, i.e. deleted there, and the page's edit would be lost.
  fs::remove(file("data.json.tmp"));
  res = call(*store, "PUT", page);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.header("X-Reload"), "1");
  EXPECT_EQ(read("data.json"), merge3JSON(a, page, synced).value());
  EXPECT_TRUE(sameJSON(*read("data.json"), R"({"x":1,"y":2,"z":3})"));
  EXPECT_EQ(read("data.json.bak"), synced) << "the backup is the text before the latest write";
  EXPECT_EQ(changes, 1);
}

// The backup is replaced only by a complete new one, and is owner-only
// however data.json came to be.
TEST_F(StoreFolder, StoreBackupIsKeptUntilANewOneIsInPlace) {
  put("data.json", R"({"a":1})");
  put("data.json.bak", R"({"old":1})");
  if (kHasModes)
    fs::permissions(file("data.json"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  auto store = open();

  // A stale temporary name that is a second name of data.json (left by a
  // write cut short) must not be copied into: that would truncate data.json.
  fs::create_hard_link(file("data.json"), file("data.json.bak.tmp"));
  ASSERT_EQ(call(*store, "PUT", R"({"b":2})").status, 204);
  EXPECT_EQ(read("data.json"), R"({"b":2})");
  EXPECT_EQ(read("data.json.bak"), R"({"a":1})");
  EXPECT_FALSE(fs::exists(file("data.json.bak.tmp")));
  if (kHasModes) {
    EXPECT_EQ(fs::status(file("data.json.bak")).permissions() & fs::perms::all, kOwnerOnly)
        << "a backup linked to a wider data.json is narrowed";
  }

  // data.json becomes something that cannot be backed up: the write fails,
  // and the backup made before stays.
  fs::remove(file("data.json"));
  fs::create_directory(file("data.json"));
  EXPECT_EQ(call(*store, "PUT", R"({"c":3})").status, 500);
  EXPECT_EQ(read("data.json.bak"), R"({"a":1})");
  EXPECT_FALSE(fs::exists(file("data.json.bak.tmp")));
  EXPECT_FALSE(fs::exists(file("data.json.tmp")));
}

TEST_F(StoreFolder, StoreConcurrentWritersKeepFileAndMemoryInStep) {
  auto store = open();
  std::atomic<int> changes{0};
  store->setOnChange([&] { ++changes; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string doc = "{\"w" + std::to_string(t) + "\":" + std::to_string(i) + "}";
        if (t == 0) {
          Text base = store->snapshot().text;
          (void)store->applySync(base, makeText(doc));
        } else {
          EXPECT_EQ(call(*store, "PUT", doc).status, 204);
        }
        (void)store->get();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(changes.load(), 30);
  EXPECT_GE(store->version(), 30);
  EXPECT_EQ(read("data.json"), *store->snapshot().text);
}

}  // namespace
}  // namespace brovik
