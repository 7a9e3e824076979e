#include "sync/syncer.h"

#include <cctype>
#include <charconv>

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
  std::string v = res.header("X-Rev");
  std::int64_t rev = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rev);
  return ec == std::errc() && end == v.data() + v.size() ? rev : 0;
}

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

nlohmann::ordered_json toJSON(const syncStatus& s) {
  nlohmann::ordered_json j;
  j["linked"] = s.Linked;
  if (!s.Server.empty()) j["server"] = s.Server;
  if (!s.Username.empty()) j["username"] = s.Username;
  j["enabled"] = s.Enabled;
  j["state"] = syncStateText(s.State);
  if (!s.Message.empty()) j["message"] = s.Message;
  if (s.LastSync != 0) j["lastSync"] = s.LastSync;
  j["localVer"] = s.LocalVer;
  if (s.Insecure) j["insecure"] = true;
  return j;
}

Syncer::Syncer(std::filesystem::path dir, std::shared_ptr<Store> st) : dir_(std::move(dir)), st_(std::move(st)) {}

std::shared_ptr<Syncer> newSyncer(const std::filesystem::path& dir, std::shared_ptr<Store> st) {
  auto sy = std::make_shared<Syncer>(dir, std::move(st));
  if (auto text = readFile(dir / "sync.json"); text.isOk())
    if (auto cfg = decodeConfig(*text)) sy->cfg_ = std::move(*cfg);
  if (auto base = readFile(dir / "sync-base.json"); base.isOk()) sy->base_ = std::move(base).value();
  if (!sy->cfg_.Token.empty())
    if (auto blob = base64Decode(sy->cfg_.Token))
      if (auto tok = unprotectSecret(*blob); tok.isOk()) sy->token_ = std::move(tok).value();
  if (sy->cfg_.Server.empty()) {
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

syncStatus Syncer::status() const {
  syncStatus s;
  std::lock_guard<std::mutex> lock(mu_);
  s.Linked = cfg_.linked();
  s.Server = cfg_.Server;
  s.Username = cfg_.Username;
  s.Enabled = cfg_.Enabled;
  s.State = state_;
  s.Message = message_;
  s.LastSync = cfg_.LastSync;
  if (st_) s.LocalVer = st_->version();
  if (s.Linked && !s.Enabled && s.State != SyncState::login) s.State = SyncState::paused;
  if (auto u = parseServerURL(cfg_.Server); u && u->scheme == "http" && !isLocalHost(u->host)) s.Insecure = true;
  return s;
}

void Syncer::changed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cfg_.Enabled || token_.empty()) return;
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

void Syncer::run(const StopSignal& lifetime) {
  using Clock = std::chrono::steady_clock;
  trigger();
  Clock::time_point nextTick;
  {
    std::lock_guard<std::mutex> lock(wakeMu_);
    nextTick = Clock::now() + timing_.tick;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeMu_);
      for (;;) {
        if (lifetime.raised()) return;
        auto now = Clock::now();
        if (kick_) break;
        if (debounceAt_ && now >= *debounceAt_) break;
        if (now >= nextTick) break;
        auto until = std::min(nextTick, debounceAt_.value_or(Clock::time_point::max()));
        // The stop signal cannot wake this wait, so look at it 10 times a
        // second; a pass in progress sees it at once through its deadline.
        wakeCv_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(100)));
      }
      auto now = Clock::now();
      kick_ = false;
      if (debounceAt_ && now >= *debounceAt_) debounceAt_.reset();
      if (now >= nextTick) nextTick = now + timing_.tick;
    }
    bool due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due = cfg_.Enabled && !token_.empty();
    }
    if (due) (void)syncNow(Deadline{Deadline::Clock::time_point::max(), &lifetime});
  }
}

void Syncer::setEnabled(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cfg_.Enabled = on;
    (void)saveConfigLocked();
  }
  if (on) trigger();
}

SyncError Syncer::syncNow(const Deadline& deadline) {
  std::lock_guard<std::mutex> running(running_);
  std::string server, token;
  std::int64_t rev;
  std::optional<std::string> base;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = cfg_.Server;
    token = token_;
    rev = cfg_.Rev;
    base = base_;
  }
  if (server.empty() || token.empty()) return SyncError::login();
  setState(SyncState::syncing, "");
  SyncError err = syncOnce(deadline, server, token, rev, base);
  switch (err.kind) {
    case SyncError::Login: {
      std::lock_guard<std::mutex> lock(mu_);
      // A login made while this pass waited brought a new token; keep it.
      if (token_ == token) {
        token_.clear();
        cfg_.Token.clear();
        (void)saveConfigLocked();
        state_ = SyncState::login;
        message_ = std::string(syncmsg::kExpired);
      }
      break;
    }
    case SyncError::Net:
      setState(SyncState::offline, std::string(syncmsg::kOffline));
      break;
    case SyncError::Other:
      setState(SyncState::error, err.message);
      break;
    case SyncError::None:
      setState(SyncState::ok, "");
      break;
  }
  return err;
}

SyncError Syncer::syncOnce(const Deadline& deadline, const std::string& server, const std::string& token,
                           std::int64_t rev, const std::optional<std::string>& base) {
  for (int conflicts = 0;; ++conflicts) {
    if (conflicts >= 5) return SyncError::other(std::string(syncmsg::kConflicts));
    OutResponse got = request(deadline, "GET", server, "/api/data", token, std::nullopt);
    if (SyncError e = exchangeError(got); !e.isOk()) return e;
    if (got.status == 401) return SyncError::login();
    if (got.status != 200) return statusError(got, "기록을 받지 못했어요");
    const std::int64_t remoteRev = revOf(got);

    StoredDoc local = st_->snapshot();
    if (remoteRev == rev && base && sameJSON(*local.text, *base)) return finish(remoteRev, *base);

    auto merged = merge3JSON(base ? std::string_view(*base) : std::string_view("{}"), *local.text, got.body);
    if (!merged.isOk()) return SyncError::other(merged.message());

    std::int64_t agreed = remoteRev;
    if (!sameJSON(*merged, got.body)) {
      OutResponse put =
          request(deadline, "PUT", server, "/api/data", token, *merged, {{"If-Match", std::to_string(remoteRev)}});
      if (SyncError e = exchangeError(put); !e.isOk()) return e;
      if (put.status == 401) return SyncError::login();
      if (put.status == 409) continue;
      if (put.status != 200 && put.status != 204) return statusError(put, "저장하지 못했어요");
      agreed = revOf(put);
    }

    Text mergedText = makeText(std::move(merged).value());
    auto applied = st_->applySync(local.text, mergedText);
    if (!applied.isOk()) return SyncError::other(applied.message());
    // The page wrote while the exchange ran: those edits go up in a later pass.
    if (!sameJSON(**applied, *mergedText)) changed();
    return finish(agreed, *mergedText);
  }
}

SyncError Syncer::finish(std::int64_t rev, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  base_ = text;
  cfg_.Rev = rev;
  cfg_.LastSync = epochMillis();
  if (Status s = writeAtomic(dir_ / "sync-base.json", text); !s.isOk()) return SyncError::other(s.message());
  if (Status s = saveConfigLocked(); !s.isOk()) return SyncError::other(s.message());
  return {};
}

Status Syncer::login(const Deadline& deadline, std::string_view server, std::string_view username,
                     std::string_view password) {
  auto norm = normalizeServer(server);
  if (!norm.isOk()) return norm.status();
  const std::string user = trimLower(username);
  nlohmann::ordered_json body;
  body["password"] = std::string(password);
  body["username"] = user;
  OutResponse res = request(deadline, "POST", *norm, "/api/login", "",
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
    bool same = *norm == cfg_.Server && user == cfg_.Username;
    cfg_.Server = *norm;
    cfg_.Username = user;
    cfg_.Token = base64Encode(*prot);
    cfg_.Enabled = true;
    token_ = std::move(token);
    if (!same) {
      base_.reset();
      std::error_code ec;
      std::filesystem::remove(dir_ / "sync-base.json", ec);
      cfg_.Rev = 0;
      cfg_.LastSync = 0;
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
    server = cfg_.Server;
    token = std::move(token_);
    token_.clear();
    cfg_ = syncConfig{};
    base_.reset();
    state_ = SyncState::off;
    message_.clear();
    std::error_code ec;
    std::filesystem::remove(dir_ / "sync-base.json", ec);
    saved = saveConfigLocked();
  }
  if (!server.empty() && !token.empty())
    (void)request(deadline.within(std::chrono::seconds(5)), "POST", server, "/api/logout", token, std::string("{}"));
  return saved;
}

}  // namespace brovik
