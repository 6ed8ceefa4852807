#include "drive_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>

#include "core/utf8.h"
#include "crypto.h"
#include "linux/fd.h"
#include "sha256_stream.h"

namespace kq::site {

namespace fs = std::filesystem;

namespace {

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS drive_nodes (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  parent_id TEXT REFERENCES drive_nodes(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('folder', 'file')),
  name TEXT NOT NULL,
  mime TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  blob_id TEXT UNIQUE,
  starred INTEGER NOT NULL DEFAULT 0,
  -- The node whose trashing put this one in the Trash (itself when trashed directly), or NULL.
  trash_root TEXT,
  trashed_at INTEGER,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS drive_nodes_children ON drive_nodes(user_id, parent_id, name);
CREATE INDEX IF NOT EXISTS drive_nodes_parent ON drive_nodes(parent_id);
CREATE INDEX IF NOT EXISTS drive_nodes_trash ON drive_nodes(trash_root);
CREATE INDEX IF NOT EXISTS drive_nodes_recent ON drive_nodes(user_id, updated_at);
CREATE TABLE IF NOT EXISTS drive_uploads (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  parent_id TEXT REFERENCES drive_nodes(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  mime TEXT,
  size INTEGER NOT NULL,
  chunk_bytes INTEGER NOT NULL,
  touched_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS drive_uploads_user ON drive_uploads(user_id);
CREATE TABLE IF NOT EXISTS drive_upload_chunks (
  upload_id TEXT NOT NULL REFERENCES drive_uploads(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  PRIMARY KEY (upload_id, idx)
) WITHOUT ROWID;
)sql";

constexpr const char* node_columns = "id, name, kind, mime, size, updated_at, starred";

DriveNode read_node(const Statement& s) {
  DriveNode n;
  n.id = s.text(0);
  n.name = s.text(1);
  n.folder = s.text(2) == "folder";
  n.mime = s.optional_text(3);
  n.size = s.number(4);
  n.updated_at_ms = s.number(5);
  n.starred = s.number(6) != 0;
  return n;
}

std::vector<DriveNode> read_nodes(Statement& s) {
  std::vector<DriveNode> out;
  while (s.step()) out.push_back(read_node(s));
  return out;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DriveFailure not_found() { return {404, "This item doesn't exist."}; }
DriveFailure folder_not_found() { return {404, "That folder doesn't exist."}; }
DriveFailure upload_not_found() { return {404, "This upload doesn't exist or has expired."}; }
DriveFailure upload_lost() { return {409, "This upload was lost. Upload the file again."}; }
DriveFailure name_taken(const std::string& name) {
  return {409, "There's already an item named “" + name + "” here."};
}
DriveFailure in_trash(const std::string& name) { return {409, "“" + name + "” is in the Trash."}; }

std::int64_t chunk_count(std::int64_t size, std::int64_t chunk_bytes) {
  return size == 0 ? 1 : (size + chunk_bytes - 1) / chunk_bytes;
}

// Code points of text that is valid UTF-8: every byte but the continuation bytes starts one.
std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// The error text of a failed system call.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

linux_os::Fd open_file(const fs::path& file, int flags) {
  return linux_os::Fd(::open(file.c_str(), flags | O_CLOEXEC, 0600));
}

void write_all_at(int fd, std::string_view bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(system_error("write"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

void sync_folder(const fs::path& folder) {
  linux_os::Fd dir = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!dir || ::fsync(dir.get()) != 0) throw std::runtime_error(system_error("sync " + folder.string()));
}

std::string hash_file(const fs::path& file) {
  linux_os::Fd in = open_file(file, O_RDONLY);
  if (!in) throw std::runtime_error(system_error("open " + file.string()));
  Sha256Stream hash;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(system_error("read " + file.string()));
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

std::optional<std::string> name_problem(const std::string& name) {
  if (name.find_first_not_of(' ') == std::string::npos) return "A name can't be empty.";
  if (!is_utf8(name)) return "A name must be valid UTF-8 text.";
  if (code_points(name) > 255) return "A name can have at most 255 characters.";
  if (name == "." || name == "..") return "“" + name + "” can't be used as a name.";
  if (name.find('/') != std::string::npos) return "A name can't contain “/”.";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "A name can't contain control characters.";
  }
  return std::nullopt;
}

std::string copy_name(const std::string& name, int n) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

struct DriveStore::UploadRow {
  std::optional<std::string> parent_id;
  std::string name;
  std::optional<std::string> mime;
  std::int64_t size = 0;
  std::int64_t chunk_bytes = 0;
};

// What a running upload keeps in memory: its lock, and the checksum of its chunks so far while they
// come in order (so that the commit need not read the body again).
struct DriveStore::UploadState {
  std::mutex mutex;
  bool closed = false;  // committed, refused or swept
  bool hash_in_order = true;
  std::int64_t next_index = 0;
  Sha256Stream hash;
};

DriveStore::DriveStore(DriveOptions options) : options_(std::move(options)), db_(options_.database) {
  init_crypto();
  db_.exec(schema);
  fs::create_directories(options_.root / "blobs");
  fs::create_directories(options_.root / "uploads");
}

DriveStore::~DriveStore() = default;

fs::path DriveStore::part_file(const std::string& upload_id) const {
  return options_.root / "uploads" / (upload_id + ".part");
}

fs::path DriveStore::blob_file(const std::string& blob_id) const {
  return options_.root / "blobs" / blob_id;
}

namespace {

// A folder of the user that is not in the Trash.
std::optional<DriveFailure> check_live_folder(Database& db, const std::string& user,
                                              const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  auto s = db.prepare("SELECT kind, trash_root FROM drive_nodes WHERE id = ?1 AND user_id = ?2");
  s.bind(1, *folder).bind(2, user);
  if (!s.step() || s.text(0) != "folder" || !s.is_null(1)) return folder_not_found();
  return std::nullopt;
}

bool name_in_use(Database& db, const std::string& user, const std::optional<std::string>& parent,
                 const std::string& name, const std::string& except_id = {}) {
  auto s = db.prepare(parent ? "SELECT 1 FROM drive_nodes WHERE user_id = ?1 AND parent_id = ?2 AND "
                               "name = ?3 AND trash_root IS NULL AND id <> ?4"
                             : "SELECT 1 FROM drive_nodes WHERE user_id = ?1 AND parent_id IS NULL AND "
                               "name = ?3 AND trash_root IS NULL AND id <> ?4");
  s.bind(1, user).bind(3, name).bind(4, except_id);
  if (parent) s.bind(2, *parent);
  return s.step();
}

// The name itself when it is free, else its first free copy name.
std::optional<std::string> free_name(Database& db, const std::string& user,
                                     const std::optional<std::string>& parent, const std::string& name,
                                     const std::string& except_id = {}) {
  if (!name_in_use(db, user, parent, name, except_id)) return name;
  for (int n = 2; n < 10000; ++n) {
    std::string candidate = copy_name(name, n);
    if (name_problem(candidate)) return std::nullopt;
    if (!name_in_use(db, user, parent, candidate, except_id)) return candidate;
  }
  return std::nullopt;
}

struct NodeRow {
  DriveNode node;
  std::optional<std::string> parent_id;
  std::optional<std::string> trash_root;
  std::optional<std::string> blob_id;
};

std::optional<NodeRow> node_row(Database& db, const std::string& user, const std::string& id) {
  auto s = db.prepare(std::string("SELECT ") + node_columns +
                      ", parent_id, trash_root, blob_id FROM drive_nodes WHERE id = ?1 AND user_id = ?2");
  s.bind(1, id).bind(2, user);
  if (!s.step()) return std::nullopt;
  return NodeRow{read_node(s), s.optional_text(7), s.optional_text(8), s.optional_text(9)};
}

DriveNode node_by_id(Database& db, const std::string& id) {
  auto s = db.prepare(std::string("SELECT ") + node_columns + " FROM drive_nodes WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) throw DatabaseError("node " + id + " vanished");
  return read_node(s);
}

std::int64_t used_bytes(Database& db, const std::string& user) {
  auto s = db.prepare("SELECT COALESCE(SUM(size), 0) FROM drive_nodes WHERE user_id = ?1 AND kind = 'file'");
  s.bind(1, user);
  s.step();
  return s.number(0);
}

}  // namespace

DriveResult<FolderListing> DriveStore::list(const std::string& user,
                                            const std::optional<std::string>& folder) {
  std::lock_guard lock(mutex_);
  if (auto failure = check_live_folder(db_, user, folder)) return *failure;
  FolderListing out;
  if (folder) {
    auto path = db_.prepare(
        "WITH RECURSIVE up(id, name, parent_id, depth) AS ("
        " SELECT id, name, parent_id, 0 FROM drive_nodes WHERE id = ?1 AND user_id = ?2"
        " UNION ALL SELECT n.id, n.name, n.parent_id, up.depth + 1 FROM drive_nodes n"
        " JOIN up ON n.id = up.parent_id)"
        " SELECT id, name FROM up ORDER BY depth DESC");
    path.bind(1, *folder).bind(2, user);
    while (path.step()) out.path.push_back({path.text(0), path.text(1)});
    auto items = db_.prepare(std::string("SELECT ") + node_columns +
                             " FROM drive_nodes WHERE user_id = ?1 AND parent_id = ?2 AND "
                             "trash_root IS NULL ORDER BY name");
    items.bind(1, user).bind(2, *folder);
    out.items = read_nodes(items);
  } else {
    auto items = db_.prepare(std::string("SELECT ") + node_columns +
                             " FROM drive_nodes WHERE user_id = ?1 AND parent_id IS NULL AND "
                             "trash_root IS NULL ORDER BY name");
    items.bind(1, user);
    out.items = read_nodes(items);
  }
  return out;
}

std::vector<DriveNode> DriveStore::section(const std::string& user, Section which) {
  const char* where = nullptr;
  switch (which) {
    case Section::recent:
      where = "user_id = ?1 AND kind = 'file' AND trash_root IS NULL ORDER BY updated_at DESC LIMIT 50";
      break;
    case Section::starred:
      where = "user_id = ?1 AND starred = 1 AND trash_root IS NULL ORDER BY name";
      break;
    case Section::trash:
      where = "user_id = ?1 AND trash_root = id ORDER BY trashed_at DESC";
      break;
    case Section::shared:
      // Nothing in this Drive is shared between users, so nobody has anything shared with them.
      return {};
  }
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(std::string("SELECT ") + node_columns + " FROM drive_nodes WHERE " + where);
  s.bind(1, user);
  return read_nodes(s);
}

DriveResult<std::vector<DriveNode>> DriveStore::search(const std::string& user,
                                                       const std::string& query) {
  if (query.find_first_not_of(' ') == std::string::npos) {
    return DriveFailure{400, "Type something to search for."};
  }
  if (query.size() > 1000) return DriveFailure{400, "That search is too long."};
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(std::string("SELECT ") + node_columns +
                       " FROM drive_nodes WHERE user_id = ?1 AND trash_root IS NULL AND "
                       "instr(lower(name), lower(?2)) > 0 ORDER BY name LIMIT 500");
  s.bind(1, user).bind(2, query);
  return read_nodes(s);
}

Quota DriveStore::quota(const std::string& user) {
  std::lock_guard lock(mutex_);
  return Quota{used_bytes(db_, user), options_.quota_bytes};
}

DriveResult<DriveNode> DriveStore::make_folder(const std::string& user, const std::string& name,
                                               const std::optional<std::string>& parent) {
  if (auto problem = name_problem(name)) return DriveFailure{400, *problem};
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (auto failure = check_live_folder(db_, user, parent)) return *failure;
  if (name_in_use(db_, user, parent, name)) return name_taken(name);
  std::string id = random_token(16);
  db_.prepare(
         "INSERT INTO drive_nodes (id, user_id, parent_id, kind, name, updated_at) "
         "VALUES (?1, ?2, ?3, 'folder', ?4, ?5)")
      .bind(1, id)
      .bind(2, user)
      .bind(3, parent)
      .bind(4, name)
      .bind(5, now_ms())
      .run();
  DriveNode node = node_by_id(db_, id);
  tx.commit();
  return node;
}

DriveResult<DriveNode> DriveStore::change(const std::string& user, const std::string& id,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::optional<std::string>>& parent) {
  if (name) {
    if (auto problem = name_problem(*name)) return DriveFailure{400, *problem};
  }
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  auto row = node_row(db_, user, id);
  if (!row) return not_found();
  if (row->trash_root) return in_trash(row->node.name);
  std::string new_name = name ? *name : row->node.name;
  std::optional<std::string> new_parent = parent ? *parent : row->parent_id;
  if (parent && *parent) {
    if (auto failure = check_live_folder(db_, user, *parent)) return *failure;
    // The target, or any folder above it, must not be the node itself.
    auto up = db_.prepare(
        "WITH RECURSIVE up(id, parent_id) AS ("
        " SELECT id, parent_id FROM drive_nodes WHERE id = ?1"
        " UNION ALL SELECT n.id, n.parent_id FROM drive_nodes n JOIN up ON n.id = up.parent_id)"
        " SELECT 1 FROM up WHERE id = ?2");
    up.bind(1, **parent).bind(2, id);
    if (up.step()) {
      return DriveFailure{400, **parent == id
                                   ? "“" + row->node.name + "” can't be moved into itself."
                                   : "“" + row->node.name + "” can't be moved into a folder inside it."};
    }
  }
  if (name_in_use(db_, user, new_parent, new_name, id)) return name_taken(new_name);
  db_.prepare("UPDATE drive_nodes SET name = ?1, parent_id = ?2, updated_at = ?3 WHERE id = ?4")
      .bind(1, new_name)
      .bind(2, new_parent)
      .bind(3, now_ms())
      .bind(4, id)
      .run();
  DriveNode node = node_by_id(db_, id);
  tx.commit();
  return node;
}

DriveResult<DriveNode> DriveStore::trash(const std::string& user, const std::string& id) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  auto row = node_row(db_, user, id);
  if (!row) return not_found();
  if (row->trash_root) return DriveFailure{409, "“" + row->node.name + "” is already in the Trash."};
  db_.prepare(
         "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL"
         " SELECT n.id FROM drive_nodes n JOIN sub ON n.parent_id = sub.id)"
         " UPDATE drive_nodes SET trash_root = ?1, trashed_at = ?2"
         " WHERE id IN (SELECT id FROM sub) AND trash_root IS NULL")
      .bind(1, id)
      .bind(2, now_ms())
      .run();
  DriveNode node = node_by_id(db_, id);
  tx.commit();
  return node;
}

DriveResult<DriveNode> DriveStore::restore(const std::string& user, const std::string& id) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  auto row = node_row(db_, user, id);
  if (!row) return not_found();
  if (row->trash_root != id) {
    return DriveFailure{409, "“" + row->node.name + "” isn't in the Trash."};
  }
  // A node whose folder went to the Trash after it comes back at the top level.
  std::optional<std::string> parent = row->parent_id;
  if (check_live_folder(db_, user, parent)) parent.reset();
  auto name = free_name(db_, user, parent, row->node.name, id);
  if (!name) return name_taken(row->node.name);
  db_.prepare("UPDATE drive_nodes SET name = ?1, parent_id = ?2 WHERE id = ?3")
      .bind(1, *name)
      .bind(2, parent)
      .bind(3, id)
      .run();
  db_.prepare("UPDATE drive_nodes SET trash_root = NULL, trashed_at = NULL WHERE trash_root = ?1")
      .bind(1, id)
      .run();
  DriveNode node = node_by_id(db_, id);
  tx.commit();
  return node;
}

DriveResult<DriveNode> DriveStore::star(const std::string& user, const std::string& id, bool starred) {
  std::lock_guard lock(mutex_);
  auto row = node_row(db_, user, id);
  if (!row) return not_found();
  if (row->trash_root) return in_trash(row->node.name);
  db_.prepare("UPDATE drive_nodes SET starred = ?1 WHERE id = ?2")
      .bind(1, std::int64_t{starred})
      .bind(2, id)
      .run();
  row->node.starred = starred;
  return row->node;
}

DriveResult<FileBody> DriveStore::content(const std::string& user, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto row = node_row(db_, user, id);
  if (!row) return not_found();
  if (row->node.folder || !row->blob_id) return DriveFailure{400, "A folder has no content to download."};
  return FileBody{row->node, blob_file(*row->blob_id)};
}

DriveResult<UploadTicket> DriveStore::create_upload(const std::string& user, const NewUpload& upload) {
  if (auto problem = name_problem(upload.name)) return DriveFailure{400, *problem};
  if (upload.size < 0) return DriveFailure{400, "A file size can't be negative."};
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (auto failure = check_live_folder(db_, user, upload.parent_id)) return *failure;
  auto pending = db_.prepare("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM drive_uploads WHERE user_id = ?1");
  pending.bind(1, user);
  pending.step();
  if (pending.number(0) >= max_pending_uploads) {
    return DriveFailure{429, "Too many uploads are running. Wait for some of them to finish."};
  }
  // Running uploads hold their space, so that together they can't overrun the quota.
  std::int64_t taken = used_bytes(db_, user) + pending.number(1);
  if (upload.size > options_.quota_bytes - taken) {
    return DriveFailure{413, "There isn't enough space in your Drive for “" + upload.name + "”."};
  }
  UploadTicket ticket{random_token(16), options_.chunk_bytes};
  db_.prepare(
         "INSERT INTO drive_uploads (id, user_id, parent_id, name, mime, size, chunk_bytes, touched_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(1, ticket.id)
      .bind(2, user)
      .bind(3, upload.parent_id)
      .bind(4, upload.name)
      .bind(5, upload.mime)
      .bind(6, upload.size)
      .bind(7, ticket.chunk_bytes)
      .bind(8, options_.clock())
      .run();
  tx.commit();
  return ticket;
}

std::optional<DriveStore::UploadRow> DriveStore::upload_row(const std::string& user,
                                                            const std::string& upload_id) {
  auto s = db_.prepare(
      "SELECT parent_id, name, mime, size, chunk_bytes FROM drive_uploads WHERE id = ?1 AND user_id = ?2");
  s.bind(1, upload_id).bind(2, user);
  if (!s.step()) return std::nullopt;
  return UploadRow{s.optional_text(0), s.text(1), s.optional_text(2), s.number(3), s.number(4)};
}

std::shared_ptr<DriveStore::UploadState> DriveStore::upload_state(const std::string& upload_id) {
  auto& state = uploads_[upload_id];
  if (!state) state = std::make_shared<UploadState>();
  return state;
}

std::int64_t DriveStore::received_chunks(const std::string& upload_id) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare("SELECT COUNT(*) FROM drive_upload_chunks WHERE upload_id = ?1");
  s.bind(1, upload_id);
  s.step();
  return s.number(0);
}

void DriveStore::forget_upload(const std::string& upload_id) {
  {
    std::lock_guard lock(mutex_);
    db_.prepare("DELETE FROM drive_uploads WHERE id = ?1").bind(1, upload_id).run();
    uploads_.erase(upload_id);
  }
  remove_quietly(part_file(upload_id));
}

DriveResult<std::int64_t> DriveStore::put_chunk(const std::string& user, const std::string& upload_id,
                                                std::int64_t index, std::string_view bytes) {
  std::shared_ptr<UploadState> state;
  std::optional<UploadRow> row;
  {
    std::lock_guard lock(mutex_);
    row = upload_row(user, upload_id);
    if (!row) return upload_not_found();
    state = upload_state(upload_id);
  }
  std::int64_t count = chunk_count(row->size, row->chunk_bytes);
  if (index < 0 || index >= count) {
    return DriveFailure{400, "Chunk " + std::to_string(index) + " is out of range: this upload has " +
                                 std::to_string(count) + (count == 1 ? " chunk." : " chunks.")};
  }
  std::int64_t offset = index * row->chunk_bytes;
  std::int64_t expected = std::min(row->chunk_bytes, row->size - offset);
  if (static_cast<std::int64_t>(bytes.size()) != expected) {
    return DriveFailure{400, "Chunk " + std::to_string(index) + " must have " + std::to_string(expected) +
                                 " bytes, not " + std::to_string(bytes.size()) + "."};
  }

  std::lock_guard upload_lock(state->mutex);
  if (state->closed) return upload_not_found();
  {
    // Once a chunk is in, the part file holds it: without the file the upload is lost, and a new file
    // would be sparse, zeros where the earlier chunks were.
    bool started = received_chunks(upload_id) > 0;
    linux_os::Fd part = open_file(part_file(upload_id), started ? O_WRONLY : O_WRONLY | O_CREAT);
    if (!part && started && errno == ENOENT) {
      state->closed = true;
      forget_upload(upload_id);
      return upload_lost();
    }
    if (!part) throw std::runtime_error(system_error("open the upload's part file"));
    write_all_at(part.get(), bytes, offset);
    // Start writing it out now, so that the commit's sync has little left to wait for.
    if (!bytes.empty()) ::sync_file_range(part.get(), offset, expected, SYNC_FILE_RANGE_WRITE);
  }
  if (state->hash_in_order && index == state->next_index) {
    state->hash.update(bytes);
    ++state->next_index;
  } else {
    state->hash_in_order = false;
  }
  std::lock_guard lock(mutex_);
  db_.prepare("INSERT OR IGNORE INTO drive_upload_chunks (upload_id, idx) VALUES (?1, ?2)")
      .bind(1, upload_id)
      .bind(2, index)
      .run();
  db_.prepare("UPDATE drive_uploads SET touched_at = ?1 WHERE id = ?2")
      .bind(1, options_.clock())
      .bind(2, upload_id)
      .run();
  return index;
}

DriveResult<DriveNode> DriveStore::commit_upload(const std::string& user, const std::string& upload_id,
                                                 const std::optional<std::string>& sha256) {
  std::shared_ptr<UploadState> state;
  std::optional<UploadRow> row;
  {
    std::lock_guard lock(mutex_);
    row = upload_row(user, upload_id);
    if (!row) return upload_not_found();
    state = upload_state(upload_id);
  }
  std::lock_guard upload_lock(state->mutex);
  if (state->closed) return upload_not_found();
  std::int64_t count = chunk_count(row->size, row->chunk_bytes);
  std::int64_t received = received_chunks(upload_id);
  if (received != count) {
    return DriveFailure{400, "The upload isn't complete: " + std::to_string(received) + " of " +
                                 std::to_string(count) + " chunks have arrived."};
  }
  fs::path part = part_file(upload_id);
  if (!fs::exists(part)) {
    // Its body went with a commit that a crash cut short.
    state->closed = true;
    forget_upload(upload_id);
    return upload_lost();
  }
  std::string digest = state->hash_in_order && state->next_index == count ? state->hash.finish_hex()
                                                                          : hash_file(part);
  state->hash_in_order = false;  // the stream is spent
  if (sha256 && *sha256 != digest) {
    state->closed = true;
    forget_upload(upload_id);
    return DriveFailure{400, "The file changed on its way: its checksum doesn't match. Upload it again."};
  }

  // The body is on disk for good before any node points at it.
  std::string blob_id = random_token(16);
  fs::path blob = blob_file(blob_id);
  {
    linux_os::Fd body = open_file(part, O_RDONLY);
    if (!body || ::fsync(body.get()) != 0) throw std::runtime_error(system_error("sync the upload"));
  }
  fs::rename(part, blob);
  sync_folder(blob.parent_path());

  state->closed = true;
  std::lock_guard lock(mutex_);
  try {
    Transaction tx(db_);
    auto refuse = [&](DriveFailure failure) -> DriveResult<DriveNode> {
      tx.commit();  // keeps the upload's removal
      remove_quietly(blob);
      return failure;
    };
    db_.prepare("DELETE FROM drive_uploads WHERE id = ?1").bind(1, upload_id).run();
    uploads_.erase(upload_id);
    if (auto failure = check_live_folder(db_, user, row->parent_id)) return refuse(*failure);
    if (row->size > options_.quota_bytes - used_bytes(db_, user)) {
      return refuse({413, "There isn't enough space in your Drive for “" + row->name + "”."});
    }
    auto name = free_name(db_, user, row->parent_id, row->name);
    if (!name) return refuse(name_taken(row->name));
    std::string id = random_token(16);
    db_.prepare(
           "INSERT INTO drive_nodes (id, user_id, parent_id, kind, name, mime, size, blob_id, updated_at) "
           "VALUES (?1, ?2, ?3, 'file', ?4, ?5, ?6, ?7, ?8)")
        .bind(1, id)
        .bind(2, user)
        .bind(3, row->parent_id)
        .bind(4, *name)
        .bind(5, row->mime)
        .bind(6, row->size)
        .bind(7, blob_id)
        .bind(8, now_ms())
        .run();
    DriveNode node = node_by_id(db_, id);
    tx.commit();
    return node;
  } catch (...) {
    remove_quietly(blob);
    throw;
  }
}

void DriveStore::sweep_uploads() {
  std::vector<std::pair<std::string, std::shared_ptr<UploadState>>> expired;
  {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT id FROM drive_uploads WHERE touched_at < ?1");
    s.bind(1, options_.clock() - options_.upload_expiry);
    while (s.step()) {
      std::string id = s.text(0);
      expired.emplace_back(id, upload_state(id));
    }
  }
  for (auto& [id, state] : expired) {
    // One that is busy right now is not idle: the next sweep looks again.
    std::unique_lock upload_lock(state->mutex, std::try_to_lock);
    if (!upload_lock || state->closed) continue;
    state->closed = true;
    forget_upload(id);
  }
}

void DriveStore::recover() {
  sweep_uploads();
  std::lock_guard lock(mutex_);
  std::set<std::string> uploads, blobs;
  {
    auto s = db_.prepare("SELECT id FROM drive_uploads");
    while (s.step()) uploads.insert(s.text(0) + ".part");
    auto b = db_.prepare("SELECT blob_id FROM drive_nodes WHERE blob_id IS NOT NULL");
    while (b.step()) blobs.insert(b.text(0));
  }
  for (const auto& [folder, keep] : {std::pair{options_.root / "uploads", &uploads},
                                     std::pair{options_.root / "blobs", &blobs}}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!keep->count(entry.path().filename().string())) remove_quietly(entry.path());
    }
  }
}

}  // namespace kq::site
