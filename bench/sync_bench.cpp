// The cost of one sync pass that uploads: a 1 MiB record document, edited on
// this device, through the real brovik-server (read, merge, keep the upload,
// PUT, store and agreement written), against the floor of the bare GET and
// PUT of the same bytes to the same server, measured in the same run.
// Prints the medians and their ratio (target: at most 1.5x).
// Usage: brovik_sync_bench [rounds]   (default 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "store/store.h"
#include "store/testdocs.h"
#include "sync/protocol.h"
#include "sync/syncer.h"
#include "tests/server_process_linux.h"
#include "tests/temp_dir.h"

using namespace brovik;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  namespace fs = std::filesystem;
  const testing::TempDir dir("brovik-sync-bench-");
  const fs::path& root = dir.path;
  fs::create_directories(root / "device");
  fs::create_directories(root / "keys");
  setEnv("XDG_STATE_HOME", (root / "keys").string());

  testing::ServerProcess server(root / "sync.db");
  if (!server.addUser("bench", "bench-password") || !server.addUser("floor", "bench-password")) die("adduser");
  if (!server.start()) die("serve");

  const int entries = testdocs::intakeEntriesForSize(1 << 20);
  std::vector<std::string> docs;
  for (int i = 0; i < rounds + 1; ++i) docs.push_back(testdocs::editRecordDocument(entries, 1, 7, i));

  // The floor: the same bytes read and written by a bare client.
  OutResponse in = request(Deadline::in(std::chrono::seconds(10)), "POST", server.url(), "/api/login", "",
                           R"({"password":"bench-password","username":"floor"})");
  const std::string token = sessionCookie(in);
  if (token.empty()) die("login");
  // The pass: the device edits, then one pass uploads the edit.
  auto st = openStore(root / "device").value();
  auto sy = newSyncer(root / "device", st);
  if (!st->putFromUI(makeText(docs[0])).isOk()) die("store");
  if (!sy->login(Deadline::in(std::chrono::seconds(20)), server.url(), "bench", "bench-password").isOk()) die("login");
  if (!sy->syncNow(Deadline::in(std::chrono::seconds(30))).isOk()) die("first pass");

  // Floor and pass take turns, so that a busy machine slows both alike.
  std::vector<double> floor, pass;
  std::int64_t rev = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    OutResponse got = request(Deadline::in(std::chrono::seconds(20)), "GET", server.url(), "/api/data", token,
                              std::nullopt);
    OutResponse put = request(Deadline::in(std::chrono::seconds(20)), "PUT", server.url(), "/api/data", token,
                              docs[i + 1], {{"If-Match", std::to_string(rev)}});
    floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (got.status != 200 || put.status != 204) die("floor exchange");
    rev = std::stoll(put.header("X-Rev"));

    if (!st->putFromUI(makeText(docs[i + 1])).isOk()) die("store");
    t0 = Clock::now();
    SyncError e = sy->syncNow(Deadline::in(std::chrono::seconds(30)));
    pass.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!e.isOk()) die("pass: " + e.message);
  }
  std::printf("document %zu bytes, %d rounds\n", docs[0].size(), rounds);
  std::printf("floor (bare GET + PUT)  median %.2f ms\n", median(floor));
  std::printf("sync pass               median %.2f ms\n", median(pass));
  std::printf("ratio                   %.2fx (target <= 1.5x)\n", median(pass) / median(floor));
  server.stop();
}
