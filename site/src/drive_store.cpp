/*
 * `DriveStore` keeps file and folder metadata in the `drive_nodes` table and file bodies on disk
 * under `root/blobs`, named by blob id. Most calls lock `mutex_` for their whole run. Calls that
 * write also open a Transaction, check that the node belongs to the user and is not in the Trash,
 * update rows, and reread the node with `node_by_id` before they commit. Trashing marks a whole
 * subtree with the trashed node's id in `trash_root`; restoring clears every row carrying that id.
 * Listings, sections other than Trash, and search skip any row whose `trash_root` is set. Names
 * must be unique among a folder's live children.
 */
#include "drive_store.h"

#include <filesystem>

#include "crypto.h"
#include "drive_files.h"
#include "drive_internal.h"

namespace kq::site {

namespace fs = std::filesystem;
using namespace drive_detail;

namespace {

// Every statement uses IF NOT EXISTS, so the schema runs on each start. `drive_uploads` rows
// reserve space until their commit. `drive_upload_chunks` holds one row per chunk that arrived
// whole, and the primary key keeps an index from counting twice.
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

// `read_node` reads these columns by position 0 to 6, and `node_row` appends its own columns as 7
// to 9, so their order must not change.
constexpr const char* node_columns = "id, name, kind, mime, size, updated_at, starred";

DriveNode read_node(const Statement& s) {
  DriveNode n;
  n.id = s.text(0);
  n.name = s.text(1);
  // The schema's CHECK allows only 'folder' and 'file', so any other value here is a file.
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

DriveFailure not_found() { return {404, "This item doesn't exist."}; }
DriveFailure folder_not_found() { return {404, "That folder doesn't exist."}; }
DriveFailure in_trash(const std::string& name) { return {409, "“" + name + "” is in the Trash."}; }

struct NodeRow {
  DriveNode node;
  std::optional<std::string> parent_id;
  std::optional<std::string> trash_root;
  std::optional<std::string> blob_id;
};

// Matching on `user_id` too makes another user's id look the same as one that doesn't exist.
std::optional<NodeRow> node_row(Database& db, const std::string& user, const std::string& id) {
  auto s = db.prepare(std::string("SELECT ") + node_columns +
                      ", parent_id, trash_root, blob_id FROM drive_nodes WHERE id = ?1 AND user_id = ?2");
  s.bind(1, id).bind(2, user);
  if (!s.step()) return std::nullopt;
  return NodeRow{read_node(s), s.optional_text(7), s.optional_text(8), s.optional_text(9)};
}

}  // namespace

// `options_` is declared before `db_` in the class, so it is already set when `db_` opens
// `options_.database`. `init_crypto` runs before any `random_token` call.
DriveStore::DriveStore(DriveOptions options) : options_(std::move(options)), db_(options_.database) {
  init_crypto();
  db_.exec(schema);
  fs::create_directories(options_.root / "blobs");
  fs::create_directories(options_.root / "uploads");
}

DriveStore::~DriveStore() = default;

fs::path DriveStore::blob_file(const std::string& blob_id) const {
  return options_.root / "blobs" / blob_id;
}

namespace drive_detail {

// No folder means the top level, which always passes. A missing id, a file, another user's folder
// or a trashed folder all give the same 404.
std::optional<DriveFailure> check_live_folder(Database& db, const std::string& user,
                                              const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  auto s = db.prepare("SELECT kind, trash_root FROM drive_nodes WHERE id = ?1 AND user_id = ?2");
  s.bind(1, *folder).bind(2, user);
  if (!s.step() || s.text(0) != "folder" || !s.is_null(1)) return folder_not_found();
  return std::nullopt;
}

// It does not filter by user, so callers use it only after their own ownership checks inside the
// same lock. A missing row is a database fault and throws.
DriveNode node_by_id(Database& db, const std::string& id) {
  auto s = db.prepare(std::string("SELECT ") + node_columns + " FROM drive_nodes WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) throw DatabaseError("node " + id + " vanished");
  return read_node(s);
}

// Files in the Trash still count, because nothing filters on `trash_root`.
std::int64_t used_bytes(Database& db, const std::string& user) {
  auto s = db.prepare("SELECT COALESCE(SUM(size), 0) FROM drive_nodes WHERE user_id = ?1 AND kind = 'file'");
  s.bind(1, user);
  s.step();
  return s.number(0);
}

}  // namespace drive_detail

DriveResult<FolderListing> DriveStore::list(const std::string& user,
                                            const std::optional<std::string>& folder) {
  std::lock_guard lock(mutex_);
  if (auto failure = check_live_folder(db_, user, folder)) return *failure;
  FolderListing out;
  if (folder) {
    // Walks from the folder up through its parents. Sorting by depth in descending order puts the
    // top first: for A/B/C listed at C, the depths are C=0, B=1 and A=2, so the path is A, B, C.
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
  // A query made only of spaces is refused before any lock is taken.
  if (query.find_first_not_of(' ') == std::string::npos) {
    return DriveFailure{400, "Type something to search for."};
  }
  if (query.size() > 1000) return DriveFailure{400, "That search is too long."};
  std::lock_guard lock(mutex_);
  // `instr` makes a case-insensitive substring match, and % or _ in the query match only
  // themselves. SQLite's built-in `lower` folds ASCII letters only.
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
  // The sibling check and the insert run in one transaction under the lock, so two calls can't
  // both create the same name.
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
  // Rereading returns the defaults the database filled in, such as a size of 0 and unstarred.
  DriveNode node = node_by_id(db_, id);
  tx.commit();
  return node;
}

// An empty outer `parent` keeps the current folder. An outer value holding none moves the node to
// the top level.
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
  // A move to the top level needs no cycle check, because the top level lies inside nothing.
  if (parent && *parent) {
    if (auto failure = check_live_folder(db_, user, *parent)) return *failure;
    // The target, or any folder above it, must not be the node itself.
    auto up = db_.prepare(
        "WITH RECURSIVE up(id, parent_id) AS ("
        " SELECT id, parent_id FROM drive_nodes WHERE id = ?1"
        " UNION ALL SELECT n.id, n.parent_id FROM drive_nodes n JOIN up ON n.id = up.parent_id)"
        " SELECT 1 FROM up WHERE id = ?2");
    // Walks up from the target. If the node's id turns up, the target is the node or lies inside
    // it: moving A into A/B walks B, A and is refused.
    up.bind(1, **parent).bind(2, id);
    if (up.step()) {
      return DriveFailure{400, **parent == id
                                   ? "“" + row->node.name + "” can't be moved into itself."
                                   : "“" + row->node.name + "” can't be moved into a folder inside it."};
    }
  }
  // Passing `id` means a move that keeps the name doesn't clash with the node itself.
  if (name_in_use(db_, user, new_parent, new_name, id)) return name_taken(new_name);
  // `updated_at` changes on a move as well as on a rename.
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
  // This also covers a node that went to the Trash inside a trashed folder.
  if (row->trash_root) return DriveFailure{409, "“" + row->node.name + "” is already in the Trash."};
  // The walk reaches every descendant, but only rows not already trashed get this root. A child
  // trashed earlier keeps its own root and its own Trash entry.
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
  // Only a directly trashed node can come back. Something inside a trashed folder comes back with
  // that folder.
  if (row->trash_root != id) {
    return DriveFailure{409, "“" + row->node.name + "” isn't in the Trash."};
  }
  // A node whose folder went to the Trash after it comes back at the top level.
  std::optional<std::string> parent = row->parent_id;
  // A parent that is gone, or is itself in the Trash, sends the node to the top level.
  if (check_live_folder(db_, user, parent)) parent.reset();
  // Keeps the old name if it is free, or else takes a numbered copy: "a.txt" next to a live
  // "a.txt" becomes "a (2).txt".
  auto name = free_name(db_, user, parent, row->node.name, id);
  if (!name) return name_taken(row->node.name);
  db_.prepare("UPDATE drive_nodes SET name = ?1, parent_id = ?2 WHERE id = ?3")
      .bind(1, *name)
      .bind(2, parent)
      .bind(3, id)
      .run();
  // Clears every row that went to the Trash with this node, including the node itself. Rows
  // trashed on their own before that stay in the Trash.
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
  // A single update needs no transaction. `updated_at` is left alone, so starring does not move a
  // file into Recent.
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
  // A file row without a blob is refused with the same message as a folder.
  if (row->node.folder || !row->blob_id) return DriveFailure{400, "A folder has no content to download."};
  return FileBody{row->node, blob_file(*row->blob_id)};
}

}  // namespace kq::site
