/*
 * Checks the local service's request handling in process, with Request and Response objects and no
 * socket. The fixture builds one route table from a Services record and keeps its two entries: the
 * full handler, which call() drives, and the quick handler, which may decline a request. Most
 * route tests send the exact Host and key first or as a baseline, then change one thing, so that a
 * different status can be put down to that change. The guard and readBody are also called
 * directly, since their edge cases need inputs the fixture's helper does not offer.
 */
#include "localapi/routes.h"

#include <gtest/gtest.h>

#include "localapi/json_io.h"
#include "localapi/page_bytes.h"
#include "platform/instance.h"

namespace brovik {
namespace {

// 64 lower-case hex characters, the form Services::key describes. The guard cases derive near
// misses from it: substr(0, 63) is one character short, and a leading "f" in place of "0" keeps
// the length but changes the value.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// GoogleTest builds a fresh fixture for every TEST_F, so the ping count starts at 0 each time and
// no test depends on another's requests.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    // Store, syncer and alarms stay null, which is why the info test expects a path under dataDir
    // and the sync test expects the "off" status.
    Services sv;
    sv.host = "127.0.0.1:4242";
    // Must agree with the port in host: the hello test expects 4242 in the signed text, while the
    // guard compares the host string.
    sv.port = 4242;
    sv.key = kKey;
    sv.dataDir = "brovik-data";
    // Captures the fixture by pointer, so the handlers must not outlive it; they are its members
    // and go with it.
    sv.pinged = [this] { ++pings; };
    // Both handlers come from one call and one record, so a ping answered by either raises the
    // same counter.
    auto both = routeHandlers(std::move(sv));
    handler = std::move(both.all);
    quick = std::move(both.quick);
  }

  // Carries neither a query nor a body. Tests that need one fill in a Request themselves.
  Response call(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = std::move(headers);
    Response res;
    handler(req, res);
    return res;
  }

  int pings = 0;
  Handler handler;
  QuickHandler quick;
};

// Host must match as a whole string, port included, and the key byte for byte. Origin is optional,
// but when it has a value its host and port must match too; the scheme is not compared, so https
// with the same authority gets 200.
TEST_F(RoutesTest, GuardAdmitsOnlyExactHostKeyAndOrigin) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"exact host and marker", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}}, 200},
      {"localhost", {{"Host", "localhost:4242"}, {"X-Brovik", kKey}}, 403},
      {"no port", {{"Host", "127.0.0.1"}, {"X-Brovik", kKey}}, 403},
      {"other port", {{"Host", "127.0.0.1:4243"}, {"X-Brovik", kKey}}, 403},
      {"no marker", {{"Host", "127.0.0.1:4242"}}, 403},
      {"empty marker", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", ""}}, 403},
      {"the old constant", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", "1"}}, 403},
      {"wrong key", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", "f" + kKey.substr(1)}}, 403},
      {"key in upper case", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", "0123456789ABCDEF" + kKey.substr(16)}}, 403},
      {"key cut short", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey.substr(0, 63)}}, 403},
      {"longer key", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey + "0"}}, 403},
      {"first key counts", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}, {"X-Brovik", "2"}}, 200},
      {"same origin", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}, {"Origin", "http://127.0.0.1:4242"}}, 200},
      {"other scheme passes",
       {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}, {"Origin", "https://127.0.0.1:4242"}},
       200},
      {"empty origin passes", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}, {"Origin", ""}}, 200},
      {"origin null", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}, {"Origin", "null"}}, 403},
      {"origin other port", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}, {"Origin", "http://127.0.0.1:9"}}, 403},
      {"origin localhost", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}, {"Origin", "http://localhost:4242"}}, 403},
      {"origin not a URL",
       {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}, {"Origin", "http://127.0.0.1:4242 x"}},
       403},
  };
  for (const auto& c : cases) {
    Response res = call("GET", "/api/info", c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    // A refusal must look the same whatever caused it, so the answer does not tell the client
    // which header was wrong.
    if (c.status == 403) {
      EXPECT_EQ(res.body, "forbidden\n") << c.name;
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RoutesTest, InfoAnswersPathAndVersion) {
  Response res = call("GET", "/api/info", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  auto doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(doc["version"], BROVIK_VERSION);
  EXPECT_NE(doc["path"].get<std::string>().find("data.json"), std::string::npos);
  // Looks at the raw text because nlohmann::json sorts member names when parsing, which loses the
  // sent order. Index 1 is the place right after the opening brace.
  EXPECT_EQ(res.body.find("\"path\""), 1u) << "path comes first";
  EXPECT_EQ(res.body.back(), '\n');
}

TEST_F(RoutesTest, SyncStatusWithoutAnAccount) {
  Response res = call("GET", "/api/sync", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  // Comparing the whole body fixes member order, spacing and the final newline as well as the
  // values.
  EXPECT_EQ(res.body, "{\"linked\":false,\"enabled\":false,\"state\":\"off\",\"localVer\":0}\n");
  EXPECT_EQ(call("GET", "/api/sync", {{"Host", "127.0.0.1:4242"}}).status, 403);
}

// The page is what a browser opens first, before any script can add a header, so it asks for the
// exact Host but no key.
TEST_F(RoutesTest, PageHasItsOwnHostTestAndHeaders) {
  EXPECT_EQ(call("GET", "/", {{"Host", "localhost:4242"}}).status, 403);
  for (const char* method : {"GET", "HEAD"}) {
    Response res = call(method, "/", {{"Host", "127.0.0.1:4242"}});  // no marker needed
    ASSERT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'");
    // HEAD must yield the full body here as well: the server takes Content-Length from it and then
    // leaves the bytes out when sending.
    EXPECT_EQ(res.bodyView(), embeddedPage());
  }
  // The comparison above would also hold for an empty page; this one demands real content.
  EXPECT_NE(embeddedPage().find("<html lang=\"ko\">"), std::string_view::npos);
}

TEST_F(RoutesTest, MethodsAndUnknownPaths) {
  // With valid credentials the guard passes, so the 405 and 404 answers below come from the route
  // lookup: 405 for a known path with a wrong method, 404 for an unknown path.
  std::vector<std::pair<std::string, std::string>> ok = {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}};
  Response post = call("POST", "/", ok);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(call("PUT", "/api/info", ok).status, 405);
  EXPECT_EQ(call("GET", "/api/nothing", ok).status, 404);
  EXPECT_EQ(call("GET", "/index.html", ok).status, 404);
  EXPECT_EQ(call("GET", "/favicon.ico", ok).status, 404);
  EXPECT_EQ(call("GET", "/api/info/", ok).status, 404) << "paths match exactly, not by prefix";
  EXPECT_EQ(call("HEAD", "/api/info", ok).status, 200);
}

TEST_F(RoutesTest, PingNeedsTheGuardBeforeCountingAsASignOfLife) {
  EXPECT_EQ(call("GET", "/api/ping", {{"Host", "127.0.0.1:4242"}}).status, 403);
  // A request without the key must not reach the pinged callback, or any local client could pass
  // for an open page.
  EXPECT_EQ(pings, 0);
  Response res = call("GET", "/api/ping", {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}});
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(pings, 1);
}

// The quick handler runs on the server's only I/O thread, where blocking would stall every
// connection. Returning false sends the request to a worker; a refused ping is still answered on
// the spot, because the guard's check is part of the quick path.
TEST_F(RoutesTest, OnlyThePingTakesTheQuickPathAndItKeepsTheGuard) {
  const std::vector<std::pair<std::string, std::string>> ok = {{"Host", "127.0.0.1:4242"}, {"X-Brovik", kKey}};
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool answered;
    int status;
    // The running total after this row, not the row's own share, so the order of the rows matters:
    // two admitted pings bring it to 2 and it stays there.
    int pings;
  } cases[] = {
      {"GET", "/api/ping", ok, true, 204, 1},
      {"HEAD", "/api/ping", ok, true, 204, 2},
      {"GET", "/api/ping", {{"Host", "127.0.0.1:4242"}}, true, 403, 2},
      {"GET", "/api/ping", {{"Host", "localhost:4242"}, {"X-Brovik", kKey}}, true, 403, 2},
      // Everything else may block (the store, the sync engine, the crypto
      // library on first use, the page's first build) and goes to a worker,
      // wrong methods and unknown paths included.
      {"POST", "/api/ping", ok, false, 0, 2},
      {"GET", "/api/hello", ok, false, 0, 2},
      {"GET", "/api/info", ok, false, 0, 2},
      {"GET", "/api/data", ok, false, 0, 2},
      {"GET", "/api/sync", ok, false, 0, 2},
      {"GET", "/", ok, false, 0, 2},
      {"GET", "/api/nothing", ok, false, 0, 2},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    Response res;
    // No real answer has status 0, so a declined request that still wrote a status would show up.
    res.status = 0;
    EXPECT_EQ(quick(req, res), c.answered) << c.method << " " << c.path;
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(pings, c.pings) << c.method << " " << c.path;
  }
}

TEST_F(RoutesTest, HelloProvesTheKeyWithoutShowingIt) {
  // The MAC a page computes: HMAC-SHA-256 under the key's text of nonce ":" port.
  const std::string nonce = "00112233445566778899aabbccddeeff";
  Request req;
  req.method = "GET";
  req.path = "/api/hello";
  req.query = "n=" + nonce;
  req.headers = {{"Host", "127.0.0.1:4242"}};  // no key needed
  Response res;
  handler(req, res);
  ASSERT_EQ(res.status, 200) << res.body;
  // For this port the signed text is the 32 nonce digits followed by ":4242". Including the port
  // ties the proof to one listening service.
  auto mac = hmacSha256(kKey, nonce + ":4242");
  EXPECT_EQ(nlohmann::json::parse(res.body)["mac"], toHex({reinterpret_cast<const char*>(mac.data()), mac.size()}));
  EXPECT_EQ(res.body.find(kKey), std::string::npos);
  EXPECT_EQ(res.header("Cache-Control"), "no-store");

  // In turn: no query, an empty nonce, one that is too short, one with non-hex characters, and a
  // value under another name.
  for (const char* query : {"", "n=", "n=abc", "n=0011223344556677zz", "x=00112233445566778899"}) {
    req.query = query;
    Response bad;
    handler(req, bad);
    EXPECT_EQ(bad.status, 400) << query;
  }
  // Every "a" is a valid hex digit, so only the length can be at fault. The accepted nonce has 32
  // digits, so the upper limit lies somewhere from 32 to 129.
  req.query = "n=" + std::string(130, 'a');
  Response longer;
  handler(req, longer);
  EXPECT_EQ(longer.status, 400);
  // Puts the good nonce back, so that the 403 can only come from the Host.
  req.query = "n=" + nonce;
  req.headers = {{"Host", "localhost:4242"}};
  Response other;
  handler(req, other);
  EXPECT_EQ(other.status, 403);
}

// Here the header equals the configured key, both being empty, so a plain comparison would let the
// request in. The inner handler's 200 would reveal that.
TEST(Guard, AProgramWithoutAKeyAdmitsNobody) {
  Handler h = guard("127.0.0.1:1", "", [](Request&, Response& r) { r.status = 200; });
  Request req;
  req.headers = {{"Host", "127.0.0.1:1"}, {"X-Brovik", ""}};
  Response res;
  h(req, res);
  EXPECT_EQ(res.status, 403);
}

// Values are not converted between types: "12" or 1.5 for an integer fails the whole read, while a
// missing or null member is no error.
TEST(ReadBody, FirstValueOnlyLimitAndTypes) {
  struct Case {
    std::string body;
    bool ok;
    std::string id;
    std::int64_t at;
    bool on;
  } cases[] = {
      {R"({"id":"timer","at":1500,"on":true})", true, "timer", 1500, true},
      {R"({"ID":"nap","At":7})", true, "nap", 7, false},                // names without regard to case
      {R"({"id":"a","Id":"b"})", true, "a", 0, false},                  // the exact name wins
      {R"({"id":"x","extra":[1,2,{"y":null}]})", true, "x", 0, false},  // unknown members ignored
      {R"({"id":"x"} trailing garbage)", true, "x", 0, false},          // bytes after the first value
      {"null", true, "", 0, false},
      {R"({"id":null,"at":null})", true, "", 0, false},
      {"", false, "", 0, false},
      {"not json", false, "", 0, false},
      {"[1,2]", false, "", 0, false},
      {R"({"on":"yes"})", false, "", 0, false},
      {R"({"at":1.5})", false, "", 0, false},
      {R"({"at":"12"})", false, "", 0, false},
      {R"({"id":5})", false, "", 0, false},
      {R"({"id":"x")", false, "", 0, false},
  };
  for (const auto& c : cases) {
    Request req;
    req.body = c.body;
    // These starting values are what the table expects for members that are absent or null, as in
    // {"id":"x"}, which leaves at 0 and on false.
    std::string id;
    std::int64_t at = 0;
    bool on = false;
    EXPECT_EQ(readBody(req, {{"id", &id}, {"at", &at}, {"on", &on}}).isOk(), c.ok) << c.body;
    // After a failed read the outputs are not checked, so callers should not rely on them.
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.body;
      EXPECT_EQ(at, c.at) << c.body;
      EXPECT_EQ(on, c.on) << c.body;
    }
  }
}

TEST(ReadBody, LooksOnlyAtTheFirst64KiB) {
  Request small;
  // The object takes 11 bytes and the padding brings the body to 70000, past the limit of 65536.
  // It still reads well because the first value ends inside the limit.
  small.body = R"({"id":"ok"})" + std::string(70000 - 11, ' ');
  std::string id;
  EXPECT_TRUE(readBody(small, {{"id", &id}}).isOk());
  EXPECT_EQ(id, "ok");

  Request big;
  // The opening {"id":" takes 7 bytes, so the first 65536 hold 65529 of the x characters and no
  // closing quote. The value is cut off and the read fails instead of returning a shortened id.
  big.body = R"({"id":")" + std::string(70000, 'x') + R"("})";
  EXPECT_FALSE(readBody(big, {{"id", &id}}).isOk());
}

}  // namespace
}  // namespace brovik
