// Balloons: short notifications shown on the desktop (the alarms that the page
// schedules, a window that could not be opened).
#pragma once

#include <functional>
#include <string>

namespace brovik {

// Shows a balloon with `title` and `text`. Safe to call from any thread; never
// fails: where the desktop offers no place for it, it shows nowhere.
// Windows: the tray icon's balloon (nothing until the tray exists). Linux: the
// desktop's notification service on the session bus, when there is one.
void trayBalloon(const std::string& title, const std::string& text);

// Test seam: while a sink is set, balloons go to it (on the caller's thread)
// instead of the desktop. An empty function restores the desktop.
using BalloonSink = std::function<void(const std::string& title, const std::string& text)>;
void setBalloonSink(BalloonSink sink);

// The platform's own delivery behind trayBalloon; call trayBalloon instead.
void desktopBalloon(const std::string& title, const std::string& text);

}  // namespace brovik
