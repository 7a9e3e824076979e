// The contract between the desktop program's sync client (sync/) and
// brovik-server (server/): the names both sides put on the wire and the one
// size limit they share. Either side reads its names from here, so they
// cannot drift apart.
#pragma once

#include <cstddef>
#include <string_view>

namespace brovik::wire {

// Every request to the sync server carries the marker header with the value
// kMarker (a page of another site cannot add it without a CORS preflight,
// which the server never grants). The local service uses the same header
// name for its own secret key instead (shell/access.h).
inline constexpr std::string_view kMarkerHeader = "X-Brovik";
inline constexpr std::string_view kMarker = "1";

// The session cookie the server sets on login and the client sends back.
inline constexpr std::string_view kSessionCookie = "brovik_session";

// The largest document, in bytes: the largest PUT body of "/api/data" the
// server and the local service accept, and the most of an answer the sync
// client reads.
inline constexpr size_t kMaxDocumentBytes = 8u << 20;

// The sync server's paths.
inline constexpr std::string_view kLoginPath = "/api/login";
inline constexpr std::string_view kLogoutPath = "/api/logout";
inline constexpr std::string_view kDataPath = "/api/data";

// The headers of a document exchange on kDataPath.
inline constexpr std::string_view kRev = "X-Rev";                    // the document's revision
inline constexpr std::string_view kDocId = "X-Doc-Id";               // the document's identity
inline constexpr std::string_view kWriteId = "X-Write-Id";           // the write that made this revision
inline constexpr std::string_view kHistoryFrom = "X-History-From";   // the oldest revision the server remembers
inline constexpr std::string_view kKnownWrites = "X-Known-Writes";   // asked: write ids; answered: those known
inline constexpr std::string_view kIfHead = "X-If-Head";             // GET: no body when this write is the head

}  // namespace brovik::wire
