// The sync engine. Accounts and the server exchange come later; for now the
// engine is linked to nothing: it has no account (state "off"), its loop only
// waits for the stop signal, and a change wakes nobody. Its status already
// carries the store's version, which the page polls to notice documents
// changed behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "base/stop.h"

namespace brovik {

class Store;

// What the page and shutdown read of the engine.
struct syncStatus {
  bool Linked = false;
  std::string Server;    // written only when not empty
  std::string Username;  // written only when not empty
  bool Enabled = false;
  std::string State;     // "off" while unlinked; "login" when a login is needed
  std::string Message;   // written only when not empty
  std::int64_t LastSync = 0;  // written only when not 0
  std::int64_t LocalVer = 0;
  bool Insecure = false;      // written only when true
};

// The status as the page reads it, members in their fixed order.
nlohmann::ordered_json toJSON(const syncStatus& s);

class Syncer {
 public:
  // The store is shared with the rest of the program and outlives the engine.
  Syncer(std::filesystem::path dir, std::shared_ptr<Store> st) : dir_(std::move(dir)), st_(std::move(st)) {}

  // The store's change callback: called after each write from the page,
  // outside the store's lock. Cheap; never blocks.
  void changed() {}

  // The sync loop; returns when `stop` is raised.
  void run(const StopSignal& stop) { stop.wait(); }

  // Takes the store's lock briefly; never waits for a pass.
  syncStatus status() const;

  // One sync pass, abandoned at `deadline`.
  Status syncNow(std::chrono::steady_clock::time_point /*deadline*/) { return {}; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Store> st_;
};

// Creates the engine for the data folder and the store.
inline std::shared_ptr<Syncer> newSyncer(const std::filesystem::path& dir, std::shared_ptr<Store> st) {
  return std::make_shared<Syncer>(dir, std::move(st));
}

}  // namespace brovik
