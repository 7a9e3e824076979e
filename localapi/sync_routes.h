// The sync endpoints: the page's account panel drives the sync engine only
// through these. Each answers with the engine's status (or an "error" object)
// and never throws.
#pragma once

#include "base/stop.h"
#include "base/http.h"

namespace brovik {

class Syncer;

// GET /api/sync: the status; never waits for a pass. Tells the engine a page
// is open (it then checks the server more often).
void handleSyncStatus(Syncer* sy, Response& res);
// POST /api/sync/login {"server","username","password"}: 200 with the status,
// 400 {"error": message}; 429 {"error"} at once while another login runs.
// The login has 25 s within the program's lifetime.
void handleSyncLogin(Syncer& sy, const StopSignal& lifetime, const Request& req, Response& res);
// POST /api/sync/now: one pass (60 s within the lifetime), then the status;
// while another requested pass runs, the status at once (state "syncing").
void handleSyncNow(Syncer& sy, const StopSignal& lifetime, Response& res);
// POST /api/sync/enable {"on": bool}: the status; 400 without a body when
// the request body cannot be read; 500 {"error"} when sync.json could not be
// saved (the switch then stays as it was).
void handleSyncEnable(Syncer& sy, const Request& req, Response& res);
// POST /api/sync/unlink: the status, or 500 {"error"} when sync.json could
// not be saved; while another unlink waits for a pass, the status at once.
void handleSyncUnlink(Syncer& sy, const StopSignal& lifetime, Response& res);

}  // namespace brovik
