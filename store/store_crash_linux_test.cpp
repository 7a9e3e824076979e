// A process killed in the middle of a write must leave data.json as one
// complete document that it wrote, never empty or torn: a child process
// writes ever-larger documents through the store and is killed with SIGKILL
// at random moments, again and again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "store/json.h"
#include "store/store.h"
#include "tests/temp_dir.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

// Document number `seq`: its size cycles from 512 bytes up to 4 MiB, and its
// padding depends on `seq`, so a mix of two documents cannot pass for one.
std::string crashDoc(long long seq) {
  size_t size = size_t{512} << (seq % 14);
  std::string s = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
  char c = static_cast<char>('a' + seq % 26);
  s.append(size, c);
  s += "\"}";
  return s;
}

// The document number of a text that must be exactly one crashDoc, or -1.
long long seqOf(const std::string& text) {
  auto doc = decodeObj(text);
  if (!doc.isOk()) return -1;
  const JsonValue* seq = doc->value().find("seq");
  if (!seq || !seq->isNumber()) return -1;
  auto n = static_cast<long long>(seq->asNumber());
  return text == crashDoc(n) ? n : -1;
}

[[noreturn]] void writeForever(const fs::path& dir, long long seq) {
  auto store = openStore(dir);
  if (!store.isOk()) _exit(2);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (!(*store)->putFromUI(makeText(crashDoc(seq++))).isOk()) _exit(3);
  }
  _exit(0);
}

TEST(StoreCrash, KilledWritersLeaveACompleteDocument) {
  const testing::TempDir tmp("brovik-crash-");
  const fs::path& dir = tmp.path;
  ASSERT_TRUE(writeAtomic(dir / "data.json", crashDoc(0)).isOk());

  std::mt19937 rng(20240611);
  long long last = 0;
  int rounds = 0, killedMidWrite = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (rounds < 200 && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) writeForever(dir, last + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(5000 + rng() % 55000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);

    if (fs::exists(dir / "data.json.tmp")) ++killedMidWrite;
    auto data = readFile(dir / "data.json");
    ASSERT_TRUE(data.isOk()) << data.message();
    long long seq = seqOf(*data);
    ASSERT_GE(seq, last) << "round " << rounds << ": data.json is torn or old (" << data->size() << " bytes)";
    last = seq;

    auto store = openStore(dir);
    ASSERT_TRUE(store.isOk()) << store.message();
    EXPECT_EQ(*(*store)->snapshot().text, *data);

    // The backup is a complete earlier (or the same) document.
    auto bak = readFile(dir / "data.json.bak");
    if (bak.isOk()) {
      long long bseq = seqOf(*bak);
      EXPECT_GE(bseq, 0) << "round " << rounds << ": data.json.bak is torn";
      EXPECT_LE(bseq, seq);
    }
  }
  std::cout << "[ info     ] " << rounds << " kills, " << killedMidWrite << " in the middle of a write, last document "
            << last << "\n";
  EXPECT_GT(last, 0) << "no write ever finished";
}

}  // namespace
}  // namespace brovik
