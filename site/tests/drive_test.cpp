// The Drive API over real HTTP on loopback: folders, uploads, content, the Trash, quotas, and that
// one user never reaches another's files.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "drive_harness.h"

namespace kq::site::testing {
namespace {

using Answer = DriveAnswer;

// std::get throws if sign-in answers with anything but an IssuedSession, which fails the test at
// fixture setup. Every user gets the same password.
std::string sign_in(AuthStore& store, const std::string& email) {
  store.add_user(email, "drive password", true, "");
  return std::get<IssuedSession>(store.sign_in_with_password(email, "drive password")).access_token;
}

// Members are built in declaration order. dir must come before site, because make_site uses dir,
// and site must come before alice and bob, because their initializers use site's port and store.
class Drive : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<LocalSite> site = make_site();
  DriveClient alice{site->port(), sign_in(site->store(), "alice@example.test")};
  DriveClient bob{site->port(), sign_in(site->store(), "bob@example.test")};

  // Tokens outlive the clock moves of the tests.
  std::unique_ptr<LocalSite> make_site(std::int64_t quota = SiteOptions{}.drive_quota) {
    // 30 * 86400 is 2,592,000 seconds (30 days), well beyond the 3601-second clock move of the
    // sweep test.
    SiteOptions options = LocalSite::make_options(dir / "data", 30 * 86400);
    options.drive_quota = quota;
    return std::make_unique<LocalSite>(std::move(options));
  }

  // Every file below the Drive's body folders.
  std::set<std::string> stored_files() const {
    std::set<std::string> out;
    // Paths come out relative to data/drive, e.g. "blobs/<name>" for a committed body or
    // "uploads/<id>.part" for an unfinished one.
    for (const auto& e : fs::recursive_directory_iterator(dir / "data" / "drive")) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir / "data" / "drive").string());
    }
    return out;
  }
};

TEST_F(Drive, FoldersListWithTheirPathAndFilesTravelByteForByte) {
  Answer docs = alice.mkdir("Docs");
  ASSERT_EQ(docs.status, 200) << docs.text;
  std::string docs_id = docs.body["node"]["id"];
  Answer work = alice.mkdir("Work", docs_id);
  ASSERT_EQ(work.status, 200) << work.text;
  std::string work_id = work.body["node"]["id"];

  // Two chunks, the second one byte long; then an empty file.
  std::string bytes = random_bytes(chunk + 1, 1);
  // chunk + 1 bytes makes exactly two chunks: index 0 of 8,388,608 bytes and index 1 of a single
  // byte.
  Answer created = alice.create_upload("big.bin", chunk + 1, work_id, "application/octet-stream");
  ASSERT_EQ(created.status, 200) << created.text;
  EXPECT_EQ(created.body["chunkBytes"], chunk);
  std::string upload = created.body["id"];
  EXPECT_EQ(alice.put_chunk(upload, 0, bytes.substr(0, chunk)).status, 200);
  EXPECT_EQ(alice.put_chunk(upload, 1, bytes.substr(chunk)).status, 200);
  Answer committed = alice.commit(upload, sha256_hex(bytes));
  ASSERT_EQ(committed.status, 200) << committed.text;
  const Json& node = committed.body["node"];
  EXPECT_EQ(node["name"], "big.bin");
  EXPECT_EQ(node["kind"], "file");
  EXPECT_EQ(node["size"], chunk + 1);
  EXPECT_EQ(node["starred"], false);
  // A UTC ISO 8601 time with exactly three millisecond digits.
  EXPECT_TRUE(std::regex_match(node["updatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  ASSERT_EQ(alice.upload("empty.txt", "", work_id, "text/plain").status, 200);

  Answer top = alice.list();
  ASSERT_EQ(top.status, 200);
  // The top level has an empty path. Inside a folder the path runs from the top down and ends with
  // the listed folder itself.
  EXPECT_EQ(top.body["path"], Json::array());
  ASSERT_EQ(top.body["items"].size(), 1u);
  EXPECT_EQ(top.body["items"][0]["kind"], "folder");
  EXPECT_EQ(top.body["items"][0]["mime"], nullptr);

  Answer inside = alice.list(work_id);
  ASSERT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body["path"], (Json{{{"id", docs_id}, {"name", "Docs"}}, {{"id", work_id}, {"name", "Work"}}}));
  EXPECT_EQ(alice.names(work_id), (std::vector<std::string>{"big.bin", "empty.txt"}));

  Answer download = alice.get("/api/drive/v1/nodes/" + node["id"].get<std::string>() + "/content");
  ASSERT_EQ(download.status, 200);
  // Compared with == inside EXPECT_TRUE, so a failure does not print megabytes of bytes.
  EXPECT_TRUE(download.text == bytes);
  EXPECT_EQ(download.header("Content-Type"), "application/octet-stream");
  // Nothing is left of the upload: one body on disk per file, under a generated name.
  std::set<std::string> files = stored_files();
  // Two bodies: the empty file gets a blob of its own, and no .part file is left under uploads/.
  EXPECT_EQ(files.size(), 2u);
  for (const std::string& f : files) EXPECT_TRUE(std::regex_match(f, std::regex("blobs/[A-Za-z0-9_-]{22}"))) << f;
}

TEST_F(Drive, ContentHasItsMediaTypeAndASafeFileName) {
  struct Case {
    std::string name;
    Json mime;
    std::string type;
    std::string disposition;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "text/plain", "text/plain", "filename=\"notes.txt\"; filename*=UTF-8''notes.txt"},
      // No media type given: one from the extension.
      {"photo.PNG", nullptr, "image/png", "filename=\"photo.PNG\"; filename*=UTF-8''photo.PNG"},
      {"Résumé \"final\";x.pdf", "application/pdf", "application/pdf",
       "filename=\"R__sum__ _final__x.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9%20%22final%22%3Bx.pdf"},
      {"page.html", "text/html", "text/html", "filename=\"page.html\"; filename*=UTF-8''page.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null mime lets the server pick the type, which for "photo.PNG" is image/png despite the
    // upper-case extension.
    Answer up = alice.upload(c.name, "body of " + c.name, nullptr, c.mime);
    ASSERT_EQ(up.status, 200) << up.text;
    std::string path = "/api/drive/v1/nodes/" + up.body["node"]["id"].get<std::string>() + "/content";
    Answer shown = alice.get(path + "?inline=1");
    EXPECT_EQ(shown.text, "body of " + c.name);
    EXPECT_EQ(shown.header("Content-Type"), c.type);
    EXPECT_EQ(shown.header("X-Content-Type-Options"), "nosniff");
    // rfind with position 0 only matches at the start, so this checks that the policy begins with
    // "sandbox".
    EXPECT_EQ(shown.header("Content-Security-Policy").rfind("sandbox", 0), 0u);
    // Read as sent: the client library would decode the header's value.
    for (const std::string how : {"inline", "attachment"}) {
      std::string raw = raw_exchange(site->port(), "GET " + path + (how == "inline" ? "?inline=1" : "") +
                                                       " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                                       "Authorization: Bearer " + alice.token() + "\r\n\r\n");
      // For "Résumé \"final\";x.pdf", the quoted fallback turns each byte of the two-byte é, each
      // quote and the semicolon into "_", giving "R__sum__ _final__x.pdf". filename*
      // percent-encodes the UTF-8 bytes.
      EXPECT_EQ(raw_header(raw, "Content-Disposition"), how + "; " + c.disposition);
    }
  }
  Answer folder = alice.mkdir("Folder");
  Answer none = alice.get("/api/drive/v1/nodes/" + folder.body["node"]["id"].get<std::string>() + "/content");
  // A folder has no content, so its content call is refused with 400 and a JSON message.
  EXPECT_EQ(none.status, 400);
  EXPECT_TRUE(none.body.contains("message"));
}

TEST_F(Drive, TwoUsersNeverReachEachOthersNodes) {
  // Alice's setup covers every kind of thing Bob might reach: a folder, a starred file in it, a
  // trashed folder and an upload still waiting for its chunk.
  std::string folder = alice.mkdir("Private").body["node"]["id"];
  Answer file = alice.upload("secret.txt", "alice's secret", folder, "text/plain");
  ASSERT_EQ(file.status, 200);
  std::string secret = file.body["node"]["id"];
  ASSERT_EQ(alice.post("/api/drive/v1/nodes/" + secret + "/star", {{"starred", true}}).status, 200);
  std::string trashed = alice.mkdir("Old").body["node"]["id"];
  ASSERT_EQ(alice.post("/api/drive/v1/nodes/" + trashed + "/trash").status, 200);
  std::string pending = alice.create_upload("half.bin", 10, folder).body["id"];
  std::string bobs = bob.mkdir("Bob's").body["node"]["id"];

  struct Call {
    const char* what;
    std::function<Answer()> run;
  };
  const std::string nodes = "/api/drive/v1/nodes/";
  const std::vector<Call> calls = {
      {"list", [&] { return bob.list(folder); }},
      {"rename", [&] { return bob.patch(nodes + secret, {{"name", "mine.txt"}}); }},
      {"move out", [&] { return bob.patch(nodes + secret, {{"parentId", bobs}}); }},
      {"move in", [&] { return bob.patch(nodes + bobs, {{"parentId", folder}}); }},
      {"trash", [&] { return bob.post(nodes + secret + "/trash"); }},
      {"restore", [&] { return bob.post(nodes + trashed + "/restore"); }},
      {"star", [&] { return bob.post(nodes + secret + "/star", {{"starred", false}}); }},
      {"inline", [&] { return bob.get(nodes + secret + "/content?inline=1"); }},
      {"download", [&] { return bob.get(nodes + secret + "/content"); }},
      {"mkdir", [&] { return bob.mkdir("Intruder", folder); }},
      {"upload into", [&] { return bob.create_upload("x.txt", 1, folder); }},
      {"chunk", [&] { return bob.put_chunk(pending, 0, "0123456789"); }},
      {"commit", [&] { return bob.commit(pending, nullptr); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    Answer a = c.run();
    // A foreign id must answer exactly as an unknown one does (404), and the body must not echo
    // anything of Alice's, such as "secret".
    EXPECT_EQ(a.status, 404) << a.text;
    EXPECT_TRUE(a.body.contains("message")) << a.text;
    EXPECT_EQ(a.text.find("secret"), std::string::npos);
  }
  for (const char* listing : {"/api/drive/v1/recent", "/api/drive/v1/starred", "/api/drive/v1/shared",
                              "/api/drive/v1/trash", "/api/drive/v1/search?q=secret", "/api/drive/v1/search?q=e"}) {
    SCOPED_TRACE(listing);
    Answer a = bob.get(listing);
    EXPECT_EQ(a.status, 200);
    // The listings pass even when empty. Any item that does appear must be Bob's only folder.
    for (const Json& n : a.body["items"]) EXPECT_EQ(n["name"], "Bob's");
  }
  EXPECT_EQ(bob.names(), (std::vector<std::string>{"Bob's"}));
  // Alice's stored bytes never count against Bob's quota.
  EXPECT_EQ(bob.get("/api/drive/v1/quota").body["used"], 0);

  // Alice's things are as she left them.
  EXPECT_EQ(alice.names(folder), (std::vector<std::string>{"secret.txt"}));
  EXPECT_EQ(alice.get("/api/drive/v1/starred").body["items"][0]["name"], "secret.txt");
  EXPECT_EQ(alice.get(nodes + secret + "/content").text, "alice's secret");
  EXPECT_EQ(alice.get("/api/drive/v1/trash").body["items"][0]["id"], trashed);
  // The pending upload survived Bob's chunk and commit tries. It still takes Alice's 10 bytes and
  // commits without a checksum.
  EXPECT_EQ(alice.put_chunk(pending, 0, "0123456789").status, 200);
  EXPECT_EQ(alice.commit(pending, nullptr).status, 200);
}

TEST_F(Drive, EveryCallNeedsAValidBearerToken) {
  std::string folder = alice.mkdir("Mine").body["node"]["id"];
  httplib::Client c("127.0.0.1", site->port());
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "/api/drive/v1/list"}, {"GET", "/api/drive/v1/recent"}, {"GET", "/api/drive/v1/search?q=a"},
      {"GET", "/api/drive/v1/quota"}, {"POST", "/api/drive/v1/folders"}, {"PATCH", "/api/drive/v1/nodes/" + folder},
      {"POST", "/api/drive/v1/nodes/" + folder + "/trash"}, {"GET", "/api/drive/v1/nodes/" + folder + "/content"},
      {"POST", "/api/drive/v1/uploads"}, {"PUT", "/api/drive/v1/uploads/x/chunks/0"},
      {"POST", "/api/drive/v1/uploads/x/commit"}, {"POST", "/api/account/handoff"},
  };
  for (const auto& [method, path] : calls) {
    // Three refusals per call: no header, a bearer token the site never issued, and a scheme other
    // than Bearer.
    for (const std::string& auth : {std::string(), std::string("Bearer not-a-token"), std::string("Basic abc")}) {
      SCOPED_TRACE(method + " " + path + " with \"" + auth + "\"");
      httplib::Request req;
      req.method = method;
      req.path = path;
      if (!auth.empty()) req.headers.emplace("Authorization", auth);
      // Non-GET calls carry a well-formed body, so the 401 cannot come from a missing or bad body.
      if (method != "GET") req.body = "{\"name\":\"x\"}";
      Answer a = answer_of(c.send(req));
      EXPECT_EQ(a.status, 401) << a.text;
      EXPECT_TRUE(a.body.contains("message")) << a.text;
    }
  }
  // None of the refused calls changed anything: the top level still holds only "Mine".
  EXPECT_EQ(alice.names(), (std::vector<std::string>{"Mine"}));
}

TEST_F(Drive, BadInputGetsAClearRefusal) {
  std::string folder = alice.mkdir("Folder").body["node"]["id"];
  std::string file = alice.upload("a.txt", "a").body["node"]["id"];
  const std::string nodes = "/api/drive/v1/nodes/";
  struct Call {
    const char* what;
    int status;
    std::function<Answer()> run;
  };
  const std::vector<Call> calls = {
      {"not JSON", 400, [&] { return alice.post_text("/api/drive/v1/folders", "{"); }},
      {"folder without a name", 400, [&] { return alice.post("/api/drive/v1/folders", Json::object()); }},
      {"name as a number", 400, [&] { return alice.post("/api/drive/v1/folders", {{"name", 5}}); }},
      {"body not an object", 400, [&] { return alice.post("/api/drive/v1/folders", Json::array()); }},
      {"nothing to change", 400, [&] { return alice.patch(nodes + file, Json::object()); }},
      {"star without a flag", 400, [&] { return alice.post(nodes + file + "/star", {{"starred", "yes"}}); }},
      {"unknown node", 404, [&] { return alice.patch(nodes + "nope", {{"name", "b"}}); }},
      {"into a file", 404, [&] { return alice.patch(nodes + folder, {{"parentId", file}}); }},
      {"list a file", 404, [&] { return alice.list(file); }},
      {"empty search", 400, [&] { return alice.get("/api/drive/v1/search?q=%20"); }},
      {"negative size", 400, [&] { return alice.create_upload("n.bin", -1); }},
      {"fractional size", 400, [&] { return alice.post("/api/drive/v1/uploads", {{"name", "n"}, {"size", 1.5}}); }},
      {"bad media type", 400, [&] { return alice.create_upload("n.bin", 1, nullptr, "text/plain\r\nX: y"); }},
      {"other conflict rule", 400, [&] {
         return alice.post("/api/drive/v1/uploads", {{"name", "n"}, {"size", 1}, {"onConflict", "replace"}});
       }},
      {"bad checksum text", 400, [&] { return alice.commit(alice.create_upload("c", 0).body["id"], "xyz"); }},
      {"unknown upload", 404, [&] { return alice.put_chunk("nope", 0, ""); }},
      {"unknown call", 404, [&] { return alice.get("/api/drive/v1/nothing"); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    Answer a = c.run();
    EXPECT_EQ(a.status, c.status) << a.text;
    // Asserted, because reading ["message"] from a discarded or array body would throw.
    ASSERT_TRUE(a.body.is_object()) << a.text;
    EXPECT_TRUE(a.body["message"].is_string()) << a.text;
  }
}

TEST_F(Drive, ChunksAreCheckedAgainstTheirUpload) {
  // chunk + 10 bytes makes two chunks: index 0 must be exactly chunk bytes, and index 1 exactly 10
  // bytes.
  std::string upload = alice.create_upload("two.bin", chunk + 10).body["id"];
  struct Case {
    std::string index;
    std::size_t size;
    int status;
  };
  const std::vector<Case> cases = {
      {"0", 10, 400},                            // chunk 0 is a full chunk
      {"1", chunk, 400},                         // the last chunk is only 10 bytes
      {"2", 0, 400},                             // there are two chunks
      {"-1", 10, 400},                           // no negative index
      {"1x", 10, 400},                           // not a number
      {"1", 10, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Answer a = alice.put("/api/drive/v1/uploads/" + upload + "/chunks/" + c.index, std::string(c.size, 'x'));
    EXPECT_EQ(a.status, c.status) << a.text;
  }
  // A chunk larger than any chunk may be is refused by the server itself, still in JSON.
  Answer huge = alice.put_chunk(upload, 0, std::string(chunk + 8192, 'x'));
  // A 413 and not a 400, since the body is over any chunk's size before its index is looked at.
  EXPECT_EQ(huge.status, 413);
  EXPECT_TRUE(huge.body.contains("message")) << huge.text;

  // One past the last chunk of an upload that is a whole number of chunks: empty, as the end would
  // be, and still refused.
  std::string even = alice.create_upload("even.bin", 2 * chunk).body["id"];
  // 2 * chunk has chunks 0 and 1 only, so index 2 is out of range even though its empty body
  // matches the nothing that would follow.
  EXPECT_EQ(alice.put_chunk(even, 2, "").status, 400);

  Answer early = alice.commit(upload, nullptr);
  // Chunk 0 has not arrived yet, so the commit is refused and the upload stays open for it.
  EXPECT_EQ(early.status, 400) << early.text;
  EXPECT_EQ(alice.put_chunk(upload, 0, std::string(chunk, 'y')).status, 200);
  // Out of order, so the commit has to read the body again for its checksum.
  Answer done = alice.commit(upload, sha256_hex(std::string(chunk, 'y') + std::string(10, 'x')));
  EXPECT_EQ(done.status, 200) << done.text;
  // A committed upload takes no more chunks and no second commit.
  EXPECT_EQ(alice.put_chunk(upload, 1, std::string(10, 'x')).status, 404);
  EXPECT_EQ(alice.commit(upload, nullptr).status, 404);
}

TEST_F(Drive, ACommitWithTheWrongChecksumMakesNoNode) {
  std::string bytes = random_bytes(1000, 2);
  std::string upload = alice.create_upload("photo.jpg", 1000, nullptr, "image/jpeg").body["id"];
  ASSERT_EQ(alice.put_chunk(upload, 0, bytes).status, 200);
  std::string wrong = sha256_hex(bytes + "x");
  Answer refused = alice.commit(upload, wrong);
  // The checksum is compared after all 1000 bytes arrived. On a mismatch no node, search hit,
  // quota use or stored file may remain.
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_TRUE(refused.body["message"].is_string());
  EXPECT_EQ(alice.names(), std::vector<std::string>{});
  EXPECT_EQ(alice.get("/api/drive/v1/recent").body["items"], Json::array());
  EXPECT_EQ(alice.get("/api/drive/v1/search?q=photo").body["items"], Json::array());
  EXPECT_EQ(alice.get("/api/drive/v1/quota").body["used"], 0);
  EXPECT_EQ(stored_files(), std::set<std::string>{});
  // The upload is over; a right checksum now finds nothing to commit.
  EXPECT_EQ(alice.commit(upload, sha256_hex(bytes)).status, 404);
  // Upper-case digits are the same checksum; none at all is taken on trust.
  std::string upper = sha256_hex(bytes);
  // The upper-case copy of the digest is used for b.jpg below, so case in hex digits must not
  // matter.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(alice.upload("photo.jpg", bytes).status, 200);
  std::string again = alice.create_upload("b.jpg", 1000).body["id"];
  // The chunk's status is left unchecked; the commit's 200 below shows it was taken.
  alice.put_chunk(again, 0, bytes);
  EXPECT_EQ(alice.commit(again, upper).status, 200);
  // A checksum of another length is refused before any comparison, and the upload stays.
  std::string kept = alice.create_upload("kept.jpg", 1000).body["id"];
  ASSERT_EQ(alice.put_chunk(kept, 0, bytes).status, 200);
  // Lengths 63, 65 and 3 all get the same message. The final commit with the right digest shows
  // none of them ended the upload.
  for (const std::string& shape : {sha256_hex(bytes).substr(1), sha256_hex(bytes) + "0", std::string("abc")}) {
    SCOPED_TRACE(shape);
    Answer a = alice.commit(kept, shape);
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.body["message"], "“sha256” must be 64 hexadecimal digits.");
  }
  EXPECT_EQ(alice.commit(kept, sha256_hex(bytes)).status, 200);
}

TEST_F(Drive, AnUploadGoesOnAfterTheSiteRestarts) {
  std::string bytes = random_bytes(chunk + 5, 3);
  std::string upload = alice.create_upload("across.bin", chunk + 5).body["id"];
  ASSERT_EQ(alice.put_chunk(upload, 0, bytes.substr(0, chunk)).status, 200);
  // The first site is destroyed before the second one opens the same data directory. Alice's old
  // token still works there.
  site.reset();
  site = make_site();
  DriveClient again{site->port(), alice.token()};
  // Chunk 1 holds the 5 trailing bytes. The checksum over all chunk + 5 bytes shows that chunk 0
  // written before the restart was kept.
  ASSERT_EQ(again.put_chunk(upload, 1, bytes.substr(chunk)).status, 200);
  Answer done = again.commit(upload, sha256_hex(bytes));
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_TRUE(again.get("/api/drive/v1/nodes/" + done.body["node"]["id"].get<std::string>() + "/content").text == bytes);
}

TEST_F(Drive, AnUploadWhosePartFileIsGoneIsLostAndStoresNothing) {
  std::string bytes = random_bytes(chunk + 5, 4);
  std::string upload = alice.create_upload("gone.bin", chunk + 5).body["id"];
  ASSERT_EQ(alice.put_chunk(upload, 0, bytes.substr(0, chunk)).status, 200);
  // The part file lives at data/drive/uploads/<id>.part. Removing it stands for a loss outside the
  // site's control.
  fs::remove(dir / "data" / "drive" / "uploads" / (upload + ".part"));
  // A later chunk would otherwise start a new part file with zeros for chunk 0, and a commit without
  // a checksum would keep them.
  Answer next = alice.put_chunk(upload, 1, bytes.substr(chunk));
  EXPECT_EQ(next.status, 409) << next.text;
  EXPECT_EQ(next.body["message"], "This upload was lost. Upload the file again.");
  // Once reported lost, the upload is gone for good: its commit is unknown, and it holds no quota
  // and no files.
  EXPECT_EQ(alice.commit(upload, nullptr).status, 404);
  EXPECT_EQ(alice.names(), std::vector<std::string>{});
  EXPECT_EQ(alice.get("/api/drive/v1/quota").body["used"], 0);
  EXPECT_EQ(stored_files(), std::set<std::string>{});
}

TEST_F(Drive, MovesNeverGoIntoTheNodeItselfOrBelowIt) {
  std::string a = alice.mkdir("A").body["node"]["id"];
  std::string b = alice.mkdir("B", a).body["node"]["id"];
  std::string c = alice.mkdir("C", b).body["node"]["id"];
  const std::string nodes = "/api/drive/v1/nodes/";
  // Moving A into itself, its child B or its grandchild C must all be refused, since each would
  // make a cycle.
  for (const std::string& target : {a, b, c}) {
    Answer refused = alice.patch(nodes + a, {{"parentId", target}});
    EXPECT_EQ(refused.status, 400) << refused.text;
    EXPECT_TRUE(refused.body["message"].is_string());
  }
  // C's path is still A, B, C, so none of the refused moves changed the tree.
  EXPECT_EQ(alice.list(c).body["path"].size(), 3u);
  EXPECT_EQ(alice.names(), std::vector<std::string>{"A"});
  // Up and sideways are fine; the path follows.
  EXPECT_EQ(alice.patch(nodes + c, {{"parentId", nullptr}}).status, 200);
  EXPECT_EQ(alice.patch(nodes + a, {{"parentId", c}}).status, 200);
  // C went to the top and A went into C, so B's path is now C, A, B.
  EXPECT_EQ(alice.list(b).body["path"], (Json{{{"id", c}, {"name", "C"}}, {{"id", a}, {"name", "A"}},
                                              {{"id", b}, {"name", "B"}}}));
  // Rename and move in one change.
  Answer both = alice.patch(nodes + b, {{"name", "B2"}, {"parentId", nullptr}});
  EXPECT_EQ(both.status, 200);
  // B2 left A for the top; A is inside C, so the top holds B2 and C.
  EXPECT_EQ(alice.names(), (std::vector<std::string>{"B2", "C"}));
}

TEST_F(Drive, HostileNamesAreRefusedAndNeverReachTheDisk) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"parent path", "../../escape.txt"},
      {"slash", "a/b"},
      {"dot dot", ".."},
      {"dot", "."},
      {"NUL", std::string("a\0b.txt", 7)},
      {"newline", "a\nb"},
      {"300 characters", std::string(300, 'n')},
      {"256 two-byte characters", [] {
         std::string s;
         // 256 two-byte characters are 512 bytes. 255 of them (510 bytes) are accepted below, so
         // the limit counts characters, not bytes.
         for (int i = 0; i < 256; ++i) s += "é";
         return s;
       }()},
      {"only spaces", "   "},
      {"empty", ""},
  };
  std::string file = alice.upload("keep.txt", "keep").body["node"]["id"];
  for (const auto& [what, name] : refused) {
    SCOPED_TRACE(what);
    // Each name is tried three ways: as a new folder, as a new upload and as a rename of keep.txt.
    for (Answer a : {alice.mkdir(name), alice.create_upload(name, 1),
                     alice.patch("/api/drive/v1/nodes/" + file, {{"name", name}})}) {
      EXPECT_EQ(a.status, 400) << a.text;
      EXPECT_TRUE(a.body["message"].is_string()) << a.text;
    }
  }
  EXPECT_EQ(alice.names(), std::vector<std::string>{"keep.txt"});
  // Names that are odd but harmless are kept exactly, and stay off the disk.
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += "é";
  // "..hidden" is allowed because only "." and ".." as whole names are refused. A backslash is
  // kept as an ordinary character.
  const std::vector<std::string> odd = {longest, "..hidden", "a\\b.txt", "<script>.html", "\"quoted\" ünï.txt"};
  for (const std::string& name : odd) {
    Answer a = alice.upload(name, "x");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["node"]["name"], name);
  }
  std::vector<std::string> listed = alice.names();
  for (const std::string& name : odd) EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  for (const std::string& f : stored_files()) EXPECT_TRUE(std::regex_match(f, std::regex("blobs/[A-Za-z0-9_-]{22}"))) << f;
  // The refused "../../escape.txt" created nothing above the data directory or inside it.
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / "data" / "escape.txt"));
}

// JSON bodies never carry ill-formed UTF-8, so these reach the check only from within the site.
TEST(DriveNames, OnlyWellFormedUtf8IsAName) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"overlong NUL", "a\xC0\x80"},
      {"surrogate", "a\xED\xA0\x80"},
      {"above U+10FFFF", "a\xF5\x80\x80\x80"},
      {"cut short", "a\xE2\x82"},
      {"lone continuation", "a\x80"},
  };
  for (const auto& [what, name] : refused) {
    SCOPED_TRACE(what);
    // Each sample is a byte sequence that well-formed UTF-8 forbids. The message is the same for
    // every kind.
    EXPECT_EQ(name_problem(name), "A name must be valid UTF-8 text.");
  }
  // A four-byte emoji, a space and the three-byte euro sign make a name: nullopt means no problem.
  EXPECT_EQ(name_problem("\xF0\x9F\x8C\x8A \xE2\x82\xAC"), std::nullopt);
}

TEST_F(Drive, ClashingNamesGetCopyNamesOnUploadAndRestore) {
  // The copy number goes before the last extension only ("Archive.tar (2).gz"). A leading dot does
  // not start an extension, so ".bashrc" becomes ".bashrc (2)".
  for (const auto& [name, copies] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"photo.jpg", {"photo.jpg", "photo (2).jpg", "photo (3).jpg"}},
           {"README", {"README", "README (2)", "README (3)"}},
           {".bashrc", {".bashrc", ".bashrc (2)", ".bashrc (3)"}},
           {"Archive.tar.gz", {"Archive.tar.gz", "Archive.tar (2).gz", "Archive.tar (3).gz"}},
       }) {
    for (const std::string& expected : copies) {
      Answer a = alice.upload(name, "x");
      ASSERT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(a.body["node"]["name"], expected);
    }
  }
  // Folders and renames are refused rather than renamed.
  ASSERT_EQ(alice.mkdir("Docs").status, 200);
  Answer twice = alice.mkdir("Docs");
  // Unlike uploads, a clashing folder name is refused with 409 and not renamed.
  EXPECT_EQ(twice.status, 409);
  EXPECT_TRUE(twice.body["message"].is_string());
  std::string readme;
  Answer top = alice.list();
  for (const Json& n : top.body["items"]) {
    if (n["name"] == "README") readme = n["id"];
  }
  // Renaming README onto an existing name is refused with 409 as well.
  EXPECT_EQ(alice.patch("/api/drive/v1/nodes/" + readme, {{"name", "photo.jpg"}}).status, 409);
  // A trashed name is free again; its owner comes back as a copy.
  ASSERT_EQ(alice.post("/api/drive/v1/nodes/" + readme + "/trash").status, 200);
  // The trashed README no longer holds its name, so a new upload takes it unchanged.
  ASSERT_EQ(alice.upload("README", "new").body["node"]["name"], "README");
  Answer back = alice.post("/api/drive/v1/nodes/" + readme + "/restore");
  EXPECT_EQ(back.status, 200);
  // (2) and (3) are taken by the uploads above, so the restored file comes back as "README (4)".
  EXPECT_EQ(back.body["node"]["name"], "README (4)");
  // Names are compared as written: another case is another name, as the Finder shows and sorts them.
  EXPECT_EQ(alice.mkdir("docs").status, 200);
  EXPECT_EQ(alice.upload("PHOTO.JPG", "x").body["node"]["name"], "PHOTO.JPG");
  // Renaming "README (4)" to "readme" succeeds, since "README" differs in case.
  EXPECT_EQ(alice.patch("/api/drive/v1/nodes/" + readme, {{"name", "readme"}}).status, 200);
}

TEST_F(Drive, TrashHidesAFolderWithEverythingInItUntilRestored) {
  std::string a = alice.mkdir("A").body["node"]["id"];
  std::string b = alice.mkdir("B", a).body["node"]["id"];
  std::string deep = alice.upload("deep.txt", "deep", b).body["node"]["id"];
  ASSERT_EQ(alice.post("/api/drive/v1/nodes/" + deep + "/star", {{"starred", true}}).status, 200);
  const std::string nodes = "/api/drive/v1/nodes/";
  ASSERT_EQ(alice.post(nodes + a + "/trash").status, 200);
  // Trashing A hides B and deep.txt too. The top level, recent, starred and search all come back
  // empty.
  EXPECT_EQ(alice.names(), std::vector<std::string>{});
  for (const char* listing : {"/api/drive/v1/recent", "/api/drive/v1/starred", "/api/drive/v1/search?q=deep"}) {
    EXPECT_EQ(alice.get(listing).body["items"], Json::array()) << listing;
  }
  Answer trash = alice.get("/api/drive/v1/trash");
  ASSERT_EQ(trash.body["items"].size(), 1u);
  EXPECT_EQ(trash.body["items"][0]["id"], a);
  // Things inside a trashed folder cannot be listed (404), trashed or restored on their own, or
  // renamed (409).
  EXPECT_EQ(alice.list(b).status, 404);
  EXPECT_EQ(alice.post(nodes + deep + "/trash").status, 409);
  EXPECT_EQ(alice.post(nodes + b + "/restore").status, 409);
  EXPECT_EQ(alice.patch(nodes + deep, {{"name", "x"}}).status, 409);
  // Files in the Trash still count against the quota, and can still be read.
  EXPECT_EQ(alice.get("/api/drive/v1/quota").body["used"], 4);
  EXPECT_EQ(alice.get(nodes + deep + "/content").text, "deep");

  ASSERT_EQ(alice.post(nodes + a + "/restore").status, 200);
  EXPECT_EQ(alice.names(b), std::vector<std::string>{"deep.txt"});
  // Restoring A brought back deep.txt's star with it.
  EXPECT_EQ(alice.get("/api/drive/v1/starred").body["items"][0]["id"], deep);
  EXPECT_EQ(alice.get("/api/drive/v1/trash").body["items"], Json::array());

  // A file trashed on its own, then its folder: the file comes back at the top level.
  ASSERT_EQ(alice.post(nodes + deep + "/trash").status, 200);
  ASSERT_EQ(alice.post(nodes + a + "/trash").status, 200);
  EXPECT_EQ(alice.get("/api/drive/v1/trash").body["items"].size(), 2u);
  ASSERT_EQ(alice.post(nodes + deep + "/restore").status, 200);
  // deep.txt's folder is still in the Trash, so restoring the file alone puts it at the top level.
  EXPECT_EQ(alice.names(), std::vector<std::string>{"deep.txt"});
}

TEST_F(Drive, SectionsAndSearch) {
  std::string docs = alice.mkdir("Docs").body["node"]["id"];
  for (const char* name : {"first.txt", "Second report.pdf", "third.txt"}) {
    ASSERT_EQ(alice.upload(name, name, docs).status, 200);
  }
  Answer recent = alice.get("/api/drive/v1/recent");
  ASSERT_EQ(recent.body["items"].size(), 3u);
  EXPECT_EQ(recent.body["items"][0]["name"], "third.txt");  // newest first, files only
  EXPECT_EQ(alice.get("/api/drive/v1/shared").body, (Json{{"items", Json::array()}}));
  // Search ignores case: "REPORT" finds "Second report.pdf".
  Answer found = alice.get("/api/drive/v1/search?q=REPORT");
  ASSERT_EQ(found.body["items"].size(), 1u);
  EXPECT_EQ(found.body["items"][0]["name"], "Second report.pdf");
  // q=%25 decodes to "%". It matches nothing, so "%" is taken literally and not as a wildcard.
  EXPECT_EQ(alice.get("/api/drive/v1/search?q=%25").body["items"], Json::array());
  EXPECT_EQ(alice.get("/api/drive/v1/search?q=o").body["items"].size(), 2u);  // Docs, Second report.pdf
  ASSERT_EQ(alice.post("/api/drive/v1/nodes/" + docs + "/star", {{"starred", true}}).status, 200);
  Answer starred = alice.get("/api/drive/v1/starred");
  ASSERT_EQ(starred.body["items"].size(), 1u);
  EXPECT_EQ(starred.body["items"][0]["starred"], true);
  ASSERT_EQ(alice.post("/api/drive/v1/nodes/" + docs + "/star", {{"starred", false}}).status, 200);
  EXPECT_EQ(alice.get("/api/drive/v1/starred").body["items"], Json::array());
}

TEST_F(Drive, UnfinishedUploadsAreSweptAway) {
  std::string upload = alice.create_upload("left.bin", 20).body["id"];
  ASSERT_EQ(alice.put_chunk(upload, 0, std::string(20, 'l')).status, 200);
  EXPECT_EQ(stored_files(), std::set<std::string>{"uploads/" + upload + ".part"});
  // The sweep runs right away, before the upload has been idle long enough.
  site->drive().sweep_uploads();
  EXPECT_EQ(stored_files().size(), 1u);  // not idle long enough yet
  // Moving the site's clock 3601 seconds on makes the upload idle long enough for the next sweep
  // to remove it.
  site->now += 3601;
  site->drive().sweep_uploads();
  EXPECT_EQ(stored_files(), std::set<std::string>{});
  // A swept upload is unknown (404), not lost (409), and left no node behind.
  EXPECT_EQ(alice.put_chunk(upload, 0, std::string(20, 'l')).status, 404);
  EXPECT_EQ(alice.commit(upload, nullptr).status, 404);
  EXPECT_EQ(alice.names(), std::vector<std::string>{});
}

TEST_F(Drive, TheQuotaIsEnforcedWithRunningUploadsCounted) {
  site.reset();
  site = make_site(1000);
  DriveClient alice{site->port(), sign_in(site->store(), "alice@example.test")};
  DriveClient bob{site->port(), sign_in(site->store(), "bob@example.test")};
  EXPECT_EQ(alice.get("/api/drive/v1/quota").body, (Json{{"used", 0}, {"limit", 1000}}));
  ASSERT_EQ(alice.upload("a.bin", std::string(600, 'a')).status, 200);
  EXPECT_EQ(alice.get("/api/drive/v1/quota").body["used"], 600);
  // 600 used + 401 asked = 1001, one byte over the 1000 limit.
  Answer full = alice.create_upload("b.bin", 401);
  EXPECT_EQ(full.status, 413);
  EXPECT_TRUE(full.body["message"].is_string());
  std::string running = alice.create_upload("c.bin", 300).body["id"];
  // The running c.bin reserves its 300 bytes: 600 + 300 + 101 = 1001 is refused, while + 100 =
  // exactly 1000 passes.
  EXPECT_EQ(alice.create_upload("d.bin", 101).status, 413);  // c.bin holds its space
  EXPECT_EQ(alice.create_upload("e.bin", 100).status, 200);
  // Another user has a quota of their own.
  EXPECT_EQ(bob.upload("b.bin", std::string(1000, 'b')).status, 200);
  ASSERT_EQ(alice.put_chunk(running, 0, std::string(300, 'c')).status, 200);
  EXPECT_EQ(alice.commit(running, nullptr).status, 200);
  // used counts only committed files: a.bin 600 + c.bin 300. The uncommitted e.bin is not
  // included.
  EXPECT_EQ(alice.get("/api/drive/v1/quota").body["used"], 900);
}

TEST_F(Drive, TheAccountHandOffTokenSignsTheSisterAppInOnceAndOnlyOnce) {
  ASSERT_EQ(alice.mkdir("Alice's").status, 200);
  auto redeem = [&](const std::string& hash) {
    return answer_of(site->client().Post("/auth/v1/verify", {{"apikey", anon_key}},
                                         Json{{"type", "magiclink"}, {"token_hash", hash}}.dump(),
                                         "application/json"));
  };
  Answer first = alice.post("/api/account/handoff", Json::object());
  ASSERT_EQ(first.status, 200) << first.text;
  std::string hash = first.body["tokenHash"];
  // The hash is 64 lower-case hex digits, and each hand-off gives a new one.
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{64}")));
  std::string second = alice.post("/api/account/handoff").body["tokenHash"];
  EXPECT_NE(second, hash);

  Answer session = redeem(hash);
  ASSERT_EQ(session.status, 200) << session.text;
  EXPECT_EQ(session.body["user"]["email"], "alice@example.test");
  DriveClient handed_over(site->port(), session.body["access_token"]);
  EXPECT_EQ(handed_over.names(), std::vector<std::string>{"Alice's"});

  for (const std::string& spent : {hash, std::string(64, 'a'), std::string()}) {
    Answer again = redeem(spent);
    // A spent hash and an unknown one both get 403. An empty one is malformed and gets 400. No
    // refusal hands out a session.
    EXPECT_EQ(again.status, spent.empty() ? 400 : 403) << again.text;
    EXPECT_FALSE(again.body.contains("access_token"));
  }
  // One that waited too long is spent as well.
  site->now += HandoffStore::lifetime;
  EXPECT_EQ(redeem(second).status, 403);
}

TEST_F(Drive, CallsFromTheHomeOriginGetCorsAnswers) {
  std::string home(kq::site::home_url);
  std::string origin = home.substr(0, home.find('/', home.find("//") + 2));
  httplib::Client c("127.0.0.1", site->port());
  auto pre = c.Options("/api/drive/v1/uploads/x/chunks/0",
                       {{"Origin", origin}, {"Access-Control-Request-Method", "PUT"},
                        {"Access-Control-Request-Headers", "authorization, content-type"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), origin);
  EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
  auto other = c.Options("/api/drive/v1/list", {{"Origin", "http://evil.example"}});
  // Any other origin gets no Allow-Origin header, so a browser will not let its page read the
  // answer.
  EXPECT_EQ(other->get_header_value("Access-Control-Allow-Origin"), "");
  auto denied = c.Get("/api/drive/v1/list", {{"Origin", origin}});
  EXPECT_EQ(denied->status, 401);
  // The 401 still carries the CORS header, so the home page's script can read why it was refused.
  EXPECT_EQ(denied->get_header_value("Access-Control-Allow-Origin"), origin);
}

}  // namespace
}  // namespace kq::site::testing
