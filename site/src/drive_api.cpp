/*
 * Registers the Drive's HTTP routes on an httplib server and turns DriveStore results into JSON
 * answers. Most routes pass through `authed`, which adds the CORS header for a listed origin,
 * resolves the bearer token to a user and turns an escaping exception into a 500. Routes that take
 * a body are also wrapped by small_body, and chunk uploads by streamed_body. Each handler reads
 * its JSON through Fields, which keeps only the first problem, and sends either the DriveFailure
 * or the value through `answer`. Listings are serialised by hand into one string, and file bodies
 * are streamed from disk one piece at a time.
 */
#include "drive_api.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "ascii.h"
#include "auth_api.h"
#include "core/percent_encoding.h"
#include "json_body.h"
#include "small_body.h"
#include "static_files.h"

namespace kq::site {

namespace {

using Json = nlohmann::ordered_json;
using httplib::Request;
using httplib::Response;

// With the charset named, the server library leaves the answer uncompressed: its Brotli encoder costs
// tens of milliseconds per answer, far more than the bytes it saves on the way to the page.
constexpr const char* json_type = "application/json; charset=utf-8";

void send_json_text(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(text, json_type);
}

void send_json(Response& res, int status, const Json& body) { send_json_text(res, status, body.dump()); }

void send_failure(Response& res, const DriveFailure& failure) {
  send_json(res, failure.status, Json{{"message", failure.message}});
}

// Whole seconds go through gmtime_r and strftime, and the millisecond remainder is appended as
// three digits and a Z. For example, 1234 ms ends in ":01.234Z".
std::string iso_time_ms(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(out + n, sizeof out - n, ".%03dZ", static_cast<int>(ms % 1000));
  return out;
}

// Listings can hold tens of thousands of nodes, so their JSON is written straight into the answer.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void append_node(std::string& out, const DriveNode& n) {
  out += "{\"id\":";
  append_string(out, n.id);
  out += ",\"name\":";
  append_string(out, n.name);
  // One literal carries both the kind value and the key of the mime member that follows it.
  out += n.folder ? ",\"kind\":\"folder\",\"mime\":" : ",\"kind\":\"file\",\"mime\":";
  if (n.mime) {
    append_string(out, *n.mime);
  } else {
    out += "null";
  }
  // The starred literal also closes the node object.
  out += ",\"size\":" + std::to_string(n.size) + ",\"updatedAt\":\"" + iso_time_ms(n.updated_at_ms) +
         "\",\"starred\":" + (n.starred ? "true}" : "false}");
}

// {"items":[...] followed by `rest` (more members) and the closing brace.
void send_items(Response& res, const std::vector<DriveNode>& nodes, std::string_view rest = {}) {
  std::string out = "{\"items\":[";
  // About 160 bytes are reserved per node plus the tail, so the string rarely has to regrow for a
  // long listing.
  out.reserve(nodes.size() * 160 + rest.size() + 16);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ',';
    append_node(out, nodes[i]);
  }
  out += ']';
  // `rest` must begin with a comma, as the list route's ",\"path\":..." does.
  out += rest;
  out += '}';
  send_json_text(res, 200, out);
}

void send_node(Response& res, const DriveNode& n) {
  std::string out = "{\"node\":";
  append_node(out, n);
  out += '}';
  send_json_text(res, 200, out);
}

// Reads the fields of a JSON object body; the first problem found is kept for the answer.
class Fields {
 public:
  explicit Fields(const std::string& body) {
    // An empty body reads as an empty object, so a route whose members are all optional accepts
    // having no body at all.
    if (body.empty()) {
      body_ = Json::object();
      return;
    }
    auto read = read_json_body(body);
    if (auto* problem = std::get_if<JsonBodyProblem>(&read)) {
      if (*problem == JsonBodyProblem::too_large) {
        // Only an oversized body answers 413; every other reading problem becomes a 400 through
        // fail.
        problem_ = DriveFailure{413, "The request body is too large."};
      } else if (*problem == JsonBodyProblem::too_deep) {
        fail("The request body is nested too deeply.");
      } else {
        fail("The request body must be a JSON object.");
      }
      return;
    }
    body_ = std::move(std::get<Json>(read));
    // Valid JSON that is not an object, such as [1], is refused. find then returns null for every
    // key, because body_ is no object.
    if (!body_.is_object()) fail("The request body must be a JSON object.");
  }

  // A member whose value is null still counts as present. The PATCH route relies on this to tell
  // "parentId": null apart from no parentId.
  bool has(const char* key) const { return body_.is_object() && body_.contains(key); }

  // Text, or none when missing or null.
  std::optional<std::string> text(const char* key) {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    // A wrong type records a 400 and still returns none, so the caller checks problem() rather
    // than the value.
    if (!value->is_string()) {
      fail(std::string("“") + key + "” must be text.");
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  std::optional<std::int64_t> whole(const char* key) {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    // Only JSON integers pass: 3.0 and "3" are both refused.
    if (!value->is_number_integer()) {
      fail(std::string("“") + key + "” must be a whole number.");
      return std::nullopt;
    }
    return value->get<std::int64_t>();
  }

  std::optional<bool> flag(const char* key) {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_boolean()) {
      fail(std::string("“") + key + "” must be true or false.");
      return std::nullopt;
    }
    return value->get<bool>();
  }

  void fail(std::string message) {
    // Later failures are dropped, so the answer names the earliest problem in the order the
    // handler asked for fields.
    if (!problem_) problem_ = DriveFailure{400, std::move(message)};
  }
  const std::optional<DriveFailure>& problem() const { return problem_; }

 private:
  const Json* find(const char* key) const {
    if (!body_.is_object()) return nullptr;
    auto it = body_.find(key);
    return it == body_.end() ? nullptr : &*it;
  }

  Json body_;
  std::optional<DriveFailure> problem_;
};

// A media type as "type/subtype" of RFC 6838 characters, lower-cased; none for the empty text.
std::optional<std::string> media_type(const std::string& text, Fields& fields) {
  if (text.empty()) return std::nullopt;
  auto restricted = [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$&-^_.+", c) != nullptr;
  };
  std::size_t slash = text.find('/');
  // "text/" fails because nothing follows the slash, and "/html" fails because nothing precedes
  // it. "a/b/c" and "text/html; charset=utf-8" fail because '/', ';' and the space are not allowed
  // characters. "Text/HTML" passes and is returned as "text/html".
  bool valid = text.size() <= 255 && slash != std::string::npos && slash > 0 && slash + 1 < text.size() &&
               std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(slash), restricted) &&
               std::all_of(text.begin() + static_cast<std::ptrdiff_t>(slash) + 1, text.end(), restricted);
  if (!valid) {
    fields.fail("“" + text + "” is not a media type.");
    return std::nullopt;
  }
  return ascii_lower(text);
}

std::optional<std::string> bearer_token(const Request& req) {
  std::string header = req.get_header_value("Authorization");
  // The scheme is matched case-insensitively, so "Bearer x" and "bearer x" both work. Spaces
  // around the token are trimmed, and a header of "Bearer " alone gives none.
  if (header.size() < 7) return std::nullopt;
  if (ascii_lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
  std::string token = header.substr(7);
  token.erase(0, token.find_first_not_of(' '));
  while (!token.empty() && token.back() == ' ') token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::int64_t> parse_index(const std::string& text) {
  std::int64_t value = 0;
  // The whole text must be consumed: "3" gives 3, "-1" gives -1, and "", "3a" and "+1" give none.
  // What range an index may have is left to the store.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T, class Send>
void answer(Response& res, DriveResult<T>&& result, Send send) {
  if (auto* failure = std::get_if<DriveFailure>(&result)) {
    send_failure(res, *failure);
  } else {
    send(std::get<T>(result));
  }
}

void send_node(Response& res, DriveResult<DriveNode>&& result) {
  answer(res, std::move(result), [&](const DriveNode& n) { send_node(res, n); });
}

// The most bytes one content-provider call reads from disk: 1 MiB.
constexpr std::size_t stream_piece = 1 << 20;

}  // namespace

std::string content_disposition(bool inline_view, const std::string& name) {
  // The quoted form is for old clients only: ASCII with anything doubtful replaced.
  std::string fallback;
  for (unsigned char c : name) {
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' && c != ';';
    fallback += plain ? static_cast<char>(c) : '_';
  }
  static constexpr PercentEncodeSet set = percent_encode_set(" \"%'()*,/:;<=>?@[\\]{}");
  // The filename* form carries the full name, with the characters of the set percent-encoded.
  std::string encoded = percent_encode(name, set);
  return std::string(inline_view ? "inline" : "attachment") + "; filename=\"" + fallback +
         "\"; filename*=UTF-8''" + encoded;
}

void DriveApi::install(httplib::Server& server) {
  auto allow_origin = [this](const Request& req, Response& res) {
    std::string origin = req.get_header_value("Origin");
    // Only an exact match with a configured origin is echoed back. Vary: Origin keeps caches from
    // replaying that header to a different origin, and an unlisted origin gets no CORS header at
    // all.
    if (!origin.empty() && std::find(web_origins_.begin(), web_origins_.end(), origin) != web_origins_.end()) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
  };

  // Every call: the CORS answer, the bearer token's user, and a JSON answer for an unexpected fault.
  using Handler = std::function<void(const Request&, Response&, const User&)>;
  auto authed = [this, allow_origin](Handler handler) {
    return [this, allow_origin, handler](const Request& req, Response& res) {
      allow_origin(req, res);
      auto token = bearer_token(req);
      // A missing token, or an unknown or expired one, answers 401 before the handler runs.
      if (!token) {
        send_json(res, 401, Json{{"message", "Please sign in."}});
        return;
      }
      auto user = auth_.user_for_access_token(*token);
      if (auto* failure = std::get_if<TokenFailure>(&user)) {
        send_json(res, 401, Json{{"message", *failure == TokenFailure::expired ? "Your session has expired."
                                                                               : "Please sign in."}});
        return;
      }
      try {
        handler(req, res, std::get<User>(user));
      } catch (const std::exception& e) {
        std::cerr << "kq-site: " << req.method << " " << req.path << ": " << e.what() << std::endl;
        send_json(res, 500, Json{{"message", "Something went wrong on the Drive's side."}});
      }
    };
  };

  // Every preflight under /api/ answers 204. The allowed methods and headers are sent only when
  // the origin is one of the listed ones.
  server.Options(R"(/api/.*)", [this, allow_origin](const Request& req, Response& res) {
    allow_origin(req, res);
    if (res.has_header("Access-Control-Allow-Origin")) {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "authorization, content-type");
      res.set_header("Access-Control-Max-Age", "600");
    }
    res.status = 204;
  });

  const std::string v1 = "/api/drive/v1";

  server.Get(v1 + "/list", authed([this](const Request& req, Response& res, const User& user) {
    std::optional<std::string> parent;
    // A missing or empty parent parameter lists the root, passed as no parent.
    if (std::string p = req.get_param_value("parent"); !p.empty()) parent = p;
    answer(res, drive_.list(user.id, parent), [&](const FolderListing& listing) {
      Json path = Json::array();
      for (const PathEntry& e : listing.path) path.push_back(Json{{"id", e.id}, {"name", e.name}});
      // The breadcrumb path is dumped by nlohmann and appended after the items as the tail member.
      send_items(res, listing.items, ",\"path\":" + path.dump());
    });
  }));

  server.Get(v1 + "/(recent|starred|shared|trash)", authed([this](const Request& req, Response& res, const User& user) {
    const std::string name = req.matches[1];
    // The route's pattern admits only the four names, so the last branch is reached only by
    // "trash".
    Section which = name == "recent"    ? Section::recent
                    : name == "starred" ? Section::starred
                    : name == "shared"  ? Section::shared
                                        : Section::trash;
    send_items(res, drive_.section(user.id, which));
  }));

  server.Get(v1 + "/search", authed([this](const Request& req, Response& res, const User& user) {
    answer(res, drive_.search(user.id, req.get_param_value("q")),
           [&](const std::vector<DriveNode>& nodes) { send_items(res, nodes); });
  }));

  server.Get(v1 + "/quota", authed([this](const Request&, Response& res, const User& user) {
    Quota q = drive_.quota(user.id);
    send_json(res, 200, Json{{"used", q.used}, {"limit", q.limit}});
  }));

  server.Post(v1 + "/folders", small_body(authed([this](const Request& req, Response& res, const User& user) {
    Fields fields(req.body);
    auto name = fields.text("name");
    auto parent = fields.text("parentId");
    // A missing name is reported only if no type error came first; `*name` is read only after
    // problem() has been checked.
    if (!name && !fields.problem()) fields.fail("A new folder needs a “name”.");
    if (fields.problem()) return send_failure(res, *fields.problem());
    send_node(res, drive_.make_folder(user.id, *name, parent));
  })));

  server.Patch(v1 + "/nodes/([^/]+)", small_body(authed([this](const Request& req, Response& res, const User& user) {
    Fields fields(req.body);
    std::optional<std::string> name;
    // The outer optional is empty when parentId is absent. When parentId is given as null, it is
    // engaged and holds none, because Fields::text returns none for null.
    std::optional<std::optional<std::string>> parent;
    if (fields.has("name")) {
      name = fields.text("name");
      // "name": null is present but yields none, so it is refused rather than taken as no change.
      if (!name) fields.fail("“name” must be text.");
    }
    if (fields.has("parentId")) parent = fields.text("parentId");
    if (!name && !parent && !fields.problem()) fields.fail("Nothing to change: give a “name” or a “parentId”.");
    if (fields.problem()) return send_failure(res, *fields.problem());
    send_node(res, drive_.change(user.id, req.matches[1], name, parent));
  })));

  server.Post(v1 + "/nodes/([^/]+)/(trash|restore|star)", small_body(authed([this](const Request& req, Response& res,
                                                                         const User& user) {
    Fields fields(req.body);
    const std::string id = req.matches[1];
    const std::string action = req.matches[2];
    // Only the star action reads a member. A malformed body is still refused for trash and
    // restore, through the problem check below.
    if (action == "star") {
      auto starred = fields.flag("starred");
      if (!starred && !fields.problem()) fields.fail("“starred” must be true or false.");
      if (fields.problem()) return send_failure(res, *fields.problem());
      return send_node(res, drive_.star(user.id, id, *starred));
    }
    if (fields.problem()) return send_failure(res, *fields.problem());
    send_node(res, action == "trash" ? drive_.trash(user.id, id) : drive_.restore(user.id, id));
  })));

  server.Get(v1 + "/nodes/([^/]+)/content", authed([this](const Request& req, Response& res, const User& user) {
    bool inline_view = req.get_param_value("inline") == "1";
    answer(res, drive_.content(user.id, req.matches[1]), [&](const FileBody& body) {
      // The stream is shared with the provider lambda, so the file stays open after the handler
      // returns, for as long as the response keeps reading.
      auto in = std::make_shared<std::ifstream>(body.file, std::ios::binary);
      if (!*in) throw std::runtime_error("the body of " + body.node.id + " is missing");
      // A stored media type wins; otherwise the type is chosen from the name by content_type_for.
      std::string type = body.node.mime ? *body.node.mime : content_type_for(body.node.name);
      res.status = 200;
      res.set_header("Content-Disposition", content_disposition(inline_view, body.node.name));
      res.set_header("X-Content-Type-Options", "nosniff");
      // A body shown on its own runs nothing and reaches nothing of the site.
      res.set_header("Content-Security-Policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
      res.set_header("Cache-Control", "private, no-cache");
      // An empty body is sent as plain empty content rather than through a provider.
      if (body.node.size == 0) return res.set_content(std::string(), type);
      res.set_content_provider(
          static_cast<std::size_t>(body.node.size), type,
          [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Each call reads at most 1 MiB from the asked offset. A read that yields nothing,
            // because the file is shorter than the recorded size, returns false and ends the
            // response.
            std::string piece(std::min(length, stream_piece), '\0');
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (in->gcount() <= 0) return false;
            return sink.write(piece.data(), static_cast<std::size_t>(in->gcount()));
          });
    });
  }));

  server.Post(v1 + "/uploads", small_body(authed([this](const Request& req, Response& res, const User& user) {
    Fields fields(req.body);
    NewUpload upload;
    upload.parent_id = fields.text("parentId");
    auto name = fields.text("name");
    auto size = fields.whole("size");
    auto mime = fields.text("mime");
    auto conflict = fields.text("onConflict");
    if (!name && !fields.problem()) fields.fail("An upload needs the file's “name”.");
    if (!size && !fields.problem()) fields.fail("An upload needs the file's “size”.");
    // An empty mime string gives none; any other value must pass media_type and is stored
    // lower-cased.
    if (mime) upload.mime = media_type(*mime, fields);
    if (conflict && *conflict != "copy") fields.fail("“onConflict” can only be “copy”.");
    if (fields.problem()) return send_failure(res, *fields.problem());
    upload.name = *name;
    upload.size = *size;
    answer(res, drive_.create_upload(user.id, upload), [&](const UploadTicket& ticket) {
      // chunkBytes tells the client how large each chunk it sends must be.
      send_json(res, 200, Json{{"id", ticket.id}, {"chunkBytes", ticket.chunk_bytes}});
    });
  })));

  // The chunk's body goes to the disk as it arrives; a refused one is read to its end unkept.
  auto chunk = [this](const Request& req, Response& res, const User& user, StreamedBody& body) {
    // The index comes from the second capture of the path and the upload id from the first.
    auto index = parse_index(req.matches[2]);
    if (!index) return send_failure(res, {400, "A chunk's index must be a whole number."});
    // The body is handed over as a reader, not as bytes, so put_chunk itself decides when to pull
    // the data.
    auto read = [&body](const std::function<void(std::string_view)>& take) { return body.read(take); };
    answer(res, drive_.put_chunk(user.id, req.matches[1], *index, body.declared_length(), read),
           [&](std::int64_t n) { send_json(res, 200, Json{{"index", n}, {"received", body.received()}}); });
  };
  server.Put(v1 + "/uploads/([^/]+)/chunks/([^/]+)",
             streamed_body([authed, chunk](const Request& req, Response& res, StreamedBody& body) {
               // authed's handler takes no body, so a fresh authed wrapper is built for each
               // request and captures the body by reference. This holds only because the call
               // finishes before the lambda returns.
               authed([&](const Request& r, Response& s, const User& user) { chunk(r, s, user, body); })(req, res);
             }));

  server.Post(v1 + "/uploads/([^/]+)/commit", small_body(authed([this](const Request& req, Response& res,
                                                            const User& user) {
    Fields fields(req.body);
    auto sha256 = fields.text("sha256");
    if (sha256) {
      *sha256 = ascii_lower(*sha256);
      if (sha256->size() != 64 || sha256->find_first_not_of("0123456789abcdef") != std::string::npos) {
        fields.fail("“sha256” must be 64 hexadecimal digits.");
      }
    }
    if (fields.problem()) return send_failure(res, *fields.problem());
    send_node(res, drive_.commit_upload(user.id, req.matches[1], sha256));
  })));

  server.Post("/api/account/handoff", small_body(authed([this](const Request&, Response& res, const User& user) {
    send_json(res, 200, Json{{"tokenHash", handoffs_.issue(user.id)}});
  })));

  // The sister app redeems the hand-off once with the auth backend, as a magic-link token hash.
  server.Post("/auth/v1/verify", small_body([this](const Request& req, Response& res) {
    auto refuse = [&](int status, const char* code, const char* msg) {
      send_json(res, status, Json{{"code", status}, {"error_code", code}, {"msg", msg}});
    };
    Fields fields(req.body);
    auto type = fields.text("type");
    auto token_hash = fields.text("token_hash");
    // An oversized body goes to refuse_too_large, not to the verify-shaped 400.
    if (fields.problem() && fields.problem()->status == 413) return refuse_too_large(req, res);
    // An absent type compares unequal to "magiclink", so a missing type is refused here as well.
    if (fields.problem() || type != "magiclink" || !token_hash || token_hash->empty()) {
      return refuse(400, "validation_failed", "Verify requires a magiclink type and a token_hash");
    }
    auto user = handoffs_.redeem(*token_hash);
    auto session = user ? auth_.start_session(*user) : std::nullopt;
    // An unknown hash, or a redeemed one for which no session could be started, answers 403.
    if (!session) return refuse(403, "otp_expired", "Email link is invalid or has expired");
    send_json_text(res, 200, session_body(*session));
  }));

  // Registered after every Drive route, so only /api paths that nothing else matched get this JSON
  // 404.
  auto not_found = [allow_origin](const Request& req, Response& res) {
    allow_origin(req, res);
    send_json(res, 404, Json{{"message", "There is no such Drive call."}});
  };
  server.Get(R"(/api/.*)", not_found);
  // The body routes are wrapped in small_body here too, so an unknown call's body is handled
  // within the same limits.
  server.Post(R"(/api/.*)", small_body(not_found));
  server.Put(R"(/api/.*)", small_body(not_found));
  server.Patch(R"(/api/.*)", small_body(not_found));
  server.Delete(R"(/api/.*)", small_body(not_found));
}

}  // namespace kq::site
