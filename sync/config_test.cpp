/*
 * Checks the JSON and Base64 functions directly, then the status a syncer reports when it starts
 * on a given sync.json. The first three tests touch no disk. The fixture tests write sync.json
 * into a temporary folder and build a new syncer for each check, so a status reflects the file as
 * last written.
 */
#include "sync/config.h"

#include <gtest/gtest.h>

#include "platform/protect.h"
#include "store/store.h"
#include "tests/sync_testing.h"
#include "sync/syncer.h"

namespace brovik {
namespace {

TEST(SyncConfig, WritesMembersInOrderWithOneSpaceIndent) {
  SyncConfig c{"https://s.example/x", "kim", "QUJD", true, 42, 1700000000000, "", ""};
  // writeId and docId are empty here, so neither name may appear in the text.
  EXPECT_EQ(encodeConfig(c),
            "{\n \"server\": \"https://s.example/x\",\n \"username\": \"kim\",\n \"token\": \"QUJD\",\n"
            " \"enabled\": true,\n \"rev\": 42,\n \"lastSync\": 1700000000000\n}");
  // The agreed write and the document identity follow when the server named them.
  c.writeId = "0123456789abcdef0123456789abcdef";
  c.docId = "fedcba9876543210fedcba9876543210";
  auto back = decodeConfig(encodeConfig(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->writeId, c.writeId);
  EXPECT_EQ(back->docId, c.docId);
  // Emptied (as after unlink): only the two members that are always written.
  EXPECT_EQ(encodeConfig(SyncConfig{}), "{\n \"enabled\": false,\n \"rev\": 0\n}");
}

// In the second row both spellings are present and the exact one must win. The third row holds
// only unusable members, yet decoding succeeds with defaults. The last three (empty text, an
// array, a cut-off object) must give nothing.
TEST(SyncConfig, ReadsNamesWithoutRegardToCase) {
  struct Case {
    const char* text;
    bool ok;
    SyncConfig want;
  } cases[] = {
      {R"({"Server":"https://a","USERNAME":"kim","Token":"QQ==","Enabled":true,"REV":7,"lastsync":9})",
       true,
       {"https://a", "kim", "QQ==", true, 7, 9, "", ""}},
      {R"({"server":"https://exact","Server":"https://other"})", true, {"https://exact", "", "", false, 0, 0, "", ""}},
      {R"({"server":5,"enabled":"yes","rev":1.5,"extra":[1]})", true, {}},
      {"", false, {}},
      {"[1,2]", false, {}},
      {"{\"server\":", false, {}},
  };
  for (const auto& c : cases) {
    auto got = decodeConfig(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    // Rows that expect nothing have no members to compare; their `want` is unused.
    if (!got) continue;
    EXPECT_EQ(got->server, c.want.server) << c.text;
    EXPECT_EQ(got->username, c.want.username) << c.text;
    EXPECT_EQ(got->token, c.want.token) << c.text;
    EXPECT_EQ(got->enabled, c.want.enabled) << c.text;
    EXPECT_EQ(got->rev, c.want.rev) << c.text;
    EXPECT_EQ(got->lastSync, c.want.lastSync) << c.text;
  }
}

TEST(SyncConfig, Base64) {
  // Lengths 0 to 6 reach each remainder of division by 3, so no padding, one '=' and two '=' all
  // occur.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x80"}) {
    EXPECT_EQ(base64Decode(base64Encode(s)).value_or("<none>"), s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  // In turn: two lengths that are not a multiple of 4, a character outside the alphabet, hidden
  // bits set under one '=', a lone '=' in third place, padding where data must be, and hidden bits
  // set under two. For "Zh==", v is 0x661000 and its low 16 bits are not zero; "Zg==" is the
  // accepted spelling of "f".
  for (const char* bad : {"Zm8", "Zm9=v", "Zm9!", "Zm9=", "Zg=a", "====", "Zh=="})
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
}

class NewSyncer : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the store needs `dir` to exist, and
  // `keys` outlives both.
  testing::KeyHome keys;
  testing::TempDir dir;
  std::shared_ptr<Store> st = openStore(dir.path).value();
  // ASSERT_TRUE needs a void function and leaves only this helper, so after a failed write the
  // test itself goes on.
  void write(const std::string& name, const std::string& text) { ASSERT_TRUE(writeAtomic(dir / name, text).isOk()); }
  SyncStatus start() { return newSyncer(dir.path, st)->status(); }
};

TEST_F(NewSyncer, StartingStates) {
  SyncStatus s = start();  // no sync.json
  EXPECT_EQ(s.state, SyncState::off);
  EXPECT_FALSE(s.linked);
  EXPECT_FALSE(s.enabled);

  write("sync.json", "not json");
  EXPECT_EQ(start().state, SyncState::off);

  // Server and username make the account linked, but without a token the state is "login". The
  // capitals also send the names through the loose match.
  write("sync.json", R"({"Server":"https://a.example","Username":"kim","Enabled":true})");
  s = start();
  EXPECT_EQ(s.state, SyncState::login);
  EXPECT_EQ(s.message, "다시 로그인해 주세요.");
  EXPECT_TRUE(s.linked);
  EXPECT_EQ(s.server, "https://a.example");

  // The token is stored in two layers, protected first and then in Base64, so the cases below can
  // damage either one.
  std::string blob = base64Encode(protectSecret("tok").value());
  write("sync.json", R"({"server":"https://a.example","username":"kim","enabled":true,"token":")" + blob + "\"}");
  s = start();
  EXPECT_EQ(s.state, SyncState::idle);
  EXPECT_TRUE(s.message.empty());

  // Switched off: reported as paused, while "login" stays "login".
  write("sync.json", R"({"server":"https://a.example","username":"kim","enabled":false,"token":")" + blob + "\"}");
  EXPECT_EQ(start().state, SyncState::paused);
  write("sync.json", R"({"server":"https://a.example","username":"kim","enabled":false})");
  EXPECT_EQ(start().state, SyncState::login);

  // Damaged Base64, or a blob that does not open: as if the login expired.
  for (std::string tok : {std::string("%%%"), base64Encode("garbage-blob-garbage-blob-garbage")}) {
    write("sync.json", R"({"server":"https://a.example","username":"kim","enabled":true,"token":")" + tok + "\"}");
    EXPECT_EQ(start().state, SyncState::login) << tok;
  }
}

// A data folder copied to another user (another key) cannot use the token.
TEST_F(NewSyncer, CopiedDataFolderNeedsALogin) {
  std::string blob = base64Encode(protectSecret("tok").value());
  write("sync.json", R"({"server":"https://a.example","username":"kim","enabled":true,"token":")" + blob + "\"}");
  // Shows that the blob opens under the first key, so the later "login" can only come from the
  // change of key.
  ASSERT_EQ(start().state, SyncState::idle);
  if (protectKeyPathForTests().empty()) GTEST_SKIP() << "Windows binds the blob to the user";
  testing::KeyHome otherUser;
  EXPECT_EQ(start().state, SyncState::login);
}

TEST_F(NewSyncer, InsecureFlag) {
  struct Case {
    const char* server;
    bool insecure;
  } cases[] = {
      {"http://192.168.0.10:8080", false}, {"http://localhost", false},         {"http://[::1]:9", false},
      {"http://sync.example.com", true},   {"https://sync.example.com", false}, {"http://169.254.1.1", true},
  };
  for (const auto& c : cases) {
    write("sync.json", std::string(R"({"server":")") + c.server + R"(","username":"kim"})");
    EXPECT_EQ(start().insecure, c.insecure) << c.server;
  }
}

}  // namespace
}  // namespace brovik
