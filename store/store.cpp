#include "store/store.h"

#include <charconv>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "platform/fs.h"
#include "store/json.h"
#include "store/merge.h"

namespace brovik {
namespace {

std::filesystem::path withSuffix(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path p = file;
  p += suffix;
  return p;
}

void removeQuietly(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// Most comparisons are between a text and itself (the page wrote or read the
// current text), so pointer and byte equality answer before any decoding.
bool sameDoc(const Text& a, const Text& b) {
  if (a == b || *a == *b) return true;
  return sameJSON(*a, *b);
}

std::string randomTagPrefix() {
  std::random_device random;
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, random(), 36).ptr;
  return std::string(buf, end) + '.';
}

}  // namespace

Store::Store(std::filesystem::path file, Text text)
    : path_(std::move(file)),
      bakPath_(withSuffix(path_, ".bak")),
      bakTmpPath_(withSuffix(path_, ".bak.tmp")),
      cur_(text),
      served_(std::move(text)),
      tagPrefix_(randomTagPrefix()) {}

std::string Store::tagLocked(const Text& text) {
  // Reloads and writes of the same text by several pages share one entry.
  if (kept_.empty() || kept_.back().text != text) {
    kept_.push_back({nextSerial_++, text});
    if (kept_.size() > kKeptTexts) kept_.pop_front();
  }
  return tagPrefix_ + std::to_string(kept_.back().serial);
}

Text Store::keptLocked(std::string_view tag) const {
  if (!tag.starts_with(tagPrefix_)) return nullptr;
  tag.remove_prefix(tagPrefix_.size());
  std::uint64_t serial = 0;
  auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), serial);
  if (ec != std::errc() || end != tag.data() + tag.size()) return nullptr;
  for (const KeptText& k : kept_)
    if (k.serial == serial) return k.text;
  return nullptr;
}

StoredDoc Store::get() {
  std::lock_guard lock(mu_);
  served_ = cur_;
  return {cur_, ver_, tagLocked(cur_)};
}

StoredDoc Store::snapshot() const {
  std::lock_guard lock(mu_);
  return {cur_, ver_, {}};
}

std::int64_t Store::version() const {
  std::lock_guard lock(mu_);
  return ver_;
}

void Store::setOnChange(std::function<void()> onChange) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(onChange);
}

Result<PutOutcome> Store::putFromUI(Text body, std::string_view baseTag) {
  if (!body) return Status::error("no document");
  // Checked before the lock, so a refused body never waits for other writes.
  if (Status st = checkObj(*body); !st.isOk()) return st;

  PutOutcome out;
  Status written;
  std::function<void()> onChange;
  {
    std::lock_guard lock(mu_);
    Text base = served_;
    if (!baseTag.empty()) {
      // A text no longer kept: the empty document as base keeps everything
      // both sides hold rather than reading the other side's new entries as
      // deleted by the page.
      base = keptLocked(baseTag);
      if (!base) base = makeText(std::string());
    }
    out.reload = !sameDoc(base, cur_);
    Text text = body;
    if (out.reload) {
      // The page's edits since its base win; the store's changes that the
      // page did not touch survive.
      auto merged = merge3JSON(*base, *body, *cur_);
      if (!merged.isOk()) return merged.status();
      text = makeText(std::move(merged).value());
    }
    written = writeLocked(text);
    // The page holds its own body, not the merge result: if the merge added
    // anything, the page's next write is merged again and asks for a reload
    // (unless the page reloaded in between).
    if (written.isOk()) {
      served_ = body;
      out.tag = tagLocked(body);
    }
    out.ver = ver_;
    onChange = onChange_;
  }
  if (!written.isOk()) return written;
  if (onChange) onChange();
  return out;
}

Result<Text> Store::applySync(const Text& base, const Text& remote) {
  if (!base || !remote) return Status::error("no document");
  std::lock_guard lock(mu_);
  Text next = remote;
  if (!sameDoc(base, cur_)) {
    // Local edits made while the sync engine talked to the server win.
    auto merged = merge3JSON(*base, *cur_, *remote);
    if (!merged.isOk()) return merged.status();
    next = makeText(std::move(merged).value());
  }
  if (sameDoc(next, cur_)) return cur_;
  if (Status st = writeLocked(next); !st.isOk()) return st;
  return cur_;
}

Status Store::writeLocked(const Text& text) {
  backupLocked();
  if (Status st = writeAtomic(path_, *text); !st.isOk()) return st;
  cur_ = text;
  ++ver_;
  return {};
}

void Store::backupLocked() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  // The new backup is made under a temporary name and renamed over
  // data.json.bak only once it is complete, so a backup that cannot be made
  // (data.json unreadable, or not a file) leaves the previous one in place.
  // A stale temporary name is removed first: after a failed write it may be
  // a second name of data.json's file, and copying into it would truncate
  // data.json itself. If it cannot be removed, no backup is made this time.
  std::filesystem::remove(bakTmpPath_, ec);
  if (ec) return;
  // data.json is only ever replaced by a rename, never changed in place, so
  // a second name for its file keeps exactly the bytes it has now, without
  // copying them. The link shares the file's mode, which an older or
  // hand-made data.json may have wider than owner-only: it is narrowed (on
  // the one file both names share, which the write replaces anyway), and a
  // link that cannot be narrowed is given up for a copy, which is created
  // owner-only. Where links are not supported, copy.
  bool made = false;
  std::filesystem::create_hard_link(path_, bakTmpPath_, ec);
  if (!ec) {
    std::filesystem::permissions(bakTmpPath_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    made = !ec;
    if (!made) removeQuietly(bakTmpPath_);
  }
  if (!made) made = copyFile(path_, bakTmpPath_).isOk();
  // A plain rename: the backup need not survive a power cut, and the
  // folder is flushed by the write that follows anyway.
  if (made) std::filesystem::rename(bakTmpPath_, bakPath_, ec);
  // Gone after a rename, except where data.json.bak already was a name of
  // the same file: renaming one name of a file over another does nothing.
  removeQuietly(bakTmpPath_);
}

Result<std::shared_ptr<Store>> openStore(const std::filesystem::path& dataDir) {
  const std::filesystem::path file = dataDir / "data.json";
  std::string text;
  auto read = readFile(file);
  if (read.isOk()) {
    text = std::move(read).value();
  } else if (read.isNotFound()) {
    text = "{}";
  } else {
    return read.status();
  }
  if (Status st = checkObj(text); !st.isOk()) {
    auto bak = readFile(withSuffix(file, ".bak"));
    if (!bak.isOk()) return st;
    if (Status bst = checkObj(*bak); !bst.isOk()) return bst;
    text = std::move(bak).value();
  }
  return std::make_shared<Store>(file, makeText(std::move(text)));
}

}  // namespace brovik
