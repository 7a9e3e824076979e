#include "platform/fs.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace brovik {
namespace {

namespace fs = std::filesystem;

// Only systems with POSIX file modes can show owner-only access as modes.
constexpr bool kHasModes = fs::path::preferred_separator == '/';
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

class FsFolder : public ::testing::Test {
 protected:
  std::string read(const fs::path& f) const {
    auto r = readFile(f);
    return r.isOk() ? *r : "<" + r.message() + ">";
  }

  testing::TempDir tmp{"brovik-fs-"};
  fs::path dir = tmp.path;
};

// "Missing" is the one failure callers act on (a first start has no
// data.json); any other failure must not be mistaken for it.
TEST_F(FsFolder, ReadFileTellsMissingFromUnreadable) {
  EXPECT_TRUE(readFile(dir / "absent").isNotFound());
  EXPECT_TRUE(readFile(dir / "no" / "absent").isNotFound()) << "a missing folder on the way is missing too";

  auto folder = readFile(dir);  // exists, but is not a file
  EXPECT_FALSE(folder.isOk());
  EXPECT_FALSE(folder.isNotFound());

  ASSERT_TRUE(writeFile(dir / "empty", "", /*flushToDisk=*/false).isOk());
  auto empty = readFile(dir / "empty");
  ASSERT_TRUE(empty.isOk()) << empty.message();
  EXPECT_EQ(*empty, "");
}

TEST_F(FsFolder, WriteAtomicAndCopyFile) {
  const fs::path f = dir / "sync.json";
  ASSERT_TRUE(writeAtomic(f, "one").isOk());
  ASSERT_TRUE(writeAtomic(f, "two").isOk());
  EXPECT_EQ(read(f), "two");
  EXPECT_FALSE(fs::exists(dir / "sync.json.tmp"));
  if (kHasModes) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, kOwnerOnly);
  }

  // A stale temporary file with wide access is replaced, not trusted.
  std::ofstream(dir / "sync.json.tmp", std::ios::binary) << "stale";
  fs::permissions(dir / "sync.json.tmp", fs::perms::all);
  ASSERT_TRUE(writeAtomic(f, "three").isOk());
  if (kHasModes) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, kOwnerOnly);
  }

  // Writing into a folder that does not exist fails and leaves nothing.
  EXPECT_FALSE(writeAtomic(dir / "no" / "x.json", "x").isOk());
  EXPECT_FALSE(fs::exists(dir / "no"));

  ASSERT_TRUE(copyFile(f, dir / "copy").isOk());
  EXPECT_EQ(read(dir / "copy"), "three");
  Status absent = copyFile(dir / "absent", dir / "copy");
  EXPECT_TRUE(absent.isNotFound()) << absent.message();
  EXPECT_EQ(read(dir / "copy"), "three") << "a missing source leaves the destination alone";

  // A stale temporary name that is a second name of another file (a crash
  // between linking and renaming) is replaced, and that file keeps its bytes.
  ASSERT_TRUE(writeAtomic(dir / "data.json", "records").isOk());
  fs::create_hard_link(dir / "data.json", dir / "sync.json.tmp");
  ASSERT_TRUE(writeAtomic(f, "four").isOk());
  EXPECT_EQ(read(f), "four");
  EXPECT_EQ(read(dir / "data.json"), "records");
}

// The work done while the bytes go to the disk decides: its failure is the
// result and leaves no file; a failed write is reported even when it passed.
TEST_F(FsFolder, WriteFileWhileKeepsTheFileOnlyWhenBothSucceed) {
  const std::string bytes(300 << 10, 'x');
  int ran = 0;
  ASSERT_TRUE(writeFileWhile(dir / "doc", bytes, [&] { return ++ran, Status(); }).isOk());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(read(dir / "doc"), bytes);
  if (kHasModes) {
    EXPECT_EQ(fs::status(dir / "doc").permissions() & fs::perms::all, kOwnerOnly);
  }

  Status refused = writeFileWhile(dir / "doc2", bytes, [] { return Status::error("not a document"); });
  EXPECT_EQ(refused.message(), "not a document");
  EXPECT_FALSE(fs::exists(dir / "doc2"));

  Status unwritable = writeFileWhile(dir / "no" / "doc", bytes, [] { return Status(); });
  EXPECT_FALSE(unwritable.isOk());
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// Two names swapped in one step where the system can (Linux); elsewhere, or
// with a name missing, a failure that changes nothing.
TEST_F(FsFolder, ExchangeFilesSwapsOrChangesNothing) {
  ASSERT_TRUE(writeAtomic(dir / "a", "one").isOk());
  ASSERT_TRUE(writeAtomic(dir / "b", "two").isOk());
  const bool swapped = exchangeFiles(dir / "a", dir / "b").isOk();
  EXPECT_EQ(swapped, kHasModes) << "swapped on Linux only";
  EXPECT_EQ(read(dir / "a"), swapped ? "two" : "one");
  EXPECT_EQ(read(dir / "b"), swapped ? "one" : "two");

  EXPECT_FALSE(exchangeFiles(dir / "a", dir / "absent").isOk());
  EXPECT_FALSE(exchangeFiles(dir / "absent", dir / "b").isOk());
  EXPECT_EQ(read(dir / "a"), swapped ? "two" : "one");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
}  // namespace brovik
