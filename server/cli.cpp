#include "server/cli.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/text.h"
#include "net/http_server.h"
#include "platform/signals.h"
#include "server/auth.h"
#include "server/db.h"
#include "server/service.h"

namespace brovik::server {

namespace {

const char* const kUsage =
    "usage:\n"
    "  brovik-server serve -listen ADDR:PORT -db DB [-cert FILE -key FILE]\n"
    "                      [-session-ttl 90d] [-login-delay 1s] [-real-ip-header NAME]\n"
    "                      [-trusted-proxy ADDR,...]\n"
    "  brovik-server adduser NAME -db DB   (password from the terminal, or the first line of stdin)\n"
    "  brovik-server passwd NAME -db DB\n"
    "  brovik-server deluser NAME -db DB\n"
    "  brovik-server users -db DB\n"
    "  brovik-server migrate -from FILE -to postgres://USER@HOST/NAME\n"
    "DB is a SQLite file or a PostgreSQL URL (postgres://USER:PASSWORD@HOST:PORT/NAME?OPTIONS; the password\n"
    "is hidden from the process list once the program runs, or can stay in ~/.pgpass instead).\n";

int usage(const std::string& why) {
  if (!why.empty()) std::cerr << "brovik-server: " << why << "\n";
  std::cerr << kUsage;
  return 2;
}

int fail(const std::string& why) {
  std::cerr << "brovik-server: " << why << "\n";
  return 1;
}

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

const std::set<std::string> kValueOptions = {"listen",      "db",          "cert",           "key", "from",
                                             "session-ttl", "login-delay", "real-ip-header", "to", "trusted-proxy"};

// Parses after the command; an error text or "".
std::string parseArgs(const std::vector<std::string>& in, Args& out) {
  if (in.empty()) return "no command";
  out.command = in[0];
  for (size_t i = 1; i < in.size(); ++i) {
    const std::string& a = in[i];
    if (a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (!kValueOptions.count(name)) return "unknown option -" + name;
    if (!hasValue) {
      if (i + 1 >= in.size()) return "option -" + name + " needs a value";
      value = in[++i];
    }
    out.options[name] = value;
  }
  return {};
}

std::string opt(const Args& a, const std::string& name) {
  auto it = a.options.find(name);
  return it == a.options.end() ? std::string() : it->second;
}

std::string isoTime(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Reads a password: from the terminal without echo (asked twice when
// `confirm`), or the first line of standard input when it is not a terminal.
std::optional<std::string> readPassword(const std::string& prompt, bool confirm, std::string& why) {
  auto readLine = [](std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  };
  if (!isatty(STDIN_FILENO)) {
    std::string line;
    if (!readLine(line)) {
      why = "no password on standard input";
      return std::nullopt;
    }
    return line;
  }
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  auto ask = [&](const std::string& p, std::string& line) {
    std::cerr << p << std::flush;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    bool ok = readLine(line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::cerr << "\n";
    return ok;
  };
  std::string first, second;
  if (!ask(prompt, first)) {
    why = "no password given";
    return std::nullopt;
  }
  if (confirm) {
    if (!ask("Again: ", second)) {
      why = "no password given";
      return std::nullopt;
    }
    if (first != second) {
      why = "the two passwords differ";
      return std::nullopt;
    }
  }
  return first;
}

// Names stored before they were normalised (older versions only lowered
// ASCII letters) are brought to the normalised form, so their accounts keep
// working. Two old names that are now one name keep their old forms; the
// administrator hears about it.
Status normalizeStoredNames(Db& db) {
  auto users = db.users();
  if (!users.isOk()) return users.status();
  for (const UserInfo& u : *users) {
    std::optional<std::string> name = normalizeName(u.name);
    if (!name || *name == u.name) continue;
    if (Status s = db.renameUser(u.name, *name); !s.isOk())
      std::cerr << "brovik-server: warning: the account \"" << u.name << "\" keeps its old name: " << s.message()
                << "\n";
  }
  return {};
}

Result<std::unique_ptr<Db>> openDb(const Args& a) {
  std::string path = opt(a, "db");
  if (path.empty()) return Status::error("-db FILE or URL is required");
  auto db = Db::open(path);
  if (!db.isOk()) return db;
  if (Status s = normalizeStoredNames(**db); !s.isOk()) return s;
  return db;
}

// The account name argument, normalised and checked.
Result<std::string> accountName(const Args& a) {
  if (a.positional.size() != 1) return Status::error("give exactly one account name");
  std::optional<std::string> name = normalizeName(a.positional[0]);
  if (!name) return Status::error("the name is not valid UTF-8 (or holds characters Unicode has not assigned)");
  if (std::string why = nameProblem(*name); !why.empty()) return Status::error(why);
  return *name;
}

Result<std::string> newPasswordHash(const std::string& name) {
  std::string why;
  auto pw = readPassword("Password for " + name + ": ", true, why);
  if (!pw) return Status::error(why);
  if (pw->empty()) return Status::error("the password is empty");
  if (pw->size() < 8) std::cerr << "brovik-server: warning: a password of fewer than 8 characters is easy to guess\n";
  return hashPassword(*pw);
}

int cmdAddUser(const Args& a) {
  auto name = accountName(a);
  if (!name.isOk()) return usage(name.message());
  auto db = openDb(a);
  if (!db.isOk()) return fail(db.message());
  auto hash = newPasswordHash(*name);
  if (!hash.isOk()) return fail(hash.message());
  if (Status s = (*db)->addUser(*name, *hash, systemNowMs()); !s.isOk()) return fail(s.message());
  std::cerr << "brovik-server: added account \"" << *name << "\"\n";
  return 0;
}

int cmdPasswd(const Args& a) {
  auto name = accountName(a);
  if (!name.isOk()) return usage(name.message());
  auto db = openDb(a);
  if (!db.isOk()) return fail(db.message());
  auto user = (*db)->findUser(*name);
  if (!user.isOk()) return fail(user.message());
  if (!user->has_value()) return fail("no account \"" + *name + "\"");
  auto hash = newPasswordHash(*name);
  if (!hash.isOk()) return fail(hash.message());
  if (Status s = (*db)->setPassword(*name, *hash); !s.isOk()) return fail(s.message());
  std::cerr << "brovik-server: changed the password of \"" << *name << "\"; its devices must log in again\n";
  return 0;
}

int cmdDelUser(const Args& a) {
  auto name = accountName(a);
  if (!name.isOk()) return usage(name.message());
  auto db = openDb(a);
  if (!db.isOk()) return fail(db.message());
  if (Status s = (*db)->deleteUser(*name); !s.isOk()) return fail(s.message());
  std::cerr << "brovik-server: deleted account \"" << *name << "\" with its document\n";
  return 0;
}

int cmdUsers(const Args& a) {
  if (!a.positional.empty()) return usage("users takes no name");
  auto db = openDb(a);
  if (!db.isOk()) return fail(db.message());
  auto list = (*db)->users();
  if (!list.isOk()) return fail(list.message());
  for (const auto& u : *list)
    std::cout << u.name << "\trev " << u.rev << "\t" << u.bytes << " bytes\tsince " << isoTime(u.created).substr(0, 10)
              << "\n";
  return 0;
}

// Copies every account of a SQLite file into an empty PostgreSQL database,
// with its sessions (the devices stay logged in), its document, revision
// and write history (they notice nothing). The server of the file should be
// stopped first: what it stores after the copy began stays behind.
int cmdMigrate(const Args& a) {
  if (!a.positional.empty()) return usage("migrate takes no name");
  const std::string from = opt(a, "from"), to = opt(a, "to");
  if (from.empty() || to.empty()) return usage("migrate needs -from FILE and -to postgres://...");
  if (Db::isPostgresUrl(from)) return usage("-from wants a SQLite file");
  if (!Db::isPostgresUrl(to)) return usage("-to wants a postgres:// URL");
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) return fail("no database file \"" + from + "\"");
  auto src = Db::open(from);
  if (!src.isOk()) return fail(src.message());
  auto dst = Db::open(to);
  if (!dst.isOk()) return fail(dst.message());
  auto n = (*dst)->importFrom(**src);
  if (!n.isOk()) return fail(n.message());
  std::cerr << "brovik-server: copied " << *n << " accounts\n";
  return 0;
}

// One line per request, written whole (lines of parallel requests do not
// mix). Never the body, the cookie or any other header.
class RequestLog {
 public:
  void write(const std::string& peer, const Request& req, int status, double ms, const Exchange& ex) {
    std::string line = isoTime(systemNowMs());
    line += ' ';
    line += peer.empty() ? "-" : peer;
    line += ' ';
    appendClean(line, req.method);
    line += ' ';
    appendClean(line, req.path);
    char buf[48];
    std::snprintf(buf, sizeof buf, " %d %.1fms ", status, ms);
    line += buf;
    if (ex.account.empty())
      line += '-';
    else
      appendClean(line, ex.account);
    if (!ex.note.empty()) {
      line += " error: ";
      appendClean(line, ex.note);
    }
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  // Paths arrive decoded: a control character must not start a false line.
  static void appendClean(std::string& out, std::string_view s) {
    for (unsigned char c : s.substr(0, 300)) {
      if (c < 0x20 || c == 0x7f) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  std::mutex mu_;
};

}  // namespace

bool isLoopback(std::string_view host) {
  // A dual-stack listener sees IPv4 peers as IPv4-mapped IPv6 addresses.
  if (host.size() > 7 && equalFold(host.substr(0, 7), "::ffff:") && host.find('.') != std::string_view::npos)
    host.remove_prefix(7);
  if (host == "localhost" || host == "::1") return true;
  in_addr a4{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

namespace {

int cmdServe(const Args& a) {
  if (!a.positional.empty()) return usage("serve takes no name");
  std::string listen = opt(a, "listen");
  std::string host;
  int port = 0;
  if (listen.empty()) return usage("-listen ADDR:PORT is required");
  if (!splitHostPort(listen, host, port)) return usage("-listen wants ADDR:PORT, not \"" + listen + "\"");
  std::string cert = opt(a, "cert"), key = opt(a, "key");
  if (cert.empty() != key.empty()) return usage("-cert and -key go together");
  const bool tls = !cert.empty();

  ServiceConfig cfg;
  cfg.secureCookie = tls;
  if (std::string v = opt(a, "session-ttl"); !v.empty()) {
    auto d = parseDuration(v);
    if (!d || *d < 1000) return usage("-session-ttl wants a duration of at least 1s, such as 90d");
    cfg.sessionTtlMs = *d;
  }
  if (std::string v = opt(a, "login-delay"); !v.empty()) {
    auto d = parseDuration(v);
    if (!d || *d <= 0) return usage("-login-delay wants a duration such as 1s");
    cfg.throttle.baseMs = *d;
  }
  const std::string realIpHeader = opt(a, "real-ip-header");
  std::vector<std::string> trustedProxies;
  for (std::string_view rest = opt(a, "trusted-proxy"); !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    in6_addr any{};
    if (inet_pton(AF_INET, std::string(item).c_str(), &any) != 1 && inet_pton(AF_INET6, std::string(item).c_str(), &any) != 1)
      return usage("-trusted-proxy wants IP addresses separated by commas, not \"" + std::string(item) + "\"");
    trustedProxies.emplace_back(item);
  }

  // Stop requests are taken by one thread from here on; set up before any
  // other thread starts.
  struct StopState {
    std::mutex mu;
    HttpServer* server = nullptr;
    bool stop = false;
  };
  auto stop = std::make_shared<StopState>();
  onStopRequest([stop] {
    std::lock_guard lock(stop->mu);
    stop->stop = true;
    if (stop->server) stop->server->shutdown(std::chrono::seconds(10));
  });

  auto opened = openDb(a);
  if (!opened.isOk()) return fail(opened.message());
  // The database, the service and the server live until the process ends: a
  // request still running when the shutdown grace has passed must not find
  // them freed. The process's end releases them.
  Db& db = *opened->release();
  Service& service = *new Service(db, cfg);
  RequestLog& log = *new RequestLog;

  HttpServer* server = new HttpServer;
  if (tls) {
    if (Status s = server->enableTls(cert, key); !s.isOk()) return fail(s.message());
  }
  auto bound = server->bind(host, port);
  if (!bound.isOk()) return fail(bound.message());
  port = *bound;
  // A body the service would refuse is refused before it is read, so slow
  // bodies without a session take no time from the logged-in.
  // A logged-in client's document write is vouched for: the bodies anyone may
  // send (a login's, those of routes that read none) cannot displace it.
  server->setHeadCheck([&service](const Request& head, Response& res) -> HttpServer::BodyVerdict {
    bool vouched = false;
    if (!service.admitsBody(head, res, &vouched)) return false;
    return vouched ? HttpServer::BodyVerdict::vouched() : true;
  });
  server->setHandler([&service, &log, realIpHeader, trustedProxies](Request& req, Response& res) {
    auto start = std::chrono::steady_clock::now();
    Exchange ex;
    ex.peer = clientAddress(req, realIpHeader, trustedProxies);
    service.handle(req, res, ex);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    log.write(ex.peer.empty() ? req.remote : ex.peer, req, res.status, ms, ex);
  });

  if (!tls && !isPrivateAddress(host))
    std::cerr << "brovik-server: WARNING: plain HTTP on " << host
              << ", which is not a loopback or private address: passwords and documents cross the network "
                 "unencrypted. Use -cert/-key, or listen on 127.0.0.1 behind a reverse proxy with HTTPS.\n";

  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::cout << "listening on " << (tls ? "https://" : "http://") << shown << ":" << port << std::endl;
  {
    std::lock_guard lock(stop->mu);
    if (stop->stop) return 0;
    stop->server = server;
  }
  server->serve();
  {
    std::lock_guard lock(stop->mu);
    stop->server = nullptr;
  }
  // Folds the write-ahead log into the database file, so that a plain copy
  // of the file after the stop holds everything.
  if (Status s = db.checkpoint(); !s.isOk()) std::cerr << "brovik-server: " << s.message() << "\n";
  std::cerr << "brovik-server: stopped\n";
  return 0;
}

}  // namespace

std::optional<int64_t> parseDuration(std::string_view text) {
  size_t i = 0;
  int64_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 12) n = n * 10 + (text[i++] - '0');
  if (i == 0) return std::nullopt;
  std::string_view unit = text.substr(i);
  if (unit == "ms") return n;
  if (unit == "s") return n * 1000;
  if (unit == "m") return n * 60 * 1000;
  if (unit == "h") return n * 60 * 60 * 1000;
  if (unit == "d") return n * 24 * 60 * 60 * 1000;
  return std::nullopt;
}

std::string clientAddress(const Request& req, const std::string& header,
                          const std::vector<std::string>& trustedProxies) {
  std::string_view peer = req.remote;
  // A dual-stack listener sees IPv4 peers as IPv4-mapped IPv6 addresses.
  if (peer.size() > 7 && equalFold(peer.substr(0, 7), "::ffff:") && peer.find('.') != std::string_view::npos)
    peer.remove_prefix(7);
  const bool proxy =
      isLoopback(peer) || std::find(trustedProxies.begin(), trustedProxies.end(), peer) != trustedProxies.end();
  if (!peer.empty() && !proxy) return std::string(peer);
  if (header.empty()) return {};
  std::string v = req.header(header);
  if (size_t comma = v.rfind(','); comma != std::string::npos) v = v.substr(comma + 1);
  size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

bool isPrivateAddress(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    uint32_t v = ntohl(a4.s_addr);
    return (v >> 24) == 127 || (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(loop, loop + 16, a6.s6_addr) || (a6.s6_addr[0] & 0xfe) == 0xfc;
  }
  return false;
}

bool splitHostPort(std::string_view text, std::string& host, int& port) {
  std::string_view h, p;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  }
  if (h.empty() || p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  host = std::string(h);
  port = v;
  return true;
}

void hideUrlPasswords(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    std::string_view a(arg);
    size_t scheme = a.find("postgres");
    size_t slashes = scheme == std::string_view::npos ? std::string_view::npos : a.find("://", scheme);
    if (slashes == std::string_view::npos) continue;
    auto blank = [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k) arg[k] = 'x';
    };
    const size_t host = slashes + 3;
    const size_t hostEnd = std::min(a.find_first_of("/?#", host), a.size());
    if (size_t at = a.rfind('@', hostEnd); at != std::string_view::npos && at >= host) {
      if (size_t colon = a.find(':', host); colon != std::string_view::npos && colon < at) blank(colon + 1, at);
    }
    for (size_t p = a.find('?', host); p != std::string_view::npos; p = a.find('&', p + 1)) {
      if (a.substr(p + 1, 9) != "password=") continue;
      blank(p + 10, std::min(a.find('&', p + 1), a.size()));
    }
  }
}

int runCli(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") return usage("");
  Args a;
  if (std::string why = parseArgs(args, a); !why.empty()) return usage(why);
  static const std::set<std::string> kCommands = {"serve", "adduser", "passwd", "deluser", "users", "migrate"};
  if (!kCommands.count(a.command)) return usage("unknown command \"" + a.command + "\"");
  // The database holds password hashes and sessions: owner-only files.
  ::umask(077);
  if (Status s = initCrypto(); !s.isOk()) return fail(s.message());
  if (a.command == "migrate") return cmdMigrate(a);
  if (opt(a, "db").empty()) return usage("-db FILE or URL is required");
  if (a.command == "serve") return cmdServe(a);
  if (a.command == "adduser") return cmdAddUser(a);
  if (a.command == "passwd") return cmdPasswd(a);
  if (a.command == "deluser") return cmdDelUser(a);
  if (a.command == "users") return cmdUsers(a);
  return usage("unknown command \"" + a.command + "\"");
}

}  // namespace brovik::server
