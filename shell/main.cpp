#include "shell/main.h"

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/http_server.h"
#include "localapi/routes.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/notify.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/tray.h"
#include "shell/access.h"
#include "shell/app.h"
#include "shell/options.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/window.h"
#include "store/store.h"
#include "sync/syncer.h"

namespace brovik {

namespace {

// Balloons appended to a file as JSON lines ({"title":…,"text":…}) instead of
// shown: the seam through which program tests see alarms fire.
BalloonSink balloonsToFile(const std::string& file) {
  auto mu = std::make_shared<std::mutex>();
  return [mu, file](const std::string& title, const std::string& text) {
    std::lock_guard<std::mutex> lock(*mu);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << nlohmann::json{{"title", title}, {"text", text}}.dump(-1, ' ', false,
                                                                 nlohmann::json::error_handler_t::replace)
        << "\n";
  };
}

// How long a request head may take to arrive. BROVIK_HEADER_TIMEOUT_MS
// shortens it for tests of the limit, so they need not wait ten seconds.
std::chrono::milliseconds headerTimeout() {
  std::string v = getEnv("BROVIK_HEADER_TIMEOUT_MS");
  if (!v.empty() && v.size() < 7 && v.find_first_not_of("0123456789") == std::string::npos && std::stoi(v) > 0)
    return std::chrono::milliseconds(std::stoi(v));
  return std::chrono::seconds(10);
}

// The record store's clock, which names its snapshots. BROVIK_NOW_MS (for
// tests of the snapshot schedule) starts it at that instant, from where it
// runs on; otherwise it is the real time (an empty clock).
Store::Clock storeClock() {
  std::string v = getEnv("BROVIK_NOW_MS");
  if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos) return {};
  const std::int64_t start = std::stoll(v);
  const auto since = std::chrono::steady_clock::now();
  return [start, since] {
    return start +
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  };
}

// instance.json, owner-only: the port, the process, the access key and the
// address that opens the page with access.
void writeInstanceRecord(const std::filesystem::path& file, const App& app) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  nlohmann::ordered_json j;
  j["port"] = app.port;
  j["pid"] = processId();
  j["key"] = app.key;
  j["url"] = app.pageUrl();
  std::string text = j.dump();
  if (!writeFile(tmp, text, false).isOk()) return;  // a failure is ignored: a second start cannot find us
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace

int brovikMain(const std::vector<std::string>& args) {
  ParsedOptions parsed = parseOptions(args);
  if (parsed.exitCode) {
    commandLineMessage(parsed.message, *parsed.exitCode != 0);
    return *parsed.exitCode;
  }
  const Options& opts = parsed.options;

  // The record and the server live until the process ends: a request still
  // running after the shutdown grace may use them while the entry exits.
  App& app = *new App;
  onStopRequest([&app] { app.quit(); });
  if (std::string log = getEnv("BROVIK_BALLOON_LOG"); !log.empty()) setBalloonSink(balloonsToFile(log));

  app.dir = dataDir(opts);
  if (Status st = createPrivateDirs(app.dir); !st.isOk()) {
    errorBox("기록 폴더를 만들지 못했어요.\n" + st.message());
    return 0;
  }
  if (Status st = claimPrivateDir(app.dir); !st.isOk()) {
    errorBox("기록 폴더를 다른 사용자도 바꿀 수 있어서 쓰지 않았어요.\n" + st.message());
    return 0;
  }

  // One instance per data folder: a second start shows the first's window.
  if (focusExisting(opts.data, app.dir)) return 0;

  auto access = loadAccess(app.dir);
  if (!access.isOk()) {
    errorBox("앱을 시작하지 못했어요.\n" + access.message());
    return 0;
  }

  // The folder's own port when it is free (so an open page finds the program
  // again after a restart), else one the system picks, remembered for next
  // time.
  HttpServer& server = *new HttpServer;
  auto port = server.bind("127.0.0.1", access->port ? access->port : derivedPort(app.dir));
  if (!port.isOk()) port = server.bind("127.0.0.1", 0);
  if (!port.isOk()) {
    errorBox("앱을 시작하지 못했어요.\n" + port.message());
    return 0;
  }
  app.port = *port;
  app.key = access->key;
  app.host = "127.0.0.1:" + std::to_string(*port);
  app.lastPing.store(nowMillis());

  // The service starts before the record store is open, so that the page and
  // the ping are answered at once: reading and checking a large data.json
  // takes milliseconds. Every other request waits until the store and the
  // sync engine are in place; the wait is what orders their set-up (and the
  // full route table made from them) before the handlers that read them.
  // What requests may do on the desktop, bounded whatever their rate.
  const DesktopActions desktop = boundedActions({setTopmost, [&app] { openOrFocus(app); }, trayBalloon, traySetTip});
  auto& appReady = *new std::promise<void>;  // lives as long as the server
  auto& withStore = *new Handler;            // set before appReady is fulfilled
  Services earlyServices = app.services();   // no store or engine yet: enough for the page and the ping
  earlyServices.desktop = desktop;
  RouteHandlers early = routeHandlers(std::move(earlyServices));
  server.setQuickHandler(early.quick);  // the ping, answered on the I/O thread
  server.setHandler(
      [early = std::move(early.all), &withStore, ready = appReady.get_future().share()](Request& q, Response& r) {
        if (q.path == "/" || q.path == "/api/ping" || q.path == "/api/hello") return early(q, r);
        ready.wait();
        withStore(q, r);
      });
  server.setHeadCheck([host = app.host, key = app.key](const Request& head, Response& res) {
    if (passesGuard(host, key, head)) return true;
    refuse(res);
    return false;
  });
  server.setHeaderTimeout(headerTimeout());
  std::thread serving([&server] { server.serve(); });

  // The instance record once serving has begun: nothing needs it sooner (the
  // window gets the address directly, and the listener queues connections
  // from the moment it was bound). It is written whole under a temporary name
  // and renamed, but not flushed to the disk: it describes this process only,
  // so after a crash a stale or torn record is replaced by the next start
  // anyway, and the flush (milliseconds) would only delay the first answer.
  const auto instanceFile = app.dir / "instance.json";
  writeInstanceRecord(instanceFile, app);
  if (opts.noWindow) {
    std::printf("%s\n", app.pageUrl().c_str());
    std::fflush(stdout);
  }
  // The folder's access record is flushed to the disk, so it is written only
  // once the service answers: a new key, or a port other than the remembered
  // one (without it, the next start picks a port again).
  if (access->port != *port || access->newKey) {
    access->port = *port;
    (void)saveAccess(app.dir, *access);
  }

  auto opened = openStore(app.dir, storeClock());
  if (!opened.isOk()) {
    std::error_code ec;
    std::filesystem::remove(instanceFile, ec);
    errorBox("기록 파일을 읽지 못했어요.\n" + pathToUtf8(app.dir / "data.json") + "\n" + opened.message());
    serving.detach();  // requests still waiting end with the process
    return 0;
  }
  app.store = std::move(opened).value();
  app.syncer = newSyncer(app.dir, app.store);
  // A change may be the tray setting, which the window watch waits on.
  app.store->setOnChange([&app, syncer = app.syncer] {
    syncer->changed();
    app.nudgeWatch();
  });
  Services services = app.services();
  services.desktop = desktop;
  withStore = routes(std::move(services));
  appReady.set_value();

  std::thread syncing([&app] { app.syncer->run(app.stop); });
  std::thread tray([&app] { runTray(app); });

  std::thread watch;
  if (!opts.noWindow) {
    if (Status st = openWindow(app.pageUrl(), app.dir); !st.isOk())
      errorBox("창을 열지 못했어요. 브라우저에서 " + app.pageUrl() + " 을 열어주세요.\n" + st.message());
    watch = std::thread([&app] { app.watchWindow(); });
  }

  app.stop.wait();

  // Shutdown, in order: a last sync when one is due, the tray icon, the
  // server (2 s of grace for requests in progress), the instance record.
  if (SyncStatus s = app.syncer->status(); s.linked && s.enabled && s.state != SyncState::login)
    (void)app.syncer->syncNow(Deadline::in(std::chrono::seconds(8)));
  trayRemove();
  server.shutdown(std::chrono::seconds(2));
  std::error_code ec;
  std::filesystem::remove(instanceFile, ec);
  app.stopped.raise();
  // Ending the session: the tray thread answers Windows only now, and
  // returning ends the process.
  if (app.endingSession.load()) (void)app.sessionAnswered.waitFor(std::chrono::seconds(2));

  // Tasks still running (a request past its grace, timers) end with the
  // process; the entry exits without waiting for them.
  app.nudgeWatch();  // in case the stop signal was raised without quit
  if (watch.joinable()) watch.join();
  syncing.join();
  tray.detach();  // the tray thread runs its message loop until the process ends
  serving.detach();
  return 0;
}

}  // namespace brovik
