// Decoding, comparing and merging record documents: a year of use (≈ 250 KB)
// and the largest document the store accepts (≈ 8 MiB). Throughput is bytes
// of input per second; the merge's target is 300 MB/s of input (three 8 MiB
// documents in 84 ms), printed beside the rate as target_MBps.
//
//   build/brovik_bench --benchmark_filter='Json|Merge'
//
// The rate (bytes_per_second) counts input bytes: for BM_MergeMerge3JSON the
// three documents together.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "store/json.h"
#include "store/merge.h"
#include "store/testdocs.h"

namespace brovik {
namespace {

struct Trio {
  std::string base, ours, theirs;
  size_t bytes() const { return base.size() + ours.size() + theirs.size(); }
};

// Base and two devices' edits of it; built once per size.
const Trio& trio(int64_t size) {
  static std::map<int64_t, Trio> cache;
  auto it = cache.find(size);
  if (it == cache.end()) {
    int entries = size == 0 ? 2000 : testdocs::intakeEntriesForSize(static_cast<size_t>(size));
    Trio t{makeRecordDocument(entries, 1), editRecordDocument(entries, 1, 2, 200),
           editRecordDocument(entries, 1, 3, 200)};
    it = cache.emplace(size, std::move(t)).first;
  }
  return it->second;
}

void setThroughput(benchmark::State& state, size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytesPerIteration));
  state.counters["doc_KiB"] = static_cast<double>(trio(state.range(0)).base.size()) / 1024.0;
}

void BM_JsonDecodeObj(benchmark::State& state) {
  const std::string& doc = trio(state.range(0)).base;
  size_t arenaBytes = 0;
  for (auto _ : state) {
    Result<Json> r = decodeObj(doc);
    arenaBytes = r->arena()->bytesUsed();
    benchmark::DoNotOptimize(r);
  }
  setThroughput(state, doc.size());
  // Memory a decoded document holds, per byte of its text.
  state.counters["arena/text"] = static_cast<double>(arenaBytes) / static_cast<double>(doc.size());
}

// What a page write costs on top of the disk: the check of the text alone.
void BM_JsonCheckObj(benchmark::State& state) {
  const std::string& doc = trio(state.range(0)).base;
  for (auto _ : state) benchmark::DoNotOptimize(checkObj(doc));
  setThroughput(state, doc.size());
}

// The check of a page's write like the text it replaces, which it mostly
// repeats: one record changed (range(1) = 1), or the 200 of a device's sync.
void BM_JsonCheckObjLike(benchmark::State& state) {
  const Trio& t = trio(state.range(0));
  const int entries = state.range(0) == 0 ? 2000 : testdocs::intakeEntriesForSize(static_cast<size_t>(state.range(0)));
  const std::string text = state.range(1) == 1 ? editRecordDocument(entries, 1, 2, 1) : t.ours;
  JsonCheckIndex before, index;
  if (!checkObjLike(t.base, {}, nullptr, &before).isOk()) state.SkipWithError("base refused");
  for (auto _ : state) benchmark::DoNotOptimize(checkObjLike(text, t.base, &before, &index));
  setThroughput(state, text.size());
}

void BM_JsonSameJSON(benchmark::State& state) {
  const Trio& t = trio(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sameJSON(t.base, t.ours));
  setThroughput(state, t.base.size() + t.ours.size());
}

void BM_JsonSerialise(benchmark::State& state) {
  Json doc = *decodeObj(trio(state.range(0)).base);
  size_t out = 0;
  for (auto _ : state) {
    std::string text;
    appendJSON(text, *doc);
    out = text.size();
    benchmark::DoNotOptimize(text);
  }
  setThroughput(state, out);
}

void BM_MergeMerge3JSON(benchmark::State& state) {
  const Trio& t = trio(state.range(0));
  for (auto _ : state) {
    Result<std::string> r = merge3JSON(t.base, t.ours, t.theirs);
    benchmark::DoNotOptimize(r);
  }
  setThroughput(state, t.bytes());
  state.counters["target_MBps"] = 300;
}

// The merge alone, on documents decoded beforehand.
void BM_MergeMerge3Only(benchmark::State& state) {
  const Trio& t = trio(state.range(0));
  Json b = *decodeObj(t.base), o = *decodeObj(t.ours), th = *decodeObj(t.theirs);
  for (auto _ : state) {
    JsonArena out;
    benchmark::DoNotOptimize(merge3(out, *b, *o, *th));
  }
  setThroughput(state, t.bytes());
}

constexpr int64_t kYear = 0;  // makeRecordDocument(2000, …)
constexpr int64_t k8MiB = 8 << 20;

// Wall-clock time: page faults and freeing count as much as parsing does.
BENCHMARK(BM_JsonDecodeObj)->Arg(kYear)->Arg(k8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonCheckObj)->Arg(kYear)->Arg(k8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonCheckObjLike)
    ->Args({kYear, 1})
    ->Args({k8MiB, 1})
    ->Args({k8MiB, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_JsonSameJSON)->Arg(kYear)->Arg(k8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonSerialise)->Arg(kYear)->Arg(k8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MergeMerge3Only)->Arg(kYear)->Arg(k8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MergeMerge3JSON)->Arg(kYear)->Arg(k8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brovik
