// What account sync remembers between runs: sync.json (the account, the
// protected session token, the switch, the agreed revision and time) and the
// Base64 used for the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovik {

struct SyncConfig {
  std::string server;         // normalised address; written when not empty
  std::string username;       // trimmed, lower case; written when not empty
  std::string token;          // Base64 of the protected token; written when not empty
  bool enabled = false;       // always written
  std::int64_t rev = 0;       // always written
  std::int64_t lastSync = 0;  // written when not 0
  // The agreed document's write id and the account's document identity, as
  // the server named them ("" when it did not); written when not empty.
  std::string writeId;
  std::string docId;

  bool linked() const { return !server.empty() && !username.empty(); }
};

// sync.json's text: members in the order above, one per line, indented by one
// space, no line break after the closing brace.
std::string encodeConfig(const SyncConfig& cfg);

// Reads sync.json's text. Member names match without regard to letter case;
// unknown members and members of the wrong kind are ignored. Nothing (an
// empty configuration is then used) when the text is not a JSON object.
std::optional<SyncConfig> decodeConfig(std::string_view text);

// Standard alphabet with padding.
std::string base64Encode(std::string_view bytes);
// Refuses anything but canonical standard Base64 with padding.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace brovik
