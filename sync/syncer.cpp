#include "sync/syncer.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/protect.h"
#include "store/json.h"
#include "store/merge.h"
#include "store/store.h"

namespace brovik {

namespace {

std::int64_t epochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing or unreadable "X-Rev" counts as revision 0.
std::int64_t revOf(const OutResponse& res) {
  std::string v = res.header(wire::kRev);
  std::int64_t rev = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rev);
  return ec == std::errc() && end == v.data() + v.size() ? rev : 0;
}

// What an answer of a server that names its writes says about its head.
struct Head {
  std::int64_t rev = 0;
  std::string writeId;  // "" when the head has none, or the server names no writes
  std::string docId;    // "" from a server that has no identities
  std::int64_t historyFrom = std::numeric_limits<std::int64_t>::max();  // max: no history to judge by
  std::map<std::string, std::int64_t> known;  // asked write ids the history holds, with their revisions
  bool history() const { return !docId.empty(); }
};

std::optional<std::int64_t> parseInt(std::string_view v) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

Head headOf(const OutResponse& res) {
  Head h;
  h.rev = revOf(res);
  h.writeId = res.header(wire::kWriteId);
  h.docId = res.header(wire::kDocId);
  if (auto from = parseInt(res.header(wire::kHistoryFrom)); from && h.history()) h.historyFrom = *from;
  std::string list = res.header(wire::kKnownWrites);
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    if (auto rev = parseInt(item.substr(colon + 1))) h.known[std::string(item.substr(0, colon))] = *rev;
  }
  return h;
}

// The agreed document's next text, written and flushed under
// sync-base.json's temporary name while the upload that holds it is on its
// way, so the flush overlaps the exchange instead of following it. Only
// finish renames it into place, once the answer is taken: until then a
// crash leaves nothing but a temporary file, as a crash during the write
// itself would. The file is gone once the draft is.
class BaseDraft {
 public:
  BaseDraft(std::filesystem::path tmp, Text text) : tmp_(std::move(tmp)) {
    try {
      done_ = std::async(std::launch::async, [this, text] { return writeFile(tmp_, *text, /*flushToDisk=*/true); });
    } catch (const std::system_error&) {
      // No thread to be had: finish writes the file itself.
    }
  }
  BaseDraft(const BaseDraft&) = delete;
  BaseDraft& operator=(const BaseDraft&) = delete;
  ~BaseDraft() {
    // Renamed into place by then, or not wanted. A failed write has removed
    // its file itself, and the name is then left alone.
    if (ready()) {
      std::error_code ec;
      std::filesystem::remove(tmp_, ec);
    }
  }
  // Waits for the write; true when the file holds the text, flushed.
  bool ready() {
    if (done_.valid()) ok_ = done_.get().isOk();
    return ok_;
  }

 private:
  std::filesystem::path tmp_;
  std::future<Status> done_;
  bool ok_ = false;
};

// A test seam: with BROVIK_SYNC_CRASH_AT naming a step of a pass ("pending",
// "put", "store", "base", "config"), the process ends right after that step,
// as a crash would end it there.
void crashPoint(std::string_view step) {
  static const std::string at = getEnv("BROVIK_SYNC_CRASH_AT");
  if (!at.empty() && at == step) std::_Exit(86);
}

bool sameText(const Text& a, const Text& b) { return a == b || (a && b && *a == *b); }

// An empty body or `null`, which the decoder reads as an empty document. The
// server stores neither, so such a body is an answer that broke off before
// its text (one framed by the connection's end), never the server's copy.
bool blankDocument(std::string_view body) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!body.empty() && space(body.front())) body.remove_prefix(1);
  while (!body.empty() && space(body.back())) body.remove_suffix(1);
  return body.empty() || body == "null";
}

// How many uploads of unknown outcome are kept; older ones are given up.
constexpr size_t kMaxPending = 4;

SyncError statusError(const OutResponse& res, const char* fallback) {
  return SyncError::other("서버 오류 (" + std::to_string(res.status) + "): " + serverError(res.body, fallback));
}

std::string trimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view syncStateText(SyncState s) {
  switch (s) {
    case SyncState::off:
      return "off";
    case SyncState::idle:
      return "idle";
    case SyncState::syncing:
      return "syncing";
    case SyncState::ok:
      return "ok";
    case SyncState::offline:
      return "offline";
    case SyncState::error:
      return "error";
    case SyncState::login:
      return "login";
    case SyncState::paused:
      return "paused";
  }
  return "off";
}

nlohmann::ordered_json toJSON(const SyncStatus& s) {
  nlohmann::ordered_json j;
  j["linked"] = s.linked;
  if (!s.server.empty()) j["server"] = s.server;
  if (!s.username.empty()) j["username"] = s.username;
  j["enabled"] = s.enabled;
  j["state"] = syncStateText(s.state);
  if (!s.message.empty()) j["message"] = s.message;
  if (s.lastSync != 0) j["lastSync"] = s.lastSync;
  j["localVer"] = s.localVer;
  if (s.insecure) j["insecure"] = true;
  return j;
}

Syncer::Syncer(std::filesystem::path dir, std::shared_ptr<Store> st) : dir_(std::move(dir)), st_(std::move(st)) {}

std::shared_ptr<Syncer> newSyncer(const std::filesystem::path& dir, std::shared_ptr<Store> st) {
  auto sy = std::make_shared<Syncer>(dir, std::move(st));
  if (auto text = readFile(dir / "sync.json"); text.isOk())
    if (auto cfg = decodeConfig(*text)) sy->cfg_ = std::move(*cfg);
  // A damaged base would stop every pass at its decoding, for good: without
  // it the next merge is a union, as after a first link. So is one when the
  // records are not data.json as it was left (restored from the backup, or
  // the file gone): what they lack of the base would be taken for deletions,
  // and deleted on the server and on every other device.
  if (auto base = readFile(dir / "sync-base.json");
      base.isOk() && checkObj(*base).isOk() && !(sy->st_ && sy->st_->recovered()))
    sy->base_ = makeText(std::move(base).value());
  if (auto pending = readFile(dir / "sync-pending"); pending.isOk())
    if (auto list = decodePending(*pending)) sy->pending_ = std::move(*list);
  if (!sy->cfg_.token.empty())
    if (auto blob = base64Decode(sy->cfg_.token))
      if (auto tok = unprotectSecret(*blob); tok.isOk()) sy->token_ = std::move(tok).value();
  if (sy->cfg_.server.empty()) {
    sy->state_ = SyncState::off;
  } else if (!sy->token_.empty()) {
    sy->state_ = SyncState::idle;
  } else {
    sy->state_ = SyncState::login;
    sy->message_ = std::string(syncmsg::kRelogin);
  }
  return sy;
}

void Syncer::setTiming(Timing t) {
  std::lock_guard<std::mutex> lock(wakeMu_);
  timing_ = t;
}

void Syncer::setState(SyncState state, std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = state;
  message_ = std::move(message);
}

Status Syncer::saveConfigLocked() { return writeAtomic(dir_ / "sync.json", encodeConfig(cfg_)); }

SyncStatus Syncer::status() const {
  SyncStatus s;
  std::lock_guard<std::mutex> lock(mu_);
  s.linked = cfg_.linked();
  s.server = cfg_.server;
  s.username = cfg_.username;
  s.enabled = cfg_.enabled;
  s.state = state_;
  s.message = message_;
  s.lastSync = cfg_.lastSync;
  if (st_) s.localVer = st_->version();
  if (s.linked && !s.enabled && s.state != SyncState::login) s.state = SyncState::paused;
  if (auto u = parseServerURL(cfg_.server); u && u->scheme == "http" && !isLocalHost(u->host)) s.insecure = true;
  return s;
}

void Syncer::changed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cfg_.enabled || token_.empty()) return;
  }
  {
    std::lock_guard<std::mutex> lock(wakeMu_);
    debounceAt_ = std::chrono::steady_clock::now() + timing_.debounce;
  }
  wakeCv_.notify_all();
}

void Syncer::trigger() {
  {
    std::lock_guard<std::mutex> lock(wakeMu_);
    kick_ = true;
  }
  wakeCv_.notify_all();
}

void Syncer::pageSeen() {
  bool wasClosed;
  {
    std::lock_guard<std::mutex> lock(wakeMu_);
    auto now = std::chrono::steady_clock::now();
    wasClosed = !pageSeenAt_ || now - *pageSeenAt_ >= timing_.pageGone;
    pageSeenAt_ = now;
  }
  // The loop shortens its wait to the page's interval.
  if (wasClosed) wakeCv_.notify_all();
}

void Syncer::run(const StopSignal& lifetime) {
  using Clock = std::chrono::steady_clock;
  // The stop signal has no way to wake this loop's own wait: a small watcher
  // waits for it and passes it on, so the loop sleeps until it has work.
  std::thread watcher([&] {
    lifetime.wait();
    {
      std::lock_guard<std::mutex> lock(wakeMu_);
      stopping_ = true;
    }
    wakeCv_.notify_all();
  });
  trigger();
  Clock::time_point lastPoll = Clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeMu_);
      for (;;) {
        if (stopping_) break;
        auto now = Clock::now();
        bool pageOpen = pageSeenAt_ && now - *pageSeenAt_ < timing_.pageGone;
        auto nextPoll = lastPoll + (pageOpen ? std::min(timing_.pageTick, timing_.tick) : timing_.tick);
        if (kick_ || (debounceAt_ && now >= *debounceAt_) || now >= nextPoll) break;
        auto until = std::min(nextPoll, debounceAt_.value_or(Clock::time_point::max()));
        // A page that stops asking closes its shorter interval by itself.
        if (pageOpen) until = std::min(until, *pageSeenAt_ + timing_.pageGone);
        wakeCv_.wait_until(lock, until);
      }
      if (stopping_) break;
      auto now = Clock::now();
      kick_ = false;
      if (debounceAt_ && now >= *debounceAt_) debounceAt_.reset();
      lastPoll = now;
    }
    bool due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due = cfg_.enabled && !token_.empty();
    }
    if (due) (void)syncNow(Deadline{Deadline::Clock::time_point::max(), &lifetime});
  }
  watcher.join();
}

Status Syncer::setEnabled(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool was = cfg_.enabled;
    cfg_.enabled = on;
    if (Status s = saveConfigLocked(); !s.isOk()) {
      cfg_.enabled = was;  // the switch shows what the file says
      return s;
    }
  }
  if (on) trigger();
  return {};
}

SyncError Syncer::syncNow(const Deadline& deadline) {
  std::lock_guard<std::mutex> running(running_);
  std::string server, token;
  Agreed a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = cfg_.server;
    token = token_;
    a.rev = cfg_.rev;
    a.writeId = cfg_.writeId;
    a.docId = cfg_.docId;
    a.base = base_;
    a.pending = pending_;
    a.epoch = epoch_;
  }
  if (server.empty() || token.empty()) return SyncError::login();
  setState(SyncState::syncing, "");
  const std::uint64_t epoch = a.epoch;
  SyncError err = syncOnce(deadline, server, token, std::move(a));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A login to another account (or an unlink) came during the pass: its
    // outcome belongs to the old account and says nothing about the new one.
    if (epoch_ != epoch) return err;
  }
  switch (err.kind) {
    case SyncError::Kind::login: {
      std::lock_guard<std::mutex> lock(mu_);
      // A login made while this pass waited brought a new token; keep it.
      if (token_ == token) {
        token_.clear();
        cfg_.token.clear();
        (void)saveConfigLocked();
        state_ = SyncState::login;
        message_ = std::string(syncmsg::kExpired);
      }
      break;
    }
    case SyncError::Kind::net:
      setState(SyncState::offline, std::string(syncmsg::kOffline));
      break;
    case SyncError::Kind::other:
      setState(SyncState::error, err.message);
      break;
    case SyncError::Kind::none:
      setState(SyncState::ok, "");
      break;
  }
  return err;
}

SyncError Syncer::syncOnce(const Deadline& deadline, const std::string& server, const std::string& token, Agreed a) {
  static const SyncError kSwitched = SyncError::other("the account changed during the pass");
  bool full = false;  // a 304 that did not fit: ask again without a condition
  for (int conflicts = 0;;) {
    if (conflicts >= 5) return SyncError::other(std::string(syncmsg::kConflicts));
    // Which writes the server's history should be asked about: the agreed
    // one (is the server still where we left it?) and our own uploads.
    std::string ask;
    auto addAsk = [&](const std::string& id) {
      if (id.empty() || ask.find(id) != std::string::npos) return;
      if (!ask.empty()) ask += ", ";
      ask += id;
    };
    addAsk(a.writeId);
    for (const PendingUpload& p : a.pending)
      if (!p.stored) addAsk(p.writeId);
    std::map<std::string, std::string> headers;
    if (!ask.empty()) headers[std::string(wire::kKnownWrites)] = ask;
    // While the server's head is still the agreed write, its text is the
    // agreed text this device holds: the server is asked for it only if the
    // head moved. No upload of unknown outcome may be pending, since one of
    // them could be that head only under an id the server names for it.
    const bool askHead = !full && a.base && !a.writeId.empty() && a.pending.empty();
    // Nothing changed here since the agreement either (the same text, or one
    // already found to hold the agreed document in other bytes): a 304 ends
    // the pass. Other texts are compared once decoded, below.
    bool quiet = askHead;
    if (quiet) {
      Text now = st_->snapshot().text;
      std::lock_guard<std::mutex> lock(mu_);
      quiet = sameText(now, a.base) || now == sameAsBase_;
    }
    if (askHead) headers[std::string(wire::kIfHead)] = a.writeId;
    OutResponse got = request(deadline, "GET", server, wire::kDataPath, token, std::nullopt, headers);
    if (SyncError e = exchangeError(got); !e.isOk()) return e;
    if (got.status == 401) return SyncError::login();
    Head h = headOf(got);
    // The server's head is the agreed write: its text is a.base.
    bool headIsBase = false;
    if (got.status == 304) {
      // A read that named no head has no 304 for an answer: asking again
      // could get the same one without end.
      if (!askHead) return statusError(got, "기록을 받지 못했어요");
      if (h.writeId != a.writeId || h.rev != a.rev || h.docId != a.docId) {
        full = true;
        continue;
      }
      if (quiet) {
        noteSynced();
        return {};
      }
      headIsBase = true;
    } else if (got.status != 200) {
      return statusError(got, "기록을 받지 못했어요");
    } else if (blankDocument(got.body)) {
      return SyncError::net("the answer ended before the document");
    }

    // A server that went back in time (restored from an older backup, the
    // account created again, a new empty server) no longer has the agreed
    // document: merging against it would delete what the server lost. Merge
    // as after a first link instead, keeping everything of both sides.
    const bool wentBack =
        !headIsBase && (h.rev < a.rev || (!a.docId.empty() && !h.docId.empty() && h.docId != a.docId) ||
                        (h.history() && !a.writeId.empty() && !h.known.count(a.writeId) && a.rev >= h.historyFrom));
    if (wentBack) {
      a = Agreed{0, {}, {}, nullptr, {}, a.epoch};
    } else {
      // Our own writes of unknown outcome, found on the server: the newest
      // becomes the agreed document, after the store has taken it.
      const PendingUpload* mine = nullptr;
      std::int64_t mineRev = 0;
      auto storedRev = [&](const PendingUpload& p) -> std::optional<std::int64_t> {
        if (p.stored) return p.rev;
        if (!p.writeId.empty() && p.writeId == h.writeId) return h.rev;
        if (auto it = h.known.find(p.writeId); it != h.known.end()) return it->second;
        // A server that names no writes: our text, byte for byte, is ours.
        if (!h.history() && *p.upload == got.body) return h.rev;
        return std::nullopt;
      };
      for (const PendingUpload& p : a.pending)
        if (auto rev = storedRev(p); rev && *rev <= h.rev && (!mine || *rev > mineRev)) {
          mine = &p;
          mineRev = *rev;
        }
      if (mine && (!a.base || mineRev > a.rev)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (epoch_ != a.epoch) return kSwitched;
        }
        auto applied = st_->applySync(mine->local, mine->upload);
        if (!applied.isOk()) return SyncError::other(applied.message());
        Agreement ag{mineRev, mine->writeId, h.docId.empty() ? a.docId : h.docId, mine->upload};
        if (SyncError e = finish(a.epoch, ag, h.rev); !e.isOk()) return e;
        std::lock_guard<std::mutex> lock(mu_);
        a.rev = ag.rev;
        a.writeId = ag.writeId;
        a.docId = ag.docId;
        a.base = ag.text;
        a.pending = pending_;
      } else {
        // Given up: uploads based on an older revision that the server does
        // not hold can never be stored any more.
        std::erase_if(a.pending, [&](const PendingUpload& p) {
          return p.stored ? p.rev <= a.rev : (p.ifMatch < h.rev && !storedRev(p));
        });
      }
    }

    StoredDoc local = st_->snapshot();
    // The decoded values point into these texts, which are held until the
    // pass ends.
    const Text baseText = a.base ? a.base : makeText("{}");
    const Text theirsText = headIsBase ? baseText : makeText(std::move(got.body));
    // Both sides mostly repeat the base: decoded like it, an unchanged entry
    // costs one comparison of bytes and is the base's own value, so the
    // comparisons below and the merge pass over it at once. The server's
    // side is decoded on a second thread meanwhile when both are large.
    auto ref = JsonReference::decode(*baseText);
    if (!ref.isOk()) return SyncError::other(ref.message());
    const bool theirsAside =
        !headIsBase && theirsText->size() >= kDecodeAsideBytes && local.text->size() >= kDecodeAsideBytes;
    std::optional<DecodeAside> aside;
    if (!headIsBase) aside.emplace(*theirsText, theirsAside, &*ref);
    auto localJ = ref->decodeLike(*local.text);
    // The agreed text is decoded once when it is the server's too (a Json
    // copy shares the decoded values).
    auto theirsJ = headIsBase ? Result<Json>(ref->doc()) : aside->take();
    const Json& baseJ = ref->doc();
    if (!localJ.isOk()) return SyncError::other(localJ.message());
    if (!theirsJ.isOk()) return SyncError::other(theirsJ.message());

    // Nothing changed on either side.
    if (!wentBack && a.base && h.rev == a.rev && h.writeId == a.writeId && **localJ == *baseJ) {
      {
        // The page's text holds the agreed document in other bytes: known
        // from now on without decoding it again.
        std::lock_guard<std::mutex> lock(mu_);
        sameAsBase_ = local.text;
      }
      if (a.docId.empty() && !h.docId.empty()) {
        Agreement ag{a.rev, a.writeId, h.docId, a.base};
        return finish(a.epoch, ag, h.rev);
      }
      noteSynced();
      return {};
    }

    Json merged = merge3(baseJ, *localJ, *theirsJ);
    const bool storeTakes = !(*merged == **localJ);
    Agreement ag{h.rev, h.writeId, h.docId.empty() ? a.docId : h.docId, nullptr};
    std::optional<BaseDraft> draft;
    std::vector<PendingUpload> pending = a.pending;
    auto keep = [&](PendingUpload p) {
      pending.push_back(std::move(p));
      if (pending.size() > kMaxPending) pending.erase(pending.begin());
    };
    if (!(*merged == **theirsJ)) {
      // What the merge left as it is here goes up in this device's own
      // bytes: no encoding, and the agreed text is then the store's.
      ag.text = storeTakes ? makeText(encodeJSON(*merged)) : local.text;
      // Remembered before it is sent: if the answer is lost, the next pass
      // finds this write on the server and knows it for our own.
      // When the store takes nothing, the upload is the local text itself,
      // which the file then holds once.
      PendingUpload p{newWriteId(), h.rev, false, 0, local.text, ag.text};
      const std::string writeId = p.writeId;
      keep(std::move(p));
      if (SyncError e = savePending(pending, a.epoch); !e.isOk()) return e;
      crashPoint("pending");
      draft.emplace(dir_ / "sync-base.json.tmp", ag.text);
      OutResponse put = request(deadline, "PUT", server, wire::kDataPath, token, *ag.text,
                                {{"If-Match", std::to_string(h.rev)}, {std::string(wire::kWriteId), writeId}});
      if (SyncError e = exchangeError(put); !e.isOk()) return e;
      if (put.status == 401) return SyncError::login();
      if (put.status == 409) {
        a.pending = std::move(pending);
        ++conflicts;
        continue;
      }
      if (put.status != 200 && put.status != 204) return statusError(put, "저장하지 못했어요");
      crashPoint("put");
      ag.rev = revOf(put);
      // The server names the revision it stored, always past the one asked
      // for. Without it the answer is not the server's (a proxy's, say):
      // the upload stays in doubt, to be looked for on the server next time.
      if (ag.rev <= h.rev) return statusError(put, "저장됐는지 확인하지 못했어요");
      // A server that names writes echoes the id; one that does not has none.
      ag.writeId = put.header(wire::kWriteId);
      if (std::string doc = put.header(wire::kDocId); !doc.empty()) ag.docId = doc;
      ag.drafted = draft->ready();
    } else {
      ag.text = theirsText;
      if (storeTakes) {
        // The store is about to take the server's document: kept first, so
        // that a crash before sync-base.json is written cannot leave the
        // store ahead of its base.
        keep(PendingUpload{h.writeId, h.rev, true, h.rev, local.text, ag.text});
        if (SyncError e = savePending(pending, a.epoch); !e.isOk()) return e;
        crashPoint("pending");
      }
    }
    if (storeTakes) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (epoch_ != a.epoch) return kSwitched;
      }
      auto applied = st_->applySync(local.text, ag.text);
      if (!applied.isOk()) return SyncError::other(applied.message());
      // The page wrote while the exchange ran: those edits go up in a later pass.
      if (!sameText(*applied, ag.text) && !sameJSON(**applied, *ag.text)) changed();
      crashPoint("store");
    }
    return finish(a.epoch, ag, ag.rev);
  }
}

SyncError Syncer::savePending(const std::vector<PendingUpload>& pending, std::uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  if (epoch_ != epoch) return SyncError::other("the account changed during the pass");
  const std::filesystem::path file = dir_ / "sync-pending";
  if (pending.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return SyncError::other(file.string() + ": " + ec.message());
  } else if (Status s = writeAtomic(file, encodePending(pending)); !s.isOk()) {
    return SyncError::other(s.message());
  }
  pending_ = pending;
  return {};
}

SyncError Syncer::finish(std::uint64_t epoch, const Agreement& ag, std::int64_t keepFrom) {
  std::vector<PendingUpload> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (epoch_ != epoch) return SyncError::other("the account changed during the pass");
    // sync-base.json first: while sync-pending still holds this document,
    // a crash after either write is mended by the next pass.
    if (!sameText(base_, ag.text)) {
      const std::filesystem::path file = dir_ / "sync-base.json";
      Status s = ag.drafted ? replaceFile(dir_ / "sync-base.json.tmp", file) : writeAtomic(file, *ag.text);
      if (!s.isOk()) return SyncError::other(s.message());
      crashPoint("base");
      base_ = ag.text;
    }
    cfg_.rev = ag.rev;
    cfg_.writeId = ag.writeId;
    cfg_.docId = ag.docId;
    cfg_.lastSync = epochMillis();
    if (Status s = saveConfigLocked(); !s.isOk()) return SyncError::other(s.message());
    crashPoint("config");
    for (const PendingUpload& p : pending_)
      if (!p.stored && p.ifMatch >= keepFrom) left.push_back(p);
    if (left.size() == pending_.size()) return {};
  }
  return savePending(left, epoch);
}

void Syncer::noteSynced() {
  std::lock_guard<std::mutex> lock(mu_);
  cfg_.lastSync = epochMillis();
}

Status Syncer::login(const Deadline& deadline, std::string_view server, std::string_view username,
                     std::string_view password) {
  auto norm = normalizeServer(server);
  if (!norm.isOk()) return norm.status();
  const std::string user = trimLower(username);
  nlohmann::ordered_json body;
  body["password"] = std::string(password);
  body["username"] = user;
  OutResponse res = request(deadline, "POST", *norm, wire::kLoginPath, "",
                            body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (SyncError e = exchangeError(res); !e.isOk())
    return Status::error(isNetErr(e) ? "서버에 연결하지 못했어요. 주소와 인터넷 연결을 확인해 주세요." : e.message);
  if (res.status != 200)
    return Status::error(serverError(res.body, "로그인하지 못했어요. (" + std::to_string(res.status) + ")"));
  std::string token = sessionCookie(res);
  if (token.empty()) return Status::error("Brovik 서버가 아닌 것 같아요.");
  auto prot = protectSecret(token);
  if (!prot.isOk()) return Status::error("로그인 정보를 안전하게 저장하지 못했어요: " + prot.message());
  Status saved;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The stored address as this version writes it (an earlier one kept the
    // host's case as typed).
    auto stored = normalizeServer(cfg_.server);
    bool same = stored.isOk() && *stored == *norm && user == cfg_.username;
    cfg_.server = *norm;
    cfg_.username = user;
    cfg_.token = base64Encode(*prot);
    cfg_.enabled = true;
    token_ = std::move(token);
    if (!same) {
      ++epoch_;
      base_.reset();
      pending_.clear();
      std::error_code ec;
      std::filesystem::remove(dir_ / "sync-base.json", ec);
      std::filesystem::remove(dir_ / "sync-pending", ec);
      cfg_.rev = 0;
      cfg_.lastSync = 0;
      cfg_.writeId.clear();
      cfg_.docId.clear();
    }
    state_ = SyncState::idle;
    message_.clear();
    saved = saveConfigLocked();
  }
  if (!saved.isOk()) return saved;
  trigger();
  return {};
}

Status Syncer::unlink(const Deadline& deadline) {
  std::lock_guard<std::mutex> running(running_);
  std::string server, token;
  Status saved;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = cfg_.server;
    token = std::move(token_);
    token_.clear();
    cfg_ = SyncConfig{};
    ++epoch_;
    base_.reset();
    pending_.clear();
    state_ = SyncState::off;
    message_.clear();
    std::error_code ec;
    std::filesystem::remove(dir_ / "sync-base.json", ec);
    std::filesystem::remove(dir_ / "sync-pending", ec);
    saved = saveConfigLocked();
  }
  if (!server.empty() && !token.empty())
    (void)request(deadline.within(std::chrono::seconds(5)), "POST", server, wire::kLogoutPath, token,
                  std::string("{}"));
  return saved;
}

}  // namespace brovik
