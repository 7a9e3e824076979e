// The record store: the one writer of data.json in the data folder. It keeps
// the document's exact text in memory, counts versions within this run, and
// remembers for each open page the text that page started from, so that a
// page write that crosses a sync write or another page's write is merged
// against it instead of overwriting the other change.
//
// Texts pass in and out as immutable shared strings: a text handed out stays
// valid and unchanged after later writes, and no document is copied under the
// store's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/wire.h"
#include "store/json.h"

namespace brovik {

using Text = std::shared_ptr<const std::string>;

// Wraps a string as an immutable shared text; pass an rvalue to avoid a copy.
inline Text makeText(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The largest PUT body of "/api/data" that is accepted, in bytes.
inline constexpr size_t kMaxDocumentBytes = wire::kMaxDocumentBytes;

struct StoredDoc {
  Text text;  // never null
  std::int64_t ver = 0;
  std::string tag;  // names `text` for a later putFromUI (get only)
};

struct PutOutcome {
  std::int64_t ver = 0;
  bool reload = false;  // the page's copy was behind the store's; it must reload
  std::string tag;      // names the page's body, the text the page now holds
  // Nothing was stored: the page's base is no longer kept, and the page
  // offered to hand it over again (see putFromUI's `askForBase`).
  bool needBase = false;
};

class Store {
 public:
  // Milliseconds since the epoch.
  using Clock = std::function<std::int64_t()>;

  // Use openStore. `text` is the document read from disk; snapshots go to
  // `snapDir` (none when empty), named by `clock` (the real time when empty).
  Store(std::filesystem::path file, Text text, std::filesystem::path snapDir = {}, Clock clock = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current text and version; marks the text as the one the page holds
  // and names it with a tag the page hands back with its next write. Only for
  // GET "/api/data". `pageTag` is the tag the page held before this read
  // (empty for a page that holds none): the new tag then belongs to the same
  // page, and the page's older texts are let go.
  StoredDoc get(std::string_view pageTag = {});
  // The current text and version without marking (sync engine, window code).
  StoredDoc snapshot() const;
  std::int64_t version() const;

  // A whole document written by the page. Refuses a text that is not a
  // document (nothing changes). `baseTag` is the tag of the text the page's
  // copy started from (from get or an earlier putFromUI); empty means the
  // text last handed to any page, and the answer then carries no tag. When
  // the store changed since that text, the body is merged three ways with
  // the current text (base that text, the page wins conflicts) and `reload`
  // is set. The body is parsed once: checked as it is when it is stored as
  // sent, decoded for the merge otherwise.
  //
  // Texts are kept per page (see kMaxPages), so one page writing often never
  // pushes out another's. A tag the store no longer keeps (too many pages,
  // or a tag of an earlier run) cannot be merged soundly: with `askForBase`
  // (the page still holds that text) nothing is written and `needBase` asks
  // the page to hand the text over with keepBase and write again; without
  // it (a page that cannot) the body is merged against an empty base,
  // so nothing of either side is lost, though an entry the page deleted, or
  // one deleted elsewhere that the page still holds, may come back.
  // Every call that stores the body writes data.json and raises the
  // version, then calls the change callback outside the lock. On a write
  // failure nothing in memory changes. A body that is not a document fails
  // with isInvalid(); a write that failed does not.
  Result<PutOutcome> putFromUI(Text body, std::string_view baseTag = {}, bool askForBase = false);

  // Keeps `text`, a base a page holds but the store has forgotten, and
  // returns the tag that names it for the page's next putFromUI. Writes
  // nothing. Errors: `text` is not a document.
  Result<std::string> keepBase(Text text);

  // A document agreed with the sync server. `base` is the local text the
  // sync engine started from; local changes made since win over `remote`.
  // Writes only when the result differs from the current document; returns
  // the current text afterwards. Never calls the change callback and leaves
  // the page's served text alone.
  Result<Text> applySync(const Text& base, const Text& remote);

  // Called (without arguments, outside the lock, on the writing thread) after
  // each successful page write. Set once at start-up; may be empty.
  void setOnChange(std::function<void()> onChange);

  const std::filesystem::path& path() const { return path_; }

  // A change the program makes on the user's behalf (an import, a restore):
  // `change` gets the current text under the store's lock and returns the
  // text to store, or null to store nothing (it must not call the store and
  // should be quick: the lock is held). With `keepCurrent`, the current text
  // is first kept as a snapshot (a restore point; its name is returned), and
  // nothing is written when that fails. The text goes through the one write
  // (checked to be a document, backup, durable write, version + 1), then the
  // change callback runs outside the lock. Pages learn of it as of a sync
  // write: the version moves, and their next write is merged against it.
  struct RewriteOutcome {
    std::int64_t ver = 0;
    bool written = false;
    std::string keptAs;  // the restore point's snapshot name
  };
  Result<RewriteOutcome> rewrite(const std::function<Result<Text>(const Text& cur)>& change, bool keepCurrent = false);

  // The folder of snapshots (see store/snapshots.h).
  const std::filesystem::path& snapshotDir() const { return snapDir_; }
  // True when the document was not data.json as openStore found it: the file
  // was missing or damaged, and the document is the backup's or "{}". It may
  // then lack changes that were made, synced or not; set once by openStore.
  bool recovered() const { return recovered_; }
  // The store's clock (ms since the epoch): the real time unless opened
  // with another.
  std::int64_t now() const { return clock_(); }

  // Bytes of the kept page texts that are not the current text (each text
  // counted once), never above kMaxKeptBytes once a call has returned.
  size_t keptBytes() const;

  // How many pages' texts are kept: the least recently used page is
  // forgotten first.
  static constexpr size_t kMaxPages = 32;
  // Texts kept per page: the one the page holds and those whose answers may
  // still be on their way to it (a tag the page sends proves it holds that
  // text, and older ones are let go).
  static constexpr size_t kTextsPerPage = 4;
  // Kept texts other than the current one, in bytes: 8 documents of the
  // largest size. Beyond it the least recently used pages are forgotten.
  static constexpr size_t kMaxKeptBytes = 8 * kMaxDocumentBytes;

 private:
  struct KeptText {
    std::uint64_t serial;
    Text text;
  };
  // The texts handed to one page: a tag names the page and one of them.
  struct PageTexts {
    std::uint64_t page;
    std::uint64_t lastUse;
    std::deque<KeptText> texts;  // serial ascending
  };
  struct TagRef {
    PageTexts* page = nullptr;  // null: not a page this store keeps
    Text text;                  // null: that text is no longer kept
  };
  // What `tag` names; drops the page's texts older than it (the page holds
  // this one). The caller holds mu_.
  TagRef findLocked(std::string_view tag);
  // Keeps `text` as handed to `page` (a new page when null) and returns its
  // tag; then keeps within the bounds. The caller holds mu_.
  std::string keepLocked(PageTexts* page, const Text& text);
  void boundLocked(std::uint64_t keepPage);
  size_t keptBytesLocked() const;

  // The one write of a document: data.json.tmp written and flushed,
  // backupLocked, the rename over data.json, then cur_ = text and ver_ + 1.
  // With `check` the text is first checked to be a document (checkObj's
  // error is returned and nothing is written), like cur_ when cur_ was
  // checked so (a page's write mostly repeats it); a large text is checked while
  // its bytes go to the disk, and the rename waits for the verdict. The
  // caller holds mu_. On failure cur_ and ver_ are unchanged and no
  // temporary file is left behind.
  Status writeLocked(const Text& text, bool check = false);
  // data.json.bak made to hold data.json as it is now, owner-only; the
  // previous one becomes the spare where names can be swapped. Failures are
  // ignored and keep the previous data.json.bak.
  void backupLocked();
  // The day's snapshot of cur_, when none was made today yet and data.json
  // exists. Failures are ignored (tried again at the next write).
  void dailySnapshotLocked();

  mutable std::mutex mu_;
  const std::filesystem::path path_, tmpPath_, bakPath_, bakTmpPath_;
  // data.json.bak.old: the backup before the last, kept for the next write
  // to write over (Linux).
  const std::filesystem::path sparePath_;
  Text cur_;
  // The check index of `indexed_`, the last text a check passed: when that is
  // still cur_, the next checked write is checked like it (checkObjLike).
  Text indexed_;
  JsonCheckIndex index_;
  std::int64_t ver_ = 0;
  Text served_;
  // Tags are this store's random prefix, the page's number and a serial: a
  // page left open from an earlier run cannot name a text of this one by
  // chance.
  const std::string tagPrefix_;
  std::uint64_t nextSerial_ = 1, nextPage_ = 1, useClock_ = 0;
  std::vector<PageTexts> pages_;
  std::function<void()> onChange_;
  const std::filesystem::path snapDir_;
  const Clock clock_;
  std::string snapshotDay_;  // the local date of the last snapshot known to exist
  bool recovered_ = false;

  friend Result<std::shared_ptr<Store>> openStore(const std::filesystem::path& dataDir, Clock clock);
};

// Opens the store of the data folder without writing anything: a missing or
// malformed data.json is replaced in memory by data.json.bak when that is a
// valid document; missing with no valid backup, it is the document "{}" (a
// new folder). Either way the store is recovered(). Errors: data.json
// unreadable (other than missing), or malformed with no usable backup (the
// error of data.json when the backup is unreadable, else the backup's). Snapshots go
// to the folder "backups" of `dataDir`, named by `clock` (empty: real time).
Result<std::shared_ptr<Store>> openStore(const std::filesystem::path& dataDir, Store::Clock clock = {});

}  // namespace brovik
