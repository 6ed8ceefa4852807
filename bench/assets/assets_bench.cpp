// The embedded asset table of this build.
//   kq_assets_bench [benchmark options]   lookup alone and get of every file, with allocations counted
//   kq_assets_bench --dump DIR            writes each stored stream to DIR/<n>.br (for brotli -d)
//   kq_assets_bench --get-all ROUNDS      gets every file ROUNDS times (timed from outside)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "allocation_count.h"
#include "package/embedded_assets.h"

namespace {

// Built once at start-up; every benchmark and both command-line modes read this same table.
const kq::AssetTable table = kq::embedded::asset_table();

// Cycles through every stored key and then one absent key, so hits and a miss are timed in turn.
// The keys are copied out beforehand so the loop times find alone.
void lookup(benchmark::State& state) {
  std::vector<std::string> keys;
  for (const kq::StoredAsset& entry : table.iterate()) keys.emplace_back(entry.key);
  keys.push_back("/desktop/index.html");  // a miss costs the same one comparison
  std::size_t found = 0, i = 0;
  // Every operator new in the process is counted. The difference is averaged over iterations, so
  // any allocation inside find shows as a nonzero figure.
  std::size_t before = allocation_count();
  for (auto _ : state) {
    const kq::StoredAsset* entry = table.find(keys[i]);
    benchmark::DoNotOptimize(entry);
    found += entry != nullptr;
    if (++i == keys.size()) i = 0;
  }
  state.counters["allocs_per_lookup"] =
      benchmark::Counter(static_cast<double>(allocation_count() - before), benchmark::Counter::kAvgIterations);
  benchmark::DoNotOptimize(found);
}
BENCHMARK(lookup);

void get_every_file(benchmark::State& state) {
  std::vector<std::string> keys;
  // The unpacked total is summed once before timing, so SetBytesProcessed can report iterations
  // times that total.
  std::size_t unpacked = 0;
  for (const kq::StoredAsset& entry : table.iterate()) {
    keys.emplace_back(entry.key);
    unpacked += table.get(entry.key)->size();
  }
  for (auto _ : state) {
    for (const std::string& key : keys) {
      auto bytes = table.get(key);
      if (!bytes) state.SkipWithError("a stored stream did not decompress");
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unpacked));
}
BENCHMARK(get_every_file)->Unit(benchmark::kMillisecond);

// Names the files 0.br, 1.br and so on, in table order. It prints the count, the compressed total
// and the unpacked total, and returns 1 at the first write that fails.
int dump(const char* dir) {
  std::size_t n = 0, packed = 0, unpacked = 0;
  for (const kq::StoredAsset& entry : table.iterate()) {
    std::ofstream out(std::string(dir) + "/" + std::to_string(n++) + ".br", std::ios::binary);
    out.write(reinterpret_cast<const char*>(entry.compressed.data()),
              static_cast<std::streamsize>(entry.compressed.size()));
    packed += entry.compressed.size();
    unpacked += table.get(entry.key)->size();
    if (!out) return 1;
  }
  std::printf("%zu %zu %zu\n", n, packed, unpacked);
  return 0;
}

// Prints the summed unpacked size of all rounds, so the work has a visible result; it returns 1 at
// the first stream that fails to unpack.
int get_all(int rounds) {
  std::size_t total = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const kq::StoredAsset& entry : table.iterate()) {
      auto bytes = table.get(entry.key);
      if (!bytes) return 1;
      total += bytes->size();
    }
  }
  std::printf("%zu\n", total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The two modes are matched before benchmark::Initialize so their arguments are never taken for
  // benchmark flags. They need exactly three arguments; with any other count the benchmarks run.
  if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) return dump(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--get-all") == 0) return get_all(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  // Any argument the benchmark library did not consume ends the run with status 2.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
