#include "localapi/sync_routes.h"

#include <mutex>

#include "localapi/json_io.h"
#include "localapi/routes.h"
#include "sync/syncer.h"

namespace brovik {

namespace {
void writeError(Response& res, int status, const std::string& message) {
  nlohmann::ordered_json j;
  j["error"] = message;
  writeJSON(res, status, j);
}
}  // namespace

void handleSyncStatus(Syncer* sy, Response& res) {
  SyncStatus s;
  if (sy) {
    // The page asks every 5 s while it is open.
    sy->pageSeen();
    s = sy->status();
  }
  else
    s.state = SyncState::off;
  writeJSON(res, 200, toJSON(s));
}

void handleSyncLogin(Syncer& sy, const StopSignal& lifetime, const Request& req, Response& res) {
  std::string server, username, password;
  if (!readBody(req, {{"server", &server}, {"username", &username}, {"password", &password}}).isOk())
    return writeError(res, 400, "잘못된 요청이에요.");
  // One login at a time: another one is answered at once instead of holding
  // a worker for as long as the first one's server takes.
  static std::mutex loginMu;
  std::unique_lock<std::mutex> one(loginMu, std::try_to_lock);
  if (!one.owns_lock()) return writeError(res, 429, "다른 로그인이 진행 중이에요. 잠시 뒤에 다시 시도해 주세요.");
  Status s = sy.login(Deadline::in(std::chrono::seconds(25), &lifetime), server, username, password);
  if (!s.isOk()) return writeError(res, 400, s.message());
  writeJSON(res, 200, toJSON(sy.status()));
}

void handleSyncNow(Syncer& sy, const StopSignal& lifetime, Response& res) {
  // One requested pass at a time: the engine runs passes one after another,
  // so every further request would hold a worker for as long as the server
  // takes. It is answered at once with the running pass's status instead.
  static std::mutex nowMu;
  std::unique_lock<std::mutex> one(nowMu, std::try_to_lock);
  if (one.owns_lock()) (void)sy.syncNow(Deadline::in(std::chrono::seconds(60), &lifetime));
  writeJSON(res, 200, toJSON(sy.status()));
}

void handleSyncEnable(Syncer& sy, const Request& req, Response& res) {
  bool on = false;
  if (!readBody(req, {{"on", &on}}).isOk()) {
    res.status = 400;
    return;
  }
  if (Status s = sy.setEnabled(on); !s.isOk()) return writeError(res, 500, s.message());
  writeJSON(res, 200, toJSON(sy.status()));
}

void handleSyncUnlink(Syncer& sy, const StopSignal& lifetime, Response& res) {
  // An unlink waits for a running pass; further ones while it waits are
  // answered at once (the first one forgets the account for all of them).
  static std::mutex unlinkMu;
  std::unique_lock<std::mutex> one(unlinkMu, std::try_to_lock);
  if (!one.owns_lock()) return writeJSON(res, 200, toJSON(sy.status()));
  Status s = sy.unlink(Deadline{Deadline::Clock::time_point::max(), &lifetime});
  if (!s.isOk()) return writeError(res, 500, s.message());
  writeJSON(res, 200, toJSON(sy.status()));
}

}  // namespace brovik
