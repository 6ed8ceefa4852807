#include "auth_api.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "ascii.h"
#include "core/percent_encoding.h"
#include "crypto.h"
#include "html.h"
#include "json_body.h"
#include "small_body.h"

namespace kq::site {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view prefix = "/auth/v1/";

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The backend's usual error body.
void send_error(httplib::Response& res, int status, std::string_view error_code,
                std::string_view msg) {
  send_json(res, status,
            Json{{"code", status}, {"error_code", std::string(error_code)}, {"msg", std::string(msg)}});
}

std::string iso_time(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

Json user_json(const User& user) {
  Json metadata = Json::object();
  if (!user.name.empty()) {
    metadata["full_name"] = user.name;
    metadata["name"] = user.name;
  }
  metadata["email"] = user.email;
  metadata["email_verified"] = user.email_confirmed_at.has_value();
  metadata["sub"] = user.id;

  Json out{{"id", user.id}, {"aud", "authenticated"}, {"role", "authenticated"},
           {"email", user.email}};
  if (user.email_confirmed_at) out["email_confirmed_at"] = iso_time(*user.email_confirmed_at);
  out["phone"] = "";
  if (user.email_confirmed_at) out["confirmed_at"] = iso_time(*user.email_confirmed_at);
  if (user.last_sign_in_at) out["last_sign_in_at"] = iso_time(*user.last_sign_in_at);
  out["app_metadata"] = Json{{"provider", "email"}, {"providers", Json::array({"email"})}};
  out["user_metadata"] = metadata;
  out["identities"] = Json::array();
  out["created_at"] = iso_time(user.created_at);
  out["updated_at"] = iso_time(user.updated_at);
  out["is_anonymous"] = false;
  return out;
}

Json session_json(const IssuedSession& s) {
  return Json{{"access_token", s.access_token}, {"token_type", "bearer"},
              {"expires_in", s.expires_in},     {"expires_at", s.expires_at},
              {"refresh_token", s.refresh_token}, {"user", user_json(s.user)}};
}


bool starts_with_ci(const std::string& text, const std::string& head) {
  return text.size() >= head.size() && ascii_lower(text.substr(0, head.size())) == ascii_lower(head);
}

// The string fields a grant needs, from a JSON object body. False (with the error sent) otherwise.
bool read_fields(const httplib::Request& req, httplib::Response& res,
                 std::initializer_list<std::pair<const char*, std::string*>> fields) {
  auto read = read_json_body(req.body);
  if (auto* problem = std::get_if<JsonBodyProblem>(&read)) {
    if (*problem == JsonBodyProblem::too_large) {
      send_error(res, 413, "request_too_large", "Request body too large");
    } else {
      send_error(res, 400, "bad_json", "Could not parse request body as JSON");
    }
    return false;
  }
  const Json& body = std::get<Json>(read);
  if (!body.is_object()) {
    send_error(res, 400, "bad_json", "Could not parse request body as JSON: expected an object");
    return false;
  }
  for (auto [name, target] : fields) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) {
      send_error(res, 400, "bad_json",
                 std::string("Could not read request body: ") + name + " must be a string");
      return false;
    }
    *target = it->get<std::string>();
  }
  return true;
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  if (!starts_with_ci(header, "bearer ")) return std::nullopt;
  std::string token = header.substr(7);
  token.erase(0, token.find_first_not_of(' '));
  while (!token.empty() && token.back() == ' ') token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

// Percent-encodes everything but the unreserved characters, like encodeURIComponent.
std::string encode_component(std::string_view text) {
  static constexpr PercentEncodeSet set = percent_encode_set(" !\"#$%&'()*+,/:;<=>?@[\\]^`{|}");
  return percent_encode(text, set);
}

// Characters that may not stand raw in a Location header value are percent-encoded.
std::string header_safe(std::string_view url) {
  static constexpr PercentEncodeSet set = percent_encode_set(" \"<>`{}|^");
  return percent_encode(url, set);
}

std::string with_query(const std::string& url, const std::string& query) {
  std::string base = url;
  std::string fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  char separator = base.find('?') == std::string::npos ? '?' : '&';
  if (!base.empty() && (base.back() == '?' || base.back() == '&')) separator = '\0';
  std::string out = base;
  if (separator) out += separator;
  out += query;
  out += fragment;
  return header_safe(out);
}

bool valid_pkce_text(const std::string& text) {
  // RFC 7636: 43 to 128 characters of [A-Z] [a-z] [0-9] "-" "." "_" "~".
  if (text.size() < 43 || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

void redirect(httplib::Response& res, const std::string& location) {
  res.status = 303;
  res.set_header("Location", location);
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
}

std::string provider_page(const std::string& flow_id, const std::string& redirect_to,
                          const std::vector<User>& users) {
  std::string html = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
<title>Sign in with Google</title>
<style>
body{margin:0;font:15px/1.45 system-ui,sans-serif;background:#f1f3f4;color:#202124}
main{max-width:420px;margin:8vh auto;background:#fff;border-radius:10px;padding:28px 32px;box-shadow:0 1px 4px #0003}
h1{font-size:22px;font-weight:500;margin:0 0 4px}
.to{margin:0 0 4px;color:#444;overflow-wrap:anywhere}
.note{margin:0 0 18px;color:#777;font-size:13px}
ul{list-style:none;margin:0 0 18px;padding:0}
li{border-top:1px solid #e3e3e3}
li:last-child{border-bottom:1px solid #e3e3e3}
.acct{display:block;width:100%;text-align:left;background:none;border:0;padding:10px 6px;cursor:pointer;font:inherit}
.acct:hover,.acct:focus{background:#f5f7fa}
.acct span{display:block}
.email{color:#5f6368;font-size:13px}
.tag{color:#b3261e;font-size:12px}
.cancel{font:inherit;padding:8px 18px;border-radius:6px;border:1px solid #dadce0;background:#fff;cursor:pointer}
</style>
</head>
<body>
<main>
<h1>Choose an account</h1>
)";
  html += "<p class=\"to\">to continue to <strong>" + escape_html(redirect_to) + "</strong></p>\n";
  html += "<p class=\"note\">Local stand-in for Google sign-in: pick a test account.</p>\n";
  html += "<form method=\"post\" action=\"/auth/v1/authorize\">\n";
  html += "<input type=\"hidden\" name=\"flow\" value=\"" + escape_html(flow_id) + "\">\n";
  if (users.empty()) {
    html += "<p>No test accounts yet. Add one with <code>kq-site add-user</code>.</p>\n";
  } else {
    html += "<ul>\n";
    for (const User& u : users) {
      html += "<li><button class=\"acct\" type=\"submit\" name=\"user_id\" value=\"" +
              escape_html(u.id) + "\"><span class=\"name\">" +
              escape_html(u.name.empty() ? u.email : u.name) + "</span><span class=\"email\">" +
              escape_html(u.email) + "</span>";
      if (!u.email_confirmed_at) html += "<span class=\"tag\">not verified</span>";
      html += "</button></li>\n";
    }
    html += "</ul>\n";
  }
  html += "<button class=\"cancel\" type=\"submit\" name=\"cancel\" value=\"1\">Cancel</button>\n";
  html += "</form>\n</main>\n</body>\n</html>\n";
  return html;
}

}  // namespace

std::string session_body(const IssuedSession& session) { return session_json(session).dump(); }

bool redirect_allowed(const std::string& redirect_to, const std::vector<std::string>& origins) {
  if (redirect_to.empty()) return false;
  for (unsigned char c : redirect_to) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  if (redirect_to == desktop_redirect) return true;
  if (redirect_to.rfind(std::string(desktop_redirect) + "?", 0) == 0) return true;
  for (const std::string& origin : origins) {
    // The origin must end where the path begins, so "http://localhost:8417.evil" or
    // "http://localhost:8417@evil" never pass.
    if (ascii_lower(redirect_to) == ascii_lower(origin)) return true;
    if (starts_with_ci(redirect_to, origin + "/")) return true;
  }
  return false;
}

void AuthApi::install(httplib::Server& server) {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind(prefix, 0) != 0) return httplib::Server::HandlerResponse::Unhandled;

    std::string origin = req.get_header_value("Origin");
    bool known_origin = !origin.empty() && std::find(config_.web_origins.begin(),
                                                     config_.web_origins.end(),
                                                     origin) != config_.web_origins.end();
    if (known_origin) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    if (req.method == "OPTIONS") {
      if (known_origin) {
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers",
                       "apikey, authorization, content-type, x-client-info");
        res.set_header("Access-Control-Max-Age", "600");
      }
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }

    // The authorize page is a browser navigation, which carries no key.
    if (req.path == "/auth/v1/authorize") return httplib::Server::HandlerResponse::Unhandled;
    if (req.get_header_value("apikey").empty()) {
      send_json(res, 401,
                Json{{"message", "No API key found in request"},
                     {"hint", "No `apikey` request header or url param was found."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!constant_time_equal(req.get_header_value("apikey"), config_.anon_key)) {
      send_json(res, 401,
                Json{{"message", "Invalid API key"},
                     {"hint", "Double check your `anon` or `service_role` API key."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post("/auth/v1/token", small_body([this](const httplib::Request& req, httplib::Response& res) {
    std::string grant = req.get_param_value("grant_type");
    if (grant == "password") {
      std::string email, password;
      if (!read_fields(req, res, {{"email", &email}, {"password", &password}})) return;
      if (normalize_email(email).empty()) {
        send_error(res, 400, "validation_failed", "missing email or phone");
        return;
      }
      auto result = store_.sign_in_with_password(email, password);
      if (auto* s = std::get_if<IssuedSession>(&result)) {
        send_json(res, 200, session_json(*s));
      } else if (std::get<PasswordFailure>(result) == PasswordFailure::email_not_confirmed) {
        send_error(res, 400, "email_not_confirmed", "Email not confirmed");
      } else {
        send_error(res, 400, "invalid_credentials", "Invalid login credentials");
      }
    } else if (grant == "refresh_token") {
      std::string token;
      if (!read_fields(req, res, {{"refresh_token", &token}})) return;
      if (token.empty()) {
        send_error(res, 400, "validation_failed", "Refresh Token is required");
        return;
      }
      auto result = store_.refresh(token);
      if (auto* s = std::get_if<IssuedSession>(&result)) {
        send_json(res, 200, session_json(*s));
      } else if (std::get<RefreshFailure>(result) == RefreshFailure::already_used) {
        send_error(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
      } else {
        send_error(res, 400, "refresh_token_not_found",
                   "Invalid Refresh Token: Refresh Token Not Found");
      }
    } else if (grant == "pkce") {
      std::string code, verifier;
      if (!read_fields(req, res, {{"auth_code", &code}, {"code_verifier", &verifier}})) return;
      if (code.empty() || verifier.empty()) {
        send_error(res, 400, "validation_failed",
                   "invalid request: both auth code and code verifier should be non-empty");
        return;
      }
      auto result = store_.exchange_code(code, verifier);
      if (auto* s = std::get_if<IssuedSession>(&result)) {
        send_json(res, 200, session_json(*s));
        return;
      }
      switch (std::get<CodeFailure>(result)) {
        case CodeFailure::not_found:
          send_error(res, 404, "flow_state_not_found",
                     "invalid flow state, no valid flow state found");
          break;
        case CodeFailure::expired:
          send_error(res, 400, "flow_state_expired", "invalid flow state, flow state has expired");
          break;
        case CodeFailure::bad_verifier:
          send_error(res, 400, "bad_code_verifier",
                     "code challenge does not match previously saved code verifier");
          break;
      }
    } else {
      send_error(res, 400, "validation_failed", "unsupported_grant_type");
    }
  }));

  server.Get("/auth/v1/user", [this](const httplib::Request& req, httplib::Response& res) {
    auto token = bearer_token(req);
    if (!token) {
      send_error(res, 401, "no_authorization", "This endpoint requires a Bearer token");
      return;
    }
    auto result = store_.user_for_access_token(*token);
    if (auto* user = std::get_if<User>(&result)) {
      send_json(res, 200, user_json(*user));
    } else if (std::get<TokenFailure>(result) == TokenFailure::expired) {
      send_error(res, 403, "bad_jwt",
                 "invalid JWT: unable to parse or verify signature, token has invalid claims: "
                 "token is expired");
    } else {
      send_error(res, 403, "bad_jwt",
                 "invalid JWT: unable to parse or verify signature, token is malformed");
    }
  });

  server.Post("/auth/v1/logout", small_body([this](const httplib::Request& req, httplib::Response& res) {
    auto token = bearer_token(req);
    if (!token) {
      send_error(res, 401, "no_authorization", "This endpoint requires a Bearer token");
      return;
    }
    std::string scope_text = req.has_param("scope") ? req.get_param_value("scope") : "global";
    LogoutScope scope;
    if (scope_text == "global") {
      scope = LogoutScope::global;
    } else if (scope_text == "local") {
      scope = LogoutScope::local;
    } else if (scope_text == "others") {
      scope = LogoutScope::others;
    } else {
      send_error(res, 400, "validation_failed",
                 "Unsupported logout scope \"" + scope_text + "\"");
      return;
    }
    if (!store_.logout(*token, scope)) {
      send_error(res, 403, "bad_jwt",
                 "invalid JWT: unable to parse or verify signature, token is malformed");
      return;
    }
    res.status = 204;
  }));

  server.Get("/auth/v1/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::string provider = req.get_param_value("provider");
    std::string redirect_to = req.get_param_value("redirect_to");
    std::string challenge = req.get_param_value("code_challenge");
    std::string method = ascii_lower(req.get_param_value("code_challenge_method"));
    if (provider != "google") {
      send_error(res, 400, "validation_failed", "Unsupported provider: provider is not enabled");
      return;
    }
    if (!redirect_allowed(redirect_to, config_.web_origins)) {
      send_error(res, 400, "validation_failed", "redirect_to is not an allowed redirect URL");
      return;
    }
    if (challenge.empty() || method != "s256") {
      send_error(res, 400, "validation_failed",
                 "PKCE flow requires code_challenge and code_challenge_method s256");
      return;
    }
    if (!valid_pkce_text(challenge)) {
      send_error(res, 400, "validation_failed", "code challenge has to be between 43 and 128 "
                                                "characters of the URL-safe alphabet");
      return;
    }
    std::string flow_id = store_.start_flow(challenge, redirect_to);
    send_page_headers(res);
    res.status = 200;
    res.set_content(provider_page(flow_id, redirect_to, store_.users()), "text/html; charset=utf-8");
  });

  server.Post("/auth/v1/authorize", small_body([this](const httplib::Request& req, httplib::Response& res) {
    std::string flow_id = req.get_param_value("flow");
    auto flow = flow_id.empty() ? std::nullopt : store_.pending_flow(flow_id);
    if (!flow) {
      send_error(res, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
      return;
    }
    if (req.has_param("cancel") || !req.has_param("user_id")) {
      store_.cancel_flow(flow_id);
      redirect(res, with_query(flow->redirect_to,
                               "error=access_denied&error_code=access_denied&error_description=" +
                                   encode_component("Google sign-in was cancelled.")));
      return;
    }
    auto code = store_.approve_flow(flow_id, req.get_param_value("user_id"));
    if (!code) {
      send_error(res, 404, "user_not_found", "User not found");
      return;
    }
    redirect(res, with_query(flow->redirect_to, "code=" + encode_component(*code)));
  }));

  auto not_found = [](const httplib::Request&, httplib::Response& res) {
    send_error(res, 404, "not_found", "Not Found");
  };
  server.Get(R"(/auth/v1/.*)", not_found);
  server.Post(R"(/auth/v1/.*)", small_body(not_found));
  server.Put(R"(/auth/v1/.*)", small_body(not_found));
  server.Delete(R"(/auth/v1/.*)", small_body(not_found));
}

}  // namespace kq::site
