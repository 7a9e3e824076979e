// The sync engine: keeps the local record document and the server's copy in
// step. It owns the account configuration (sync.json), the protected session
// token, the last agreed document (sync-base.json), the uploads whose answer
// it has not seen (sync-pending), a state with a message for the user, and
// the background loop that runs passes 3 s after local changes, every 5
// minutes (every 30 s while a page is open), at start, after a login and on
// request.
//
// What a pass writes, in order, so that a crash or a failed write between any
// two steps leaves a state the next pass reads correctly: sync-pending (the
// local text and the document about to be sent or taken), the PUT, data.json,
// sync-base.json, sync.json, and sync-pending removed. While sync-pending
// holds a document that the server has (found by its write id or its text),
// the next pass first lets the store take it and records it as agreed.
//
// With a server that names its writes and its document identity, a server
// that went back in time (an older backup restored, the account created
// again, a new empty server) is noticed: the agreed revision is above the
// server's, the identity changed, or the agreed write is not in the
// server's history. The next merge is then a union, as after a first link.
//
// Locks: `running_` admits one pass or unlink at a time and is the only lock
// held while waiting on the network; `mu_` guards the configuration, token,
// base, pending uploads, account epoch, state and message, and is held for
// short updates together with the small file writes that go with them
// (sync.json, sync-base.json, sync-pending); `wakeMu_` guards the loop's
// wake-ups and is never held with another lock. Order: running_, then mu_,
// then the store's own lock. The store's change callback (`changed`) takes
// mu_, then wakeMu_, one after the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/deadline.h"
#include "base/status.h"
#include "base/stop.h"
#include "sync/config.h"
#include "sync/pending.h"
#include "sync/protocol.h"

namespace brovik {

class Store;

// The engine's state. The page reads it as text (`syncStateText`); nothing
// else compares texts.
enum class SyncState { off, idle, syncing, ok, offline, error, login, paused };

// "off", "idle", "syncing", "ok", "offline", "error", "login", "paused".
std::string_view syncStateText(SyncState s);

// What the page, the tray and shutdown read of the engine.
struct SyncStatus {
  bool linked = false;
  std::string server;    // written only when not empty
  std::string username;  // written only when not empty
  bool enabled = false;
  SyncState state = SyncState::off;  // the stored state, or paused
  std::string message;               // written only when not empty
  std::int64_t lastSync = 0;         // written only when not 0
  std::int64_t localVer = 0;
  bool insecure = false;  // written only when true
};

// The status as the page reads it, members in their fixed order.
nlohmann::ordered_json toJSON(const SyncStatus& s);

class Syncer {
 public:
  // Use newSyncer. The store is shared and outlives the engine.
  Syncer(std::filesystem::path dir, std::shared_ptr<Store> st);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // The delays of the loop; tests shorten them before `run` starts.
  struct Timing {
    std::chrono::milliseconds debounce{3000};
    std::chrono::milliseconds tick{std::chrono::minutes(5)};
    std::chrono::milliseconds pageTick{30000};  // while a page is open
    std::chrono::milliseconds pageGone{15000};  // a page not seen for this long is closed
  };
  void setTiming(Timing t);

  // Takes mu_ and the store's lock briefly; never waits for a pass.
  SyncStatus status() const;

  // The store's change callback: when automatic sync is on and a token is
  // there, (re)starts the 3-second delay after which the loop runs a pass.
  // Never blocks on a pass or the network.
  void changed();

  // Wakes the loop; several wake-ups before it runs count as one.
  void trigger();

  // A page asked for the status (it does so every 5 s while open): the loop
  // then checks the server every 30 s instead of every 5 minutes.
  void pageSeen();

  // The loop: a pass at once, then after each wake-up, delay or 5-minute
  // tick while automatic sync is on and a token is there. Returns soon after
  // `lifetime` is raised; a pass in progress is cancelled through it.
  void run(const StopSignal& lifetime);

  // Switches automatic sync and saves sync.json; switching on wakes the
  // loop. When the save fails the switch stays as it was and the error is
  // returned.
  [[nodiscard]] Status setEnabled(bool on);

  // One pass now, after any pass or unlink in progress; the outcome is also
  // in the state. Without a server address or token: SyncError::login() and
  // nothing changes.
  SyncError syncNow(const Deadline& deadline);

  // Logs in: normalises the address, posts the credentials, protects and
  // stores the session token (sync.json), forgets the agreed document when
  // the account changed, sets "idle" and wakes the loop. The error's text is
  // the message for the user. Does not wait for a pass in progress.
  Status login(const Deadline& deadline, std::string_view server, std::string_view username, std::string_view password);

  // Forgets the account (after any pass in progress): sync.json emptied,
  // sync-base.json and sync-pending deleted, state "off"; then logs the
  // session out on the server within 5 s, ignoring the outcome. Returns the
  // error of saving sync.json. Local records are untouched.
  Status unlink(const Deadline& deadline);

 private:
  friend std::shared_ptr<Syncer> newSyncer(const std::filesystem::path&, std::shared_ptr<Store>);

  // What a pass starts from, read under mu_.
  struct Agreed {
    std::int64_t rev = 0;
    std::string writeId, docId;
    Text base;  // null: none
    std::vector<PendingUpload> pending;
    std::uint64_t epoch = 0;
  };
  struct Agreement {
    std::int64_t rev = 0;
    std::string writeId, docId;
    Text text;
    bool drafted = false;  // sync-base.json.tmp already holds `text`, flushed
  };

  void setState(SyncState state, std::string message);
  Status saveConfigLocked();
  SyncError syncOnce(const Deadline& deadline, const std::string& server, const std::string& token, Agreed a);
  // Writes sync-pending with `pending` (removes it when empty) unless the
  // account changed since the pass began.
  SyncError savePending(const std::vector<PendingUpload>& pending, std::uint64_t epoch);
  // Records the agreement (sync-base.json when the text changed, then
  // sync.json), then keeps of the pending uploads only those that may still
  // be stored (based on revision `keepFrom` or later). Refuses when the
  // account changed since the pass began.
  SyncError finish(std::uint64_t epoch, const Agreement& ag, std::int64_t keepFrom);
  // A pass that found nothing to do: only the time of the last sync moves
  // (in memory; it is written with the next agreement).
  void noteSynced();

  const std::filesystem::path dir_;
  const std::shared_ptr<Store> st_;

  mutable std::mutex mu_;
  SyncConfig cfg_;
  std::string token_;
  Text base_;        // null: none
  Text sameAsBase_;  // a store text found to hold the same document as base_
  std::vector<PendingUpload> pending_;
  // Raised by every login to another account and by unlink: a pass that
  // began before must not record anything for the new account.
  std::uint64_t epoch_ = 0;
  SyncState state_ = SyncState::off;
  std::string message_;

  std::mutex running_;

  // The loop's wake-ups: a kick (capacity one) and the pending delay.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool kick_ = false;
  std::optional<std::chrono::steady_clock::time_point> debounceAt_;
  std::optional<std::chrono::steady_clock::time_point> pageSeenAt_;
  bool stopping_ = false;
  Timing timing_;
};

// Creates the engine for the data folder: reads sync.json (missing or bad:
// no account), sync-base.json (missing or not a document, or the store
// recovered(): no base),
// sync-pending (missing or bad: no uploads in doubt) and unprotects the token
// (failing: none). Starting state "off" without a server, "idle" with a
// token, else "login" with "다시 로그인해 주세요.".
std::shared_ptr<Syncer> newSyncer(const std::filesystem::path& dir, std::shared_ptr<Store> st);

// Messages of the engine shown to the user.
namespace syncmsg {
inline constexpr std::string_view kRelogin = "다시 로그인해 주세요.";
inline constexpr std::string_view kExpired =
    "로그인이 만료됐어요. 다시 로그인해 주세요. 기록은 이 PC에 그대로 저장되고 있어요.";
inline constexpr std::string_view kOffline = "서버에 연결할 수 없어요. 연결되면 자동으로 동기화해요.";
inline constexpr std::string_view kConflicts = "다른 기기와 동시에 저장하고 있어요. 잠시 뒤 다시 시도할게요.";
}  // namespace syncmsg

}  // namespace brovik
