// The real kq-site killed with SIGKILL in the middle of uploads, then started again on the same data.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "crypto.h"
#include "site_harness.h"

namespace kq::site::testing {
namespace {

using Json = nlohmann::json;

constexpr std::size_t chunk = 8 << 20;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class Api {
 public:
  Api(int port, std::string token) : port_(port), token_(std::move(token)) {}

  Json post(const std::string& path, const Json& body, int* status = nullptr) const {
    auto res = client().Post(path.c_str(), headers(), body.dump(), "application/json");
    if (status) *status = res ? res->status : 0;
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }
  int put(const std::string& path, const std::string& bytes) const {
    auto res = client().Put(path.c_str(), headers(), bytes, "application/octet-stream");
    return res ? res->status : 0;
  }
  Json get_json(const std::string& path) const {
    auto res = client().Get(path.c_str(), headers());
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }
  std::string get_text(const std::string& path) const {
    auto res = client().Get(path.c_str(), headers());
    return res ? res->body : "";
  }
  // An upload with every chunk sent; its id.
  std::string send(const std::string& name, const std::string& bytes) const {
    std::string id = post("/api/drive/v1/uploads", {{"parentId", nullptr}, {"name", name}, {"size", bytes.size()},
                                                    {"mime", nullptr}, {"onConflict", "copy"}})["id"];
    for (std::size_t n = 0; n == 0 || n * chunk < bytes.size(); ++n) {
      EXPECT_EQ(put("/api/drive/v1/uploads/" + id + "/chunks/" + std::to_string(n), bytes.substr(n * chunk, chunk)),
                200);
    }
    return id;
  }
  const std::string& token() const { return token_; }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Headers headers() const { return {{"Authorization", "Bearer " + token_}}; }
  int port_;
  std::string token_;
};

// A connection that sends the start of a request and is left hanging.
int start_request(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd;
}

TEST(DriveCrash, AKilledSiteKeepsEveryCommittedFileByteForByteAndShowsNoHalfFile) {
  TempDir dir;
  const std::string data = (dir / "data").string();
  const std::string web_root = KQ_SITE_TEST_DIR "/webroot";
  ASSERT_EQ(run_site_command({"add-user", "--data-dir", data, "--email", "crash@example.test", "--password",
                              "crash password"})
                .exit_code,
            0);
  auto site = std::make_unique<SiteProcess>(std::vector<std::string>{"--web-root", web_root, "--data-dir", data});
  auto signed_in = site->client().Post("/auth/v1/token?grant_type=password", {{"apikey", anon_key}},
                                       R"({"email":"crash@example.test","password":"crash password"})",
                                       "application/json");
  ASSERT_TRUE(signed_in && signed_in->status == 200);
  const std::string token = Json::parse(signed_in->body)["access_token"];
  Api api(site->port(), token);

  const std::map<std::string, std::string> committed = {
      {"three chunks.bin", random_bytes(2 * chunk + 5, 1)},
      {"small.txt", "a small file\n"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : committed) {
    int status = 0;
    api.post("/api/drive/v1/uploads/" + api.send(name, bytes) + "/commit", {{"sha256", sha256_hex(bytes)}}, &status);
    ASSERT_EQ(status, 200) << name;
  }

  // An upload whose second chunk is half on the wire, and a large one whose commit has just been asked
  // for, when the site dies.
  const std::string racing = random_bytes(4 * chunk, 2);
  std::string racing_id = api.send("racing.bin", racing);
  std::string half = api.post("/api/drive/v1/uploads", {{"parentId", nullptr}, {"name", "half.bin"},
                                                         {"size", 2 * chunk}, {"onConflict", "copy"}})["id"];
  ASSERT_EQ(api.put("/api/drive/v1/uploads/" + half + "/chunks/0", std::string(chunk, 'h')), 200);
  std::string partial = "PUT /api/drive/v1/uploads/" + half + "/chunks/1 HTTP/1.1\r\nHost: localhost\r\n"
                        "Authorization: Bearer " + token + "\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: " + std::to_string(chunk) + "\r\n\r\n" + std::string(chunk / 2, 'h');
  int hanging = start_request(site->port(), partial);
  std::string commit_body = Json{{"sha256", sha256_hex(racing)}}.dump();
  int committing = start_request(site->port(), "POST /api/drive/v1/uploads/" + racing_id +
                                                   "/commit HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                                   token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                   std::to_string(commit_body.size()) + "\r\n\r\n" + commit_body);
  usleep(20000);
  site->stop(SIGKILL);
  close(hanging);
  close(committing);

  site = std::make_unique<SiteProcess>(std::vector<std::string>{"--web-root", web_root, "--data-dir", data});
  Api again(site->port(), token);
  std::map<std::string, std::string> expected = committed;
  Json items = again.get_json("/api/drive/v1/list")["items"];
  std::size_t blobs = 0;
  for (const Json& n : items) {
    std::string name = n["name"];
    SCOPED_TRACE(name);
    // The racing commit either happened completely or not at all.
    if (name == "racing.bin") expected[name] = racing;
    ASSERT_TRUE(expected.count(name));
    EXPECT_EQ(n["size"], expected[name].size());
    std::string body = again.get_text("/api/drive/v1/nodes/" + n["id"].get<std::string>() + "/content");
    EXPECT_TRUE(body == expected[name]) << body.size() << " bytes";
    ++blobs;
  }
  EXPECT_EQ(items.size(), expected.size());
  for (const auto& [name, bytes] : committed) {
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const Json& n) { return n["name"] == name; })) << name;
  }
  EXPECT_EQ(again.get_json("/api/drive/v1/search?q=half")["items"], Json::array());
  // The half upload can't be finished without its chunk, and leaves no node.
  int status = 0;
  again.post("/api/drive/v1/uploads/" + half + "/commit", {{"sha256", nullptr}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(again.get_json("/api/drive/v1/search?q=half")["items"], Json::array());
  // No body is left without its node.
  std::size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(dir / "data" / "drive" / "blobs")) on_disk += e.is_regular_file();
  EXPECT_EQ(on_disk, blobs);
}

}  // namespace
}  // namespace kq::site::testing
