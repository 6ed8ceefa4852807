/*
 * Tests the updater from its settings to a started installer, against servers on loopback, once
 * for each HTTP transport that http_transports lists. UpdaterTest runs an httplib server whose
 * routes the tests set. The server counts hits, records the Accept and User-Agent headers, and
 * uses real minisign keys, so publish can serve a signed installer with a manifest that points to
 * it. Each test builds an updater with make_updater from settings and an UpdaterEnvironment, gets
 * an offer from check_update, then calls install_update or download_update. RecordingLauncher and
 * the environment's exit functions append to events_, so tests can see what ran and in what order.
 */
#include "core/updater.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <mutex>

#include "core/rfc3339.h"
#include "core/update_download.h"
#include "http_transports.h"
#include "update_fixtures.h"

// The Linux launcher has no GTK in it; built here so the unit tests need no desktop libraries.
#include "../../platform/linux/installer_launcher_linux.cpp"

namespace kq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::base64;
using testing::peak_rss_bytes;
using testing::TempDir;

// An InstallerLauncher that records each start in the shared events list and keeps the command. It
// reads the installer's content at start time, because a failed start is followed by the file's
// removal. It returns the given failure when one is set.
class RecordingLauncher : public InstallerLauncher {
 public:
  explicit RecordingLauncher(std::vector<std::string>& events, std::optional<std::string> failure = std::nullopt)
      : events_(events), failure_(std::move(failure)) {}
  Result<void> start(const InstallerCommand& command) override {
    events_.push_back("start");
    commands.push_back(command);
    installer_content = testing::read_text(command.installer);
    if (failure_) return make_error(*failure_);
    return {};
  }
  std::vector<InstallerCommand> commands;
  std::string installer_content;

 private:
  std::vector<std::string>& events_;
  std::optional<std::string> failure_;
};

// A loopback update server: named routes answer with fixed statuses and bodies; every request is counted.
class UpdaterTest : public ::testing::TestWithParam<testing::TransportCase> {
 protected:
  // Runs before each test. It makes keys and an empty tmp folder for the updater's temporary
  // files, then installs one handler that answers every path from routes_.
  void SetUp() override {
    keys_ = std::make_unique<testing::MinisignKeys>(dir_.path());
    temp_ = dir_.path() / "tmp";
    fs::create_directory(temp_);
    auto& s = server_.server();
    // The pattern matches every path, so unknown paths are counted as well and answered with 404.
    s.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // The server thread and the test thread share the maps, so every access goes through mutex_.
      std::lock_guard lock(mutex_);
      hits_[req.path]++;
      accept_[req.path] = req.get_header_value("Accept");
      agent_[req.path] = req.get_header_value("User-Agent");
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      if (it->second.chunked) {
        std::string body = it->second.body;
        // The body is copied into the provider. Each call sends up to 7000 bytes from the offset,
        // and the call after the last byte ends the stream; 300,000 bytes take 43 writes and then
        // done.
        res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset < body.size()) {
            sink.write(body.data() + offset, std::min<std::size_t>(7000, body.size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
      } else if (!it->second.body.empty()) {
        res.set_content(it->second.body, "application/octet-stream");
      }
    });
    server_.start();
  }

  // A fixed answer: a status, a body, whether to send it chunked without a length, and an optional
  // Location. The defaults make {204} or {500, "oops"} enough.
  struct Route {
    Route(int s = 200, std::string b = "", bool c = false, std::string l = "")
        : status(s), body(std::move(b)), chunked(c), location(std::move(l)) {}
    int status;
    std::string body;
    bool chunked;
    std::string location;  // a Location header when set
  };
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

  // Paths that do not start with http become URLs on server_, and full URLs such as a raw server's
  // pass unchanged. The pubkey is the Base64 of the whole key file the tool wrote.
  json settings(const std::vector<std::string>& paths) {
    json endpoints = json::array();
    for (const auto& p : paths) endpoints.push_back(p.starts_with("http") ? p : server_.url(p));
    return {{"endpoints", endpoints}, {"pubkey", keys_->pubkey_base64()}, {"windows", {{"installMode", "passive"}}}};
  }

  // Running version 0.1.1 is below the 0.2.0 that publish offers by default. The exit functions
  // only record events, so an install never ends the test process.
  UpdaterEnvironment env() {
    UpdaterEnvironment e;
    e.running_version = "0.1.1";
    e.executable = "/opt/kestovar/kestovar-desktop";
    e.args = {"/opt/kestovar/kestovar-desktop"};
    e.exit_hook = [this] { events_.push_back("exit hook"); };
    e.exit_process = [this](int code) { events_.push_back("exit " + std::to_string(code)); };
    e.temp_dir = temp_;
    e.target.host = HostSystem::gnu_linux;
    e.transport = GetParam().make();
    return e;
  }

  // Builds a new updater from the settings for every call, then checks once.
  Result<std::optional<UpdateOffer>> check(const std::vector<std::string>& paths) {
    auto updater = make_updater(settings(paths), env());
    if (!updater) return updater.error();
    return updater->check_update();
  }

  // A signed installer served at /dl/installer, and a manifest at /latest.json that offers it.
  std::string publish(const std::string& content, const std::string& version = "0.2.0") {
    return publish(content, version, Route());
  }
  // The download route keeps the given status and framing, but its body is always the signed
  // content. The manifest offers the file under the windows-x86_64 key.
  std::string publish(const std::string& content, const std::string& version, Route download) {
    fs::path file = dir_.path() / "installer.bin";
    testing::write_text(file, content);
    // sign returns the signature file's text, and the manifest carries that text Base64-encoded,
    // as the tool's own format is text.
    std::string sig = base64(keys_->sign(file, "timestamp:1\tfile:installer.bin"));
    download.body = content;
    route("/dl/installer", download);
    json manifest = {{"version", version},
                     {"notes", "Faster."},
                     {"platforms", {{"windows-x86_64", {{"url", server_.url("/dl/installer")}, {"signature", sig}}}}}};
    route("/latest.json", {200, manifest.dump()});
    return sig;
  }

  UpdateOffer offer_from_check() {
    auto offer = check({"/latest.json"});
    EXPECT_TRUE(offer) << offer.error().message;
    EXPECT_TRUE(offer->has_value());
    return **offer;
  }

  // Lists everything left under the updater's temporary folder, so tests can require that a failed
  // install leaves nothing behind.
  std::vector<fs::path> temp_entries() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(temp_)) out.push_back(e.path());
    return out;
  }

  TempDir dir_;
  fs::path temp_;
  std::unique_ptr<testing::MinisignKeys> keys_;
  testing::LoopbackServer server_;
  std::vector<std::string> events_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> accept_, agent_;
};

// A manifest offering the given version under windows-x86_64. A check only carries the signature
// along into the offer and never verifies it, so any text serves.
json manifest_with(const std::string& version, const std::string& url = "https://localhost/dl/x.exe") {
  return {{"version", version}, {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}};
}

TEST_P(UpdaterTest, EndpointOutcomesInOrder) {
  route("/204", {204});
  route("/500", {500, "oops"});
  route("/notjson", {200, "<html>not json</html>"});
  route("/bad-manifest", {200, R"({"notes":"no version"})"});
  route("/valid", {200, manifest_with("0.2.0").dump()});

  // 204 ends the check with none; later endpoints are not asked.
  auto r = check({"/204", "/valid"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->has_value());
  // Not asked at all, because the 204 ends the walk before /valid.
  EXPECT_EQ(hits("/valid"), 0);

  // A failing status goes on to the next endpoint.
  r = check({"/500", "/valid"});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "0.2.0");
  EXPECT_EQ(hits("/500"), 1);
  EXPECT_EQ(hits("/valid"), 1);

  // A body that is not JSON ends the check at once.
  r = check({"/notjson", "/valid"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("error decoding response body: ")) << r.error().message;
  // Still 1 from the previous check, because the decoding error stopped before /valid.
  EXPECT_EQ(hits("/valid"), 1);

  // A manifest that does not read goes on; alone, its error is the result.
  r = check({"/bad-manifest", "/valid"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->has_value());
  // No later endpoint gives a manifest, so the parse error becomes the result rather than the
  // generic message.
  r = check({"/bad-manifest", "/500"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `version`");

  // A server that cannot be reached is remembered and passed over.
  std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/latest.json";
  r = check({nowhere, "/valid"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->has_value());
  r = check({nowhere});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("error sending request for url (" + nowhere + "): "))
      << r.error().message;

  // A 2xx whose connection drops before the body, or inside it, ends the check at once.
  for (std::string body : {"", "{\"version\":"}) {
    SCOPED_TRACE(body);
    testing::RawServer dropping([body](testing::RawServer& server, int fd) {
      server.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + body);
    });
    r = check({dropping.url("/latest.json"), "/valid"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("error reading response body: ")) << r.error().message;
    // /valid stays at 3: one hit each in the 500, bad-manifest and unreachable-server checks, and
    // neither dropping connection lets the walk reach it.
    EXPECT_EQ(hits("/valid"), 3);
  }

  // Only failing statuses: nothing was remembered.
  r = check({"/500", "/500"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not fetch a valid release JSON from the remote");

  // The headers seen on /valid's latest request.
  EXPECT_EQ(accept_["/valid"], "application/json");
  EXPECT_TRUE(agent_["/valid"].starts_with("kestovar-updater/")) << agent_["/valid"];
}

TEST_P(UpdaterTest, ManifestsAndVersions) {
  // The message names both keys the default target looks up, and is given when neither key is
  // present.
  const std::string fallback =
      "the update manifest has no entry for the platform `windows-x86_64-nsis` or `windows-x86_64` in `platforms`";
  struct Case {
    std::string name;
    json manifest;
    std::optional<std::string> offered;  // version offered, or none
    std::optional<std::string> error;
    std::string url = "https://localhost/dl/x.exe";
  };
  // Rules shown by the cases below. A version is offered only when above 0.1.1; a pre-release of
  // 0.1.1 counts as lower, while build metadata counts as higher. Any number of leading v is
  // dropped. The version text may hold at most 128 bytes: 6 + 122 passes and 6 + 123 fails. A
  // kind-specific key wins over the plain one, and an msi key is not looked up. A manifest without
  // platforms uses its top-level url and signature.
  const std::vector<Case> cases = {
      {"same version", manifest_with("0.1.1"), std::nullopt, std::nullopt},
      {"pre-release of next", manifest_with("0.1.2-beta.1"), "0.1.2-beta.1", std::nullopt},
      {"pre-release of same", manifest_with("0.1.1-beta.1"), std::nullopt, std::nullopt},
      {"older", manifest_with("0.1.0"), std::nullopt, std::nullopt},
      {"leading v", manifest_with("v0.2.0"), "0.2.0", std::nullopt},
      {"leading vv", manifest_with("vv0.2.0"), "0.2.0", std::nullopt},
      {"build metadata breaks the tie", manifest_with("0.1.1+2"), "0.1.1+2", std::nullopt},
      {"not a version", manifest_with("0.2"), std::nullopt, "invalid value for `version`: expected major.minor.patch"},
      {"longest version", manifest_with("9.9.9-" + std::string(122, 'a')), "9.9.9-" + std::string(122, 'a'),
       std::nullopt},
      {"version one byte too long", manifest_with("9.9.9-" + std::string(123, 'a')), std::nullopt,
       "invalid value for `version`: invalid version: longer than 128 bytes"},
      {"version of 250,000 letters", manifest_with("9.9.9-" + std::string(250000, 'a')), std::nullopt,
       "invalid value for `version`: invalid version: longer than 128 bytes"},
      {"version not a string", {{"version", 2}, {"url", "https://x/"}, {"signature", "s"}}, std::nullopt,
       "invalid type for `version`: expected a string"},
      {"only the plain key", manifest_with("0.2.0"), "0.2.0", std::nullopt},
      {"kind key first",
       {{"version", "0.2.0"},
        {"platforms",
         {{"windows-x86_64", {{"url", "https://localhost/plain"}, {"signature", "a"}}},
          {"windows-x86_64-nsis", {{"url", "https://localhost/nsis"}, {"signature", "b"}}}}}},
       "0.2.0", std::nullopt, "https://localhost/nsis"},
      {"only msi",
       {{"version", "0.2.0"},
        {"platforms", {{"windows-x86_64-msi", {{"url", "https://localhost/msi"}, {"signature", "a"}}}}}},
       std::nullopt, fallback},
      {"platform without signature",
       {{"version", "0.2.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://localhost/x"}}}}}}, std::nullopt,
       "missing field `signature` for platform `windows-x86_64`"},
      {"top-level url and signature",
       {{"version", "0.2.0"}, {"url", "https://localhost/top"}, {"signature", "c2ln"}}, "0.2.0", std::nullopt,
       "https://localhost/top"},
      {"no platforms, no signature", {{"version", "0.2.0"}, {"url", "https://localhost/top"}}, std::nullopt,
       "the `signature` field was not set on the updater response"},
      {"no platforms, no url", {{"version", "0.2.0"}, {"signature", "c2ln"}}, std::nullopt,
       "the `url` field was not set on the updater response"},
      {"url not a URL", {{"version", "0.2.0"}, {"url", "not a url"}, {"signature", "c2ln"}}, std::nullopt,
       std::nullopt},
      {"valid pub_date",
       {{"version", "0.2.0"}, {"pub_date", "2026-12-15T10:00:00.5+01:00"}, {"url", "https://localhost/top"},
        {"signature", "c2ln"}},
       "0.2.0", std::nullopt, "https://localhost/top"},
      {"invalid pub_date",
       {{"version", "0.2.0"}, {"pub_date", "2026-02-30T10:00:00Z"}, {"url", "https://localhost/top"},
        {"signature", "c2ln"}},
       std::nullopt, "invalid value for `pub_date`: the day is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route("/m.json", {200, c.manifest.dump()});
    auto r = check({"/m.json"});
    // The rest of this message is the URL parser's own reason, so only its start is compared.
    if (c.name == "url not a URL") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with("invalid value for `url`: ")) << r.error().message;
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    // A case with no offered version must give an empty result, not an error.
    ASSERT_EQ(r->has_value(), c.offered.has_value());
    if (c.offered) {
      EXPECT_EQ((*r)->version, *c.offered);
      // Cases without their own url expect manifest_with's default.
      EXPECT_EQ((*r)->download_url, c.url);
    }
  }

  // With notes, the offer carries them exactly.
  json with_notes = manifest_with("0.2.0");
  with_notes["notes"] = "Line one\nline two";
  route("/m.json", {200, with_notes.dump()});
  auto r = check({"/m.json"});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->notes, "Line one\nline two");
  // The signature text is carried into the offer unchanged.
  EXPECT_EQ((*r)->signature, "c2ln");
}

// allow-downgrades lets 0.1.0 be offered while 0.1.1 runs; without it, the older case above gives
// no offer.
TEST_P(UpdaterTest, DowngradesOnlyWhenAllowed) {
  route("/m.json", {200, manifest_with("0.1.0").dump()});
  json s = settings({"/m.json"});
  s["allow-downgrades"] = true;
  auto updater = make_updater(s, env());
  ASSERT_TRUE(updater);
  auto r = updater->check_update();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->version, "0.1.0");
}

TEST(UpdaterSettings, KeysAndErrors) {
  json camel = {{"endpoints", {"https://localhost/u"}},
                {"pubkey", "k"},
                {"windows", {{"installMode", "quiet"}, {"installerArgs", {"/D=x"}}}},
                {"requireSignedVersion", true},
                {"dangerousAcceptInvalidCerts", true}};
  json kebab = {{"endpoints", {"https://localhost/u"}},
                {"pubkey", "k"},
                {"windows", {{"install-mode", "quiet"}, {"installer-args", {"/D=x"}}}},
                {"require-signed-version", true},
                {"dangerous-accept-invalid-certs", true}};
  // The camel-case and kebab-case spellings must read the same, and allow_downgrades stays false
  // when neither sets it.
  for (const auto& j : {camel, kebab}) {
    auto s = UpdaterSettings::from_json(j);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->install_mode, InstallMode::quiet);
    EXPECT_EQ(s->installer_args, std::vector<std::string>{"/D=x"});
    EXPECT_TRUE(s->require_signed_version);
    EXPECT_TRUE(s->dangerous_accept_invalid_certs);
    EXPECT_FALSE(s->allow_downgrades);
  }
  auto plain = UpdaterSettings::from_json({{"endpoints", {"https://localhost/u"}}, {"pubkey", "k"}});
  ASSERT_TRUE(plain);
  // passive is the install mode when none is given.
  EXPECT_EQ(plain->install_mode, InstallMode::passive);

  UpdaterEnvironment env;
  env.running_version = "0.1.1";
  env.executable = "/opt/kestovar/kestovar-desktop";
  env.transport = testing::http_transports().front().make();
  // Plain http is refused for any host that is not loopback, including hosts that merely start
  // with 127 or contain localhost in their name. A settings value that is not an object is refused
  // as a whole.
  const std::pair<json, std::string> failures[] = {
      {{{"pubkey", "k"}}, "Updater does not have any endpoints set."},
      {{{"endpoints", json::array()}, {"pubkey", "k"}}, "Updater does not have any endpoints set."},
      {{{"endpoints", {"https://localhost/u"}}}, "missing field `pubkey`"},
      {{{"endpoints", {"https://localhost/u"}}, {"pubkey", "k"}, {"windows", {{"installMode", "loud"}}}},
       "unknown install mode `loud`, expected one of `basicUi`, `quiet`, `passive`"},
      {{{"endpoints", {"http://updates.example/u"}}, {"pubkey", "k"}},
       "the updater endpoint `http://updates.example/u` does not use https; set "
       "`dangerousInsecureTransportProtocol` to allow it"},
      {{{"endpoints", {"http://127.evil.example/u"}}, {"pubkey", "k"}},
       "the updater endpoint `http://127.evil.example/u` does not use https; set "
       "`dangerousInsecureTransportProtocol` to allow it"},
      {{{"endpoints", {"http://evillocalhost/u"}}, {"pubkey", "k"}},
       "the updater endpoint `http://evillocalhost/u` does not use https; set "
       "`dangerousInsecureTransportProtocol` to allow it"},
      {{{"endpoints", {"http://localhost.evil.example/u"}}, {"pubkey", "k"}},
       "the updater endpoint `http://localhost.evil.example/u` does not use https; set "
       "`dangerousInsecureTransportProtocol` to allow it"},
      {json(nullptr), "invalid updater settings: expected an object"},
  };
  for (const auto& [j, text] : failures) {
    auto u = make_updater(j, env);
    ASSERT_FALSE(u) << j.dump();
    EXPECT_EQ(u.error().message, text);
  }
  // The dangerous flag lets plain http through to a host that is not loopback.
  EXPECT_TRUE(make_updater({{"endpoints", {"http://updates.example/u"}},
                            {"pubkey", "k"},
                            {"dangerousInsecureTransportProtocol", true}},
                           env));
  // Loopback by IPv4 address, by name and by IPv6 address is taken over plain http without the
  // flag.
  for (const char* loopback : {"http://127.0.0.1:8417/u", "http://localhost:8417/u", "http://[::1]/u"}) {
    EXPECT_TRUE(make_updater({{"endpoints", {loopback}}, {"pubkey", "k"}}, env)) << loopback;
  }
  // An empty program path fails in make_updater itself, before any check.
  env.executable.clear();
  EXPECT_EQ(make_updater({{"endpoints", {"https://localhost/u"}}, {"pubkey", "k"}}, env).error().message,
            "could not find the program's own path");
}

TEST(UpdaterEndpoint, Placeholders) {
  // A default UpdateTarget fills in windows, x86_64 and nsis.
  UpdateTarget t;
  // Placeholders are replaced both written out and percent-encoded as %7B%7B and %7D%7D, which is
  // how the URL parser leaves them in a path.
  EXPECT_EQ(fill_endpoint_template("https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
                                   "%7B%7Bbundle_type%7D%7D?v={{current_version}}&t={{target}}-{{arch}}-{{bundle_type}}",
                                   "0.1.1", t),
            "https://h/windows/x86_64/0.1.1/nsis?v=0.1.1&t=windows-x86_64-nsis");
  // The + of build metadata is encoded as %2B in the filled-in version.
  EXPECT_EQ(fill_endpoint_template("https://h/u?v={{current_version}}", "1.0.0+build.1", t),
            "https://h/u?v=1.0.0%2Bbuild.1");
  EXPECT_EQ(fill_endpoint_template("https://h/desktop/updates/latest.json", "0.1.1", t),
            "https://h/desktop/updates/latest.json");
  // Without a package kind, bundle_type becomes unknown and only the plain platform key is looked
  // up.
  t.package_kind.reset();
  EXPECT_EQ(fill_endpoint_template("https://h/{{bundle_type}}", "0.1.1", t), "https://h/unknown");
  EXPECT_EQ(platform_keys(t), std::vector<std::string>{"windows-x86_64"});
  EXPECT_EQ(platform_keys(UpdateTarget{}), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));

  // Templates go through the URL parser first, which encodes braces in the path.
  auto s = UpdaterSettings::from_json({{"endpoints", {"https://h/{{target}}/latest.json?v={{current_version}}"}},
                                       {"pubkey", "k"}});
  ASSERT_TRUE(s);
  // The braces were encoded in the path but not in the query, and both forms are filled in.
  EXPECT_EQ(fill_endpoint_template(s->endpoints[0], "0.1.1", UpdateTarget{}), "https://h/windows/latest.json?v=0.1.1");
}

TEST(UpdaterVersions, Precedence) {
  const std::vector<std::string> ascending = {"0.1.0",         "0.1.1-alpha",   "0.1.1-alpha.1", "0.1.1-alpha.beta",
                                              "0.1.1-beta.2",  "0.1.1-beta.11", "0.1.1-rc.1",    "0.1.1",
                                              "0.1.1+1",       "0.1.1+2",       "0.1.1+10",      "0.1.1+a",
                                              "0.1.2-beta.1",  "0.2.0",         "1.0.0"};
  // Every pair is compared, including each version with itself, and must order as its positions
  // do. Build metadata counts here: numeric parts compare numerically (+2 before +10) and come
  // before alphanumeric ones (+10 before +a).
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = SemVer::parse(ascending[i]);
      auto b = SemVer::parse(ascending[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compare_versions(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(UpdaterDates, Rfc3339) {
  // Accepted: lower-case t and z, a leap day, second 60, fractions to nanoseconds, and offsets.
  for (const char* ok : {"2026-12-15T18:00:00Z", "2026-12-15t18:00:00z", "2024-02-29T00:00:00+14:00",
                         "2026-01-01T23:59:60Z", "2026-01-01T00:00:00.123456789-05:30"}) {
    EXPECT_TRUE(check_rfc3339(ok)) << ok;
  }
  // Refused: a date alone, a space for T, month 13, February 29 of a non-leap year, hour 24, no
  // offset, a dot without digits, an offset without a colon, and trailing text.
  for (const char* bad : {"2026-12-15", "2026-12-15 18:00:00Z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T18:00:00", "2026-12-15T18:00:00.Z",
                          "2026-12-15T18:00:00+0100", "2026-12-15T18:00:00Zx", "yesterday"}) {
    EXPECT_FALSE(check_rfc3339(bad)) << bad;
  }
}

TEST(UpdaterDownload, ContentLength) {
  // A leading + and surrounding spaces are taken; UINT64_MAX is the largest value, and one more
  // overflows and is refused. A minus sign, hex and inner spaces are refused too.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"123", 123}, {"+123", 123}, {" 42 ", 42}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
      {"12a", std::nullopt}, {"1 2", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(http::parse_content_length(text), value) << text;
  EXPECT_EQ(download_status_text(404), "`Download request failed with status: 404 Not Found`");
  // A status with no known reason phrase gets <unknown status code>.
  EXPECT_EQ(download_status_text(599), "`Download request failed with status: 599 <unknown status code>`");
}

// A shell script padded to 300,026 bytes, so a download takes many reads while staying below the 1
// MiB cap the hostile-server test sets.
const std::string script_installer = "#!/bin/sh\necho installed\n" + std::string(300000, '#') + "\n";

TEST_P(UpdaterTest, InstallHandsTheVerifiedFileToTheLauncher) {
  publish(script_installer);
  auto launcher = std::make_shared<RecordingLauncher>(events_);
  UpdaterEnvironment e = env();
  // The second argument must reach the installer, quoted, after /ARGS.
  e.args = {"/opt/kestovar/kestovar-desktop", "kestovardesktop://auth-callback?code=1"};
  e.launcher = launcher;
  auto updater = make_updater(settings({"/latest.json"}), e);
  ASSERT_TRUE(updater);
  auto offer = updater->check_update();
  ASSERT_TRUE(offer && offer->has_value());

  std::uint64_t received = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  int finished = 0;
  auto r = install_update(
      **offer,
      [&](std::size_t n, std::optional<std::uint64_t> total) {
        EXPECT_EQ(finished, 0);
        received += n;
        totals.push_back(total);
      },
      [&] { ++finished; });
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(received, script_installer.size());
  EXPECT_EQ(finished, 1);
  ASSERT_FALSE(totals.empty());
  // Content-Length was sent, so every progress call knows the total.
  for (const auto& t : totals) EXPECT_EQ(t, script_installer.size());
  EXPECT_EQ(accept_["/dl/installer"], "application/octet-stream");
  // The launcher starts before the exit hook and the exit, so the app quits only once the
  // installer has been started.
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "exit hook", "exit 0"}));

  ASSERT_EQ(launcher->commands.size(), 1u);
  const auto& cmd = launcher->commands[0];
  EXPECT_EQ(launcher->installer_content, script_installer);
  // The installer is named after the app and the offered version. It sits in a folder of its own,
  // with a generated suffix, under the temporary folder, and that folder is open to its owner
  // alone.
  EXPECT_EQ(cmd.installer.filename(), "Kestovar Desktop-0.2.0-installer.exe");
  std::string folder = cmd.installer.parent_path().filename().string();
  EXPECT_TRUE(folder.starts_with("Kestovar Desktop-0.2.0-updater-")) << folder;
  EXPECT_GT(folder.size(), std::string("Kestovar Desktop-0.2.0-updater-").size());
  EXPECT_EQ(cmd.installer.parent_path().parent_path(), temp_);
  EXPECT_EQ(cmd.parameters, R"(/P /UPDATE /R /ARGS "kestovardesktop://auth-callback?code=1")");
  EXPECT_EQ((fs::status(cmd.installer.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST(UpdaterNotes, ClippedForThePrompt) {
  const std::string snowmen = "\xE2\x98\x83\xE2\x98\x83\xE2\x98\x83";  // three 3-byte sequences
  // Notes are cut at the byte limit or the line limit, whichever is reached first, and an ellipsis
  // is added only when something was cut. With 7 bytes, a third 3-byte snowman would end at byte
  // 9, so two are kept. A trailing line feed after two lines starts a third, so it counts as cut.
  const struct {
    std::string notes;
    std::size_t bytes, lines;
    std::string expected;
  } cases[] = {
      {"Faster.", 2000, 30, "Faster."},
      {"", 2000, 30, ""},
      {"abcdef", 6, 30, "abcdef"},
      {"abcdefg", 6, 30, "abcdef\u2026"},
      {snowmen, 7, 30, "\xE2\x98\x83\xE2\x98\x83\u2026"},  // no sequence is cut in two
      {"one\ntwo\nthree", 2000, 2, "one\ntwo\u2026"},
      {"one\ntwo\n", 2000, 2, "one\ntwo\u2026"},
      {"one\ntwo", 2000, 2, "one\ntwo"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_dialog_text(c.notes, c.bytes, c.lines), c.expected) << c.notes;
}

TEST_P(UpdaterTest, HugeNotesReachTheOfferClipped) {
  json m = manifest_with("0.2.0");
  m["notes"] = std::string(200000, 'n');
  route("/m.json", {200, m.dump()});
  auto r = check({"/m.json"});
  ASSERT_TRUE(r && r->has_value());
  // 200,000 bytes of notes become 2000 bytes plus the ellipsis.
  EXPECT_EQ((*r)->notes, std::string(2000, 'n') + "\u2026");
}

// Hostile or broken servers: every exchange ends with an error, and the client holds far less than the
// server tries to send.
TEST_P(UpdaterTest, HostileServersEndWithAnErrorAndBoundedMemory) {
  using testing::RawServer;
  // Each flood offers 96 MiB, and bound is a third of that. A client that kept the whole flood in
  // memory, or that read until the server had written it all, fails the checks.
  constexpr std::uint64_t flood = 96ull << 20;
  constexpr std::uint64_t bound = 32ull << 20;
  publish(script_installer);

  // Streams the body only if the head went through; a client that already hung up ends the script
  // early.
  const auto answer = [](std::string head, std::uint64_t body, bool chunked) {
    return [head, body, chunked](RawServer& server, int fd) {
      if (server.send_all(fd, head)) server.stream(fd, body, chunked);
    };
  };
  // Sends head and body, then keeps the connection open without sending anything more.
  const auto stall = [](std::string head, std::string body) {
    return [head, body](RawServer& server, int fd) {
      if (server.send_all(fd, head + body)) server.hold(fd);
    };
  };
  struct Case {
    std::string name;
    bool download;  // else the check
    RawServer::Script script;
    std::string error;  // a part of the error text
    std::chrono::milliseconds deadline = std::chrono::seconds(60);  // of the check and, before scaling, the download
  };
  // After the head, sends one x every 50 ms: never idle for the 2 s timeout, yet far too slow for
  // any deadline.
  const auto drip_body = [](std::string head) {
    return [head](RawServer& server, int fd) {
      if (server.send_all(fd, head)) server.drip(fd, "x", std::chrono::milliseconds(50));
    };
  };
  // Content-Length and chunked framing together: the declared length still bounds the chunked
  // body. Without framing, only the declared 1000 bytes are read, and they fail the signature. A
  // declared length far beyond any disk is refused before any body is read. A 404 with a huge body
  // reports the status without reading the body.
  const std::vector<Case> cases = {
      {"oversized manifest", false,
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", flood, true),
       "error reading response body: the body is longer than 262144 bytes"},
      // One byte over the manifest's limit, sent whole, declared or not.
      {"manifest one byte over its limit, declared", false,
       [](RawServer& server, int fd) {
         server.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 262145\r\n\r\n" + std::string(262145, ' '));
       },
       "error reading response body: the body is longer than 262144 bytes"},
      {"manifest one byte over its limit, chunked", false,
       [](RawServer& server, int fd) {
         // The manifest limit is 262144 bytes, so 262145 is one over; 40001 is 262145 in hex, the
         // chunk-size line.
         server.send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n" +
                                 std::string(262145, ' ') + "\r\n0\r\n\r\n");
       },
       "error reading response body: the body is longer than 262144 bytes"},
      {"oversized manifest, declared", false,
       answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(flood) + "\r\n\r\n", flood, false),
       "error reading response body: the body is longer than 262144 bytes"},
      {"manifest stalled before the head", false, stall("", ""), "/latest.json): nothing arrived for 2000 ms"},
      {"manifest stalled in the body", false, stall("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", "{\"ver"),
       "error reading response body: nothing arrived for 2000 ms"},
      {"download past its Content-Length", true,
       answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nTransfer-Encoding: chunked\r\n\r\n", flood, true),
       "error reading response body: the body runs past its Content-Length of 1000 bytes"},
      {"download past its Content-Length, unframed", true,
       answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", flood, false),
       "The signature verification failed"},
      {"download past the size limit", true,
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", flood, true),
       "error reading response body: the body is longer than 1048576 bytes"},
      {"download stalled in the body", true,
       stall("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", std::string(1000, 'x')),
       "error reading response body: nothing arrived for 2000 ms"},
      {"download shorter than its Content-Length", true,
       [](RawServer& server, int fd) { server.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n#!"); },
       "error reading response body: "},
      {"download larger than the free disk space", true,
       answer("HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\n", flood, false),
       "not enough free disk space for the download: it needs 4611686018427387904 bytes, "},
      {"download refused with an endless body", true,
       answer("HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(flood) + "\r\n\r\n", flood, false),
       "`Download request failed with status: 404 Not Found`"},
      {"manifest with an endless header line", false, answer("HTTP/1.1 200 OK\r\nX-Filler: ", flood, false),
       "error sending request for url (http://127.0.0.1:"},
      {"manifest with endless header lines", false,
       [](RawServer& server, int fd) {
         // Header lines of 4 KB are sent without a pause, so the head grows without bound unless
         // the client caps it.
         if (server.send_all(fd, "HTTP/1.1 200 OK\r\n")) server.drip(fd, "X-Filler: " + std::string(4000, 'x') + "\r\n", {});
       },
       "error sending request for url (http://127.0.0.1:"},
      // A head that never ends is bounded like silence, however slowly it drips in.
      {"manifest head dripping in", false,
       [](RawServer& server, int fd) {
         if (server.send_all(fd, "HTTP/1.1 200 OK\r\n")) server.drip(fd, "X: y\r\n", std::chrono::milliseconds(200));
       },
       "/latest.json): nothing arrived for 2000 ms"},
      // However it drips, a check ends at its deadline, and a download at its deadline grown by its size
      // (300,000 bytes at 1 MiB a second: 286 ms more). Where the head must come first, the deadline
      // leaves a fetch process seconds to start on a busy machine under the sanitizers.
      {"manifest dripping past its deadline", false, drip_body("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"),
       "error reading response body: the transfer did not end within 3000 ms", std::chrono::milliseconds(3000)},
      {"manifest head held past its deadline", false, stall("", ""),
       "/latest.json): the transfer did not end within 1000 ms", std::chrono::milliseconds(1000)},
      {"download dripping past its deadline", true, drip_body("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n"),
       "error reading response body: the transfer did not end within 3286 ms", std::chrono::milliseconds(3000)},
      {"download without a length dripping past its deadline", true,
       drip_body("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"),
       "error reading response body: the transfer did not end within 3000 ms", std::chrono::milliseconds(3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer hostile(c.script);
    UpdaterEnvironment e = env();
    // Small limits for the test: 2 s idle, a 1 MiB download cap, a 1 MiB-a-second minimum rate,
    // and the case's deadline for both the check and the download.
    e.limits.idle_timeout = std::chrono::seconds(2);
    e.limits.max_download_bytes = 1 << 20;
    e.limits.manifest_deadline = e.limits.download_deadline = c.deadline;
    e.limits.download_min_rate = 1 << 20;
    e.launcher = std::make_shared<RecordingLauncher>(events_);
    // Peak RSS only grows, so the difference is whatever this case raised the peak by.
    const std::uint64_t before = peak_rss_bytes();
    Result<void> outcome;
    if (c.download) {
      auto updater = make_updater(settings({"/latest.json"}), e);
      ASSERT_TRUE(updater);
      auto offer = updater->check_update();
      ASSERT_TRUE(offer && offer->has_value());
      UpdateOffer o = **offer;
      // The offer comes from the signed manifest on the loopback server, and only its download URL
      // is moved to the hostile one.
      o.download_url = hostile.url("/dl/installer");
      outcome = install_update(o, nullptr, nullptr);
    } else {
      auto updater = make_updater(settings({hostile.url("/latest.json")}), e);
      ASSERT_TRUE(updater);
      auto offer = updater->check_update();
      outcome = offer ? Result<void>() : Result<void>(offer.error());
    }
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find(c.error), std::string::npos) << outcome.error().message;
    EXPECT_LT(peak_rss_bytes() - before, bound);
    EXPECT_LT(hostile.bytes_sent(), bound);  // a body that is not wanted is dropped, never drained
    // Each failed exchange leaves the temporary folder empty.
    EXPECT_TRUE(temp_entries().empty());
  }
  EXPECT_TRUE(events_.empty());  // no installer was started
}

// A body that comes in pieces, each within the idle time but all of them taking longer than it and
// longer than the download's deadline before its size counts, arrives whole and is installed.
TEST_P(UpdaterTest, ABodyInSlowPiecesArrivesWhole) {
  publish(script_installer);
  const std::string content = script_installer;
  testing::RawServer slow([content](testing::RawServer& server, int fd) {
    if (!server.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n")) return;
    // 300,026 / 6 + 1 is 50,005 bytes, so the body goes in six pieces, each after a 600 ms pause;
    // the 1500 ms idle limit is never reached.
    const std::size_t piece = content.size() / 6 + 1;
    for (std::size_t at = 0; at < content.size(); at += piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      if (!server.send_all(fd, std::string_view(content).substr(at, piece))) return;
    }
  });
  UpdaterEnvironment e = env();
  // The deadline before the size counts leaves a fetch process seconds to start on a busy machine
  // under the sanitizers; the pieces take some 3.6 s in all.
  e.limits.idle_timeout = std::chrono::milliseconds(1500);
  // On its own, 2.5 s is shorter than the 3.6 s the pieces take. The size's share at the minimum
  // rate, 300,026 / 65,536 s or about 4.6 s, brings the deadline to about 7.1 s.
  e.limits.download_deadline = std::chrono::milliseconds(2500);
  e.limits.download_min_rate = 64 * 1024;  // 300 KB: some 4.6 s more
  auto launcher = std::make_shared<RecordingLauncher>(events_);
  e.launcher = launcher;
  auto updater = make_updater(settings({"/latest.json"}), e);
  ASSERT_TRUE(updater);
  auto offer = updater->check_update();
  ASSERT_TRUE(offer && offer->has_value());
  UpdateOffer o = **offer;
  o.download_url = slow.url("/dl/installer");
  auto r = install_update(o, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(launcher->installer_content, content);
}

// Requests go where the system's proxy settings send them: the endpoint's name resolves nowhere,
// only the proxy answers.
TEST_P(UpdaterTest, RequestsGoThroughTheSystemProxy) {
  if (!GetParam().proxy_from_environment) GTEST_SKIP() << "this transport's proxy is not set from here";
  publish(script_installer);
  const std::string manifest = routes_["/latest.json"].body;
  // Answers any request with the manifest, whatever URL the request names.
  testing::RawServer proxy([manifest](testing::RawServer& server, int fd) {
    server.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) + "\r\n\r\n" + manifest);
  });
  // .invalid names never resolve, so the manifest can only come through the proxy; plain http to
  // such a host needs the dangerous flag.
  json s = settings({"http://updates.example.invalid/latest.json"});
  s["dangerousInsecureTransportProtocol"] = true;
  auto updater = make_updater(s, env());
  ASSERT_TRUE(updater) << updater.error().message;
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  auto r = updater->check_update();
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->has_value());
}

// A certificate that the system does not trust is refused, also with only the host check turned off;
// only dangerousAcceptInvalidCerts lets it through. Nothing but http and https is fetched.
TEST_P(UpdaterTest, TlsIsCheckedAndOnlyHttpIsSpoken) {
  testing::make_loopback_certificate(dir_.path());
  testing::TlsLoopbackServer tls((dir_.path() / "cert.pem").string().c_str(),
                                 (dir_.path() / "key.pem").string().c_str());
  publish(script_installer);
  const std::string manifest = routes_["/latest.json"].body;
  tls.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  tls.start();
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"dangerousAcceptInvalidHostnames", false}, {"dangerousAcceptInvalidCerts", true}};
  for (const auto& [flag, accepted] : cases) {
    SCOPED_TRACE(flag ? flag : "no flag");
    json s = settings({tls.url("/latest.json")});
    // Each case builds fresh settings, so a flag does not carry into the next case.
    if (flag) s[flag] = true;
    auto updater = make_updater(s, env());
    ASSERT_TRUE(updater) << updater.error().message;
    auto r = updater->check_update();
    if (accepted) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with("error sending request for url (" + tls.url("/latest.json") + "): "))
          << r.error().message;
    }
  }

  UpdateOffer offer = offer_from_check();
  // A file URL is refused before anything is read, and no installer is started.
  offer.download_url = "file:///etc/passwd";
  auto installed = install_update(offer, nullptr, nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "error sending request for url (file:///etc/passwd): only http and https are fetched");
  EXPECT_TRUE(events_.empty());
}

// A redirect from https down to http is refused, for the check and for the download; others are followed.
TEST_P(UpdaterTest, NoRedirectFromHttpsToHttp) {
  testing::make_loopback_certificate(dir_.path());
  testing::TlsLoopbackServer tls((dir_.path() / "cert.pem").string().c_str(),
                                 (dir_.path() / "key.pem").string().c_str());
  publish(script_installer);
  const std::string manifest = routes_["/latest.json"].body;
  // /hop redirects to /secure.json on the same TLS server, /secure.json serves the manifest, and
  // every other path is redirected to the same path on the plain server.
  tls.server().Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/hop") {
      res.set_redirect(tls.url("/secure.json"), 301);
    } else if (req.path == "/secure.json") {
      res.set_content(manifest, "application/json");
    } else {
      res.set_redirect(server_.url(req.path), 302);
    }
  });
  tls.start();
  const auto check_via = [&](const std::string& endpoint) {
    json s = settings({endpoint});
    // Invalid certificates are accepted, so only the redirect rule decides each outcome.
    s["dangerousAcceptInvalidCerts"] = true;
    auto updater = make_updater(s, env());
    EXPECT_TRUE(updater) << updater.error().message;
    return updater->check_update();
  };
  const auto refusal = [&](const std::string& path) {
    return "error following redirect for url (" + tls.url(path) + "): refused a redirect from https to http (" +
           server_.url(path) + ")";
  };

  auto r = check_via(tls.url("/latest.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, refusal("/latest.json"));
  // The plain server was never asked, because the redirect was refused before it was followed.
  EXPECT_EQ(hits("/latest.json"), 0);

  UpdateOffer offer = offer_from_check();
  // The offer's config is copied before it is changed, leaving the config the check made as it
  // was.
  auto config = std::make_shared<UpdaterConfig>(*offer.config);
  config->settings.dangerous_accept_invalid_certs = true;
  offer.config = config;
  offer.download_url = tls.url("/dl/installer");
  auto installed = install_update(offer, nullptr, nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, refusal("/dl/installer"));
  EXPECT_EQ(hits("/dl/installer"), 0);
  EXPECT_TRUE(temp_entries().empty());

  // A redirect from https to https is followed.
  r = check_via(tls.url("/hop"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->has_value());
  route("/moved", {302, "", false, server_.url("/latest.json")});
  // A redirect from http to http is followed.
  r = check_via(server_.url("/moved"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->has_value());

  // A redirect loop ends after ten hops.
  route("/loop", {307, "", false, "/loop"});
  r = check_via(server_.url("/loop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error following redirect for url (" + server_.url("/loop") + "): too many redirects");
  // The first request plus ten followed redirects make 11 hits, and the next redirect is refused.
  EXPECT_EQ(hits("/loop"), 11);
}

TEST_P(UpdaterTest, ChunkedDownloadHasNoTotal) {
  // With chunked set, the body goes without a Content-Length, in chunks of up to 7000 bytes.
  publish(script_installer, "0.2.0", Route{200, "", true});
  auto offer = offer_from_check();
  UpdateOffer o = offer;
  std::vector<std::optional<std::uint64_t>> totals;
  std::uint64_t received = 0;
  // Writes the body to the given path and returns the number of bytes written.
  auto data = download_update(
      o, temp_ / "download",
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        received += n;
        totals.push_back(t);
      },
      nullptr);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, script_installer.size());
  EXPECT_EQ(testing::read_text(temp_ / "download"), script_installer);
  EXPECT_EQ(received, script_installer.size());
  // More than one progress call, since the body arrives in chunks.
  ASSERT_GT(totals.size(), 1u);
  for (const auto& t : totals) EXPECT_EQ(t, std::nullopt);
}

TEST_P(UpdaterTest, FailuresAfterTheYesLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string content;
    int status = 200;
    std::string manifest_version = "0.2.0";
    std::string tamper;  // "file" flips a served byte after signing
    std::optional<std::string> launcher_failure;
    std::string error;
    bool exit_hook_ran = false;
  };
  const std::vector<Case> cases = {
      {"download 404", script_installer, 404, "0.2.0", "", std::nullopt,
       "`Download request failed with status: 404 Not Found`"},
      {"tampered file", script_installer, 200, "0.2.0", "file", std::nullopt, "The signature verification failed"},
      {"zip archive", "PK\x03\x04" + std::string(1000, 'z'), 200, "0.2.0", "", std::nullopt,
       "invalid updater binary format"},
      // The clean-up (which lets the single-instance guard go) waits for a started installer.
      {"launcher fails", script_installer, 200, "0.2.0", "", "could not start", "could not start", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    publish(c.content, c.manifest_version);
    // Replaces the download route that publish just set.
    if (c.status != 200) route("/dl/installer", {c.status, "gone"});
    if (c.tamper == "file") {
      std::string changed = c.content;
      // Byte 100 lies in the '#' padding, so the file still reads as a script and only the
      // signature check fails.
      changed[100] ^= 1;
      route("/dl/installer", {200, changed});
    }
    auto offer = offer_from_check();
    UpdaterEnvironment e = env();
    auto launcher = std::make_shared<RecordingLauncher>(events_, c.launcher_failure);
    // A copy of the offer with a config of its own, so this case's launcher is used.
    auto o = offer;
    auto config = std::make_shared<UpdaterConfig>(*o.config);
    config->env.launcher = launcher;
    o.config = config;
    auto r = install_update(o, nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(temp_entries().empty());
    // The exit hook runs only after a started installer, and no case reaches the exit itself.
    EXPECT_EQ(std::find(events_.begin(), events_.end(), "exit hook") != events_.end(), c.exit_hook_ran);
    EXPECT_EQ(std::find(events_.begin(), events_.end(), "exit 0"), events_.end());
  }

  // A temporary folder that cannot be made gives the system's text.
  publish(script_installer);
  auto o = offer_from_check();
  auto config = std::make_shared<UpdaterConfig>(*o.config);
  // Two missing levels mean the download's folder cannot be made, and the system's message comes
  // through unchanged.
  config->env.temp_dir = dir_.path() / "missing" / "deeper";
  o.config = config;
  auto r = install_update(o, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST_P(UpdaterTest, LinuxLauncherEndToEnd) {
  fs::path record = dir_.path() / "argv.txt";
  // The installer writes its arguments one per line to a .part file and then renames it, so the
  // record is never seen half-written.
  std::string installer = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() +
                          ".part\"\nmv \"" + record.string() + ".part\" \"" + record.string() + "\"\n";
  publish(installer);
  UpdaterEnvironment e = env();
  // An argument with a space and one with quotes must each arrive as a single, unchanged argument.
  e.args = {"/opt/kestovar/kestovar-desktop", "two words", "kestovardesktop://auth-callback?code=\"q\""};
  e.launcher = std::make_shared<LinuxInstallerLauncher>();
  auto updater = make_updater(settings({"/latest.json"}), e);
  ASSERT_TRUE(updater);
  auto offer = updater->check_update();
  ASSERT_TRUE(offer && offer->has_value());
  auto r = install_update(**offer, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(events_, (std::vector<std::string>{"exit hook", "exit 0"}));
  int status = 0;
  ::waitpid(-1, &status, 0);
  EXPECT_EQ(testing::read_text(record),
            "/P\n/UPDATE\n/R\n/ARGS\ntwo words\nkestovardesktop://auth-callback?code=\"q\"\n");
  EXPECT_EQ(temp_entries().size(), 2u);  // the folder and the installer stay after a start

  // An installer whose start fails is removed with its folder.
  fs::remove_all(temp_);
  fs::create_directory(temp_);
  events_.clear();
  // A #! line naming an interpreter that does not exist makes the start fail with ENOENT.
  publish("#!/nonexistent/interpreter\n");
  offer = updater->check_update();
  ASSERT_TRUE(offer && offer->has_value());
  r = install_update(**offer, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(temp_entries().empty());
  // The start failed, so neither the exit hook nor the exit ran.
  EXPECT_TRUE(events_.empty());
}


class MakeRelease : public ::testing::TestWithParam<testing::TransportCase> {};

// The release script's output is what the updater reads: its key setting, manifest and signature.
TEST_P(MakeRelease, ReleaseIsAcceptedByTheUpdater) {
  TempDir dir;
  fs::path installer = dir.path() / "Kestovar Desktop_0.2.0_x64-setup.exe";
  testing::write_text(installer, script_installer);
  testing::LoopbackServer server;
  fs::path updates = dir.path() / "updates";
  fs::create_directory(updates);
  // The output folder is served at /desktop/updates, so the manifest's download URL, built from
  // --base-url, points back to this server.
  ASSERT_TRUE(server.server().set_mount_point("/desktop/updates", updates.string()));
  server.start();

  fs::path out = dir.path() / "pubkey.txt";
  // The script prints the key setting on standard output, which is captured in pubkey.txt.
  std::string cmd = testing::shell_quote(std::string(KQ_SOURCE_DIR) + "/tools/make-release") + " --key-dir " +
                    testing::shell_quote((dir.path() / "keys").string()) + " --installer " +
                    testing::shell_quote(installer.string()) + " --version 0.2.0 --notes 'Say \"hi\"' --out " +
                    testing::shell_quote(updates.string()) + " --base-url " + server.url("/desktop/updates/") + " > " +
                    testing::shell_quote(out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string pubkey = testing::read_text(out);
  ASSERT_FALSE(pubkey.empty());
  pubkey.pop_back();  // the line feed
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(testing::base64(testing::read_text(dir.path() / "keys" / "minisign.pub")), pubkey);

  UpdaterEnvironment e;
  e.running_version = "0.1.1";
  e.executable = "/opt/kestovar/kestovar-desktop";
  e.target.host = HostSystem::gnu_linux;
  e.transport = GetParam().make();
  e.temp_dir = dir.path();
  std::vector<std::string> events;
  auto launcher = std::make_shared<RecordingLauncher>(events);
  e.launcher = launcher;
  // No exit hook is set, so the events are only the start and the exit.
  e.exit_process = [&](int code) { events.push_back("exit " + std::to_string(code)); };
  auto updater = make_updater(
      {{"endpoints", {server.url("/desktop/updates/latest.json")}}, {"pubkey", pubkey}, {"windows", {{"installMode", "passive"}}}},
      e);
  ASSERT_TRUE(updater) << updater.error().message;
  auto offer = updater->check_update();
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.2.0");
  EXPECT_EQ((*offer)->notes, "Say \"hi\"");
  // The space in the installer's file name is percent-encoded in the URL.
  EXPECT_EQ((*offer)->download_url, server.url("/desktop/updates/Kestovar%20Desktop_0.2.0_x64-setup.exe"));
  auto r = install_update(**offer, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(launcher->installer_content, script_installer);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "exit 0"}));

  // The trusted comment names the version: the same file offered as another release is refused.
  std::string manifest = testing::read_text(updates / "latest.json");
  auto j = json::parse(manifest);
  // Only the manifest's version changes; the file and its signature stay as the script made them.
  j["version"] = "0.3.0";
  testing::write_text(updates / "latest.json", j.dump());
  offer = updater->check_update();
  ASSERT_TRUE(offer && offer->has_value());
  r = install_update(**offer, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("The update was signed for version 0.2.0 but the update endpoint "
                                            "announced version 0.3.0."))
      << r.error().message;
}

// Every UpdaterTest and MakeRelease test runs once per transport, named by transport_name.
INSTANTIATE_TEST_SUITE_P(Transports, UpdaterTest, ::testing::ValuesIn(testing::http_transports()),
                         testing::transport_name);
INSTANTIATE_TEST_SUITE_P(Transports, MakeRelease, ::testing::ValuesIn(testing::http_transports()),
                         testing::transport_name);

}  // namespace
}  // namespace kq
