// Measures the real program against the floor (brovik_service_floor) in one
// run on this machine:
//   - GET /api/ping over one keep-alive connection: p50 and p99 round trip,
//     with the client and the answering program each held to a CPU of its
//     own (the case of a browser and the program on a desktop), and, for
//     information, both on one CPU (on Linux; under Wine both are left to
//     the scheduler). Left to the scheduler, the floor's one thread came to
//     share the client's CPU and answered in 5 µs, while the program's I/O
//     thread was woken on another one (70 µs on this machine): the ratio
//     measured where the scheduler put them;
//   - exec -> first answered request, with an empty data folder and with a
//     1 MiB data.json: the median of several starts;
//   - resident memory after start and a ping;
//   - idle wake-ups over 10 s with no page and no account: the voluntary
//     context switches of every thread, from /proc/<pid>/task/*/status (a
//     thread that blocks again after waking counts one). Unlike strace this
//     needs no ptrace permission, so it works in CI; threads that wake are
//     listed.
//   - PUT /api/data of a ~0.9 MB document over one keep-alive connection
//     against a bare durable write of the same bytes (the median of 21).
// The program and the floor publish their port in a file; the time until it
// appears counts, as does connecting and the first answer.
//   brovik_service_bench [--wine] <brovik> <brovik_service_floor> [pings] [starts]
// With --wine both are Windows programs run through `wine` (WINEPREFIX as
// set); the figures are then those of the Wine process that runs each.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The CPUs this process was given at start.
const cpu_set_t& givenCpus() {
  static const cpu_set_t given = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    }
    return set;
  }();
  return given;
}

// Holds the calling thread (and what it starts later) to `cpu`; -1: back to
// the CPUs the process was given.
void holdTo(int cpu) {
  cpu_set_t set = givenCpus();
  if (cpu >= 0) {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

// `cpu`: the CPU the started program is held to (-1: any).
pid_t spawn(const std::vector<std::string>& args, int cpu = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cpu >= 0) holdTo(cpu);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The access key in a port file's text ("" for the floor, which has none).
std::string keyIn(const std::string& text) {
  auto at = text.find("\"key\":\"");
  return at == std::string::npos ? std::string() : text.substr(at + 7, 64);
}

// Polls for the port file (as quickly as a client could); 0 after 10 s. The
// key, when the file has one, goes to `key`.
int waitPort(const fs::path& file, std::string* key = nullptr) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    std::ifstream in(file);
    std::string text;
    if (in && std::getline(in, text)) {
      auto at = text.find("\"port\":");
      if (key) *key = keyIn(text);
      if (at != std::string::npos) return std::atoi(text.c_str() + at + 7);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return 0;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request and its answer (a head without a body, as /api/ping's 204).
bool ping(int fd, const std::string& req) {
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  char buf[4096];
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.rfind("HTTP/1.1 204", 0) == 0;
}

std::string pingRequest(int port, const std::string& key) {
  return "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Brovik: " + key + "\r\n\r\n";
}

struct Target {
  std::string name;
  std::vector<std::string> args;  // the command; the port file is portFile
  fs::path portFile;
  fs::path dataDir;  // emptied before each start ("" for the floor)
};

// A record document of about `bytes` bytes, shaped like a long-used one:
// days of drinks with times, amounts and names.
std::string recordDocument(size_t bytes) {
  std::string doc = "{\"days\":{";
  for (int day = 0; doc.size() < bytes; ++day) {
    char key[64];
    std::snprintf(key, sizeof key, "%s\"2024-%02d-%02d-%d\":{\"drinks\":[", day ? "," : "", day / 28 % 12 + 1,
                  day % 28 + 1, day);
    doc += key;
    for (int i = 0; i < 6; ++i) {
      char drink[128];
      std::snprintf(drink, sizeof drink, "%s{\"at\":\"%02d:%02d\",\"mg\":%d,\"name\":\"아메리카노\"}", i ? "," : "",
                    7 + i * 2, (day * 7 + i) % 60, 60 + i * 15);
      doc += drink;
    }
    doc += "]}";
  }
  return doc + "},\"settings\":{\"limit\":400}}";
}

// exec -> the first request answered, in µs; -1 when it failed.
double startOnce(const Target& t, size_t dataBytes) {
  fs::remove(t.portFile);
  if (!t.dataDir.empty()) {
    fs::remove_all(t.dataDir);
    fs::create_directories(t.dataDir);
    fs::permissions(t.dataDir, fs::perms::owner_all);
    if (dataBytes) std::ofstream(t.dataDir / "data.json", std::ios::binary) << recordDocument(dataBytes);
  }
  auto t0 = Clock::now();
  pid_t pid = spawn(t.args);
  std::string key;
  int port = waitPort(t.portFile, &key);
  int fd = port ? connectTo(port) : -1;
  bool ok = fd >= 0 && ping(fd, pingRequest(port, key));
  auto t1 = Clock::now();
  if (fd >= 0) close(fd);
  stop(pid);
  if (!ok) std::fprintf(stderr, "%s: no answer at start\n", t.name.c_str());
  return ok ? micros(t1 - t0) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() || v.front() < 0 ? -1 : v[v.size() / 2];
}

struct Latency {
  double p50 = -1, p99 = -1;
};

// The last two CPUs this process may run on (one twice when it has one):
// the first CPU is where a machine usually takes its interrupts.
std::pair<int, int> twoCpus() {
  std::vector<int> cpus;
  for (int c = CPU_SETSIZE - 1; c >= 0 && cpus.size() < 2; --c) {
    if (CPU_ISSET(c, &givenCpus())) cpus.push_back(c);
  }
  if (cpus.empty()) return {-1, -1};
  return {cpus.back(), cpus.front()};
}

// The client on CPU `mine`, the program on `theirs`.
Latency pingLatency(const Target& t, int count, int mine, int theirs) {
  fs::remove(t.portFile);
  if (!t.dataDir.empty()) fs::remove_all(t.dataDir);
  holdTo(mine);
  pid_t pid = spawn(t.args, theirs);
  std::string key;
  int port = waitPort(t.portFile, &key);
  int fd = port ? connectTo(port) : -1;
  Latency l;
  if (fd >= 0) {
    std::string req = pingRequest(port, key);
    std::vector<double> times;
    for (int i = 0; i < 1000; ++i) ping(fd, req);  // warm up
    for (int i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      if (!ping(fd, req)) break;
      times.push_back(micros(Clock::now() - t0));
    }
    close(fd);
    if (!times.empty()) {
      std::sort(times.begin(), times.end());
      l.p50 = times[times.size() / 2];
      l.p99 = times[times.size() * 99 / 100];
    }
  }
  stop(pid);
  holdTo(-1);
  return l;
}

struct Wakeups {
  long total = -1;
  std::string busiest;  // "tid name: count" of the threads that woke, most first
};

// Voluntary context switches of every thread of `pid` during `seconds`. A
// thread that ended meanwhile counts as the switches seen before it ended,
// plus one; a new one with all of its own.
Wakeups idleWakeups(pid_t pid, int seconds) {
  auto sample = [pid] {
    std::vector<std::pair<std::string, long>> out;  // tid, switches
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(t.path() / "status");
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
          out.emplace_back(t.path().filename().string(), std::atol(line.c_str() + 24));
    }
    return out;
  };
  auto before = sample();
  if (before.empty()) return {};
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = sample();
  Wakeups w{0, {}};
  std::vector<std::pair<long, std::string>> woke;
  for (const auto& [tid, n] : after) {
    long was = 0;
    for (const auto& [t0, n0] : before)
      if (t0 == tid) was = n0;
    if (n > was) woke.emplace_back(n - was, tid);
  }
  for (const auto& [t0, n0] : before) {
    bool alive = false;
    for (const auto& [tid, n] : after) alive = alive || tid == t0;
    if (!alive) woke.emplace_back(1, t0 + "(ended)");
  }
  std::sort(woke.rbegin(), woke.rend());
  for (const auto& [n, tid] : woke) {
    w.total += n;
    std::string name;
    std::ifstream("/proc/" + std::to_string(pid) + "/task/" + tid + "/comm") >> name;
    w.busiest += (w.busiest.empty() ? "" : ", ") + tid + (name.empty() ? "" : " " + name) + ": " + std::to_string(n);
  }
  return w;
}

// The page's write: PUT /api/data of a record document over one keep-alive
// connection, alternating between two versions so that every PUT changes
// the store; the median in µs, -1 when a PUT failed.
double putMedian(const Target& t, const std::string& a, const std::string& b, int runs) {
  fs::remove_all(t.dataDir);
  fs::remove(t.portFile);
  pid_t pid = spawn(t.args);
  std::string key;
  int port = waitPort(t.portFile, &key);
  int fd = port ? connectTo(port) : -1;
  std::vector<double> times;
  for (int i = 0; fd >= 0 && i < runs + 3; ++i) {
    const std::string& doc = i % 2 ? b : a;
    std::string req = "PUT /api/data HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Brovik: " + key +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(doc.size()) +
                      "\r\n\r\n" + doc;
    auto t0 = Clock::now();
    if (!ping(fd, req)) {
      times.assign(1, -1);
      break;
    }
    if (i >= 3) times.push_back(micros(Clock::now() - t0));  // the first ones warm up
  }
  if (fd >= 0) close(fd);
  stop(pid);
  return median(times);
}

// The floor of a page's write: the same bytes written durably by hand (a
// temporary file written and flushed, renamed over the old one, the folder
// flushed); the median in µs.
double durableWriteMedian(const fs::path& dir, const std::string& a, const std::string& b, int runs) {
  fs::create_directories(dir);
  std::vector<double> times;
  const std::string tmp = (dir / "data.json.tmp").string(), dst = (dir / "data.json").string();
  for (int i = 0; i < runs + 3; ++i) {
    const std::string& doc = i % 2 ? b : a;
    auto t0 = Clock::now();
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size()) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    ok = ok && rename(tmp.c_str(), dst.c_str()) == 0;
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && fsync(dfd) == 0;
    if (dfd >= 0) close(dfd);
    if (!ok) return -1;
    if (i >= 3) times.push_back(micros(Clock::now() - t0));
  }
  return median(times);
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Starts `t` with an empty folder, pings it once, and measures its resident
// memory and then its idle wake-ups over `idleSeconds`.
struct Idle {
  long rssKiB = -1;
  Wakeups wake;
};
Idle idleFigures(const Target& t, int idleSeconds) {
  if (!t.dataDir.empty()) fs::remove_all(t.dataDir);
  fs::remove(t.portFile);
  pid_t pid = spawn(t.args);
  Idle out;
  std::string key;
  if (int port = waitPort(t.portFile, &key)) {
    int fd = connectTo(port);
    if (fd >= 0 && ping(fd, pingRequest(port, key))) {
      close(fd);  // no connection stays open: an idle program has no page
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // start-up work ends
      out.rssKiB = residentKiB(pid);
      out.wake = idleWakeups(pid, idleSeconds);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  stop(pid);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool wine = argc > 1 && std::string(argv[1]) == "--wine";
  if (wine) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s [--wine] <brovik> <brovik_service_floor> [pings] [starts]\n", argv[0]);
    return 2;
  }
  int pings = argc > 3 ? std::atoi(argv[3]) : 20000;
  int starts = argc > 4 ? std::atoi(argv[4]) : 21;
  constexpr int kIdleSeconds = 10;
  const brovik::testing::TempDir work("brovik-service-bench-");

  std::vector<std::string> runner;
  if (wine) runner = {"wine"};
  auto command = [&runner](std::vector<std::string> args) {
    args.insert(args.begin(), runner.begin(), runner.end());
    return args;
  };
  Target prog{"brovik",
              command({argv[1], "-no-window", "-data", (work / "data").string()}),
              work / "data" / "instance.json",
              work / "data"};
  Target floor{"floor", command({argv[2], (work / "floor-port.json").string()}), work / "floor-port.json", {}};

  // Under Wine the CPUs are left free: its wineserver, which takes part in
  // every call, is started by the first Windows program and would be held
  // to that program's CPU for the rest of the run.
  const auto [client, server] = wine ? std::pair{-1, -1} : twoCpus();
  Latency fl = pingLatency(floor, pings, client, server);
  Latency pl = pingLatency(prog, pings, client, server);
  Latency fl1, pl1;
  if (!wine) {
    fl1 = pingLatency(floor, pings, client, client);
    pl1 = pingLatency(prog, pings, client, client);
  }
  // Starts alternate between the three, so that the machine's drift hits
  // them alike.
  std::vector<double> fs_, es, ms;
  for (int i = 0; i < starts; ++i) {
    fs_.push_back(startOnce(floor, 0));
    es.push_back(startOnce(prog, 0));
    ms.push_back(startOnce(prog, 1 << 20));
  }
  double floorStart = median(fs_), emptyStart = median(es), mibStart = median(ms);

  // The page's write of a long-used document (~0.9 MB) against the bare
  // durable write of the same bytes.
  const std::string docA = recordDocument(900 * 1000), docB = recordDocument(900 * 1000 + 100);
  double putHttp = putMedian(prog, docA, docB, 21);
  double putFloor = durableWriteMedian(work / "floor-write", docA, docB, 21);

  Idle fi = idleFigures(floor, kIdleSeconds);
  Idle pi = idleFigures(prog, kIdleSeconds);

  constexpr long kRssTargetKiB = 6000;  // 6 MB
  std::printf("%s\n", wine ? "under Wine (both programs are Windows builds)" : "Linux");
  std::printf("%-36s %12s %12s %8s\n", "measure", "brovik", "floor", "ratio");
  if (wine) {
    std::printf("%-36s %10.1fµs %10.1fµs %8.2f   (target ≤ 1.5×; any CPU)\n", "ping p50 (one keep-alive conn.)", pl.p50,
                fl.p50, pl.p50 / fl.p50);
  } else {
    std::printf("%-36s %10.1fµs %10.1fµs %8.2f   (target ≤ 1.5×; client on CPU %d, answerer on CPU %d)\n",
                "ping p50 (one keep-alive conn.)", pl.p50, fl.p50, pl.p50 / fl.p50, client, server);
  }
  // The tail is the machine's as much as ours: where the floor's own p99 is
  // above 200 µs (CPUs of a virtual machine that its host runs late), the
  // program's must stay within 1.2x of it.
  const double p99Target = std::max(200.0, 1.2 * fl.p99);
  std::printf("%-36s %10.1fµs %10.1fµs %8.2f   (target ≤ 200 µs, or 1.2× a floor above it: %.0f µs)\n", "ping p99",
              pl.p99, fl.p99, pl.p99 / fl.p99, p99Target);
  if (!wine) {
    std::printf("%-36s %10.1fµs %10.1fµs %8.2f   (no target: both on CPU %d)\n", "ping p50, one CPU", pl1.p50, fl1.p50,
                pl1.p50 / fl1.p50, client);
  }
  std::printf("%-36s %10.0fµs %10.0fµs %8.2f   (target ≤ 2×)\n", "exec → first answer, empty folder", emptyStart,
              floorStart, emptyStart / floorStart);
  std::printf("%-36s %10.0fµs %10.0fµs %8.2f   (target ≤ 2×)\n", "exec → first answer, 1 MiB data", mibStart,
              floorStart, mibStart / floorStart);
  std::printf("%-36s %9ldKiB %9ldKiB %8.2f   (target ≤ 6 MB)\n", "resident after start and a ping", pi.rssKiB,
              fi.rssKiB, fi.rssKiB > 0 ? double(pi.rssKiB) / double(fi.rssKiB) : 0.0);
  std::printf("%-36s %12ld %12ld %8s   (target ≤ 2)\n", "idle wake-ups in 10 s (no page)", pi.wake.total,
              fi.wake.total, "");
  if (!pi.wake.busiest.empty()) std::printf("  threads that woke (tid name: count): %s\n", pi.wake.busiest.c_str());
  std::printf("%-36s %10.0fµs %10.0fµs %8.2f   (target ≤ 1.8×; floor: bare durable write)\n",
              "PUT /api/data ~0.9 MB over HTTP", putHttp, putFloor, putHttp / putFloor);
  bool met = pl.p50 >= 0 && pl.p50 <= 1.5 * fl.p50 && pl.p99 <= p99Target && emptyStart <= 2 * floorStart &&
             mibStart <= 2 * floorStart && pi.rssKiB >= 0 && pi.rssKiB <= kRssTargetKiB && pi.wake.total >= 0 &&
             pi.wake.total <= 2 && putHttp > 0 && putHttp <= 1.8 * putFloor;
  std::printf("targets %s\n", met ? "met" : "NOT met");
  return 0;
}
