// The real kq-site program: command line, static files, updates, access log, stop on SIGTERM.
#include <gtest/gtest.h>

#include <cctype>
#include <kq/site_settings.h>
#include <nlohmann/json.hpp>

#include "site_harness.h"

namespace kq::site::testing {
namespace {

const std::string web_root = KQ_SITE_TEST_DIR "/webroot";
const std::string updates_dir = KQ_SITE_TEST_DIR "/updates";

// Each case runs the program once and must exit with 2, print its phrase and "usage:" to stderr;
// the phrase also labels the failure. The cases that do get past parsing pass "--port 0" or a port
// value that must be refused, so none of them can bind a fixed port.
TEST(SiteCommandLine, BadArgumentsExitWithTwoAndSayWhy) {
  // Never the default port: a wrongly accepted command must not take another run's site port.
  TempDir dir;
  // args is the full command line after the program name; says is the text stderr must contain.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "no command"},
      {{"launch"}, "unknown command launch"},
      {{"serve", "--port", "0", "--data-dir", dir.path()}, "--web-root is required"},
      {{"serve", "--web-root", web_root, "--data-dir", dir.path(), "--port", "http"}, "--port"},
      {{"serve", "--web-root", web_root, "--data-dir", dir.path(), "--port", "70000"}, "--port"},
      {{"serve", "--port", "0", "--web-root", web_root, "--data-dir", dir.path(), "--verbose"},
       "--verbose"},
      {{"serve", "--port", "0", "--web-root", (dir / "missing").string(), "--data-dir", dir.path()},
       "not a folder"},
      {{"serve", "--web-root", web_root, "--data-dir", dir.path(), "--port"}, "needs a value"},
      {{"serve", "--port", "0", "--web-root", web_root, "--data-dir", dir.path(), "--access-log",
        (dir / "no" / "such" / "log").string()},
       "--access-log"},
      {{"add-user", "--data-dir", dir.path(), "--email", "a@b.test"}, "--password is required"},
      {{"add-user", "--data-dir", dir.path(), "--email", "nobody", "--password", "secret1"}, "e-mail"},
  };
  // EXPECT rather than ASSERT, so one bad case does not hide the rest.
  for (const Case& c : cases) {
    RunResult r = run_site_command(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

// Starts one site per test with the shared web root and updates folder. Data and access log go
// under a fresh temporary folder, so no two tests share sessions or log lines.
class ServedSite : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<SiteProcess> site;
  // Members are built in declaration order, so dir already exists when this path is formed from
  // it.
  fs::path log = dir / "access.log";

  // No --port is given; tests ask the running process for its port through site->port().
  void SetUp() override {
    site = std::make_unique<SiteProcess>(std::vector<std::string>{
        "--web-root", web_root, "--data-dir", (dir / "data").string(), "--updates-dir",
        updates_dir, "--access-log", log.string()});
  }
};

// Each case checks status, Content-Type and that the body equals the file under web_root.
// "/desktop/" and "/desktop/?code=abc" both map to index.html, so the query plays no part in
// finding the file; ".mjs" gets the JavaScript type.
TEST_F(ServedSite, ServesTheBuildWithItsContentTypes) {
  struct Case {
    std::string path;
    std::string type;
    fs::path file;
  } cases[] = {
      {"/desktop/", "text/html; charset=utf-8", "index.html"},
      {"/desktop/index.html", "text/html; charset=utf-8", "index.html"},
      {"/desktop/?code=abc", "text/html; charset=utf-8", "index.html"},
      {"/desktop/app/index-3f2a.js", "text/javascript; charset=utf-8", "app/index-3f2a.js"},
      {"/desktop/app/pdf.worker.min.mjs", "text/javascript; charset=utf-8", "app/pdf.worker.min.mjs"},
      {"/desktop/app/index-3f2a.css", "text/css; charset=utf-8", "app/index-3f2a.css"},
      {"/desktop/app/icon.svg", "image/svg+xml", "app/icon.svg"},
      {"/desktop/app/pixel.png", "image/png", "app/pixel.png"},
      {"/desktop/app/data.json", "application/json", "app/data.json"},
      {"/desktop/app/tiny.wasm", "application/wasm", "app/tiny.wasm"},
      {"/desktop/app/font.woff2", "font/woff2", "app/font.woff2"},
      {"/desktop/app/doc.pdf", "application/pdf", "app/doc.pdf"},
  };
  auto client = site->client();
  for (const Case& c : cases) {
    auto res = client.Get(c.path.c_str());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res->body, read_text(fs::path(web_root) / c.file)) << c.path;
  }

  // The favicon comes from KQ_SITE_PUBLIC_DIR, not from the web root given on the command line.
  auto favicon = client.Get("/favicon.svg");
  ASSERT_TRUE(favicon);
  EXPECT_EQ(favicon->status, 200);
  EXPECT_EQ(favicon->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(favicon->body, read_text(KQ_SITE_PUBLIC_DIR "/favicon.svg"));

  // "/desktop" without its slash is redirected with 301, and the query string is carried into
  // Location unchanged.
  auto bare = client.Get("/desktop?code=xyz");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/desktop/?code=xyz");
}

// Routing by Host header: the uppercase store host still gets its page, so the host is matched
// without regard to case. The mortgage host with ":port" appended still matches, and the same path
// answers differently per host.
TEST_F(ServedSite, ServesTheSisterSitesByHostNameAndTheFilesTheBuildMakes) {
  std::string mortgage(kq::site::mortgage_app_host);
  std::string store(kq::site::store_app_host);
  std::string upper_store = store;
  // The cast to unsigned char keeps std::toupper away from negative values, which it does not
  // accept.
  for (char& c : upper_store) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string host;
    std::string path;
    int status;
    std::string has;
  } cases[] = {
      {mortgage, "/", 200, "<title>Kestovar Mortgage</title>"},
      {mortgage + ":" + std::to_string(site->port()), "/auth-kestovar.html", 200, "kq_handoff"},
      {upper_store, "/", 200, "<title>Kestovar Sign</title>"},
      {store, "/auth-kestovar.html", 404, ""},
      {store, "/favicon.svg", 404, ""},
      {"localhost", "/auth-kestovar.html", 404, ""},
      {"localhost", "/app/", 200, "Plan & points"},
      {"localhost", "/", 404, ""},
      {"localhost", "/assets/kq-apps.js", 200, "customElements.define('kq-apps'"},
  };
  auto client = site->client();
  for (const Case& c : cases) {
    // The Host header set here replaces the one the client would send for 127.0.0.1.
    auto res = client.Get(c.path.c_str(), {{"Host", c.host}});
    ASSERT_TRUE(res) << c.host << c.path;
    EXPECT_EQ(res->status, c.status) << c.host << c.path;
    // For the 404 cases "has" is empty, and find("") returns 0, so only the status is really
    // checked there.
    EXPECT_NE(res->body.find(c.has), std::string::npos) << c.host << c.path;
  }

  // The switcher names the sister sites of this build.
  auto apps = client.Get("/assets/kq-apps.js");
  ASSERT_TRUE(apps);
  // Both sister hosts must appear after "://" in the served script.
  EXPECT_NE(apps->body.find("://" + mortgage), std::string::npos);
  EXPECT_NE(apps->body.find("://" + store), std::string::npos);
  // Any '@' left in the script fails the test, reported as a setting left unconfigured.
  EXPECT_EQ(apps->body.find('@'), std::string::npos) << "an unconfigured setting is left";

  // The poster is checked by its container header instead of a stored copy. Bytes 0 to 3 must read
  // "RIFF" and bytes 8 to 11 "WEBP", and the size check first ensures both slices are there.
  auto poster = client.Get("/media/beach-poster.webp");
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->status, 200);
  EXPECT_EQ(poster->get_header_value("Content-Type"), "image/webp");
  ASSERT_GT(poster->body.size(), 12u);
  EXPECT_EQ(poster->body.substr(0, 4), "RIFF");
  EXPECT_EQ(poster->body.substr(8, 4), "WEBP");
}

// raw_get_status sends each target as written, with no cleanup by a client. Every dot segment is
// refused with 400, even "/desktop/./index.html", which would land inside the root. Encoded dots
// and slashes, a backslash, a double slash and an encoded NUL are refused too. Unlike "/desktop",
// "/desktop/sub" is not redirected but gets 404.
TEST_F(ServedSite, NeverLeavesTheRootAndAnswers404ForMissingFiles) {
  // Request lines as an attacker would write them, byte for byte.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/desktop/../CMakeLists.txt", 400},
      {"/desktop/app/../../CMakeLists.txt", 400},
      {"/desktop/%2e%2e/CMakeLists.txt", 400},
      {"/desktop/%2E%2E/%2E%2E/site/CMakeLists.txt", 400},
      {"/desktop/..%2fserve_test.cpp", 400},
      {"/desktop/app/%2e%2e%2f%2e%2e%2fserve_test.cpp", 400},
      {"/desktop/..%5cserve_test.cpp", 400},
      {"/desktop/./index.html", 400},
      {"/desktop//etc/passwd", 400},
      {"/desktop/index.html%00.js", 400},
      {"/favicon.svg/../../tests/serve_test.cpp", 400},
      {"/desktop/missing.js", 404},
      {"/desktop/sub/", 404},
      {"/desktop/sub", 404},
      {"/desktop/updates/missing.json", 404},
      {"/nothing-here", 404},
      {"/", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw_get_status(site->port(), c.target), c.status) << c.target;
  }
}

// The manifest must carry exactly one Cache-Control header, "no-store"; the count check catches a
// second, conflicting one.
TEST_F(ServedSite, ServesTheUpdatesFolderAndLogsEveryRequest) {
  auto client = site->client();
  auto manifest = client.Get("/desktop/updates/latest.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(manifest->body, read_text(updates_dir + "/latest.json"));
  EXPECT_EQ(manifest->get_header_value_count("Cache-Control"), 1u);
  EXPECT_EQ(manifest->get_header_value("Cache-Control"), "no-store");
  auto installer = client.Get("/desktop/updates/Kestovar_0.1.2_x64-setup.exe");
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->status, 200);
  EXPECT_EQ(installer->body, "installer bytes\n");

  // The query string stays part of the target written to the log.
  auto missing = client.Get("/desktop/app/nope.js?v=2");
  ASSERT_TRUE(missing);
  // A POST with no apikey header is answered 401, and that request is logged as well.
  auto refused = client.Post("/auth/v1/token?grant_type=password", "{}", "application/json");
  ASSERT_TRUE(refused);

  // Each line is there as soon as its answer has arrived.
  std::string expected =
      "GET /desktop/updates/latest.json 200\n"
      "GET /desktop/updates/Kestovar_0.1.2_x64-setup.exe 200\n"
      "GET /desktop/app/nope.js?v=2 404\n"
      "POST /auth/v1/token?grant_type=password 401\n";
  // The log is read right after the last answer with no wait. Each line must therefore be written
  // before its response is sent, as "METHOD target status", in request order.
  EXPECT_EQ(read_text(log), expected);
}

// Creates any missing parent folders and overwrites the file; binary mode keeps line endings as
// given.
void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Text files go out as Brotli, packed once per version of the file; other encodings, binary files and
// release files as before.
TEST(ServedFiles, TextFilesGoOutAsBrotliKeptPerVersionOfTheFile) {
  // Its own web root and updates folder, so files can be rewritten while the site runs.
  TempDir dir;
  fs::path web = dir / "web";
  fs::path updates = dir / "updates";
  std::string script;
  // 2000 near-identical lines compress well; the test later needs the Brotli copy to be under a
  // tenth of the original size.
  for (int i = 0; i < 2000; i++) script += "export const line" + std::to_string(i) + " = 'some text';\n";
  write_file(web / "index.html", "<!doctype html><title>t</title>\n");
  write_file(web / "app" / "index-1.js", script);
  // A binary file: an 8-byte header plus 300 bytes, which must go out unencoded even when Brotli
  // is accepted.
  write_file(web / "app" / "pixel.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p'));
  write_file(updates / "latest.json", "{\"version\":\"0.1.2\"}");
  SiteProcess site({"--web-root", web.string(), "--data-dir", (dir / "data").string(), "--updates-dir",
                    updates.string()});
  // The raw client keeps encoded bytes for size and header checks; the decoding client returns
  // plain text to compare with the files.
  auto raw = site.client();
  raw.set_decompress(false);
  auto decoding = site.client();
  const httplib::Headers br{{"Accept-Encoding", "gzip, deflate, br"}};

  // An empty encoding means the response has no Content-Encoding header, since get_header_value
  // returns "" when it is absent.
  struct Case {
    std::string path;
    httplib::Headers headers;
    std::string encoding;
    std::string body;
  } cases[] = {
      {"/desktop/app/index-1.js", br, "br", script},
      {"/desktop/", br, "br", read_text(web / "index.html")},
      {"/desktop/app/index-1.js", {{"Accept-Encoding", "gzip"}}, "gzip", script},
      {"/desktop/app/index-1.js", {{"Accept-Encoding", "identity"}}, "", script},
      {"/desktop/app/pixel.png", br, "", read_text(web / "app" / "pixel.png")},
      {"/desktop/updates/latest.json", br, "br", read_text(updates / "latest.json")},
  };
  // gzip is still honoured when it is the only encoding offered, "identity" gets no encoding, and
  // the release manifest gets Brotli like other text.
  for (const Case& c : cases) {
    auto res = decoding.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.path << " " << c.encoding;
    // Uses == instead of EXPECT_EQ so a mismatch prints only the size, not the whole script.
    EXPECT_TRUE(res->body == c.body) << c.path << " " << c.encoding << ": " << res->body.size() << " bytes";
  }

  // Two identical requests must give identical encoded bytes.
  auto first = raw.Get("/desktop/app/index-1.js", br);
  auto again = raw.Get("/desktop/app/index-1.js", br);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get_header_value("Vary"), "Accept-Encoding");
  // Content-Length must describe the encoded body, not the file on disk.
  EXPECT_EQ(first->get_header_value("Content-Length"), std::to_string(first->body.size()));
  EXPECT_LT(first->body.size(), script.size() / 10);
  EXPECT_EQ(again->body, first->body);

  // A new version of a file is packed anew: another size, or the same size written later.
  auto served = [&](const std::string& path) {
    auto res = decoding.Get(path.c_str(), br);
    return res ? res->body : std::string("(no answer)");
  };
  // One more line changes the size, so the copy packed for the shorter file must not be reused.
  std::string longer = script + "export const more = 1;\n";
  write_file(web / "app" / "index-1.js", longer);
  EXPECT_TRUE(served("/desktop/app/index-1.js") == longer) << "the copy of the shorter file";
  std::string same_size = longer;
  // The script ends in "= 1;\n", and size-3 is the '1'. It becomes '2', so the content changes at
  // the same size.
  same_size[same_size.size() - 3] = '2';
  auto modified = fs::last_write_time(web / "app" / "index-1.js");
  write_file(web / "app" / "index-1.js", same_size);
  // The write time is set one second past the previous version, so only the time tells the two
  // versions apart.
  fs::last_write_time(web / "app" / "index-1.js", modified + std::chrono::seconds(1));
  EXPECT_TRUE(served("/desktop/app/index-1.js") == same_size) << "the copy of the earlier version";

  // Release files change under the same names, even within one tick of the file clock.
  modified = fs::last_write_time(updates / "latest.json");
  // "0.1.2" and "0.1.3" have the same length, and the old write time is restored below. Size and
  // time both match the earlier version, yet the new text must be served.
  write_file(updates / "latest.json", "{\"version\":\"0.1.3\"}");
  fs::last_write_time(updates / "latest.json", modified);
  EXPECT_EQ(served("/desktop/updates/latest.json"), "{\"version\":\"0.1.3\"}");
}

// For each signal a new site starts on the same data folder. It must print its address as the
// first line, serve a page, and exit with 0 when sent that signal.
TEST(SiteProcess, PrintsWhereItListensAndStopsCleanlyOnSignals) {
  TempDir dir;
  for (int sig : {SIGTERM, SIGINT}) {
    SiteProcess site({"--web-root", web_root, "--data-dir", dir.path()});
    EXPECT_EQ(site.first_line(), "listening on http://127.0.0.1:" + std::to_string(site.port()));
    auto res = site.client().Get("/desktop/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(site.stop(sig), 0) << sig;
  }
}

// The second start on a taken port must exit with 1, name the address in stderr and print nothing
// to stdout, so no "listening" line appears.
TEST(SiteProcess, ASecondSiteOnTheSamePortFailsInsteadOfSharingIt) {
  TempDir dir;
  SiteProcess first({"--web-root", web_root, "--data-dir", (dir / "a").string()});
  RunResult second = run_site_command({"serve", "--web-root", web_root, "--data-dir",
                                       (dir / "b").string(), "--port",
                                       std::to_string(first.port())});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("cannot listen on http://127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  // A restart on the port just given up works at once.
  int port = first.port();
  // The port has carried a served connection before it is given up, so the rebind below follows
  // real traffic.
  auto res = first.client().Get("/desktop/");
  ASSERT_TRUE(res);
  EXPECT_EQ(first.stop(), 0);
  SiteProcess again({"--web-root", web_root, "--data-dir", (dir / "a").string(), "--port",
                     std::to_string(port)});
  EXPECT_EQ(again.port(), port);
  EXPECT_EQ(again.stop(), 0);
}

TEST(SiteProcess, AccountsFromAddUserSignInAndSessionsOutliveARestart) {
  TempDir dir;
  std::string data = (dir / "data").string();
  RunResult added = run_site_command({"add-user", "--data-dir", data, "--email", "Demo@Example.test",
                                      "--password", "demo-pass", "--name", "Demo"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "created account demo@example.test\n");
  RunResult again = run_site_command({"add-user", "--data-dir", data, "--email", "demo@example.test",
                                      "--password", "demo-pass2"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "updated account demo@example.test\n");

  // anon_key goes in the apikey header of each auth request.
  httplib::Headers key{{"apikey", anon_key}};
  std::string refresh_token;
  {
    SiteProcess site({"--web-root", web_root, "--data-dir", data, "--token-lifetime", "120"});
    auto old = site.client().Post("/auth/v1/token?grant_type=password", key,
                                  R"({"email":"demo@example.test","password":"demo-pass"})",
                                  "application/json");
    ASSERT_TRUE(old);
    // The first password no longer works after the update; the refusal is 400, not 401.
    EXPECT_EQ(old->status, 400);
    auto res = site.client().Post("/auth/v1/token?grant_type=password", key,
                                  R"({"email":"demo@example.test","password":"demo-pass2"})",
                                  "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto body = nlohmann::json::parse(res->body);
    // expires_in follows --token-lifetime; the restarted site, started without that option,
    // answers 3600.
    EXPECT_EQ(body["expires_in"], 120);
    refresh_token = body["refresh_token"];
    EXPECT_EQ(site.stop(), 0);
  }
  // The refresh token is used in a new process, so sessions must be kept in the data folder.
  SiteProcess site({"--web-root", web_root, "--data-dir", data});
  auto res = site.client().Post("/auth/v1/token?grant_type=refresh_token", key,
                                nlohmann::json{{"refresh_token", refresh_token}}.dump(),
                                "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["expires_in"], 3600);
  // The access token from the refresh must be accepted by /auth/v1/user, which answers with the
  // stored address.
  auto me = site.client().Get("/auth/v1/user",
                              {{"apikey", anon_key},
                               {"Authorization", "Bearer " + body["access_token"].get<std::string>()}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(nlohmann::json::parse(me->body)["email"], "demo@example.test");
}

TEST(StaticFolder, SymbolicLinksCannotLeadOutOfTheRoot) {
  TempDir dir;
  write_text(dir / "root" / "inside.txt", "in");
  write_text(dir / "outside.txt", "out");
  fs::create_symlink(dir / "outside.txt", dir / "root" / "file-link");
  fs::create_directory_symlink(dir.path(), dir / "root" / "dir-link");
  // A relative target is resolved against the link's own folder, here root/inside.txt.
  fs::create_symlink("inside.txt", dir / "root" / "inner-link");
  StaticFolder folder(dir / "root");
  EXPECT_EQ(folder.lookup("inside.txt").status, 200);
  EXPECT_EQ(folder.lookup("inner-link").status, 200);
  EXPECT_EQ(folder.lookup("file-link").status, 404);
  EXPECT_EQ(folder.lookup("dir-link/outside.txt").status, 404);
  EXPECT_EQ(folder.lookup("dir-link/root/inside.txt").status, 200);
  // A root that does not exist answers 404 for every lookup instead of failing on construction.
  EXPECT_EQ(StaticFolder(dir / "missing").lookup("inside.txt").status, 404);
}

}  // namespace
}  // namespace kq::site::testing
