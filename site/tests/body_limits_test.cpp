// Bodies the site can't afford: longer than the call takes (with a declared length or in chunked
// form) or JSON nested beyond the site's depth, refused without being kept or built into a tree; and
// upload chunks, written as they arrive and never held whole, whatever their sender does midway. The
// operator new below counts the live bytes of this whole process, the site included.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "drive_harness.h"
#include "json_body.h"

namespace {

// Tests that the site refuses request bodies over its size or JSON depth limits without holding
// them in memory, and that upload chunks are streamed to disk whatever the sender does. Every heap
// allocation in the process goes through the replaced global operator new and delete. These call
// counted and uncounted, which keep live_bytes current, and peak_growth uses that count to measure
// how much a single call held at its highest. Connection speaks raw HTTP over one loopback socket,
// so a test can send a whole request, cut one off, stall partway, or send several requests on the
// same keep-alive connection. The BodyLimits fixture starts a LocalSite in a temporary directory,
// signs in one user, and supplies a DriveClient and ready-made header lines.
std::atomic<std::int64_t> live_bytes{0};
// The highest live_bytes value seen since peak_growth last reset it. Writers only ever raise it.
std::atomic<std::int64_t> peak_bytes{0};

// Asks malloc for at least one byte, so a zero-size new still gets its own non-null block. It adds
// malloc_usable_size rather than the requested size, so the totals count what the allocator handed
// out, and uncounted subtracts exactly the same figure.
void* counted(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  // The atomic += yields the new total, so now is the count right after this allocation, even with
  // other threads allocating at the same time.
  std::int64_t now = live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = peak_bytes.load();
  // On failure compare_exchange_weak reloads peak. The loop therefore ends once this total is
  // stored or another thread has already stored a higher one. Spurious failures simply retry.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  // The usable size is read before free, while the block is still valid.
  live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// The throwing form turns a null result from counted into std::bad_alloc.
void* operator new(std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
// The array form forwards to the scalar form, so arrays are counted the same way.
void* operator new[](std::size_t size) { return ::operator new(size); }
// The nothrow forms hand back null on failure instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
// The sized forms ignore the size they are given and measure the block itself, so every form of
// delete cancels exactly what counted added.
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace kq::site::testing {
namespace {

// Creates the user with a fixed password and returns the session's access token. std::get throws
// if sign-in yields anything other than an IssuedSession, which fails the fixture's setup.
std::string sign_in(AuthStore& store, const std::string& email) {
  store.add_user(email, "limits password", true, "");
  return std::get<IssuedSession>(store.sign_in_with_password(email, "limits password")).access_token;
}

// A socket that stays open for several requests, as a browser's keep-alive connection does.
class Connection {
 public:
  explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect throws, so a test never runs on a socket that isn't connected.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    timeval limit{20, 0};
    // The 20-second receive timeout makes read return an error instead of blocking forever when
    // the site never answers. read_answer then returns whatever it has.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { close(fd_); }

  // Sends the start of a request, ends the connection's sending side, and reads what comes back.
  std::string cut_off(std::string_view start) {
    // A write error ends the loop quietly, since the site may close the connection once it has
    // refused the request.
    while (!start.empty()) {
      ssize_t n = write(fd_, start.data(), start.size());
      if (n <= 0) break;
      start.remove_prefix(static_cast<std::size_t>(n));
    }
    // Half-closing gives the site end-of-stream in the middle of the body while this side can
    // still read its answer.
    shutdown(fd_, SHUT_WR);
    return read_answer();
  }

  // Sends bytes and reads nothing: the start of a request that the sender then stalls on.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(fd_, bytes.data(), bytes.size());
      // Unlike cut_off, a failed write here is an error, because the site is expected to keep
      // reading.
      if (n <= 0) throw std::runtime_error("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Sends the request (the site may answer before it has all of it) and reads one answer.
  std::string exchange(const std::string& request) {
    // Writing runs on its own thread because the site may answer and stop reading before the body
    // ends. With one thread, a write blocked on full socket buffers would never reach read_answer.
    // The lambda captures by reference, which holds because the thread is joined before returning.
    std::thread writer([&] {
      std::string_view rest = request;
      while (!rest.empty()) {
        ssize_t n = write(fd_, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    std::string answer = read_answer();
    // Joined only after the answer is read: the writer ends either when all bytes are sent or when
    // a write fails on a closed connection.
    writer.join();
    return answer;
  }

 private:
  // Headers, then Content-Length bytes of body.
  std::string read_answer() {
    std::string got;
    char buffer[4096];
    for (;;) {
      // Nothing is returned until the headers have ended and Content-Length bytes of body have
      // followed. That lets the next exchange on the same connection begin at the next answer.
      std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string length = raw_header(got, "Content-Length");
        // For example, a header block ending at offset 100 with Content-Length 20 gives want = 100
        // + 4 + 20 = 124. An answer with no Content-Length is taken to end at its blank line.
        std::size_t want = end + 4 + (length.empty() ? 0 : std::stoul(length));
        if (got.size() >= want) return got.substr(0, want);
      }
      ssize_t n = read(fd_, buffer, sizeof buffer);
      // On end-of-stream or timeout, the partial text is returned, possibly empty. status_of reads
      // that as 0.
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_;
};

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body) {
  // Each line in headers must end in CRLF, or headers must be empty. Content-Length is the body's
  // exact byte count.
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same body in chunked transfer form, which declares no length.
std::string chunked_request(const std::string& method, const std::string& target, const std::string& headers,
                            const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
                    "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The body goes out in 64 KiB pieces, each preceded by its size in hex. An 8 MiB body makes 128
  // pieces, each headed "10000\r\n". An empty body sends only the closing "0\r\n\r\n".
  constexpr std::size_t piece = 1 << 16;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::size_t n = std::min(piece, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

int status_of(const std::string& answer) {
  // Returns 0 unless the answer starts with the HTTP/1.1 status line and is long enough. The three
  // characters at offset 9 are the status code.
  return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

Json body_of(const std::string& answer) {
  std::size_t end = answer.find("\r\n\r\n");
  // The text after the blank line is parsed. Without a header end, an empty string is parsed
  // instead.
  return Json::parse(end == std::string::npos ? "" : answer.substr(end + 4), nullptr, false);
}

std::string nested(int depth, const std::string& inner = "") {
  // For example, nested(3, "x") gives "[[[x]]]".
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// The most the process held at once while `run` ran, above what it held before.
template <class Run>
std::int64_t peak_growth(Run run) {
  // Resetting the peak to the current live count means the result is only the rise during run.
  // That rise includes memory freed again before run returns.
  std::int64_t before = live_bytes.load();
  peak_bytes = before;
  run();
  return peak_bytes.load() - before;
}

class BodyLimits : public ::testing::Test {
 protected:
  // The members are initialised in declaration order. The directory comes before the site, the
  // site before sign_in reads its store, and the token before bearer and drive use it.
  TempDir dir;
  LocalSite site{dir / "data"};
  std::string token = sign_in(site.store(), "limits@example.test");
  std::string bearer = "Authorization: Bearer " + token + "\r\n";
  std::string key = "apikey: " + anon_key + "\r\n";
  DriveClient drive{site.port(), token};

  struct Route {
    std::string method;
    std::string target;
    std::string headers;
    bool backend_shape;  // the auth backend's {code, error_code, msg}, else the Drive's {message}
  };
  // The path of one chunk of an upload. The index is not checked here, so tests can aim at chunks
  // that don't exist.
  std::string chunk_target(const std::string& upload, std::int64_t index) const {
    return "/api/drive/v1/uploads/" + upload + "/chunks/" + std::to_string(index);
  }
  // Where the tests expect the site to keep an upload's partial file, under the site's data
  // directory.
  fs::path part_file(const std::string& upload) const { return dir / "data" / "drive" / "uploads" / (upload + ".part"); }

  // Every route here takes a JSON body. The node and upload named "x" need not exist, because the
  // tests expect the size refusal for them all the same.
  std::vector<Route> routes() const {
    return {
        {"POST", "/auth/v1/verify", key, true},
        {"POST", "/auth/v1/token?grant_type=password", key, true},
        {"POST", "/api/drive/v1/folders", bearer, false},
        {"PATCH", "/api/drive/v1/nodes/x", bearer, false},
        {"POST", "/api/drive/v1/uploads", bearer, false},
        {"POST", "/api/drive/v1/uploads/x/commit", bearer, false},
    };
  }
};

TEST_F(BodyLimits, ABodyLargerThanTheCallTakesIsRefusedWith413AndNeverHeld) {
  // 8 MiB of '[' is both over the size limit and far deeper than the depth limit. Each route is
  // tried with a declared length and in chunked form.
  const std::string brackets(8 << 20, '[');
  for (const Route& r : routes()) {
    SCOPED_TRACE(r.method + " " + r.target);
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "declared length");
      std::string sent = chunked ? chunked_request(r.method, r.target, r.headers, brackets)
                                 : request(r.method, r.target, r.headers, brackets);
      std::string answer;
      // The request text is built before measuring, so only what the site and the client's reads
      // hold counts towards held.
      std::int64_t held = peak_growth([&] { answer = Connection(site.port()).exchange(sent); });
      EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 300);
      Json body = body_of(answer);
      if (r.backend_shape) {
        // The auth routes answer in the backend's shape, with a numeric code and an error_code.
        // The Drive routes give only a message.
        EXPECT_EQ(body.value("code", 0), 413) << answer;
        EXPECT_EQ(body.value("error_code", ""), "request_too_large") << answer;
      } else {
        EXPECT_TRUE(body["message"].is_string()) << answer;
      }
      // The body is read to its end but not kept; a tree of 8 Mi arrays would take gigabytes.
      EXPECT_LT(held, 1 << 20);
    }
  }
  // A form post has the same bound.
  std::string form = "POST /signup/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " + std::to_string(brackets.size()) + "\r\n\r\n" + brackets;
  // Even though the answer is discarded, reaching 413 requires the site to answer before the
  // client has sent everything, or to read the whole body.
  EXPECT_EQ(status_of(Connection(site.port()).exchange(form)), 413);
}

TEST_F(BodyLimits, TheLimitItselfIsTakenAndOneByteMoreIsNot) {
  auto padded = [](std::size_t size) {
    // The padding goes straight after the opening brace, so the JSON stays valid and the name is
    // unchanged. size must be at least 17, the length of this text. For example, padded(20)
    // inserts three spaces.
    std::string body = R"({"name":"Padded"})";
    return body.insert(1, std::string(size - body.size(), ' '));
  };
  Connection c(site.port());
  // The over-limit request comes first on the same connection, so its 413 must leave the
  // connection usable for the request of exactly max_json_body bytes.
  EXPECT_EQ(status_of(c.exchange(request("POST", "/api/drive/v1/folders", bearer, padded(max_json_body + 1)))), 413);
  EXPECT_EQ(status_of(c.exchange(request("POST", "/api/drive/v1/folders", bearer, padded(max_json_body)))), 200);
  EXPECT_EQ(drive.names(), std::vector<std::string>{"Padded"});
  // An upload chunk may be as large as the upload's chunk size.
  std::string upload = drive.create_upload("big.bin", chunk).body["id"];
  // The upload's declared size is exactly one chunk, so this is its only chunk, at full size.
  EXPECT_EQ(drive.put_chunk(upload, 0, std::string(chunk, 'b')).status, 200);
}

TEST_F(BodyLimits, AChunkCutShortIsNotReceivedAndLeavesTheChunkSentBefore) {
  std::string upload = drive.create_upload("cut.bin", 2 * chunk).body["id"];
  const std::string first = random_bytes(chunk, 5);
  const std::string second = random_bytes(chunk, 6);
  auto cut = [&](int index) {
    std::string sent = request("PUT", "/api/drive/v1/uploads/" + upload + "/chunks/" + std::to_string(index),
                               bearer, std::string(chunk, 'x'));
    // This removes the last chunk/2 bytes, so only half the body is delivered before the
    // half-close.
    sent.resize(sent.size() - chunk / 2);
    std::string answer = Connection(site.port()).cut_off(sent);
    EXPECT_NE(status_of(answer), 200) << answer.substr(0, 300);
  };
  // Chunk 1 is cut before anything has arrived. Chunk 0 is then sent whole, and after that a cut
  // resend of chunk 0 must leave the good copy in place.
  cut(1);
  ASSERT_EQ(drive.put_chunk(upload, 0, first).status, 200);
  cut(0);
  auto early = drive.commit(upload, nullptr);
  EXPECT_EQ(early.status, 400) << early.text;
  // The message counts only chunk 0, so neither cut chunk counts as arrived.
  EXPECT_EQ(early.body["message"], "The upload isn't complete: 1 of 2 chunks have arrived.");
  ASSERT_EQ(drive.put_chunk(upload, 1, second).status, 200);
  // The hash of first + second shows that chunk 0 still holds first and none of the 'x' bytes from
  // the cut resend.
  auto done = drive.commit(upload, sha256_hex(first + second));
  ASSERT_EQ(done.status, 200) << done.text;
  std::string id = done.body["node"]["id"];
  EXPECT_TRUE(drive.get("/api/drive/v1/nodes/" + id + "/content").text == first + second);
}

TEST_F(BodyLimits, AChunkRefusedBeforeItsBodyIsReadIsSkippedAndTheConnectionGoesOn) {
  // Size chunk + 1000 gives two chunks: a full one and a last chunk of 1000 bytes.
  std::string upload = drive.create_upload("skip.bin", chunk + 1000).body["id"];
  // A request hidden in a refused body must never run.
  std::string hidden = "\r\n\r\n" + request("POST", "/api/drive/v1/folders", bearer, R"({"name":"Hidden"})");
  // Pads with spaces to exactly size bytes, so size must be at least hidden.size().
  auto body_of_size = [&](std::size_t size) { return hidden + std::string(size - hidden.size(), ' '); };
  struct Case {
    std::string what;
    std::string target;
    std::string headers;
    std::size_t size;
    int status;
    std::string message;
  };
  // Each case can be refused from its headers alone. The body is still sent in full at its
  // declared size, so the site has to skip exactly that many bytes.
  const std::vector<Case> cases = {
      {"no token", chunk_target(upload, 0), "", chunk, 401, "Please sign in."},
      {"unknown upload", chunk_target("nope", 0), bearer, chunk, 404, "This upload doesn't exist or has expired."},
      {"out of range", chunk_target(upload, 2), bearer, 1000, 400,
       "Chunk 2 is out of range: this upload has 2 chunks."},
      {"shorter than the chunk", chunk_target(upload, 0), bearer, chunk - 1, 400,
       "Chunk 0 must have 8388608 bytes, not 8388607."},
      {"longer than the chunk", chunk_target(upload, 1), bearer, 1001, 400, "Chunk 1 must have 1000 bytes, not 1001."},
  };
  Connection c(site.port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string answer = c.exchange(request("PUT", k.target, k.headers, body_of_size(k.size)));
    EXPECT_EQ(status_of(answer), k.status) << answer.substr(0, 300);
    EXPECT_EQ(body_of(answer)["message"], k.message) << answer.substr(0, 300);
    // A folder named after the case, sent on the same connection, must be created. That shows the
    // site skipped the refused body exactly.
    std::string after = c.exchange(request("POST", "/api/drive/v1/folders", bearer, R"({"name":")" + k.what + R"("})"));
    EXPECT_EQ(status_of(after), 200) << after;
  }
  // Only the five case folders exist. Neither Hidden nor any folder from a refused body was
  // created.
  EXPECT_EQ(drive.names(), (std::vector<std::string>{"longer than the chunk", "no token", "out of range",
                                                     "shorter than the chunk", "unknown upload"}));
  // No refused chunk left a partial file behind.
  EXPECT_FALSE(fs::exists(part_file(upload)));
}

TEST_F(BodyLimits, AChunkGoesToItsFileAsItArrivesWithoutBeingHeldWhole) {
  const std::string bytes = random_bytes(2 * chunk, 7);
  std::string upload = drive.create_upload("streamed.bin", 2 * chunk).body["id"];
  // Each of the two chunks is a full 8 MiB: the first is sent with a declared length, the second
  // in chunked form. The site holding less than 1 MiB shows it writes each chunk as it reads it.
  const std::string sent[] = {request("PUT", chunk_target(upload, 0), bearer, bytes.substr(0, chunk)),
                              chunked_request("PUT", chunk_target(upload, 1), bearer, bytes.substr(chunk))};
  for (const std::string& whole : sent) {
    SCOPED_TRACE(whole.find("chunked") == std::string::npos ? "declared length" : "chunked");
    std::string answer;
    std::int64_t held = peak_growth([&] { answer = Connection(site.port()).exchange(whole); });
    EXPECT_EQ(status_of(answer), 200) << answer;
    // received reports the number of bytes taken for this chunk.
    EXPECT_EQ(body_of(answer)["received"], chunk) << answer;
    EXPECT_LT(held, 1 << 20);
  }
  auto done = drive.commit(upload, sha256_hex(bytes));
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_TRUE(drive.get("/api/drive/v1/nodes/" + done.body["node"]["id"].get<std::string>() + "/content").text == bytes);
}

TEST_F(BodyLimits, AChunkCutOffMidBodyIsNotReceivedAndItsRetryCommitsTheRightFile) {
  const std::int64_t size = chunk + 1000;
  const std::string final_bytes = random_bytes(static_cast<std::size_t>(size), 8);
  const std::string other_bytes = random_bytes(static_cast<std::size_t>(size), 9);
  // Index 0 is the first chunk bytes. Index 1 is the 1000 bytes that follow.
  auto part_of = [&](const std::string& bytes, std::int64_t index) {
    return bytes.substr(static_cast<std::size_t>(index * chunk), index == 0 ? chunk : 1000);
  };
  struct Case {
    std::string what;
    std::vector<std::pair<std::int64_t, const std::string*>> before;  // chunks sent whole first
    std::int64_t cut;
  };
  // The cut hits chunk 0 with nothing sent before, chunk 1 after chunk 0, and chunk 1 after a
  // whole chunk 1 of other_bytes. In the last case, the retry must replace the earlier data with
  // the final bytes.
  const std::vector<Case> cases = {
      {"the first chunk", {}, 0},
      {"the next chunk in order", {{0, &final_bytes}}, 1},
      {"a chunk that came before, sent again", {{0, &final_bytes}, {1, &other_bytes}}, 1},
  };
  for (const Case& k : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(k.what + (chunked ? ", chunked" : ", declared length"));
      std::string upload = drive.create_upload("cut.bin", size).body["id"];
      for (const auto& [index, bytes] : k.before) ASSERT_EQ(drive.put_chunk(upload, index, part_of(*bytes, index)).status, 200);
      std::string target = chunk_target(upload, k.cut);
      std::string body = part_of(final_bytes, k.cut);
      std::string sent = chunked ? chunked_request("PUT", target, bearer, body) : request("PUT", target, bearer, body);
      // Half the body's length is removed from the end. In chunked form that also removes the
      // terminator, so the site never sees the body finish.
      sent.resize(sent.size() - body.size() / 2);
      std::string answer = Connection(site.port()).cut_off(sent);
      EXPECT_NE(status_of(answer), 200) << answer.substr(0, 300);
      // Once both chunks have arrived whole, the upload is complete, so the incomplete-commit
      // check only applies to the first two cases.
      if (k.before.size() < 2) {
        auto early = drive.commit(upload, nullptr);
        EXPECT_EQ(early.status, 400) << early.text;
        EXPECT_EQ(early.body["message"], "The upload isn't complete: " + std::to_string(k.before.size()) +
                                             " of 2 chunks have arrived.");
      }
      ASSERT_EQ(drive.put_chunk(upload, k.cut, part_of(final_bytes, k.cut)).status, 200);
      // With nothing sent before, chunk 1 is still missing after the retry of chunk 0.
      if (k.before.empty()) {
        ASSERT_EQ(drive.put_chunk(upload, 1, part_of(final_bytes, 1)).status, 200);
      }
      auto done = drive.commit(upload, sha256_hex(final_bytes));
      ASSERT_EQ(done.status, 200) << done.text;
      std::string id = done.body["node"]["id"];
      EXPECT_TRUE(drive.get("/api/drive/v1/nodes/" + id + "/content").text == final_bytes);
    }
  }
}

TEST_F(BodyLimits, AChunkedBodyOfTheWrongLengthIsRefusedAndNeverWrittenPastItsChunk) {
  const std::int64_t size = chunk + 1000;
  const std::string bytes = random_bytes(static_cast<std::size_t>(size), 10);
  std::string upload = drive.create_upload("chunked.bin", size).body["id"];
  struct Case {
    std::int64_t index;
    std::size_t length;
  };
  // Chunk 1 must be 1000 bytes and chunk 0 must be chunk bytes. Each length here is one too short,
  // one too long, far too long, or zero. Each body's random seed is its own length.
  const std::vector<Case> cases = {{1, 999}, {1, 1001}, {1, 3 * chunk}, {0, chunk - 1}, {0, chunk + 1}, {1, 0}};
  Connection c(site.port());
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.index) + ": " + std::to_string(k.length));
    // In chunked form the length is known only when the body ends, so the site must stop writing
    // once it passes the chunk's size.
    std::string answer = c.exchange(chunked_request("PUT", chunk_target(upload, k.index), bearer,
                                                    random_bytes(k.length, static_cast<unsigned>(k.length))));
    EXPECT_EQ(status_of(answer), 400) << answer.substr(0, 300);
    EXPECT_EQ(body_of(answer)["message"], "Chunk " + std::to_string(k.index) + " must have " +
                                              std::to_string(k.index == 0 ? chunk : 1000) + " bytes, not " +
                                              std::to_string(k.length) + ".");
    if (fs::exists(part_file(upload))) {
      // Any partial file must stay within the upload's size, so an overlong chunk never ran past
      // its own range.
      EXPECT_LE(fs::file_size(part_file(upload)), static_cast<std::uintmax_t>(size));
    }
  }
  // The connection is still in step, and nothing of the refused bodies is left in the file.
  std::string first = c.exchange(chunked_request("PUT", chunk_target(upload, 0), bearer, bytes.substr(0, chunk)));
  EXPECT_EQ(status_of(first), 200) << first;
  ASSERT_EQ(drive.put_chunk(upload, 1, bytes.substr(chunk)).status, 200);
  auto done = drive.commit(upload, sha256_hex(bytes));
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_TRUE(drive.get("/api/drive/v1/nodes/" + done.body["node"]["id"].get<std::string>() + "/content").text == bytes);
}

TEST_F(BodyLimits, ASenderStalledMidChunkHoldsUpNoOtherCall) {
  const std::string stalled_bytes = random_bytes(chunk, 11);
  std::string stalled = drive.create_upload("stalled.bin", chunk).body["id"];
  std::string whole = request("PUT", chunk_target(stalled, 0), bearer, stalled_bytes);
  // The cut point is half a chunk before the end, in the middle of the body.
  std::size_t half = whole.size() - chunk / 2;
  Connection sender(site.port());
  sender.send(std::string_view(whole).substr(0, half));

  // The site gives a stalled body a few seconds before it drops it: everything here is done well within
  // that, so the stalled chunk still arrives whole below.
  EXPECT_EQ(drive.get("/api/drive/v1/quota").status, 200);
  EXPECT_EQ(drive.mkdir("Meanwhile").status, 200);
  auto other = drive.upload("other.bin", std::string(1000, 'o'));
  EXPECT_EQ(other.status, 200) << other.text;

  // The rest of the request goes out on the same socket, completing the chunk that was left
  // waiting.
  std::string answer = sender.exchange(whole.substr(half));
  EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 300);
  auto done = drive.commit(stalled, sha256_hex(stalled_bytes));
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_TRUE(drive.get("/api/drive/v1/nodes/" + done.body["node"]["id"].get<std::string>() + "/content").text ==
              stalled_bytes);
}

TEST_F(BodyLimits, ARefusedBodyIsSkippedAndTheConnectionGoesOn) {
  // A request hidden in the refused body must never run.
  std::string hidden = request("POST", "/api/drive/v1/folders", bearer, R"({"name":"Hidden"})");
  // The Content-Length covers all of this body, well past twice the limit. The site must skip all
  // of it, so the hidden request inside never runs.
  std::string body = "\r\n\r\n" + hidden + std::string(2 * max_json_body, ' ');
  Connection c(site.port());
  EXPECT_EQ(status_of(c.exchange(request("POST", "/api/drive/v1/folders", bearer, body))), 413);
  std::string after = c.exchange(request("POST", "/api/drive/v1/folders", bearer, R"({"name":"After"})"));
  EXPECT_EQ(status_of(after), 200) << after;
  EXPECT_EQ(body_of(after)["node"]["name"], "After");
  // The only folder is After. The hidden request was never run.
  EXPECT_EQ(drive.names(), std::vector<std::string>{"After"});
}

TEST_F(BodyLimits, JsonNestedDeeperThanTheLimitIsRefusedBeforeATreeIsBuilt) {
  struct Case {
    std::string target;
    std::string headers;
    std::string body;
    std::string refusal;  // the text of the answer
  };
  const int depth = max_json_depth;
  // The first case's arrays plus the object come to exactly the limit, so it parses and fails only
  // on the field's type. One more array exceeds the limit. The auth route words its refusals
  // differently.
  const std::vector<Case> cases = {
      // The object is one level: the field's arrays make up the rest.
      {"/api/drive/v1/folders", bearer, R"({"name":)" + nested(depth - 1) + "}", "“name” must be text."},
      {"/api/drive/v1/folders", bearer, R"({"name":)" + nested(depth) + "}", "The request body is nested too deeply."},
      {"/api/drive/v1/folders", bearer, nested(depth + 1), "The request body is nested too deeply."},
      {"/auth/v1/token?grant_type=password", key, R"({"email":)" + nested(depth - 1) + "}",
       "Could not read request body: email must be a string"},
      {"/auth/v1/token?grant_type=password", key, R"({"email":)" + nested(depth) + "}",
       "Could not parse request body as JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 20));
    std::string answer = Connection(site.port()).exchange(request("POST", c.target, c.headers, c.body));
    EXPECT_EQ(status_of(answer), 400) << answer;
    Json body = body_of(answer);
    // The auth backend puts its text in msg, while the Drive puts it in message.
    EXPECT_EQ(body.contains("msg") ? body["msg"] : body["message"], c.refusal) << answer;
  }
  // As deep as a body within the size limit can be: 8 Ki arrays would make a tree of some
  // hundreds of kilobytes; the refusal holds little more than the body itself.
  std::string deepest = nested(static_cast<int>(max_json_body / 2));
  for (const auto& [target, headers] : {std::pair{"/api/drive/v1/folders", bearer}, std::pair{"/auth/v1/verify", key}}) {
    SCOPED_TRACE(target);
    std::string sent = request("POST", target, headers, deepest);
    std::string answer;
    std::int64_t held = peak_growth([&] { answer = Connection(site.port()).exchange(sent); });
    EXPECT_EQ(status_of(answer), 400) << answer;
    // Less than 128 KiB held means the depth was refused while reading, before any tree was built.
    EXPECT_LT(held, 128 << 10);
  }
  // None of the deep bodies created a folder.
  EXPECT_EQ(drive.names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kq::site::testing
