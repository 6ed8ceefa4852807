// The updater's download of one release from a loopback server, as install_update does it (streamed to
// its file, verified from there, over the program's transport: the fetch process), with this process's
// peak resident memory before and after, and the fetch process's
// (sampled while the body comes).
//   kq_download_bench MANIFEST_URL PUBKEY_BASE64 TEMP_DIR
// Prints "<bytes> <peak RSS KiB before> <peak RSS KiB after> <seconds> <fetch process's peak RSS KiB>".
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/updater.h"
#include "gtk/http_transport_process.h"

namespace {

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The largest peak resident memory of the running children, the fetch process among them. Not
// ru_maxrss: a child started with vfork, as posix_spawn does, reports its parent's peak.
long children_peak_rss_kib() {
  long most = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (long pid; children >> pid;) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) most = std::max(most, std::stol(line.substr(6)));
      }
    }
  }
  return most;
}

// Takes the installer as started and keeps its size; nothing runs.
class SizeOnlyLauncher : public kq::InstallerLauncher {
 public:
  kq::Result<void> start(const kq::InstallerCommand& command) override {
    bytes = std::filesystem::file_size(command.installer);
    return {};
  }
  std::uintmax_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MANIFEST_URL PUBKEY_BASE64 TEMP_DIR\n", argv[0]);
    return 2;
  }
  kq::UpdaterEnvironment env;
  env.running_version = "0.1.1";
  env.executable = "/opt/kestovar/kestovar-desktop";
  env.args = {env.executable.string()};
  env.transport = kq::gtk::make_process_transport(KQ_FETCH_PROGRAM);
  env.temp_dir = argv[3];
  env.exit_process = [](int) {};
  auto launcher = std::make_shared<SizeOnlyLauncher>();
  env.launcher = launcher;
  auto updater = kq::make_updater({{"endpoints", {argv[1]}}, {"pubkey", argv[2]}}, std::move(env));
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().message.c_str());
    return 1;
  }
  auto offer = updater->check_update();
  if (!offer || !offer->has_value()) {
    std::fprintf(stderr, "no offer: %s\n", offer ? "none" : offer.error().message.c_str());
    return 1;
  }
  long before = peak_rss_kib();
  auto start = std::chrono::steady_clock::now();
  long fetch_peak = 0;
  std::uint64_t received = 0;
  auto installed = kq::install_update(
      **offer,
      [&](std::size_t chunk, std::optional<std::uint64_t>) {
        if (received % (8 << 20) < chunk) fetch_peak = std::max(fetch_peak, children_peak_rss_kib());
        received += chunk;
      },
      nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().message.c_str());
    return 1;
  }
  std::printf("%ju %ld %ld %.3f %ld\n", static_cast<std::uintmax_t>(launcher->bytes), before, peak_rss_kib(), seconds,
              fetch_peak);
  return 0;
}
