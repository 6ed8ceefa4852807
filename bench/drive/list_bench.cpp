// Lists a folder of 10,000 nodes through the real kq-site on loopback and reports the API time.
//   kq_drive_list_bench KQ_SITE WEB_ROOT [RUNS]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <httplib.h>
#include <iostream>
#include <string>
#include <vector>

#include "auth_store.h"
#include "drive_store.h"

namespace fs = std::filesystem;
using kq::site::DriveFailure;

namespace {

// Both counts go into the one folder made below: 9000 + 1000 = 10,000 children.
constexpr int folders = 9000;
constexpr int files = 1000;

// Unwraps a drive call, turning a DriveFailure into an exception so that main's single catch
// reports it and the data folder is still removed.
template <class T>
T accepted(kq::site::DriveResult<T>&& result) {
  if (auto* failure = std::get_if<DriveFailure>(&result)) throw std::runtime_error(failure->message);
  return std::get<T>(std::move(result));
}

// The site's process and the port it listens on.
struct Served {
  pid_t pid = -1;
  int port = 0;
};

Served serve(const std::string& site, const std::string& web_root, const fs::path& data) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(site.c_str(), site.c_str(), "serve", "--web-root", web_root.c_str(), "--data-dir", data.c_str(),
          "--port", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its copy of the write end, so the read loop sees end of file if the child
  // exits without writing a line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  auto colon = line.rfind(':');
  if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("kq-site did not start: " + line);
  }
  return {pid, std::stoi(line.substr(colon + 1))};
}

// CPU seconds (user and system) a process has used so far.
double cpu_seconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buffer[1024];
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  // Fields 14 and 15 follow the command name, which ends at the last ")".
  const char* p = std::strrchr(buffer, ')');
  unsigned long user = 0, system = 0;
  // After ") " come field 3 (the state letter) and the ten skipped fields 4 to 13; utime and stime
  // follow in clock ticks, which are divided by _SC_CLK_TCK below. An unreadable file or a failed
  // match gives 0.
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) return 0;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Nearest rank on a sorted copy: with 200 values, p99 gives 0.99 × 199 + 0.5 = 197.51, so index
  // 197, and p50 gives index 100.
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[rank];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kq_drive_list_bench KQ_SITE WEB_ROOT [RUNS]\n";
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 200;
  std::string pattern = (fs::temp_directory_path() / "kq-bench-drive-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place inside pattern's buffer, so data names the folder that
  // was created.
  if (!mkdtemp(pattern.data())) return 1;
  fs::path data = pattern;
  int status = 0;
  try {
    std::string token, folder;
    {
      kq::site::AuthStore accounts(data / "site.db", kq::site::system_seconds, 3600);
      accounts.add_user("bench@example.test", "bench password", true, "Bench");
      token = std::get<kq::site::IssuedSession>(accounts.sign_in_with_password("bench@example.test", "bench password"))
                  .access_token;
      std::string user = accounts.users().front().id;
      // The third value, 10 << 30, is 10 GiB.
      kq::site::DriveStore drive({data / "drive", data / "site.db", std::int64_t{10} << 30});
      folder = accepted(drive.make_folder(user, "Big", std::nullopt)).id;
      for (int i = 0; i < folders; ++i) accepted(drive.make_folder(user, "folder " + std::to_string(i), folder));
      // Each file takes three calls: an upload declared with the body's exact size, one chunk at
      // offset 0 holding the whole body, then the commit.
      for (int i = 0; i < files; ++i) {
        std::string body = "file " + std::to_string(i) + "\n";
        auto upload = accepted(drive.create_upload(
            user, {folder, "file " + std::to_string(i) + ".txt", static_cast<std::int64_t>(body.size()), "text/plain"}));
        accepted(drive.put_chunk(user, upload.id, 0, body));
        accepted(drive.commit_upload(user, upload.id, std::nullopt));
      }
    }
    Served site = serve(argv[1], argv[2], data);
    httplib::Client client("127.0.0.1", site.port);
    // Keep-alive lets every timed request reuse one connection, so connection setup stays out of
    // the measured times.
    client.set_keep_alive(true);
    client.set_read_timeout(60, 0);
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    std::string path = "/api/drive/v1/list?parent=" + folder;
    std::vector<double> ms;
    std::size_t bytes = 0;
    double cpu_before = 0;
    // The ten requests with negative i warm up and are not timed. The CPU baseline is taken at i
    // == 0, so cpu covers exactly the runs timed requests; bytes keeps the size of the last
    // response.
    for (int i = -10; i < runs; ++i) {
      if (i == 0) cpu_before = cpu_seconds(site.pid);
      auto start = std::chrono::steady_clock::now();
      auto res = client.Get(path.c_str(), headers);
      auto end = std::chrono::steady_clock::now();
      if (!res || res->status != 200) throw std::runtime_error("the listing failed");
      bytes = res->body.size();
      if (i >= 0) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    double cpu = cpu_seconds(site.pid) - cpu_before;
    kill(site.pid, SIGTERM);
    waitpid(site.pid, nullptr, 0);
    std::printf("list: a folder of %d nodes (%d folders, %d files), %zu bytes of JSON, %d runs\n",
                folders + files, folders, files, bytes, runs);
    std::printf("list: API time p50 %.2f ms, p99 %.2f ms; the site's CPU time %.2f ms per listing\n",
                percentile(ms, 50), percentile(ms, 99), cpu * 1000 / runs);
  } catch (const std::exception& e) {
    std::cerr << "kq_drive_list_bench: " << e.what() << "\n";
    status = 1;
  }
  // The error_code overload keeps cleanup from throwing, and it runs after both success and
  // failure.
  std::error_code ec;
  fs::remove_all(data, ec);
  return status;
}
