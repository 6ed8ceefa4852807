// The auth backend stand-in over real HTTP on loopback, with the site's clock set by hand.
#include <gtest/gtest.h>
#include <kq/site_settings.h>

#include <nlohmann/json.hpp>
#include <mutex>
#include <regex>
#include <set>

#include "site_harness.h"

namespace kq::site::testing {
namespace {

// The home URL's origin, which the site always accepts: "http://localhost:8417" in the default build.
std::string home_origin() {
  std::string_view home = kq::site::home_url;
  return std::string(home.substr(0, home.find('/', home.find("//") + 2)));
}

using Json = nlohmann::json;

// The challenge was computed apart from this code, with Python's hashlib and base64 modules.
const std::string verifier = "dBjftJeZ4CVP-mJ92K1s-eTwVyE5bFh6CSQXKoTnG8w";
// authorize sends `challenge` by default and exchange sends `verifier`, so only this pair ends in
// a session.
const std::string challenge = "l4PnEkP8cgc8a8pKTS72g1wzkPPYzBoh1PrCt4Y9CnM";

// Percent-encodes every byte except letters, digits and "-_.~", as upper-case %XX: "a b/" becomes
// "a%20b%2F". The buffer holds the three characters plus snprintf's terminating null.
std::string encode(const std::string& text) {
  std::string out;
  char buf[4];
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// status stays 0 when no answer arrived. text keeps the raw body for failure messages even when it
// is not JSON.
struct Answer {
  int status = 0;
  Json body;
  httplib::Headers headers;
  std::string text;
};

class Auth : public ::testing::Test {
 protected:
  TempDir dir;
  // Each test gets its own folder and site. restart() destroys the site and opens a new one on the
  // same data folder, so only what the site saved there carries over.
  std::unique_ptr<LocalSite> site = std::make_unique<LocalSite>(dir / "data");

  void restart() {
    site.reset();
    site = std::make_unique<LocalSite>(dir / "data");
  }

  static Answer answer(const httplib::Result& res) {
    Answer a;
    if (!res) return a;
    a.status = res->status;
    a.headers = res->headers;
    a.text = res->body;
    // allow_exceptions is false, so a body that is not JSON, such as a page, leaves a discarded
    // value instead of throwing.
    a.body = Json::parse(res->body, nullptr, false);
    return a;
  }

  Answer post(const std::string& path, const std::string& body,
              httplib::Headers headers = {{"apikey", anon_key}}) {
    return answer(site->client().Post(path.c_str(), headers, body, "application/json"));
  }
  Answer token(const std::string& grant, const Json& body) {
    return post("/auth/v1/token?grant_type=" + grant, body.dump());
  }
  Answer password(const std::string& email, const std::string& pw) {
    return token("password", {{"email", email}, {"password", pw}});
  }
  Answer user(const std::string& access_token) {
    return answer(site->client().Get(
        "/auth/v1/user", {{"apikey", anon_key}, {"Authorization", "Bearer " + access_token}}));
  }
  // Sent as the page sends it: a bodyless POST with no content type.
  Answer logout(const std::string& access_token, const std::string& scope = "local") {
    // The raw request carries no content type, which the client library would otherwise add.
    // Content-Length: 0 marks the empty body.
    std::string raw = raw_exchange(
        site->port(), "POST /auth/v1/logout?scope=" + scope +
                          " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\napikey: " +
                          anon_key + "\r\nAuthorization: Bearer " + access_token +
                          "\r\nContent-Length: 0\r\n\r\n");
    Answer a;
    // The status code is characters 9 to 11 of "HTTP/1.1 204 ...". The size check skips an empty
    // or cut answer.
    if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
    auto body = raw.find("\r\n\r\n");
    a.text = body == std::string::npos ? "" : raw.substr(body + 4);
    a.body = Json::parse(a.text, nullptr, false);
    return a;
  }

  // The status must appear twice: as the HTTP status and as "code" in the body.
  static void expect_error(const Answer& a, int status, const std::string& code,
                           const std::string& msg) {
    EXPECT_EQ(a.status, status) << a.text;
    EXPECT_EQ(a.body.value("code", 0), status) << a.text;
    EXPECT_EQ(a.body.value("error_code", ""), code) << a.text;
    EXPECT_EQ(a.body.value("msg", ""), msg) << a.text;
  }

  // The provider page for a sign-in flow, or the refusal.
  Answer authorize(const std::string& redirect_to, const std::string& code_challenge = challenge,
                   const std::string& method = "s256", const std::string& provider = "google") {
    std::string path = "/auth/v1/authorize?provider=" + provider + "&redirect_to=" +
                       encode(redirect_to) + "&code_challenge=" + code_challenge +
                       "&code_challenge_method=" + method;
    return answer(site->client().Get(path.c_str()));
  }

  // Returns empty when the page has no flow field, so a submit that follows is refused.
  static std::string flow_of(const Answer& page) {
    std::smatch m;
    std::regex re("name=\"flow\" value=\"([^\"]+)\"");
    if (!std::regex_search(page.text, m, re)) return {};
    return m[1];
  }
  static std::string account_of(const Answer& page, const std::string& email) {
    std::smatch m;
    // The email goes into the pattern as it is, where "." matches any character. That is enough
    // for the test addresses.
    std::regex re("name=\"user_id\" value=\"([^\"]+)\"><span class=\"name\">[^<]*</span>"
                  "<span class=\"email\">" + email + "</span>");
    if (!std::regex_search(page.text, m, re)) return {};
    return m[1];
  }
  // Submits the provider page's form; status and the Location header as sent.
  struct Choice {
    int status = 0;
    std::string location;
  };
  Choice choose(const std::string& form) {
    // Sent raw so that the 303 and its Location come back exactly as sent, not followed by the
    // client.
    std::string answer = raw_exchange(
        site->port(), "POST /auth/v1/authorize HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n" + form);
    Choice c;
    if (answer.size() > 12) c.status = std::stoi(answer.substr(9, 3));
    c.location = raw_header(answer, "Location");
    return c;
  }
  // Runs the provider page and returns where it sends the browser.
  std::string sign_in_with_google(const std::string& redirect_to, const std::string& email) {
    Answer page = authorize(redirect_to);
    EXPECT_EQ(page.status, 200) << page.text;
    Choice done = choose("flow=" + flow_of(page) + "&user_id=" + account_of(page, email));
    EXPECT_EQ(done.status, 303);
    return done.location;
  }
  static std::string code_in(const std::string& location) {
    // Takes everything after the first "code=", so the code must be the last parameter:
    // "x?code=abc" gives "abc".
    auto at = location.find("code=");
    return at == std::string::npos ? std::string() : location.substr(at + 5);
  }
  Answer exchange(const std::string& code, const std::string& code_verifier = verifier) {
    return token("pkce", {{"auth_code", code}, {"code_verifier", code_verifier}});
  }

  // Every test starts with one confirmed account that has a name and one unconfirmed account
  // without one.
  void SetUp() override {
    site->store().add_user("ada@example.test", "correct horse", true, "Ada Lovelace");
    site->store().add_user("new@example.test", "unconfirmed1", false, "");
  }
};

TEST_F(Auth, EveryCallNeedsTheAnonKey) {
  std::string wrong = anon_key;
  // Changing the last character to 'A', or to 'B' if it already is 'A', always gives a key that
  // differs from the real one.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Case {
    httplib::Headers headers;
    std::string message;
  } cases[] = {
      {{}, "No API key found in request"},
      {{{"apikey", wrong}}, "Invalid API key"},
      {{{"apikey", anon_key.substr(1)}}, "Invalid API key"},
      {{{"apikey", ""}}, "No API key found in request"},
  };
  for (const Case& c : cases) {
    // The unknown path also gets 401, so the key is checked before the path is routed.
    for (const std::string path : {"/auth/v1/token?grant_type=password", "/auth/v1/logout",
                                   "/auth/v1/user", "/auth/v1/unknown"}) {
      auto res = path == "/auth/v1/user" ? site->client().Get(path.c_str(), c.headers)
                                         : site->client().Post(path.c_str(), c.headers, "{}",
                                                               "application/json");
      Answer a = answer(res);
      EXPECT_EQ(a.status, 401) << path;
      EXPECT_EQ(a.body.value("message", ""), c.message) << path << " " << a.text;
    }
  }
  // With the key the same calls reach the backend and get its own answers.
  expect_error(password("ada@example.test", "wrong"), 400, "invalid_credentials",
               "Invalid login credentials");
  expect_error(post("/auth/v1/unknown", "{}"), 404, "not_found", "Not Found");
}

TEST_F(Auth, AnswersPreflightAndCorsOnlyForTheSitesOwnOrigins) {
  // Built by hand because the preflight needs OPTIONS with the request-method and request-headers
  // fields.
  auto preflight = [&](const std::string& origin) {
    httplib::Request req;
    req.method = "OPTIONS";
    req.path = "/auth/v1/token?grant_type=password";
    req.headers = {{"Origin", origin},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "apikey,content-type"}};
    return site->client().send(req);
  };
  // The site's own origin, the home URL's origin and localhost with the site's port are each
  // echoed back as the allowed origin.
  for (const std::string& origin : {site->origin(), home_origin(),
                                   "http://localhost:" + std::to_string(site->port())}) {
    auto res = preflight(origin);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_NE(res->get_header_value("Access-Control-Allow-Headers").find("apikey"),
              std::string::npos);
    EXPECT_NE(res->get_header_value("Access-Control-Allow-Methods").find("POST"),
              std::string::npos);
  }
  auto foreign = preflight("https://evil.example");
  ASSERT_TRUE(foreign);
  // A foreign origin still gets an answer, but without the allow header, so a browser refuses it.
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  // An actual call, not only its preflight, also gets the allow header for its origin.
  auto call = site->client().Post("/auth/v1/token?grant_type=password",
                                  {{"apikey", anon_key}, {"Origin", site->origin()}},
                                  R"({"email":"ada@example.test","password":"correct horse"})",
                                  "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
  EXPECT_EQ(call->get_header_value("Access-Control-Allow-Origin"), site->origin());
}

TEST_F(Auth, PasswordGrantGivesASessionInTheBackendsShape) {
  // Spaces and capitals in the address are ignored for sign-in, and the user is reported under the
  // normalized address.
  Answer a = password("  Ada@Example.TEST ", "correct horse");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["token_type"], "bearer");
  EXPECT_EQ(a.body["expires_in"], 3600);
  // The session ends 3600 seconds after the site's clock at sign-in.
  EXPECT_EQ(a.body["expires_at"], site->now + 3600);
  EXPECT_GE(a.body["access_token"].get<std::string>().size(), 40u);
  EXPECT_GE(a.body["refresh_token"].get<std::string>().size(), 40u);
  EXPECT_NE(a.body["access_token"], a.body["refresh_token"]);
  const Json& u = a.body["user"];
  EXPECT_EQ(u["email"], "ada@example.test");
  EXPECT_EQ(u["aud"], "authenticated");
  EXPECT_EQ(u["email_confirmed_at"], u["confirmed_at"]);
  EXPECT_TRUE(u["email_confirmed_at"].is_string());
  EXPECT_EQ(u["app_metadata"]["provider"], "email");
  EXPECT_EQ(u["user_metadata"]["full_name"], "Ada Lovelace");
  EXPECT_EQ(u["user_metadata"]["name"], "Ada Lovelace");

  Answer me = user(a.body["access_token"]);
  ASSERT_EQ(me.status, 200) << me.text;
  EXPECT_EQ(me.body["id"], u["id"]);
  EXPECT_EQ(me.body["email"], "ada@example.test");

  // At 3599 seconds the token still works and at 3600 it is expired, so a token is good only while
  // the clock is below expires_at.
  site->now += 3599;
  EXPECT_EQ(user(a.body["access_token"]).status, 200);
  site->now += 1;
  expect_error(user(a.body["access_token"]), 403, "bad_jwt",
               "invalid JWT: unable to parse or verify signature, token has invalid claims: token "
               "is expired");
  expect_error(user("not-a-token"), 403, "bad_jwt",
               "invalid JWT: unable to parse or verify signature, token is malformed");
  Answer no_bearer = answer(site->client().Get("/auth/v1/user", {{"apikey", anon_key}}));
  expect_error(no_bearer, 401, "no_authorization", "This endpoint requires a Bearer token");
}

TEST_F(Auth, PasswordGrantRefusalsUseTheBackendsErrors) {
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string msg;
  } cases[] = {
      {R"({"email":"ada@example.test","password":"wrong"})", 400, "invalid_credentials",
       "Invalid login credentials"},
      {R"({"email":"ada@example.test","password":" correct horse"})", 400, "invalid_credentials",
       "Invalid login credentials"},
      {R"({"email":"nobody@example.test","password":"correct horse"})", 400,
       "invalid_credentials", "Invalid login credentials"},
      {R"({"email":"new@example.test","password":"wrong"})", 400, "invalid_credentials",
       "Invalid login credentials"},
      {R"({"email":"new@example.test","password":"unconfirmed1"})", 400, "email_not_confirmed",
       "Email not confirmed"},
      {R"({"password":"correct horse"})", 400, "validation_failed", "missing email or phone"},
      {R"({"email":"ada@example.test","password":7})", 400, "bad_json",
       "Could not read request body: password must be a string"},
      {R"({"email":)", 400, "bad_json", "Could not parse request body as JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expect_error(post("/auth/v1/token?grant_type=password", c.body), c.status, c.code, c.msg);
  }
  // An unknown grant type is refused even with an empty body.
  expect_error(token("client_credentials", Json::object()), 400, "validation_failed",
               "unsupported_grant_type");
}

TEST_F(Auth, RefreshTokensWorkOnceAndAReuseAfterTheIntervalEndsTheSession) {
  Answer first = password("ada@example.test", "correct horse");
  ASSERT_EQ(first.status, 200);
  site->now += 100;
  // The refresh at t=100 spends the first token and hands out a new pair for the same user.
  Answer second = token("refresh_token", {{"refresh_token", first.body["refresh_token"]}});
  ASSERT_EQ(second.status, 200) << second.text;
  EXPECT_NE(second.body["refresh_token"], first.body["refresh_token"]);
  EXPECT_NE(second.body["access_token"], first.body["access_token"]);
  EXPECT_EQ(second.body["expires_at"], site->now + 3600);
  EXPECT_EQ(second.body["user"]["id"], first.body["user"]["id"]);
  EXPECT_EQ(user(second.body["access_token"]).status, 200);

  // The spent token comes back after the reuse interval: refused, and the session it belonged to is over.
  site->now += AuthStore::refresh_reuse_interval + 1;
  expect_error(token("refresh_token", {{"refresh_token", first.body["refresh_token"]}}), 400,
               "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  // Reusing the spent token ended the whole session, so even its successor is unknown now.
  expect_error(token("refresh_token", {{"refresh_token", second.body["refresh_token"]}}), 400,
               "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  EXPECT_EQ(user(second.body["access_token"]).status, 403);

  // A made-up token and a missing one are refused with different codes.
  expect_error(token("refresh_token", {{"refresh_token", "made-up"}}), 400,
               "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  expect_error(token("refresh_token", Json::object()), 400, "validation_failed",
               "Refresh Token is required");
}

TEST_F(Auth, AReuseInsideTheIntervalAnswersTheSessionsCurrentTokens) {
  Answer first = password("ada@example.test", "correct horse");
  ASSERT_EQ(first.status, 200);
  site->now += 100;
  Answer second = token("refresh_token", {{"refresh_token", first.body["refresh_token"]}});
  ASSERT_EQ(second.status, 200) << second.text;

  // A second tab with the same token a few seconds later gets the tokens the first one got.
  site->now += 4;
  Answer again = token("refresh_token", {{"refresh_token", first.body["refresh_token"]}});
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["access_token"], second.body["access_token"]);
  EXPECT_EQ(again.body["refresh_token"], second.body["refresh_token"]);
  EXPECT_EQ(again.body["expires_at"], second.body["expires_at"]);
  // expires_in counts from now to the expires_at set 4 seconds earlier, so it is 3596, not 3600.
  EXPECT_EQ(again.body["expires_in"], 3600 - 4);
  EXPECT_EQ(again.body["user"]["id"], first.body["user"]["id"]);

  // When the chain moved on meanwhile, the reuse gets its newest link, up to the interval's last second.
  Answer third = token("refresh_token", {{"refresh_token", second.body["refresh_token"]}});
  ASSERT_EQ(third.status, 200) << third.text;
  // The first token was spent at t=100, so the clock is now at 100 plus the interval, its last
  // accepted second. The reuse gets the newest pair in the chain, not the one it was first
  // exchanged for.
  site->now += AuthStore::refresh_reuse_interval - 4;
  Answer latest = token("refresh_token", {{"refresh_token", first.body["refresh_token"]}});
  ASSERT_EQ(latest.status, 200) << latest.text;
  EXPECT_EQ(latest.body["access_token"], third.body["access_token"]);
  EXPECT_EQ(latest.body["refresh_token"], third.body["refresh_token"]);
  EXPECT_EQ(user(latest.body["access_token"]).status, 200);

  // One second later the first token's reuse ends the session, current tokens included.
  site->now += 1;
  expect_error(token("refresh_token", {{"refresh_token", first.body["refresh_token"]}}), 400,
               "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  EXPECT_EQ(user(third.body["access_token"]).status, 403);
  // The session is over, so its newest refresh token is refused as well.
  EXPECT_EQ(token("refresh_token", {{"refresh_token", third.body["refresh_token"]}}).status, 400);
}

TEST_F(Auth, ConcurrentRefreshesWithOneTokenAllGetTheSameNewTokens) {
  Answer first = password("ada@example.test", "correct horse");
  ASSERT_EQ(first.status, 200);
  std::string body = Json{{"refresh_token", first.body["refresh_token"]}}.dump();
  std::mutex mutex;
  std::set<std::string> refresh_tokens;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Eight requests with one refresh token at once. All must succeed, and all must get one shared
  // pair.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto res = site->client().Post("/auth/v1/token?grant_type=refresh_token",
                                     {{"apikey", anon_key}}, body, "application/json");
      if (!res || res->status != 200) return;
      ++ok;
      std::lock_guard lock(mutex);
      refresh_tokens.insert(Json::parse(res->body)["refresh_token"].get<std::string>());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  ASSERT_EQ(refresh_tokens.size(), 1u) << "one new token pair, handed to every caller";
  // The shared pair still works, so no concurrent caller spent it.
  EXPECT_EQ(token("refresh_token", {{"refresh_token", *refresh_tokens.begin()}}).status, 200);
}

// Three separate sessions of the same user, each with its own tokens.
TEST_F(Auth, LogoutEndsOnlyTheNamedSessions) {
  Answer a = password("ada@example.test", "correct horse");
  Answer b = password("ada@example.test", "correct horse");
  Answer c = password("ada@example.test", "correct horse");
  // A bodyless POST without an Authorization header is refused before the scope is looked at.
  Answer none = answer(site->client().Post("/auth/v1/logout?scope=local", {{"apikey", anon_key}},
                                           "", "application/json"));
  expect_error(none, 401, "no_authorization", "This endpoint requires a Bearer token");
  expect_error(logout(a.body["access_token"], "everything"), 400, "validation_failed",
               "Unsupported logout scope \"everything\"");

  // An expired access token still names its session, so a late sign-out still ends it.
  site->now += 4000;
  EXPECT_EQ(logout(a.body["access_token"]).status, 204);
  expect_error(token("refresh_token", {{"refresh_token", a.body["refresh_token"]}}), 400,
               "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  // Session b is untouched by the local logout of a.
  Answer b2 = token("refresh_token", {{"refresh_token", b.body["refresh_token"]}});
  ASSERT_EQ(b2.status, 200);
  // A second logout with a's token fails because its session is gone.
  EXPECT_EQ(logout(a.body["access_token"]).status, 403);

  // A global logout ends every session of the user: b2's own, and c's, which was never named.
  EXPECT_EQ(logout(b2.body["access_token"], "global").status, 204);
  EXPECT_EQ(user(b2.body["access_token"]).status, 403);
  EXPECT_EQ(token("refresh_token", {{"refresh_token", c.body["refresh_token"]}}).status, 400);
}

TEST_F(Auth, GoogleSignInHandsOutASingleUseCodeBoundToTheChallenge) {
  // Both a web address and an app scheme are accepted as targets, and in both the code comes back
  // as "?code=".
  for (const std::string& redirect_to :
       {site->origin() + "/desktop/", std::string("kestovardesktop://auth-callback")}) {
    SCOPED_TRACE(redirect_to);
    std::string location = sign_in_with_google(redirect_to, "ada@example.test");
    ASSERT_EQ(location.rfind(redirect_to + "?code=", 0), 0u) << location;
    std::string code = code_in(location);

    // A well-formed verifier that does not match is refused without spending the code, so the
    // exchanges after it still work.
    expect_error(exchange(code, std::string(43, 'a')), 400, "bad_code_verifier",
                 "code challenge does not match previously saved code verifier");
    expect_error(exchange(code, ""), 400, "validation_failed",
                 "invalid request: both auth code and code verifier should be non-empty");
    Answer session = exchange(code);
    ASSERT_EQ(session.status, 200) << session.text;
    EXPECT_EQ(session.body["user"]["email"], "ada@example.test");
    EXPECT_EQ(session.body["token_type"], "bearer");
    EXPECT_EQ(user(session.body["access_token"]).status, 200);
    // A code gives one session only, and afterwards it is unknown.
    expect_error(exchange(code), 404, "flow_state_not_found",
                 "invalid flow state, no valid flow state found");
  }
  expect_error(exchange("never-issued"), 404, "flow_state_not_found",
               "invalid flow state, no valid flow state found");

  // A page can be submitted once only.
  Answer page = authorize(site->origin() + "/desktop/");
  std::string form = "flow=" + flow_of(page) + "&user_id=" + account_of(page, "ada@example.test");
  EXPECT_EQ(choose(form).status, 303);
  // The page's flow is spent by its first submit, so a second one finds nothing.
  EXPECT_EQ(choose(form).status, 404);
}

TEST_F(Auth, GoogleCodesAndPagesExpireAfterFiveMinutes) {
  std::string code = code_in(sign_in_with_google(site->origin() + "/desktop/", "ada@example.test"));
  // The second sign-in is 299 seconds after the first, so at the next second the first code is
  // exactly 300 seconds old and the fresh one is 1 second old.
  site->now += 299;
  std::string fresh = code_in(sign_in_with_google(site->origin() + "/desktop/", "ada@example.test"));
  site->now += 1;
  expect_error(exchange(code), 400, "flow_state_expired",
               "invalid flow state, flow state has expired");
  // The expired answer also removed the code, so asking again gets "not found".
  expect_error(exchange(code), 404, "flow_state_not_found",
               "invalid flow state, no valid flow state found");
  EXPECT_EQ(exchange(fresh).status, 200);

  Answer page = authorize(site->origin() + "/desktop/");
  site->now += 300;
  Choice late = choose("flow=" + flow_of(page) + "&user_id=" + account_of(page, "ada@example.test"));
  // A page submitted 300 seconds after it was shown is refused with no redirect.
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.location, "");
}

TEST_F(Auth, CancelSendsTheBrowserBackWithAnError) {
  Answer page = authorize("kestovardesktop://auth-callback");
  Choice cancelled = choose("flow=" + flow_of(page) + "&cancel=1");
  ASSERT_EQ(cancelled.status, 303);
  // The cancel goes back to the target with error fields, and the description is percent-encoded.
  EXPECT_EQ(cancelled.location,
            "kestovardesktop://auth-callback?error=access_denied&error_code=access_denied"
            "&error_description=Google%20sign-in%20was%20cancelled.");
  // Cancelling spends the page, so a later choice of account is refused.
  EXPECT_EQ(choose("flow=" + flow_of(page) + "&user_id=" + account_of(page, "ada@example.test"))
                .status,
            404);
}

TEST_F(Auth, ProviderPageEscapesWhatItShowsAndRefusesForeignTargets) {
  // An account whose name holds markup, to check what the page prints.
  site->store().add_user("mallory@example.test", "password1", true,
                         "<img src=x onerror=alert(1)>");
  std::string sneaky = site->origin() + "/desktop/?x=\"><script>alert(2)</script>";
  Answer page = authorize(sneaky);
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.text.find("<script"), std::string::npos);
  EXPECT_EQ(page.text.find("<img"), std::string::npos);
  EXPECT_NE(page.text.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(page.text.find("&quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  // The unconfirmed account is also offered on the page.
  EXPECT_NE(page.text.find("new@example.test"), std::string::npos);
  EXPECT_NE(page.text.find("Cancel"), std::string::npos);
  bool csp = false;
  for (auto& [k, v] : page.headers) csp |= k == "Content-Security-Policy";
  EXPECT_TRUE(csp);
  // The code goes back to that address with its odd characters encoded for the header.
  std::string location =
      choose("flow=" + flow_of(page) + "&user_id=" + account_of(page, "ada@example.test")).location;
  // Quotes and angle brackets are encoded while "(", ")" and "/" stay. The code is joined with "&"
  // because the target already has a "?".
  EXPECT_EQ(location.rfind(site->origin() + "/desktop/?x=%22%3E%3Cscript%3Ealert(2)%3C/script%3E&code=", 0), 0u)
      << location;

  std::string port = std::to_string(site->port());
  // Targets that only look like the site's are each refused: another host, a host starting with
  // the site's authority, user-info and backslash forms, the neighbouring port (port 2 when the
  // site is on 1), a scheme-relative URL, javascript:, the app scheme with an extra character or
  // another host, a header break, and an empty target.
  const std::string foreign[] = {
      "https://evil.example/desktop/",
      "http://127.0.0.1:" + port + ".evil.example/",
      "http://127.0.0.1:" + port + "@evil.example/",
      "http://127.0.0.1:" + port + "\\@evil.example/",
      "http://127.0.0.1:" + std::to_string(site->port() == 1 ? 2 : site->port() - 1) + "/",
      "//evil.example/",
      "javascript:alert(1)",
      "kestovardesktop://auth-callbackx",
      "kestovardesktop://evil",
      site->origin() + "/desktop/\r\nSet-Cookie: a=b",
      "",
  };
  for (const std::string& target : foreign) {
    Answer refused = authorize(target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_EQ(refused.body.value("error_code", ""), "validation_failed") << target;
  }
  // The home URL and the site's port under the name localhost are accepted.
  for (const std::string& allowed : {std::string(kq::site::home_url),
                                     "http://localhost:" + port + "/desktop/"}) {
    EXPECT_EQ(authorize(allowed).status, 200) << allowed;
  }
  // Refused in turn: the plain challenge method, an empty challenge, a too-short challenge, and a
  // provider other than google.
  EXPECT_EQ(authorize(site->origin() + "/desktop/", challenge, "plain").status, 400);
  EXPECT_EQ(authorize(site->origin() + "/desktop/", "").status, 400);
  EXPECT_EQ(authorize(site->origin() + "/desktop/", "short").status, 400);
  EXPECT_EQ(authorize(site->origin() + "/desktop/", challenge, "s256", "github").status, 400);
}

TEST_F(Auth, UnverifiedAccountsComeBackUnconfirmedFromGoogle) {
  std::string code = code_in(sign_in_with_google(site->origin() + "/desktop/", "new@example.test"));
  Answer session = exchange(code);
  ASSERT_EQ(session.status, 200) << session.text;
  // An account that was never confirmed gets no confirmation times, even through this provider.
  EXPECT_FALSE(session.body["user"].contains("email_confirmed_at"));
  EXPECT_FALSE(session.body["user"].contains("confirmed_at"));
  EXPECT_EQ(session.body["user"]["user_metadata"]["email_verified"], false);
}

TEST_F(Auth, SignUpMakesAnUnverifiedAccountThatItsLinkConfirms) {
  auto sign_up = [&](const std::string& email, const std::string& password, const std::string& name = "") {
    // Params are sent form-encoded, as the page's form sends them.
    return answer(site->client().Post("/signup/", httplib::Params{{"email", email}, {"password", password},
                                                                  {"name", name}}));
  };
  auto confirm_link = [](const Answer& page) {
    std::smatch m;
    // The token must use only letters, digits, "_" and "-", so it can stand in a URL without
    // encoding.
    std::regex re("class=\"confirm\" href=\"(/signup/confirm\\?token=[A-Za-z0-9_-]+)\"");
    return std::regex_search(page.text, m, re) ? std::string(m[1]) : std::string();
  };

  Answer form = answer(site->client().Get("/signup/"));
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.text.find("action=\"/signup/\""), std::string::npos);
  EXPECT_NE(form.headers.find("Content-Security-Policy"), form.headers.end());

  struct Refusal {
    std::string email, password;
    int status;
    std::string says;
  } refusals[] = {
      {"not-an-address", "long enough", 400, "Enter an e-mail address."},
      {"a<b>@example.test", "long enough", 400, "Enter an e-mail address."},
      {"grace@example.test", "short", 400, "The password needs at least 6 characters."},
      {" ADA@example.test", "another password", 409, "That email already has an account."},
  };
  for (const Refusal& r : refusals) {
    Answer a = sign_up(r.email, r.password, "<i>Grace</i>");
    EXPECT_EQ(a.status, r.status) << r.email;
    EXPECT_NE(a.text.find(r.says), std::string::npos) << a.text;
    EXPECT_EQ(a.text.find("<i>Grace</i>"), std::string::npos) << "the typed name comes back escaped";
  }
  // The refused sign-up with another password left the old password in place.
  EXPECT_EQ(password("ada@example.test", "correct horse").status, 200) << "an existing account stays as it was";
  EXPECT_EQ(password("ada@example.test", "another password").status, 400);

  Answer made = sign_up(" Grace@Example.test ", "analytical 1", "Grace");
  ASSERT_EQ(made.status, 200) << made.text;
  std::string link = confirm_link(made);
  ASSERT_FALSE(link.empty()) << made.text;
  // The account exists, but signing in waits for the link.
  expect_error(password("grace@example.test", "analytical 1"), 400, "email_not_confirmed", "Email not confirmed");

  EXPECT_EQ(answer(site->client().Get("/signup/confirm?token=made-up")).status, 400);
  // The link is 60 seconds old when it is used, well inside its lifetime.
  site->now += 60;
  Answer confirmed = answer(site->client().Get(link.c_str()));
  EXPECT_EQ(confirmed.status, 200);
  EXPECT_NE(confirmed.text.find("Your email is confirmed."), std::string::npos);
  EXPECT_EQ(answer(site->client().Get(link.c_str())).status, 400) << "a link works once";
  Answer signed_in = password("grace@example.test", "analytical 1");
  ASSERT_EQ(signed_in.status, 200) << signed_in.text;
  EXPECT_TRUE(signed_in.body["user"]["email_confirmed_at"].is_string());
  EXPECT_EQ(signed_in.body["user"]["user_metadata"]["name"], "Grace");

  // A link left for a day no longer works.
  std::string late = confirm_link(sign_up("late@example.test", "late password"));
  // Exactly one lifetime later the link is refused, and the account stays unconfirmed.
  site->now += AuthStore::confirmation_lifetime;
  EXPECT_EQ(answer(site->client().Get(late.c_str())).status, 400);
  expect_error(password("late@example.test", "late password"), 400, "email_not_confirmed", "Email not confirmed");
}

TEST_F(Auth, EverythingSurvivesARestartAndNoSecretIsStoredInTheClear) {
  Answer signed_in = password("ada@example.test", "correct horse");
  ASSERT_EQ(signed_in.status, 200);
  // A second session whose refresh token is spent right away, so its reuse is checked after the
  // restart.
  Answer spent = password("ada@example.test", "correct horse");
  Answer refreshed = token("refresh_token", {{"refresh_token", spent.body["refresh_token"]}});
  ASSERT_EQ(refreshed.status, 200);
  std::string code = code_in(sign_in_with_google("kestovardesktop://auth-callback", "ada@example.test"));
  restart();

  // The database and its write-ahead log are searched as raw bytes, so no token, code or password
  // may appear there as its own text.
  std::string db = read_text(dir / "data" / "site.db") + read_text(dir / "data" / "site.db-wal");
  for (const std::string& secret : {signed_in.body["access_token"].get<std::string>(),
                                   signed_in.body["refresh_token"].get<std::string>(), code,
                                   refreshed.body["access_token"].get<std::string>(),
                                   refreshed.body["refresh_token"].get<std::string>(),
                                   std::string("correct horse")}) {
    EXPECT_EQ(db.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(user(signed_in.body["access_token"]).status, 200);
  EXPECT_EQ(token("refresh_token", {{"refresh_token", signed_in.body["refresh_token"]}}).status, 200);
  // The spent token's reuse still finds its successor after the restart.
  EXPECT_EQ(token("refresh_token", {{"refresh_token", spent.body["refresh_token"]}}).body["refresh_token"],
            refreshed.body["refresh_token"]);
  EXPECT_EQ(exchange(code).status, 200);
  EXPECT_EQ(password("ada@example.test", "correct horse").status, 200);
}

}  // namespace
}  // namespace kq::site::testing
