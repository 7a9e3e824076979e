#include "sync/syncer.h"

#include "store/store.h"

namespace brovik {

syncStatus Syncer::status() const {
  syncStatus s;
  s.State = "off";
  if (st_) s.LocalVer = st_->version();
  return s;
}

nlohmann::ordered_json toJSON(const syncStatus& s) {
  nlohmann::ordered_json j;
  j["linked"] = s.Linked;
  if (!s.Server.empty()) j["server"] = s.Server;
  if (!s.Username.empty()) j["username"] = s.Username;
  j["enabled"] = s.Enabled;
  j["state"] = s.State;
  if (!s.Message.empty()) j["message"] = s.Message;
  if (s.LastSync != 0) j["lastSync"] = s.LastSync;
  j["localVer"] = s.LocalVer;
  if (s.Insecure) j["insecure"] = true;
  return j;
}

}  // namespace brovik
