// The record store: the one writer of data.json in the data folder. It keeps
// the document's exact text in memory, counts versions within this run, and
// remembers which text the page last received, so that a page write that
// crosses a sync write is merged instead of overwriting it.
//
// Texts pass in and out as immutable shared strings: a text handed out stays
// valid and unchanged after later writes, and no document is copied under the
// store's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/http.h"

namespace brovik {

using Text = std::shared_ptr<const std::string>;

// Wraps a string as an immutable shared text; pass an rvalue to avoid a copy.
inline Text makeText(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The largest PUT body of "/api/data" that is accepted, in bytes.
inline constexpr size_t kMaxDocumentBytes = 8u << 20;

struct StoredDoc {
  Text text;          // never null
  std::int64_t ver = 0;
};

struct PutOutcome {
  std::int64_t ver = 0;
  bool reload = false;  // the page's copy was behind the store's; it must reload
};

class Store {
 public:
  // Use openStore. `text` is the document read from disk.
  Store(std::filesystem::path file, Text text);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current text and version; marks the text as the one the page holds.
  // Only for GET "/api/data".
  StoredDoc get();
  // The current text and version without marking (sync engine, window code).
  StoredDoc snapshot() const;
  std::int64_t version() const;

  // A whole document written by the page. Refuses a text that is not a
  // document (nothing changes). When the store changed since the page last
  // received or wrote it, the body is merged three ways with the current text
  // (the page wins conflicts) and `reload` is set. Every successful call
  // writes data.json and raises the version, then calls the change callback
  // outside the lock. On a write failure nothing in memory changes.
  Result<PutOutcome> putFromUI(Text body);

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

 private:
  // Bodies from this size on are checked while they are written.
  static constexpr size_t kOverlapBytes = 64 << 10;

  // The steps of a write; the caller holds mu_. On failure cur_ and ver_
  // are unchanged and no temporary file is left behind.
  // writeLocked: backupLocked, data.json.tmp written and flushed, then
  // installLocked.
  Status writeLocked(const Text& text);
  // As writeLocked for a page body not yet checked: the check runs while the
  // bytes are written; a refused body changes nothing (not even the backup)
  // and its error is returned.
  Status writeCheckedLocked(const Text& text);
  // data.json.bak made to hold data.json as it is now; failures ignored.
  void backupLocked();
  // data.json.tmp renamed over data.json, then cur_ = text and ver_ + 1.
  Status installLocked(const Text& text);

  mutable std::mutex mu_;
  const std::filesystem::path path_, tmpPath_, bakPath_;
  Text cur_;
  std::int64_t ver_ = 0;
  Text served_;
  std::function<void()> onChange_;
};

// Opens the store of the data folder without writing anything: a missing
// data.json is the document "{}"; a malformed one is replaced in memory by
// data.json.bak when that is a valid document. Errors: data.json unreadable
// (other than missing), or malformed with no usable backup (the error of
// data.json when the backup is unreadable, else the backup's).
Result<std::shared_ptr<Store>> openStore(const std::filesystem::path& dataDir);

// True only for texts that decodeObj accepts as a document, found without
// building any value: a single pass over the bytes. It answers false for
// everything unusual (syntax errors, exponents, very long numbers, deep
// nesting), where decodeObj must decide. Exposed for tests.
bool surelyDocument(std::string_view text);

// The handler of "/api/data" for every method: GET answers the document with
// its version in "X-Local-Ver"; PUT stores the body (413 beyond
// kMaxDocumentBytes, 400 with the error's text for a bad document or a failed
// write, 204 with "X-Local-Ver" and "X-Reload: 1" when the page must reload);
// anything else is 405. Never throws for a store failure. A PUT takes the
// request's body over (no copy of up to 8 MiB).
void handleData(Store& store, Request& req, Response& res);

}  // namespace brovik
