// Deterministic, realistic record documents (the page's schema) for tests and
// benchmarks. Header-only and free of the program's own JSON code, so the
// store's and the merge's benchmarks can share it.
//
//   makeRecordDocument(2000, 1)            about a year of use (≈ 250 KB)
//   makeRecordDocumentOfSize(8 << 20, 1)   the same shape scaled to ≈ 8 MiB
//   editRecordDocument(2000, 1, 7, 50)     the first one as another device
//                                          left it after 50 edits
//
// The text is compact JSON with members in the page's order (not sorted), so
// a merge has real work to do. Identical arguments give identical bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace brovik::testdocs {

// A small fixed generator (splitmix64): the same sequence on every platform,
// unlike the distributions of <random>.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n) { return next() % n; }
  int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<uint64_t>(hi - lo + 1))); }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }

 private:
  uint64_t s_;
};

// "YYYY-MM-DD" of a day counted from 1970-01-01 (proleptic Gregorian).
inline std::string dayKey(int64_t daysSinceEpoch) {
  int64_t z = daysSinceEpoch + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[16];
  buf[0] = static_cast<char>('0' + y / 1000 % 10);
  buf[1] = static_cast<char>('0' + y / 100 % 10);
  buf[2] = static_cast<char>('0' + y / 10 % 10);
  buf[3] = static_cast<char>('0' + y % 10);
  buf[4] = '-';
  buf[5] = static_cast<char>('0' + m / 10);
  buf[6] = static_cast<char>('0' + m % 10);
  buf[7] = '-';
  buf[8] = static_cast<char>('0' + d / 10);
  buf[9] = static_cast<char>('0' + d % 10);
  return std::string(buf, 10);
}

// The page's ids: a time in base 36 followed by five random base-36 digits.
inline std::string makeId(int64_t ms, Rng& rng) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string head;
  for (uint64_t v = static_cast<uint64_t>(ms); v > 0; v /= 36) head.insert(head.begin(), digits[v % 36]);
  for (int i = 0; i < 5; ++i) head += digits[rng.below(36)];
  return head;
}

namespace detail {

struct Intake {
  std::string id;
  std::string name;
  int mg;
  int64_t t;
};
struct Sleep {
  int64_t bed, wake;
  int rating;
};
struct Nap {
  std::string id;
  int64_t start, end;
};
struct Session {
  std::string id;
  int64_t start, end;
  int min;
  std::string label;
};

struct Day {
  std::string key;
  std::vector<Intake> intakes;
  bool hasSleep = false;
  Sleep sleep{};
  std::vector<Nap> naps;
  std::vector<Session> sessions;
};

struct Settings {
  int halfLife = 5, focus = 60, sleep = 30, limit = 400;
  bool pinned = false;
  std::string theme = "system";
  double sleepTarget = 7.5;
  int latency = 15;
  std::string planBed = "23:30";
  bool trayOnClose = false;
  int focusMin = 25, breakMin = 5, napMin = 20;
};

struct Model {
  std::vector<Day> days;
  Settings settings;
  bool timerRunning = false;
  int64_t timerLeft = 25 * 60000;
  std::string timerLabel;
};

inline const char* const kDrinks[][2] = {
    {"아메리카노", "150"},
    {"카페라떼", "150"},
    {"에스프레소 1샷", "75"},
    {"콜드브루", "200"},
    {"녹차", "30"},
    {"홍차", "47"},
    {"콜라 355ml", "34"},
    {"에너지 드링크", "80"},
    {"바닐라 라떼", "150"},
    {"디카페인 커피", "5"},
    {"Drip coffee \"tall\"", "180"},
    {"mocha <big> & hot", "175"},
};
inline const char* const kLabels[] = {"", "보고서 작성", "코딩", "영어 공부", "reading", "메일 정리"};

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kFirstDay = 19000;  // 2022-01-08

inline Model buildModel(int intakeEntries, unsigned seed) {
  Rng rng(seed);
  Model m;
  int nDays = intakeEntries <= 0 ? 1 : (intakeEntries * 2 + 10) / 11;  // ≈ 5.5 entries a day
  int left = intakeEntries;
  for (int d = 0; d < nDays; ++d) {
    Day day;
    int64_t dayNo = kFirstDay + d;
    day.key = dayKey(dayNo);
    int64_t dayStart = dayNo * kDayMs + 5 * 3600000;  // a tracker day starts at 05:00
    int n = d == nDays - 1 ? left : std::min(left, rng.range(3, 8));
    left -= n;
    int64_t t = dayStart + rng.range(1, 4) * 3600000;
    for (int i = 0; i < n; ++i) {
      t += rng.range(20, 180) * 60000 + rng.range(0, 59999);
      const auto& drink = kDrinks[rng.below(std::size(kDrinks))];
      int mg = std::atoi(drink[1]);
      if (rng.chance(20)) mg = rng.range(5, 400);
      day.intakes.push_back({makeId(t, rng), drink[0], mg, t});
    }
    int64_t bed = dayStart - 5 * 3600000 - rng.range(0, 180) * 60000;
    day.hasSleep = true;
    day.sleep = {bed, bed + rng.range(300, 540) * 60000, rng.range(0, 5)};
    if (rng.chance(33)) {
      int64_t s = dayStart + rng.range(8, 11) * 3600000;
      day.naps.push_back({makeId(s, rng), s, s + rng.range(15, 95) * 60000});
    }
    int nSessions = rng.range(0, 3);
    int64_t s = dayStart + 4 * 3600000;
    for (int i = 0; i < nSessions; ++i) {
      s += rng.range(30, 150) * 60000;
      int min = rng.chance(80) ? 25 : 50;
      day.sessions.push_back(
          {makeId(s, rng), s, s + min * 60000 + rng.range(0, 120000), min, kLabels[rng.below(std::size(kLabels))]});
    }
    m.days.push_back(std::move(day));
  }
  return m;
}

inline void addNum(std::string& out, int64_t v) { out += std::to_string(v); }

inline void addStr(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

inline std::string render(const Model& m) {
  std::string out;
  out.reserve(m.days.size() * 700 + 1024);
  out += "{\"version\":3,\"days\":{";
  bool first = true;
  for (const Day& d : m.days) {
    if (d.intakes.empty()) continue;
    if (!first) out += ',';
    first = false;
    addStr(out, d.key);
    out += ":[";
    for (size_t i = 0; i < d.intakes.size(); ++i) {
      const Intake& e = d.intakes[i];
      if (i) out += ',';
      out += "{\"id\":";
      addStr(out, e.id);
      out += ",\"t\":";
      addNum(out, e.t);
      out += ",\"mg\":";
      addNum(out, e.mg);
      out += ",\"name\":";
      addStr(out, e.name);
      out += '}';
    }
    out += ']';
  }
  out += "},\"sleeps\":{";
  first = true;
  for (const Day& d : m.days) {
    if (!d.hasSleep) continue;
    if (!first) out += ',';
    first = false;
    addStr(out, d.key);
    out += ":{\"bed\":";
    addNum(out, d.sleep.bed);
    out += ",\"wake\":";
    addNum(out, d.sleep.wake);
    out += ",\"rating\":";
    addNum(out, d.sleep.rating);
    out += '}';
  }
  out += "},\"naps\":{";
  first = true;
  for (const Day& d : m.days) {
    if (d.naps.empty()) continue;
    if (!first) out += ',';
    first = false;
    addStr(out, d.key);
    out += ":[";
    for (size_t i = 0; i < d.naps.size(); ++i) {
      if (i) out += ',';
      out += "{\"id\":";
      addStr(out, d.naps[i].id);
      out += ",\"start\":";
      addNum(out, d.naps[i].start);
      out += ",\"end\":";
      addNum(out, d.naps[i].end);
      out += '}';
    }
    out += ']';
  }
  out += "},\"sessions\":{";
  first = true;
  for (const Day& d : m.days) {
    if (d.sessions.empty()) continue;
    if (!first) out += ',';
    first = false;
    addStr(out, d.key);
    out += ":[";
    for (size_t i = 0; i < d.sessions.size(); ++i) {
      const Session& s = d.sessions[i];
      if (i) out += ',';
      out += "{\"id\":";
      addStr(out, s.id);
      out += ",\"start\":";
      addNum(out, s.start);
      out += ",\"end\":";
      addNum(out, s.end);
      out += ",\"min\":";
      addNum(out, s.min);
      out += ",\"label\":";
      addStr(out, s.label);
      out += '}';
    }
    out += ']';
  }
  out += "},\"timer\":{\"mode\":\"focus\",\"left\":";
  addNum(out, m.timerLeft);
  out += m.timerRunning ? ",\"endAt\":1765780000000,\"startedAt\":1765778500000" : ",\"endAt\":null,\"startedAt\":null";
  out += ",\"label\":";
  addStr(out, m.timerLabel);
  out += "},\"pendingSleep\":null,\"pendingNap\":null,\"settings\":{";
  const Settings& s = m.settings;
  out += "\"halfLife\":" + std::to_string(s.halfLife);
  out += ",\"focus\":" + std::to_string(s.focus);
  out += ",\"sleep\":" + std::to_string(s.sleep);
  out += ",\"limit\":" + std::to_string(s.limit);
  out += std::string(",\"pinned\":") + (s.pinned ? "true" : "false");
  out += ",\"theme\":";
  addStr(out, s.theme);
  out += s.sleepTarget == 7.5 ? ",\"sleepTarget\":7.5"
                              : ",\"sleepTarget\":" + std::to_string(static_cast<int>(s.sleepTarget));
  out += ",\"latency\":" + std::to_string(s.latency);
  out += ",\"planBed\":";
  addStr(out, s.planBed);
  out += std::string(",\"trayOnClose\":") + (s.trayOnClose ? "true" : "false");
  out += ",\"focusMin\":" + std::to_string(s.focusMin);
  out += ",\"breakMin\":" + std::to_string(s.breakMin);
  out += ",\"napMin\":" + std::to_string(s.napMin);
  out += "}}";
  return out;
}

// Edits as one device makes them: new drinks, changed amounts, deleted
// entries, a drink moved to the next day, rated nights, changed settings.
inline void edit(Model& m, unsigned editSeed, int edits) {
  Rng rng(0xED17ull ^ (static_cast<uint64_t>(editSeed) << 20));
  for (int k = 0; k < edits && !m.days.empty(); ++k) {
    // Recent days are edited more often than old ones.
    size_t n = m.days.size();
    size_t di = rng.chance(70) ? n - 1 - rng.below(std::min<size_t>(n, 14)) : rng.below(n);
    Day& d = m.days[di];
    switch (rng.below(8)) {
      case 0:
      case 1: {  // a new drink
        int64_t t = (kFirstDay + static_cast<int64_t>(di)) * kDayMs + 5 * 3600000 + rng.range(0, 86399999);
        Intake e{makeId(t, rng), kDrinks[rng.below(std::size(kDrinks))][0], rng.range(5, 300), t};
        auto it = d.intakes.begin();
        while (it != d.intakes.end() && it->t <= t) ++it;
        d.intakes.insert(it, e);
        break;
      }
      case 2:  // a changed amount
        if (!d.intakes.empty()) d.intakes[rng.below(d.intakes.size())].mg = rng.range(5, 500);
        break;
      case 3:  // a deleted drink
        if (!d.intakes.empty()) d.intakes.erase(d.intakes.begin() + static_cast<long>(rng.below(d.intakes.size())));
        break;
      case 4:  // a drink moved to the next day
        if (!d.intakes.empty() && di + 1 < n) {
          Intake e = d.intakes.back();
          d.intakes.pop_back();
          e.t = (kFirstDay + static_cast<int64_t>(di) + 1) * kDayMs + 5 * 3600000 + rng.range(0, 3599999);
          auto& next = m.days[di + 1].intakes;
          next.insert(next.begin(), e);
        }
        break;
      case 5:  // a rated night
        d.hasSleep = true;
        d.sleep.rating = rng.range(1, 5);
        break;
      case 6: {  // a new focus session
        int64_t s = (kFirstDay + static_cast<int64_t>(di)) * kDayMs + 20 * 3600000 + rng.range(0, 3600000);
        d.sessions.push_back({makeId(s, rng), s, s + 25 * 60000, 25, "추가 작업"});
        break;
      }
      default:  // a setting or the timer
        switch (rng.below(4)) {
          case 0:
            m.settings.limit = rng.range(50, 1000);
            break;
          case 1:
            m.settings.theme = rng.chance(50) ? "dark" : "light";
            break;
          case 2:
            m.settings.trayOnClose = !m.settings.trayOnClose;
            break;
          default:
            m.timerRunning = !m.timerRunning;
            m.timerLabel = "집중";
            break;
        }
    }
  }
}

}  // namespace detail

// About `intakeEntries` intake entries at ≈ 5.5 a day, one night per day, a
// nap every third day, up to three focus sessions a day.
inline std::string makeRecordDocument(int intakeEntries, unsigned seed) {
  return detail::render(detail::buildModel(intakeEntries, seed));
}

// The document of `makeRecordDocument(intakeEntries, seed)` after `edits`
// edits chosen by `editSeed`, as a second device would have it.
inline std::string editRecordDocument(int intakeEntries, unsigned seed, unsigned editSeed, int edits) {
  detail::Model m = detail::buildModel(intakeEntries, seed);
  detail::edit(m, editSeed, edits);
  return detail::render(m);
}

// The number of intake entries that gives a document of about `bytes`.
inline int intakeEntriesForSize(size_t bytes) {
  size_t year = makeRecordDocument(2000, 1).size();
  return static_cast<int>(static_cast<double>(bytes) / static_cast<double>(year) * 2000.0);
}

inline std::string makeRecordDocumentOfSize(size_t bytes, unsigned seed) {
  return makeRecordDocument(intakeEntriesForSize(bytes), seed);
}

}  // namespace brovik::testdocs

namespace brovik {
using testdocs::editRecordDocument;
using testdocs::makeRecordDocument;
using testdocs::makeRecordDocumentOfSize;
}  // namespace brovik
