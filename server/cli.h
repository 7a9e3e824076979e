// brovik-server's command line:
//   brovik-server serve -listen ADDR:PORT -db DB [-cert FILE -key FILE]
//                       [-session-ttl DURATION] [-login-delay DURATION]
//                       [-real-ip-header NAME] [-trusted-proxy ADDR,...]
//   brovik-server adduser NAME -db DB
//   brovik-server passwd NAME -db DB
//   brovik-server deluser NAME -db DB
//   brovik-server users -db DB
//   brovik-server migrate -from FILE -to postgres://...
// DB is a SQLite file or a postgres:// URL.
// Options take one or two dashes and their value as the next argument or
// after "=".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace brovik::server {

// Runs the command; returns the process's exit code (0 done, 1 failed,
// 2 usage). Messages go to standard error; `users` lists on standard output,
// and `serve` writes one line "listening on URL" there once it accepts
// connections (tests and scripts read the port from it).
int runCli(const std::vector<std::string>& args);

// Overwrites, in the process's own argument strings, the password of every
// PostgreSQL URL (user:PASSWORD@, or a password= parameter) with 'x': any
// user of the machine can read a process's command line. Call once the
// arguments have been copied.
void hideUrlPasswords(int argc, char** argv);

// "90d", "12h", "15m", "30s", "250ms" as milliseconds; nullopt otherwise.
std::optional<int64_t> parseDuration(std::string_view text);

// Whether an address to listen on reaches only this machine or a private
// network (loopback, 10/8, 172.16/12, 192.168/16, fc00::/7, "localhost").
// The wildcard addresses reach every interface and are not private.
bool isPrivateAddress(std::string_view host);

// Whether a peer's address is this machine's loopback (127.0.0.0/8, ::1,
// also IPv4-mapped as ::ffff:127.x.y.z).
bool isLoopback(std::string_view host);

// The client's address for the per-address throttle: the peer's, or, from
// a reverse proxy (a loopback peer, or one of `trustedProxies`: the proxy on
// another machine in front of several instances), the one the proxy names
// in `header` (X-Forwarded-For: the last entry, which the proxy itself
// appended). A proxy's request without that header counts as no address:
// all its clients would share one (one guesser would lock everyone out);
// the per-account throttle still holds.
std::string clientAddress(const Request& req, const std::string& header,
                          const std::vector<std::string>& trustedProxies);

// Splits "ADDR:PORT" (IPv6 in brackets: "[::1]:8080") into its parts.
bool splitHostPort(std::string_view text, std::string& host, int& port);

}  // namespace brovik::server
