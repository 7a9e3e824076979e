// Uploads whose outcome the engine does not know yet, kept in the data folder
// (sync-pending) from before the PUT is sent until the agreement is recorded.
// After a lost answer or a crash, the next pass finds its own write on the
// server by its id (or, with a server that names no writes, by its exact
// text) and takes it as the agreed document instead of mistaking it for
// another device's change. A document taken from the server is kept the same
// way while the store takes it, so a crash between the store write and
// sync-base.json cannot leave the store ahead of the base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace brovik {

struct PendingUpload {
  std::string writeId;       // the id sent with the PUT, or the head's id when taken
  std::int64_t ifMatch = 0;  // the revision the PUT was based on
  bool stored = false;       // known to be on the server (taken from it)
  std::int64_t rev = 0;      // its revision when stored
  Text local;                // the local text the merge started from
  Text upload;               // the document sent (or taken)
};

// The file: one line of JSON describing the entries, then their texts in
// order (local, upload), as they are.
std::string encodePending(const std::vector<PendingUpload>& pending);
// Nothing when the text is damaged (the caller then has no pending upload).
std::optional<std::vector<PendingUpload>> decodePending(std::string_view text);

// 128 random bits as 32 lower-case hex digits.
std::string newWriteId();

}  // namespace brovik
