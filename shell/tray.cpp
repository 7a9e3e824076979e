#include "shell/tray.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/desktop.h"
#include "platform/localtime.h"
#include "shell/tray_icon.h"
#include "shell/window.h"

namespace brovik {

namespace {

std::string localHHMM(std::int64_t ms) {
  const std::tm tm = localTime(ms);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// The menu's sync: at most 60 s, reported in a balloon either way.
void syncNowTask(App& app) {
  SyncError err = app.syncer->syncNow(Deadline::in(std::chrono::seconds(60), &app.stop));
  if (!err.isOk())
    trayBalloon("동기화하지 못했어요", app.syncer->status().message);
  else
    trayBalloon("Brovik", "동기화했어요.");
}

}  // namespace

std::optional<std::string> syncMenuLabel(const SyncStatus& s) {
  if (!s.linked) return std::nullopt;
  std::string label = "지금 동기화";
  if (s.lastSync > 0) label += " (마지막 " + localHHMM(s.lastSync) + ")";
  return label;
}

void openOrFocus(App& app) {
  if (auto windows = findWindows(); !windows.empty()) return focusWindow(windows.front());
  // The browser may take long to start: the window watch must not end the
  // program before the new page's first ping.
  app.lastPing.store(nowMillis());
  if (Status st = openWindow(app.pageUrl(), app.dir); !st.isOk())
    trayBalloon("Brovik", "창을 열지 못했어요: " + st.message());
}

void runTray(App& app) {
  TrayActions a;
  a.open = [&app] { std::thread([&app] { openOrFocus(app); }).detach(); };
  a.syncItem = [&app] { return syncMenuLabel(app.syncer->status()); };
  a.syncNow = [&app] { std::thread([&app] { syncNowTask(app); }).detach(); };
  a.quit = [&app] { app.quit(); };
  a.endSession = [&app] {
    app.endingSession.store(true);
    app.quit();
    // Windows may end the process as soon as this returns: wait for the
    // shutdown (last sync, server grace) to finish first.
    app.stopped.waitFor(std::chrono::seconds(15));
  };
  a.sessionAnswered = [&app] { app.sessionAnswered.raise(); };
  brovik::runTray(std::move(a), iconPixels(32));
}

}  // namespace brovik
