// Balloons outside the tray: the Linux desktop's notification service, and
// the test seam through which every balloon of the program can be recorded
// instead of shown. trayBalloon (platform/tray.h) is the one call the rest of
// the program uses; it comes here first.
#pragma once

#include <functional>
#include <string>

namespace brovik {

// Test seam: while a sink is set, balloons go to it (on the caller's thread)
// instead of the desktop. An empty function restores the desktop.
using BalloonSink = std::function<void(const std::string& title, const std::string& text)>;
void setBalloonSink(BalloonSink sink);

// Hands the balloon to the sink when one is set; true when it did (the
// caller then shows nothing). Any thread.
bool divertBalloon(const std::string& title, const std::string& text);

// Linux: shows the balloon through the desktop's notification service when
// the session bus offers one (libnotify, loaded on first use), else nowhere;
// never fails. Windows: nothing (balloons there belong to the tray icon).
// Any thread.
void desktopNotify(const std::string& title, const std::string& text);

}  // namespace brovik
