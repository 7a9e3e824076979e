// The cost of a page write (PUT "/api/data": check the document, compare with
// what the page was served, back up data.json, write durably) against the
// floor of any durable write of the same bytes (temporary file, fsync,
// rename, fsync of the folder). Both are timed in turn within one benchmark
// so that disk noise hits both alike. Each row prints the floor, the ratio
// and its target: 1 MiB at most 1.5x the floor, 8 MiB at most 1.3x.
//
//   build/brovik_bench --benchmark_filter=StorePut
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/fs.h"
#include "store/store.h"
#include "store/testdocs.h"
#include "tests/temp_dir.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A record document of about `bytes`, never above the PUT limit.
std::string documentOfSize(size_t bytes, unsigned seed) {
  int entries = testdocs::intakeEntriesForSize(bytes);
  std::string doc = makeRecordDocument(entries, seed);
  while (doc.size() > kMaxDocumentBytes) doc = makeRecordDocument(entries -= 200, seed);
  return doc;
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void StorePutVsFloor(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string docs[2] = {documentOfSize(size, 1), documentOfSize(size, 2)};
  const testing::TempDir tmp("brovik-bench-");
  const fs::path& dir = tmp.path;
  auto opened = openStore(dir);
  if (!opened.isOk()) {
    state.SkipWithError(opened.message().c_str());
    return;
  }
  Store& store = **opened;
  // The page has read the document once; from then on it writes.
  (void)store.get();

  const fs::path floorFile = dir / "floor.json";
  double putMs = 0, floorMs = 0;
  int i = 0;
  for (auto _ : state) {
    const std::string& bytes = docs[i & 1];
    auto t = Clock::now();
    if (!writeAtomic(floorFile, bytes).isOk()) {
      state.SkipWithError("floor write failed");
      break;
    }
    floorMs += msSince(t);

    // The store takes the body over, as the data endpoint hands it: a
    // fresh copy each time, made before the clock starts.
    Text body = makeText(bytes);
    t = Clock::now();
    auto put = store.putFromUI(std::move(body));
    double ms = msSince(t);
    putMs += ms;
    if (!put.isOk()) {
      state.SkipWithError(put.message().c_str());
      break;
    }
    state.SetIterationTime(ms / 1000);
    ++i;
  }
  if (i > 0) {
    state.counters["bytes"] = static_cast<double>(docs[0].size());
    state.counters["floor_ms"] = floorMs / i;
    state.counters["put_ms"] = putMs / i;
    state.counters["put/floor"] = putMs / floorMs;
    state.counters["target"] = size > (1u << 20) ? 1.3 : 1.5;
  }
}

BENCHMARK(StorePutVsFloor)->Arg(1 << 20)->Arg(8 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace brovik
