/*
 * Checks how sync reads what a user types and what a server answers, with tables of inputs and
 * expected results. The address cases cover cleaning up a typed server and telling local hosts
 * from public ones. The answer cases cover error texts, the session cookie and the sorting of
 * exchanges into error kinds. The tests share no state, so their order does not matter.
 */
#include "sync/protocol.h"

#include <gtest/gtest.h>

namespace brovik {
namespace {

// Scheme and host are lowered while the path keeps its case; user info, query, fragment and
// trailing slashes go, and a missing scheme becomes https. Syncer::login compares these forms to
// decide whether the account is the same, and drops the agreed base when they differ.
TEST(NormalizeServer, Forms) {
  const std::string bad = "서버 주소를 https://sync.example.com 처럼 입력해 주세요.";
  struct Case {
    const char* typed;
    std::string want;  // the address, or the error message
    bool ok;
  } cases[] = {
      {"  sync.home.lan:8443/brovik/  ", "https://sync.home.lan:8443/brovik", true},
      {"HTTP://Box:80", "http://box:80", true},
      {"https://Sync.Home.LAN/Brovik", "https://sync.home.lan/Brovik", true},
      {"https://[FD00::A]:8443", "https://[fd00::a]:8443", true},
      {"https://s.example/a//?q=1#frag", "https://s.example/a", true},
      {"https://user:pw@s.example/", "https://s.example", true},
      {"https://[fd00::1]:8443", "https://[fd00::1]:8443", true},
      {"192.168.1.2", "https://192.168.1.2", true},
      {"", "서버 주소를 입력해 주세요.", false},
      {"   \t", "서버 주소를 입력해 주세요.", false},
      {"ftp://s.example", bad, false},
      {"https://", bad, false},
      {"https:///path", bad, false},
      {"https://exa mple.com", bad, false},
      {"https://s.example:99999", bad, false},
      {"https://s.example:8x", bad, false},
      {"https://[fd00::1", bad, false},
      {"://s.example", bad, false},
  };
  for (const auto& c : cases) {
    auto got = normalizeServer(c.typed);
    // Must stop here on a mismatch: the next line picks value() or message() by c.ok, which fits
    // only if the result agrees.
    ASSERT_EQ(got.isOk(), c.ok) << c.typed;
    EXPECT_EQ(c.ok ? got.value() : got.message(), c.want) << c.typed;
  }
}

TEST(IsLocalHost, Classes) {
  for (const char* h : {"localhost", "127.0.0.1", "127.255.0.9", "10.1.2.3", "172.16.0.1", "172.31.255.255",
                        "192.168.0.1", "::1", "fc00::1", "fdff:1:2::3", "::ffff:192.168.1.1"})
    EXPECT_TRUE(isLocalHost(h)) << h;
  // Near misses: 172.15 and 172.32 sit just outside 172.16 to 172.31, and upper case is not folded
  // here, since normalizeServer has already lowered the host.
  for (const char* h :
       {"LOCALHOST", "localhost.", "example.com", "172.32.0.1", "172.15.0.1", "192.169.0.1", "8.8.8.8", "169.254.0.1",
        "fe80::1", "::", "2001:db8::1", "127.0.0.01", "1.2.3", "10.0.0.1.5", "::ffff:8.8.8.8", "", "fc00::1::2"})
    EXPECT_FALSE(isLocalHost(h)) << h;
}

TEST(ServerAnswers, ErrorTextAndSessionCookie) {
  EXPECT_EQ(serverError(R"({"error":"비밀번호가 틀렸어요."})", "fb"), "비밀번호가 틀렸어요.");
  // Only the top level's "error" counts; a nested one or a broken body does not.
  EXPECT_EQ(serverError(R"({"x":{"error":"inner"},"error":"outer"})", "fb"), "outer");
  for (const char* body : {"", "<html>403</html>", R"({"error":""})", R"({"error":5})", R"(["error"])",
                           R"({"x":{"error":"inner"}})", R"({"error":"cut)", R"({"error":"a"} trailing)"})
    EXPECT_EQ(serverError(body, "fb"), "fb") << body;

  OutResponse r;
  // Header names match in any case, a longer cookie name does not count, and the last match wins,
  // cut at its semicolon.
  r.headers = {{"Set-Cookie", "other=1; Path=/"},
               {"set-cookie", "brovik_session=first; HttpOnly"},
               {"Set-Cookie", "brovik_session_x=nope"},
               {"Set-Cookie", "brovik_session=second; Path=/; Secure"}};
  EXPECT_EQ(sessionCookie(r), "second");
  // An emptied cookie reads like a missing one, which login reports as a failure.
  r.headers = {{"Set-Cookie", "brovik_session=; Path=/"}};
  EXPECT_EQ(sessionCookie(r), "");
  r.headers = {{"Set-Cookie", "session=abc"}};
  EXPECT_EQ(sessionCookie(r), "");
}

TEST(ServerAnswers, WhatStandsBeforeTheAnswer) {
  struct Case {
    // A 404 or 304 is still an answer, left to the caller to judge, but redirects are errors. A
    // bad certificate is other, not net, so a pass shows its message instead of going offline.
    bool answered;
    int status;
    bool badCertificate;
    SyncError::Kind kind;
  } cases[] = {
      {true, 200, false, SyncError::Kind::none},  {true, 304, false, SyncError::Kind::none},
      {true, 404, false, SyncError::Kind::none},  {true, 301, false, SyncError::Kind::other},
      {true, 307, false, SyncError::Kind::other}, {true, 308, false, SyncError::Kind::other},
      {false, 0, false, SyncError::Kind::net},    {false, 0, true, SyncError::Kind::other},
  };
  for (const auto& c : cases) {
    OutResponse r;
    r.answered = c.answered;
    r.status = c.status;
    r.badCertificate = c.badCertificate;
    if (!c.answered) r.error = Status::error("down");
    SyncError e = exchangeError(r);
    EXPECT_EQ(e.kind, c.kind) << c.status;
    if (c.badCertificate) {
      EXPECT_EQ(e.message, protocolmsg::kBadCertificate);
    }
  }
}

}  // namespace
}  // namespace brovik
