// A signed-in user's view of the Drive API over real HTTP, for the Drive tests.
#pragma once

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "crypto.h"
#include "site_harness.h"

namespace kq::site::testing {

using Json = nlohmann::json;

// 8 << 20 is 8,388,608 bytes. Every chunk of an upload is this long except the last. send() cuts
// the bytes by it, and the tests build their edge sizes from it (chunk + 1, 2 * chunk).
inline constexpr std::int64_t chunk = 8 << 20;

// A status of 0 with a null body means no HTTP answer came back at all, because answer_of returns
// the default when the result is empty.
struct DriveAnswer {
  int status = 0;
  Json body;
  std::string text;
  httplib::Headers headers;

  // Gives an empty string for a missing header, so tests can compare values without checking first
  // that the header is there.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Turns every httplib result into a value, so tests never touch a failed Result. text keeps the
// raw bytes for downloads, and body holds the same bytes read as JSON.
inline DriveAnswer answer_of(const httplib::Result& res) {
  DriveAnswer a;
  if (!res) return a;
  a.status = res->status;
  a.text = res->body;
  a.headers = res->headers;
  // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing.
  // Tests then see it through is_object() or contains() being false.
  a.body = Json::parse(res->body, nullptr, false);
  return a;
}

// The same seed always gives the same bytes. Each byte is the low 8 bits of one 32-bit draw, so
// the content is arbitrary binary and not text.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// One signed-in user's view of the API.
class DriveClient {
 public:
  DriveClient(int port, std::string token) : port_(port), token_(std::move(token)) {}

  // Each verb opens a fresh client and sends the user's bearer token. No connection or state
  // carries over from one call to the next.
  DriveAnswer get(const std::string& path) const { return answer_of(client().Get(path.c_str(), headers())); }
  DriveAnswer post(const std::string& path, const Json& body = Json::object()) const {
    return answer_of(client().Post(path.c_str(), headers(), body.dump(), "application/json"));
  }
  DriveAnswer post_text(const std::string& path, const std::string& text) const {
    return answer_of(client().Post(path.c_str(), headers(), text, "application/json"));
  }
  DriveAnswer patch(const std::string& path, const Json& body) const {
    return answer_of(client().Patch(path.c_str(), headers(), body.dump(), "application/json"));
  }
  DriveAnswer put(const std::string& path, const std::string& bytes) const {
    return answer_of(client().Put(path.c_str(), headers(), bytes, "application/octet-stream"));
  }

  DriveAnswer mkdir(const std::string& name, const Json& parent = nullptr) const {
    return post("/api/drive/v1/folders", {{"name", name}, {"parentId", parent}});
  }
  // Always asks for the "copy" conflict rule, so an upload whose name clashes gets a copy name
  // instead of being refused.
  DriveAnswer create_upload(const std::string& name, std::int64_t size, const Json& parent = nullptr,
                       const Json& mime = nullptr) const {
    return post("/api/drive/v1/uploads", {{"parentId", parent}, {"name", name}, {"size", size},
                                          {"mime", mime}, {"device", "Kestovar Desktop"},
                                          {"onConflict", "copy"}});
  }
  DriveAnswer put_chunk(const std::string& upload, std::int64_t index, const std::string& bytes) const {
    return put("/api/drive/v1/uploads/" + upload + "/chunks/" + std::to_string(index), bytes);
  }
  // A null sha256 sends JSON null, which means no checksum to compare.
  DriveAnswer commit(const std::string& upload, const Json& sha256) const {
    return post("/api/drive/v1/uploads/" + upload + "/commit", {{"sha256", sha256}});
  }
  // Creates an upload and sends every chunk; the answer that failed, or the creation's.
  DriveAnswer send(const std::string& name, const std::string& bytes, const Json& parent = nullptr,
              const Json& mime = "application/octet-stream") const {
    DriveAnswer created = create_upload(name, static_cast<std::int64_t>(bytes.size()), parent, mime);
    if (created.status != 200) return created;
    std::string id = created.body["id"];
    std::int64_t size = static_cast<std::int64_t>(bytes.size());
    // The n == 0 test makes an empty file still send one empty chunk 0. For size chunk + 1, n runs
    // 0 and 1. For size 2 * chunk, it runs 0 and 1, and stops at 2 because 2 * chunk < 2 * chunk
    // is false.
    for (std::int64_t n = 0; n == 0 || n * chunk < size; ++n) {
      // substr clamps at the end of the string, so the last chunk carries only what is left, e.g.
      // 1 byte for size chunk + 1.
      DriveAnswer sent = put_chunk(id, n, bytes.substr(static_cast<std::size_t>(n * chunk), chunk));
      if (sent.status != 200) return sent;
    }
    // Returns the creation's answer so the caller gets the upload id in body["id"].
    return created;
  }
  // Sends and commits; the commit's answer.
  DriveAnswer upload(const std::string& name, const std::string& bytes, const Json& parent = nullptr,
                const Json& mime = "application/octet-stream") const {
    DriveAnswer sent = send(name, bytes, parent, mime);
    // A failed creation or chunk answer is passed straight back. The commit is only tried when the
    // creation gave an id, and it sends the SHA-256 of the full bytes.
    if (sent.status != 200 || !sent.body.contains("id")) return sent;
    return commit(sent.body["id"], sha256_hex(bytes));
  }
  DriveAnswer list(const std::string& folder = "") const {
    return get("/api/drive/v1/list" + (folder.empty() ? "" : "?parent=" + folder));
  }
  // Sorted, so tests can compare against a fixed vector whatever order the server lists in.
  std::vector<std::string> names(const std::string& folder = "") const {
    std::vector<std::string> out;
    DriveAnswer listing = list(folder);
    for (const Json& n : listing.body["items"]) out.push_back(n["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // A 60-second read timeout leaves room for 8 MiB chunk writes and for commits that re-read
    // whole bodies.
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Headers headers() const { return {{"Authorization", "Bearer " + token_}}; }

 public:
  const std::string& token() const { return token_; }

 private:
  int port_;
  std::string token_;
};

}  // namespace kq::site::testing
