#include "platform/notify.h"

#include <memory>
#include <mutex>

namespace brovik {

namespace {
std::mutex sinkMu;
std::shared_ptr<const BalloonSink> sink;  // replaced whole, so a caller can use its copy unlocked
}  // namespace

void setBalloonSink(BalloonSink s) {
  std::lock_guard<std::mutex> lock(sinkMu);
  sink = s ? std::make_shared<const BalloonSink>(std::move(s)) : nullptr;
}

bool divertBalloon(const std::string& title, const std::string& text) {
  std::shared_ptr<const BalloonSink> s;
  {
    std::lock_guard<std::mutex> lock(sinkMu);
    s = sink;
  }
  if (!s) return false;
  (*s)(title, text);
  return true;
}

}  // namespace brovik
