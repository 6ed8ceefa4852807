// The real kq-site killed with SIGKILL in the middle of uploads, then started again on the same data.
#include <gtest/gtest.h>

#include <map>

#include "drive_harness.h"

namespace kq::site::testing {
namespace {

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
  DriveClient api(site->port(), token);

  const std::map<std::string, std::string> committed = {
      {"three chunks.bin", random_bytes(2 * chunk + 5, 1)},
      {"small.txt", "a small file\n"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : committed) ASSERT_EQ(api.upload(name, bytes).status, 200) << name;

  // An upload whose second chunk is half on the wire, and a large one whose commit has just been asked
  // for, when the site dies.
  const std::string racing = random_bytes(4 * chunk, 2);
  std::string racing_id = api.send("racing.bin", racing).body["id"];
  std::string half = api.create_upload("half.bin", 2 * chunk).body["id"];
  ASSERT_EQ(api.put_chunk(half, 0, std::string(chunk, 'h')).status, 200);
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
  DriveClient again(site->port(), token);
  std::map<std::string, std::string> expected = committed;
  Json items = again.list().body["items"];
  std::size_t blobs = 0;
  for (const Json& n : items) {
    std::string name = n["name"];
    SCOPED_TRACE(name);
    // The racing commit either happened completely or not at all.
    if (name == "racing.bin") expected[name] = racing;
    ASSERT_TRUE(expected.count(name));
    EXPECT_EQ(n["size"], expected[name].size());
    std::string body = again.get("/api/drive/v1/nodes/" + n["id"].get<std::string>() + "/content").text;
    EXPECT_TRUE(body == expected[name]) << body.size() << " bytes";
    ++blobs;
  }
  EXPECT_EQ(items.size(), expected.size());
  for (const auto& [name, bytes] : committed) {
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const Json& n) { return n["name"] == name; })) << name;
  }
  EXPECT_EQ(again.get("/api/drive/v1/search?q=half").body["items"], Json::array());
  // The half upload can't be finished without its chunk, and leaves no node.
  EXPECT_EQ(again.commit(half, nullptr).status, 400);
  EXPECT_EQ(again.get("/api/drive/v1/search?q=half").body["items"], Json::array());
  // No body is left without its node.
  std::size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(dir / "data" / "drive" / "blobs")) on_disk += e.is_regular_file();
  EXPECT_EQ(on_disk, blobs);
}

}  // namespace
}  // namespace kq::site::testing
