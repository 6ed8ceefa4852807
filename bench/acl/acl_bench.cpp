// Resolving one page call: the home page's refused calls and a local page's accepted ones. Every heap
// allocation goes through the counting operator new (allocation_count.h) and is reported per call.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include <kq/site_settings.h>

#include "allocation_count.h"
#include "core/access_check.h"
#include "package/program_authority.h"

namespace {

const kq::AccessCheck& program_check() {
  static const kq::AccessCheck check(kq::build_access_authority());
  return check;
}

// The caller as the web view reports it; `local` is the origin rule's verdict, made before the check.
void resolve(benchmark::State& state, std::string_view command, std::string url, bool local, std::string window,
             bool expect_accepted) {
  const kq::AccessCheck& check = program_check();
  const kq::PageCaller caller{url, true, window, window, url};
  const kq::CommandRequest request{command, caller, local};
  std::size_t before = allocation_count();
  for (auto _ : state) {
    auto scope = check.check(request);
    if (scope.has_value() != expect_accepted) {
      state.SkipWithError("unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(scope);
  }
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(allocation_count() - before), benchmark::Counter::kAvgIterations);
}

constexpr const char* local_page = "kq://localhost/index.html";

void BM_RefusedHomePageDialog(benchmark::State& state) {
  resolve(state, "plugin:dialog|message", std::string(kq::site::home_url), false, "main", false);
}
void BM_RefusedHomePageOpenUrl(benchmark::State& state) {
  resolve(state, "plugin:opener|open_url", std::string(kq::site::home_url), false, "main", false);
}
void BM_RefusedLocalPageOtherWindow(benchmark::State& state) {
  resolve(state, "plugin:window|title", local_page, true, "main2", false);
}
void BM_AcceptedLocalWindowTitle(benchmark::State& state) {
  resolve(state, "plugin:window|title", local_page, true, "main", true);
}
void BM_AcceptedLocalOpenUrl(benchmark::State& state) {
  resolve(state, "plugin:opener|open_url", local_page, true, "main", true);
}

BENCHMARK(BM_RefusedHomePageDialog);
BENCHMARK(BM_RefusedHomePageOpenUrl);
BENCHMARK(BM_RefusedLocalPageOtherWindow);
BENCHMARK(BM_AcceptedLocalWindowTitle);
BENCHMARK(BM_AcceptedLocalOpenUrl);

}  // namespace

BENCHMARK_MAIN();
