/*
 * Exercises the delay rule, the alarm table, the bounded wrappers and the HTTP routes over them
 * with real threads and short real delays. Desktop calls are recorded in a Recorder, often from
 * another thread, so a test waits for the expected number of calls before comparing the list.
 * Tests that post straight to Alarms use made-up times, because only the difference between atMs
 * and nowMs sets a delay; the route tests need the real wall clock, which the alarm handler reads
 * itself. Where nothing must happen, a test waits a fixed time or uses a later call as an end
 * mark.
 */
#include "localapi/desktop_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "localapi/routes.h"

namespace brovik {
namespace {

using std::chrono::milliseconds;

TEST(AlarmDelay, OnlyWithinTheNextDay) {
  const std::int64_t now = 1'700'000'000'000;
  const std::int64_t day = 86'400'000;
  struct Case {
    std::int64_t at;
    std::optional<milliseconds> delay;
  } cases[] = {
      {0, std::nullopt},
      {-5, std::nullopt},
      {now - 1000, std::nullopt},
      {now, std::nullopt},
      {now + 1, milliseconds(1)},
      {now + 1500, milliseconds(1500)},
      {now + day - 1, milliseconds(day - 1)},
      {now + day, std::nullopt},
      {INT64_MAX, std::nullopt},
  };
  // A failure prints the offset from now, not the absolute time. Both ends are checked: an offset
  // of 86'399'999 ms still gives a delay, 86'400'000 gives none.
  for (const auto& c : cases) EXPECT_EQ(alarmDelay(c.at, now), c.delay) << c.at - now;
}

// Records what the endpoints asked of the desktop; the calls come from other
// tasks, so waiting is bounded by a condition.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  void add(std::string s) {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::move(s));
    }
    cv.notify_all();
  }
  // Returns a copy of all calls so far, which may be more than `n`. After 10 seconds it returns
  // what there is, so a missing call fails the comparison instead of hanging the test.
  std::vector<std::string> await(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
    return calls;
  }
  // The lambdas stand in the field order of DesktopActions and hold `this`, so the recorder must
  // outlive whatever may still call them.
  DesktopActions actions() {
    return {[this](bool on) { add(on ? "topmost on" : "topmost off"); }, [this] { add("focus"); },
            [this](const std::string& title, const std::string& text) { add(title + "|" + text); },
            [this](const std::string& text) { add("tip " + text); }};
  }
};

TEST(Alarms, FiredEntriesGoAndThePendingAreBounded) {
  // Declared before the table, hence destroyed after it: ~Alarms joins the timer thread while the
  // recorder still exists.
  Recorder rec;
  Alarms alarms;
  const std::int64_t now = 1'700'000'000'000;
  EXPECT_EQ(alarms.post("timer", now + 1, now, [&] { rec.add("fired"); }), Alarms::Posted::scheduled);
  EXPECT_EQ(rec.await(1), std::vector<std::string>{"fired"});
  // run() erases an entry before calling its `fire`, so the id is normally gone at the first
  // check; the loop gives up after about a second.
  for (int i = 0; i < 100 && alarms.has("timer"); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(alarms.has("timer")) << "a fired alarm keeps nothing";

  // The pending are bounded; replacing one of them is always possible, and a
  // post that schedules nothing removes the old entry.
  for (size_t i = 0; i < Alarms::kMaxPending; ++i)
    EXPECT_EQ(alarms.post("a" + std::to_string(i), now + 60'000, now, [] {}), Alarms::Posted::scheduled);
  EXPECT_EQ(alarms.post("one more", now + 60'000, now, [] {}), Alarms::Posted::full);
  // post() erases the old "a0" before it counts, so 63 are pending and the replacement fits, while
  // the new id above met 64.
  EXPECT_EQ(alarms.post("a0", now + 90'000, now, [] {}), Alarms::Posted::scheduled);
  EXPECT_EQ(alarms.post("a1", 0, now, [] {}), Alarms::Posted::removed);
  EXPECT_FALSE(alarms.has("a1"));
  EXPECT_EQ(alarms.pending(), Alarms::kMaxPending - 1);
}

TEST(Alarms, OneTimerFiresThemInOrder) {
  Recorder rec;
  Alarms alarms;
  const std::int64_t now = 1'700'000'000'000;
  // Posted out of order; a later post for an earlier time must wake the timer.
  alarms.post("c", now + 600, now, [&] { rec.add("c"); });
  // The timer may already be sleeping until "c" is due at 600 ms; the notify in post() makes it
  // look for the earliest entry again.
  alarms.post("a", now + 200, now, [&] { rec.add("a"); });
  alarms.post("b", now + 400, now, [&] { rec.add("b"); });
  EXPECT_EQ(rec.await(3), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Alarms, DroppingTheTableStopsPendingTimers) {
  Recorder rec;
  {
    Alarms alarms;
    alarms.post("timer", 200, 0, [&] { rec.add("late"); });
  }
  Alarms probe;
  // Due at 400 ms, well after the dropped alarm's 200 ms, so a "late" call would already stand in
  // the list when the probe fires.
  probe.post("probe", 400, 0, [&] { rec.add("probe"); });
  EXPECT_EQ(rec.await(1), std::vector<std::string>{"probe"});
}

TEST(BoundedActions, PinLastWinsAndFocusOnceInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<bool> pins;
  int focuses = 0;
  // Blocks a worker until the test sets `release`. It gives `mu` back on return, so the callers
  // can lock it again to record.
  auto gate = [&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  // With a gap of 0 only the call in flight can cause a focus to be dropped.
  DesktopActions act = boundedActions({[&](bool on) {
                                         gate();
                                         std::lock_guard<std::mutex> lock(mu);
                                         pins.push_back(on);
                                       },
                                       [&] {
                                         gate();
                                         std::lock_guard<std::mutex> lock(mu);
                                         ++focuses;
                                       },
                                       nullptr, nullptr},
                                      milliseconds(0));
  // While the first pin and the first focus are held, more arrive.
  act.setTopmost(true);
  act.openOrFocus();
  // Gives the worker time to take the first `true` out of the waiting slot; otherwise the calls
  // below would replace it and only one pin would run.
  std::this_thread::sleep_for(milliseconds(50));
  for (int i = 0; i < 50; ++i) {
    act.setTopmost(i % 2 == 0);
    act.openOrFocus();
  }
  act.setTopmost(false);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (pins.size() >= 2) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Leaves time for a surplus pin or focus to show up before the counts are compared.
  std::this_thread::sleep_for(milliseconds(100));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(pins, (std::vector<bool>{true, false})) << "the first, then only the last";
  EXPECT_EQ(focuses, 1) << "calls while one is in flight are dropped";
}

TEST(BoundedActions, FocusAtMostOncePerGap) {
  std::atomic<int> focuses{0};
  // The gap of an hour outlasts the loop, so later calls are dropped even when the first has
  // finished and nothing is busy.
  DesktopActions act = boundedActions({nullptr, [&] { ++focuses; }, nullptr, nullptr}, std::chrono::hours(1));
  for (int i = 0; i < 50; ++i) {
    act.openOrFocus();
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(focuses.load(), 1);
}

TEST(BoundedActions, TipReachesTheTrayOffTheCallersThread) {
  Recorder rec;
  const auto caller = std::this_thread::get_id();
  DesktopActions act = boundedActions({nullptr, nullptr, nullptr, [&](const std::string& text) {
                                         // Records a different string when run on the caller's
                                         // thread, so the comparison below fails in that case.
                                         rec.add(std::this_thread::get_id() == caller ? "same thread" : text);
                                       }});
  act.trayTip("120mg");
  EXPECT_EQ(rec.await(1), std::vector<std::string>{"120mg"});
}

class DesktopRoutesTest : public ::testing::Test {
 protected:
  DesktopRoutesTest() {
    Services sv;
    sv.host = "127.0.0.1:4242";
    sv.key = "k";
    sv.desktop = rec.actions();
    // Shared with the fixture, so a test can look into the table the routes post to.
    sv.alarms = alarms;
    handler = routes(std::move(sv));
  }
  // Sends one request through the routes and returns its status. Without `marker` the X-Brovik
  // header is left out, which the tests expect to give 403; any other answer must have an empty
  // body.
  int post(const std::string& path, std::string body, bool marker = true) {
    Request req;
    req.method = "POST";
    req.path = path;
    req.headers = {{"Host", "127.0.0.1:4242"}};
    if (marker) req.headers.push_back({"X-Brovik", "k"});
    req.body = std::move(body);
    Response res;
    handler(req, res);
    if (res.status != 403) {
      EXPECT_TRUE(res.body.empty()) << path;
    }
    return res.status;
  }
  Recorder rec;
  std::shared_ptr<Alarms> alarms = std::make_shared<Alarms>();
  Handler handler;
};

TEST_F(DesktopRoutesTest, PinPassesOnAndTreatsMissingAsOff) {
  // Each pin is awaited before the next is posted, so back() is the call just made.
  EXPECT_EQ(post("/api/pin", R"({"on":true})"), 204);
  EXPECT_EQ(rec.await(1).back(), "topmost on");
  EXPECT_EQ(post("/api/pin", "null"), 204);
  EXPECT_EQ(rec.await(2).back(), "topmost off");
  EXPECT_EQ(post("/api/pin", "{}"), 204);
  EXPECT_EQ(rec.await(3).back(), "topmost off");
  EXPECT_EQ(post("/api/pin", R"({"on":"true"})"), 400);
  EXPECT_EQ(post("/api/pin", R"({"on":true})", /*marker=*/false), 403);
}

TEST_F(DesktopRoutesTest, AlarmBeyondADayLeavesNoTimerAndFocusRunsOnce) {
  using namespace std::chrono;
  std::int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(post("/api/alarm", R"({"id":"timer","at":)" + std::to_string(now + 60'000) + "}"), 204);
  EXPECT_TRUE(alarms->has("timer"));
  // A minute beyond the day, so the time that passes before the handler reads its own clock cannot
  // bring the alarm within 24 hours. The post still answers 204 but removes the entry.
  EXPECT_EQ(post("/api/alarm", R"({"id":"timer","at":)" + std::to_string(now + 86'400'000 + 60'000) + "}"), 204);
  EXPECT_FALSE(alarms->has("timer"));
  EXPECT_EQ(post("/api/alarm", R"({"at":123})"), 400);
  EXPECT_FALSE(alarms->has(""));

  EXPECT_EQ(post("/api/focus", ""), 204);
  EXPECT_EQ(rec.await(1), std::vector<std::string>{"focus"});
}

TEST_F(DesktopRoutesTest, TipPassesValidTextAndRefusesTheRest) {
  // The last character takes 3 bytes in UTF-8, so the text is 253 + 3 = 256 bytes, exactly the
  // limit.
  const std::string longest = std::string(kMaxTipText - 3, 'a') + "가";  // a whole character at the end
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"text":"Brovik · 120mg · 수면선까지 3시간 10분"})", 204},
      {R"({"text":""})", 204},
      {R"({"text":")" + longest + R"("})", 204},
      {R"({"text":")" + longest + R"(a"})", 400},  // one byte over
      {"{}", 400},
      {"null", 400},
      {R"({"text":null})", 400},
      {R"({"text":5})", 400},
      {R"({"text":"a\u0000b"})", 400},
      {R"({"text":"a\nb"})", 400},
      {R"({"text":"a\u007fb"})", 400},
      {"{\"text\":\"a\xff\"}", 400},          // not UTF-8
      {"{\"text\":\"\xed\xa0\x80\"}", 400},  // an encoded surrogate
      {R"({"text":"\ud800"})", 400},          // a lone surrogate escaped
      {"not json", 400},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    EXPECT_EQ(post("/api/tip", c.body), c.status) << c.body;
    // Parsed again so that the expected call holds the decoded text; the empty text is expected as
    // "tip " with nothing after it.
    if (c.status == 204) want.push_back("tip " + nlohmann::json::parse(c.body)["text"].get<std::string>());
  }
  EXPECT_EQ(post("/api/tip", R"({"text":"x"})", /*marker=*/false), 403);
  // The refused ones never reached the tray: the calls are exactly the good ones.
  EXPECT_EQ(post("/api/focus", ""), 204);
  want.push_back("focus");
  EXPECT_EQ(rec.await(want.size()), want);
}

}  // namespace
}  // namespace brovik
