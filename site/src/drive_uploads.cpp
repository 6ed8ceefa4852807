/*
 * Handles chunked uploads. `create_upload` reserves the file's size against the quota in a
 * `drive_uploads` row. `put_chunk` writes each chunk at `index * chunk_bytes` in `<id>.part` and
 * records the index. `commit_upload` checks that every chunk arrived and that the checksum
 * matches, syncs the file, renames it into `blobs/` and inserts the file node. A per-upload
 * `UploadState`, kept in `uploads_`, holds the upload's own mutex, which serializes its chunks and
 * commit, and holds a running SHA-256 while chunks arrive in order. Once the state is closed,
 * later calls are turned away. `mutex_` is only ever taken alone or after an upload's mutex, never
 * the other way round.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

#include "crypto.h"
#include "drive_files.h"
#include "drive_internal.h"
#include "drive_store.h"
#include "sha256_stream.h"

namespace kq::site {

namespace fs = std::filesystem;
using namespace drive_detail;

namespace {

DriveFailure upload_not_found() { return {404, "This upload doesn't exist or has expired."}; }
DriveFailure upload_lost() { return {409, "This upload was lost. Upload the file again."}; }

// Rounds up, and an empty file still has one chunk of 0 bytes: 20,000,000 bytes in 8,388,608-byte
// chunks makes 3 chunks.
std::int64_t chunk_count(std::int64_t size, std::int64_t chunk_bytes) {
  return size == 0 ? 1 : (size + chunk_bytes - 1) / chunk_bytes;
}

}  // namespace

// `chunk_bytes` is the size fixed when the upload was created, and later steps use it rather than
// `options_.chunk_bytes`.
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
  // The index the running hash expects next. A chunk with any other index turns `hash_in_order`
  // off for good.
  std::int64_t next_index = 0;
  Sha256Stream hash;
};

struct DriveStore::FoundUpload {
  UploadRow row;
  std::shared_ptr<UploadState> state;
};

fs::path DriveStore::part_file(const std::string& upload_id) const {
  return options_.root / "uploads" / (upload_id + ".part");
}

fs::path DriveStore::resent_file(const std::string& upload_id) const {
  return options_.root / "uploads" / (upload_id + ".again");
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
  // Subtracting rather than adding keeps large sizes from overflowing. With a quota of 1000, 600
  // used and 300 pending, there are 100 bytes of room, so a size of 150 is refused.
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

std::optional<DriveStore::FoundUpload> DriveStore::find_upload(const std::string& user,
                                                               const std::string& upload_id) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(
      "SELECT parent_id, name, mime, size, chunk_bytes FROM drive_uploads WHERE id = ?1 AND user_id = ?2");
  s.bind(1, upload_id).bind(2, user);
  if (!s.step()) return std::nullopt;
  return FoundUpload{UploadRow{s.optional_text(0), s.text(1), s.optional_text(2), s.number(3), s.number(4)},
                     upload_state(upload_id)};
}

std::shared_ptr<DriveStore::UploadState> DriveStore::upload_state(const std::string& upload_id) {
  // `operator[]` adds the entry when it is missing. After a restart, an upload that already has
  // chunks gets a fresh state whose hash starts again at chunk 0.
  auto& state = uploads_[upload_id];
  if (!state) state = std::make_shared<UploadState>();
  return state;
}

bool DriveStore::chunk_received(const std::string& upload_id, std::int64_t index) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare("SELECT 1 FROM drive_upload_chunks WHERE upload_id = ?1 AND idx = ?2");
  s.bind(1, upload_id).bind(2, index);
  return s.step();
}

void DriveStore::forget_chunk(const std::string& upload_id, std::int64_t index) {
  std::lock_guard lock(mutex_);
  db_.prepare("DELETE FROM drive_upload_chunks WHERE upload_id = ?1 AND idx = ?2")
      .bind(1, upload_id)
      .bind(2, index)
      .run();
}

std::int64_t DriveStore::received_chunks(const std::string& upload_id) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare("SELECT COUNT(*) FROM drive_upload_chunks WHERE upload_id = ?1");
  s.bind(1, upload_id);
  s.step();
  return s.number(0);
}

// The part file is removed after `mutex_` is released, so file work doesn't hold up other users.
void DriveStore::forget_upload(const std::string& upload_id) {
  {
    std::lock_guard lock(mutex_);
    db_.prepare("DELETE FROM drive_uploads WHERE id = ?1").bind(1, upload_id).run();
    uploads_.erase(upload_id);
  }
  remove_quietly(part_file(upload_id));
}

DriveResult<std::int64_t> DriveStore::put_chunk(const std::string& user, const std::string& upload_id,
                                                std::int64_t index, std::optional<std::int64_t> declared,
                                                const ChunkBody& body) {
  auto found = find_upload(user, upload_id);
  if (!found) return upload_not_found();
  auto& [row, state] = *found;
  std::int64_t count = chunk_count(row.size, row.chunk_bytes);
  if (index < 0 || index >= count) {
    return DriveFailure{400, "Chunk " + std::to_string(index) + " is out of range: this upload has " +
                                 std::to_string(count) + (count == 1 ? " chunk." : " chunks.")};
  }
  // For index 2 of the 20,000,000-byte example, the offset is 16,777,216 and the chunk must hold
  // 3,222,784 bytes. An empty upload's only chunk holds 0 bytes.
  std::int64_t offset = index * row.chunk_bytes;
  std::int64_t expected = std::min(row.chunk_bytes, row.size - offset);
  auto wrong_size = [&](std::int64_t size) {
    return DriveFailure{400, "Chunk " + std::to_string(index) + " must have " + std::to_string(expected) +
                                 " bytes, not " + std::to_string(size) + "."};
  };
  // A length given in advance is checked before any of the body is read.
  if (declared && *declared != expected) return wrong_size(*declared);

  // Only the upload's own lock is held while the body comes: a slow sender holds up nobody else.
  std::lock_guard upload_lock(state->mutex);
  if (state->closed) return upload_not_found();
  // Once a chunk is in, the part file holds it: without the file the upload is lost, and a new file
  // would be sparse, zeros where the earlier chunks were.
  bool started = received_chunks(upload_id) > 0;
  // Only the first chunk may create the file, so a part file lost after that shows up as a failed
  // open instead of a new sparse file.
  linux_os::Fd part = open_file(part_file(upload_id), started ? O_WRONLY : O_WRONLY | O_CREAT);
  if (!part && started && errno == ENOENT) {
    state->closed = true;
    forget_upload(upload_id);
    return upload_lost();
  }
  if (!part) throw std::runtime_error(system_error("open the upload's part file"));

  // A chunk sent again comes into a file of its own first, so that one cut short leaves the chunk
  // sent before it whole.
  bool again = started && chunk_received(upload_id, index);
  fs::path resent = resent_file(upload_id);
  linux_os::Fd side;
  if (again) {
    side = open_file(resent, O_RDWR | O_CREAT | O_TRUNC);
    if (!side) throw std::runtime_error(system_error("open the file of a chunk sent again"));
  }
  GatheredWrite out(again ? side.get() : part.get(), again ? 0 : offset);
  // The chunk joins the running hash only if it is the next one in order. Otherwise the commit
  // reads the whole file.
  bool hashing = state->hash_in_order && index == state->next_index;
  std::int64_t arrived = 0;
  bool whole = false;
  bool copying = false;
  std::exception_ptr fault;
  try {
    whole = body([&](std::string_view piece) {
      // What runs past the chunk is counted for the refusal, never written.
      std::int64_t room = std::max<std::int64_t>(expected - arrived, 0);
      // For a 10-byte chunk with 8 bytes already in, a 5-byte piece gives room 2: 2 bytes are
      // written and `arrived` becomes 13, which is refused below.
      std::string_view kept = piece.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                                  room, static_cast<std::int64_t>(piece.size()))));
      out.add(kept);
      if (hashing) state->hash.update(kept);
      arrived += static_cast<std::int64_t>(piece.size());
    });
    out.flush();
    // The side file's copy replaces the earlier chunk only when the new one is whole and the right
    // size.
    if (whole && arrived == expected && again) {
      copying = true;
      copy_at(side.get(), part.get(), offset, expected);
    }
  } catch (...) {
    fault = std::current_exception();
  }
  // The side file is removed on every path, so no `.again` file outlives the call.
  if (again) remove_quietly(resent);
  if (fault || !whole || arrived != expected) {
    // Part of the chunk may be in the hash, and in the part file where no chunk has arrived. A chunk
    // sent again whose copy a fault cut off may have spoilt the one before: that one is gone too.
    if (hashing) state->hash_in_order = false;
    if (copying) forget_chunk(upload_id, index);
    if (fault) std::rethrow_exception(fault);
    if (!whole) return DriveFailure{400, "Chunk " + std::to_string(index) + " was cut off on its way."};
    return wrong_size(arrived);
  }
  // Start writing it out now, so that the commit's sync has little left to wait for.
  if (expected > 0) ::sync_file_range(part.get(), offset, expected, SYNC_FILE_RANGE_WRITE);
  if (hashing) {
    ++state->next_index;
  } else {
    state->hash_in_order = false;
  }
  // The chunk is recorded only after it is fully written. INSERT OR IGNORE lets a chunk sent again
  // keep its single row.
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

DriveResult<std::int64_t> DriveStore::put_chunk(const std::string& user, const std::string& upload_id,
                                                std::int64_t index, std::string_view bytes) {
  // Passing the length as declared means a wrong size is refused before `take` is ever called.
  return put_chunk(user, upload_id, index, static_cast<std::int64_t>(bytes.size()),
                   [bytes](const std::function<void(std::string_view)>& take) {
                     take(bytes);
                     return true;
                   });
}

DriveResult<DriveNode> DriveStore::commit_upload(const std::string& user, const std::string& upload_id,
                                                 const std::optional<std::string>& sha256) {
  auto found = find_upload(user, upload_id);
  if (!found) return upload_not_found();
  auto& [row, state] = *found;
  std::lock_guard upload_lock(state->mutex);
  if (state->closed) return upload_not_found();
  std::int64_t count = chunk_count(row.size, row.chunk_bytes);
  std::int64_t received = received_chunks(upload_id);
  // Counting distinct recorded indexes is enough, because each one was checked to lie in range.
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
  // The running digest is used only if every chunk went into it in order. Otherwise the part file
  // is hashed from disk.
  std::string digest = state->hash_in_order && state->next_index == count ? state->hash.finish_hex()
                                                                          : hash_file(part);
  state->hash_in_order = false;  // the stream is spent
  // A plain string comparison, so only lower-case hex can match.
  if (sha256 && *sha256 != digest) {
    state->closed = true;
    forget_upload(upload_id);
    return DriveFailure{400, "The file changed on its way: its checksum doesn't match. Upload it again."};
  }

  // The body is on disk for good before any node points at it.
  std::string blob_id = random_token(16);
  fs::path blob = blob_file(blob_id);
  {
    // The body is synced before the rename and the folder after it. A crash after the rename
    // leaves a blob with no node, which `recover` removes, and an upload row with no part file,
    // which the check above reports as lost.
    linux_os::Fd body = open_file(part, O_RDONLY);
    if (!body || ::fsync(body.get()) != 0) throw std::runtime_error(system_error("sync the upload"));
  }
  fs::rename(part, blob);
  sync_folder(blob.parent_path());

  // Closing before the database step means a retry can't commit the same part file twice, even if
  // the step below fails.
  state->closed = true;
  std::lock_guard lock(mutex_);
  try {
    Transaction tx(db_);
    // Committing keeps the deletion of the upload row, so a refused upload still frees its
    // reserved space.
    auto refuse = [&](DriveFailure failure) -> DriveResult<DriveNode> {
      tx.commit();  // keeps the upload's removal
      remove_quietly(blob);
      return failure;
    };
    db_.prepare("DELETE FROM drive_uploads WHERE id = ?1").bind(1, upload_id).run();
    uploads_.erase(upload_id);
    if (auto failure = check_live_folder(db_, user, row.parent_id)) return refuse(*failure);
    // Only stored files count here, because this upload's own row is already deleted.
    if (row.size > options_.quota_bytes - used_bytes(db_, user)) {
      return refuse({413, "There isn't enough space in your Drive for “" + row.name + "”."});
    }
    // No node is excluded here, so a clash gives the new file a numbered name, such as "a
    // (2).txt".
    auto name = free_name(db_, user, row.parent_id, row.name);
    if (!name) return refuse(name_taken(row.name));
    std::string id = random_token(16);
    db_.prepare(
           "INSERT INTO drive_nodes (id, user_id, parent_id, kind, name, mime, size, blob_id, updated_at) "
           "VALUES (?1, ?2, ?3, 'file', ?4, ?5, ?6, ?7, ?8)")
        .bind(1, id)
        .bind(2, user)
        .bind(3, row.parent_id)
        .bind(4, *name)
        .bind(5, row.mime)
        .bind(6, row.size)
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
    // With an expiry of 3600 and a clock reading of 10,000, uploads last touched before 6,400 are
    // removed.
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
  // Sweeping first removes expired uploads' part files, so only live uploads' names are kept
  // below.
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
      // Anything not named here is removed, including leftover `.again` files and blobs whose
      // commit never inserted a node.
      if (!keep->count(entry.path().filename().string())) remove_quietly(entry.path());
    }
  }
}

}  // namespace kq::site
