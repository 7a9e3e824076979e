#include "store/store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "platform/fs.h"
#include "platform/localtime.h"
#include "store/json.h"
#include "store/merge.h"
#include "store/records.h"
#include "store/snapshots.h"

namespace brovik {
namespace {

// Texts from this size on are checked while they are written.
constexpr size_t kOverlapCheckBytes = 256 << 10;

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
bool sameBytes(const Text& a, const Text& b) { return a == b || *a == *b; }

// Reads "<number>" from the front of `s` and the separator after it, if any.
bool takeNumber(std::string_view& s, std::uint64_t& n) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

std::string randomTagPrefix() {
  std::random_device random;
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, random(), 36).ptr;
  return std::string(buf, end) + '.';
}

}  // namespace

Store::Store(std::filesystem::path file, Text text, std::filesystem::path snapDir, Clock clock)
    : path_(std::move(file)),
      tmpPath_(withSuffix(path_, ".tmp")),
      bakPath_(withSuffix(path_, ".bak")),
      bakTmpPath_(withSuffix(path_, ".bak.tmp")),
      sparePath_(withSuffix(path_, ".bak.old")),
      cur_(text),
      served_(std::move(text)),
      tagPrefix_(randomTagPrefix()),
      snapDir_(std::move(snapDir)),
      clock_(clock ? std::move(clock) : Clock([] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      })) {}

Store::TagRef Store::findLocked(std::string_view tag) {
  TagRef ref;
  if (!tag.starts_with(tagPrefix_)) return ref;
  tag.remove_prefix(tagPrefix_.size());
  std::uint64_t page = 0, serial = 0;
  if (!takeNumber(tag, page) || !tag.starts_with('.')) return ref;
  tag.remove_prefix(1);
  if (!takeNumber(tag, serial) || !tag.empty()) return ref;
  for (PageTexts& p : pages_) {
    if (p.page != page) continue;
    ref.page = &p;
    p.lastUse = ++useClock_;
    while (!p.texts.empty() && p.texts.front().serial < serial) p.texts.pop_front();
    if (!p.texts.empty() && p.texts.front().serial == serial) ref.text = p.texts.front().text;
    break;
  }
  return ref;
}

std::string Store::keepLocked(PageTexts* page, const Text& text) {
  if (page == nullptr) {
    pages_.push_back({nextPage_++, 0, {}});
    page = &pages_.back();
  }
  page->lastUse = ++useClock_;
  // A reload that finds the text the page already holds keeps its tag.
  if (page->texts.empty() || page->texts.back().text != text) {
    page->texts.push_back({nextSerial_++, text});
    if (page->texts.size() > kTextsPerPage) page->texts.pop_front();
  }
  std::string tag = tagPrefix_ + std::to_string(page->page) + '.' + std::to_string(page->texts.back().serial);
  boundLocked(page->page);
  return tag;
}

void Store::boundLocked(std::uint64_t keepPage) {
  // Over either bound, the least recently used page other than `keepPage`
  // goes; a page forgotten like this hands its base over again (keepBase).
  for (;;) {
    bool tooMany = pages_.size() > kMaxPages;
    if (!tooMany && keptBytesLocked() <= kMaxKeptBytes) return;
    auto victim = pages_.end();
    for (auto it = pages_.begin(); it != pages_.end(); ++it)
      if (it->page != keepPage && (victim == pages_.end() || it->lastUse < victim->lastUse)) victim = it;
    if (victim == pages_.end()) {
      // Only the page in hand is left: its own older texts go.
      for (PageTexts& p : pages_)
        while (p.texts.size() > 1) p.texts.pop_front();
      return;
    }
    pages_.erase(victim);
  }
}

size_t Store::keptBytesLocked() const {
  // Pages mostly hold the same few texts, and the current text is kept anyway.
  std::vector<const std::string*> seen;
  size_t bytes = 0;
  for (const PageTexts& p : pages_) {
    for (const KeptText& k : p.texts) {
      const std::string* t = k.text.get();
      if (t == cur_.get() || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
      seen.push_back(t);
      bytes += t->size();
    }
  }
  return bytes;
}

size_t Store::keptBytes() const {
  std::lock_guard lock(mu_);
  return keptBytesLocked();
}

StoredDoc Store::get(std::string_view pageTag) {
  std::lock_guard lock(mu_);
  served_ = cur_;
  PageTexts* page = pageTag.empty() ? nullptr : findLocked(pageTag).page;
  return {cur_, ver_, keepLocked(page, cur_)};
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

Result<std::string> Store::keepBase(Text text) {
  if (!text) return Status::error("no document");
  // Checked outside the lock; a base must decode for the merge that uses it.
  if (Status st = checkObj(*text); !st.isOk()) return st;
  std::lock_guard lock(mu_);
  return keepLocked(nullptr, text);
}

Result<PutOutcome> Store::putFromUI(Text body, std::string_view baseTag, bool askForBase) {
  if (!body) return Status::invalid("no document");

  PutOutcome out;
  Status written;
  std::function<void()> onChange;
  {
    // The body is parsed under the lock, once: whether it is checked or
    // decoded for a merge depends on the store's state.
    std::lock_guard lock(mu_);
    Text base = served_;
    TagRef ref;
    if (!baseTag.empty()) {
      // A text no longer kept: a page that still holds it hands it over
      // again. For one that cannot, the empty document as base keeps
      // everything both sides hold rather than reading the other side's new
      // entries as deleted by the page.
      ref = findLocked(baseTag);
      if (!ref.text && askForBase) {
        out.needBase = true;
        out.ver = ver_;
        return out;
      }
      base = ref.text ? ref.text : makeText(std::string());
    }
    Text text = body;
    Json baseDoc, curDoc;
    out.reload = !sameBytes(base, cur_);
    if (out.reload) {
      // Stored texts always decode; each is decoded once, for the
      // comparison and the merge alike.
      auto b = decodeObj(*base);
      if (!b.isOk()) return b.status();
      auto c = decodeObj(*cur_);
      if (!c.isOk()) return c.status();
      baseDoc = *std::move(b);
      curDoc = *std::move(c);
      out.reload = !(*baseDoc == *curDoc);
    }
    if (out.reload) {
      auto page = decodeObj(*body);
      if (!page.isOk()) return Status::invalid(page.message());
      // The page's edits since its base win; the store's changes that the
      // page did not touch survive.
      JsonArena arena;
      JsonValue merged = merge3(arena, *baseDoc, **page, *curDoc);
      std::string bytes;
      bytes.reserve(std::max(body->size(), cur_->size()) + 4096);
      appendJSON(bytes, merged);
      text = makeText(std::move(bytes));
    }
    // A body stored as sent is checked by the write itself.
    written = writeLocked(text, /*check=*/!out.reload);
    // The page holds its own body, not the merge result: if the merge added
    // anything, the page's next write is merged again and asks for a reload
    // (unless the page reloaded in between).
    if (written.isOk()) {
      served_ = body;
      if (!baseTag.empty()) out.tag = keepLocked(ref.page, body);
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
  if (sameBytes(base, cur_) && sameBytes(remote, cur_)) return cur_;
  // Each text is decoded once, for the comparisons and the merge alike.
  auto cur = decodeObj(*cur_);
  if (!cur.isOk()) return cur.status();
  auto rem = decodeObj(*remote);
  if (!rem.isOk()) return rem.status();
  bool localChanged = false;
  Json baseDoc;
  if (!sameBytes(base, cur_)) {
    auto b = decodeObj(*base);
    if (!b.isOk()) return b.status();
    baseDoc = *std::move(b);
    localChanged = !(*baseDoc == **cur);
  }
  Text next = remote;
  if (localChanged) {
    // Local edits made while the sync engine talked to the server win.
    JsonArena arena;
    JsonValue merged = merge3(arena, *baseDoc, **cur, **rem);
    if (merged == **cur) return cur_;
    std::string bytes;
    bytes.reserve(std::max(remote->size(), cur_->size()) + 4096);
    appendJSON(bytes, merged);
    next = makeText(std::move(bytes));
  } else if (**rem == **cur) {
    return cur_;
  }
  if (Status st = writeLocked(next); !st.isOk()) return st;
  return cur_;
}

Status Store::writeLocked(const Text& text, bool check) {
  const std::string_view bytes = *text;
  // Checking costs about as much CPU time as the write spends waiting for
  // the disk, so a large text is checked while it is written.
  const bool overlap = check && bytes.size() >= kOverlapCheckBytes;
  // Checked like cur_ when its own check left an index: the page writes its
  // whole document for every change, so only what changed is read.
  const bool like = indexed_ != nullptr && indexed_ == cur_;
  JsonCheckIndex index;
  // A text that fails its check is refused as not a document (invalid), as
  // against a write that failed.
  auto checkText = [&]() -> Status {
    Status checked =
        checkObjLike(bytes, like ? std::string_view(*cur_) : std::string_view(), like ? &index_ : nullptr, &index);
    return checked.isOk() ? checked : Status::invalid(checked.message());
  };
  if (check && !overlap) {
    if (Status checked = checkText(); !checked.isOk()) return checked;
  }
  // The spare, the backup before the last (see backupLocked), becomes the
  // temporary file and is written over: its blocks serve again, where a new
  // file would need new ones and the old file's be freed (on some mounts
  // with a discard the write waits for). Without a spare, a new file.
  std::error_code ec;
  std::filesystem::rename(sparePath_, tmpPath_, ec);
  std::function<Status()> meanwhile;
  if (overlap) meanwhile = checkText;
  Status written = writeFileWhile(tmpPath_, bytes, meanwhile, /*reuseBlocks=*/true);
  // The write removes the temporary file itself when it fails.
  if (!written.isOk()) return written;
  dailySnapshotLocked();
  backupLocked();
  if (Status st = replaceFile(tmpPath_, path_); !st.isOk()) {
    removeQuietly(tmpPath_);
    return st;
  }
  cur_ = text;
  if (check) {
    indexed_ = text;
    index_ = std::move(index);
  } else {
    indexed_.reset();
    index_ = {};
  }
  ++ver_;
  return {};
}

void Store::dailySnapshotLocked() {
  if (snapDir_.empty()) return;
  const std::int64_t now = clock_();
  const std::string today = localDay(now);
  if (today == snapshotDay_) return;
  std::error_code ec;
  // Nothing stored yet: nothing to keep.
  if (!std::filesystem::exists(path_, ec)) return;
  // One made today already (by an earlier run, or a restore) stands for the
  // day: it holds the document from before today's changes.
  for (const std::string& name : snapshotNames(snapDir_)) {
    if (name.starts_with(today)) {
      snapshotDay_ = today;
      return;
    }
  }
  if (writeSnapshot(snapDir_, *cur_, localTime(now)).isOk()) snapshotDay_ = today;
}

Result<Store::RewriteOutcome> Store::rewrite(const std::function<Result<Text>(const Text& cur)>& change,
                                             bool keepCurrent) {
  RewriteOutcome out;
  std::function<void()> onChange;
  {
    std::lock_guard lock(mu_);
    auto next = change(cur_);
    if (!next.isOk()) return next.status();
    out.ver = ver_;
    if (!*next) return out;
    if (keepCurrent) {
      if (snapDir_.empty()) return Status::error("no snapshot folder");
      const std::int64_t now = clock_();
      auto kept = writeSnapshot(snapDir_, *cur_, localTime(now));
      if (!kept.isOk()) return kept.status();
      out.keptAs = *std::move(kept);
      snapshotDay_ = localDay(now);
    }
    if (Status st = writeLocked(*next, /*check=*/true); !st.isOk()) return st;
    out.written = true;
    out.ver = ver_;
    onChange = onChange_;
  }
  if (onChange) onChange();
  return out;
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
  // The new backup takes data.json.bak's place without a flush: it need not
  // survive a power cut, and the folder is flushed by the write that follows
  // anyway. Where the two names can be swapped, the previous backup stays as
  // the spare, data.json.bak.old, which the next write writes over. Either
  // way data.json.bak is never missing.
  if (made) {
    if (exchangeFiles(bakTmpPath_, bakPath_).isOk()) {
      std::filesystem::rename(bakTmpPath_, sparePath_, ec);
    } else {
      std::filesystem::rename(bakTmpPath_, bakPath_, ec);
    }
  }
  // Gone after a rename, except where data.json.bak already was a name of
  // the same file: renaming one name of a file over another does nothing.
  removeQuietly(bakTmpPath_);
}

Result<std::shared_ptr<Store>> openStore(const std::filesystem::path& dataDir, Store::Clock clock) {
  const std::filesystem::path file = dataDir / "data.json";
  std::string text;
  bool recovered = false;
  auto read = readFile(file);
  if (read.isOk()) {
    text = std::move(read).value();
    if (Status st = checkObj(text); !st.isOk()) {
      auto bak = readFile(withSuffix(file, ".bak"));
      if (!bak.isOk()) return st;
      if (Status bst = checkObj(*bak); !bst.isOk()) return bst;
      text = std::move(bak).value();
      recovered = true;
    }
  } else if (read.isNotFound()) {
    // The program never leaves a folder without data.json once it wrote one
    // (it replaces the file by renaming over it), so a backup beside no
    // data.json holds the latest records this folder is known to have had.
    auto bak = readFile(withSuffix(file, ".bak"));
    text = bak.isOk() && checkObj(*bak).isOk() ? std::move(bak).value() : "{}";
    recovered = true;
  } else {
    return read.status();
  }
  auto store = std::make_shared<Store>(file, makeText(std::move(text)), snapshotDir(dataDir), std::move(clock));
  store->recovered_ = recovered;
  return store;
}

}  // namespace brovik
