// The Drive's files and folders: metadata in SQLite, bodies on disk under generated ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth_store.h"
#include "database.h"

namespace kq::site {

struct DriveNode {
  std::string id;
  std::string name;
  bool folder = false;
  std::optional<std::string> mime;
  std::int64_t size = 0;
  std::int64_t updated_at_ms = 0;
  bool starred = false;
};

struct PathEntry {
  std::string id;
  std::string name;
};

struct FolderListing {
  std::vector<DriveNode> items;
  std::vector<PathEntry> path;
};

// A refused call: the HTTP status and the text for the user.
struct DriveFailure {
  int status = 400;
  std::string message;
};

template <class T>
using DriveResult = std::variant<T, DriveFailure>;

enum class Section { recent, starred, shared, trash };

struct NewUpload {
  std::optional<std::string> parent_id;
  std::string name;
  std::int64_t size = 0;
  std::optional<std::string> mime;
};

struct UploadTicket {
  std::string id;
  std::int64_t chunk_bytes = 0;
};

struct Quota {
  std::int64_t used = 0;
  std::int64_t limit = 0;
};

struct FileBody {
  DriveNode node;
  std::filesystem::path file;
};

inline constexpr std::int64_t default_chunk_bytes = 8 << 20;

// A chunk's body as it arrives: gives each piece to `take` in order, and answers false when the body
// failed on its way.
using ChunkBody = std::function<bool(const std::function<void(std::string_view)>& take)>;

struct DriveOptions {
  std::filesystem::path root;        // holds blobs/, uploads/ and tmp/
  std::filesystem::path database;    // site.db, shared with the accounts
  std::int64_t quota_bytes = 0;      // per user
  std::int64_t chunk_bytes = default_chunk_bytes;
  std::int64_t upload_expiry = 3600;  // seconds after an upload's last chunk
  Clock clock = system_seconds;
};

// Checks a file or folder name; the text for the user when it is refused.
std::optional<std::string> name_problem(const std::string& name);

// "name (2).ext", "name (3).ext" ... for the n-th copy of a name.
std::string copy_name(const std::string& name, int n);

class DriveStore {
 public:
  static constexpr int max_pending_uploads = 100;

  explicit DriveStore(DriveOptions options);
  ~DriveStore();
  DriveStore(const DriveStore&) = delete;
  DriveStore& operator=(const DriveStore&) = delete;

  DriveResult<FolderListing> list(const std::string& user, const std::optional<std::string>& folder);
  std::vector<DriveNode> section(const std::string& user, Section which);
  DriveResult<std::vector<DriveNode>> search(const std::string& user, const std::string& query);
  Quota quota(const std::string& user);

  DriveResult<DriveNode> make_folder(const std::string& user, const std::string& name,
                                     const std::optional<std::string>& parent);
  // Renames and/or moves (a parent of none is the top level).
  DriveResult<DriveNode> change(const std::string& user, const std::string& id,
                                const std::optional<std::string>& name,
                                const std::optional<std::optional<std::string>>& parent);
  DriveResult<DriveNode> trash(const std::string& user, const std::string& id);
  DriveResult<DriveNode> restore(const std::string& user, const std::string& id);
  DriveResult<DriveNode> star(const std::string& user, const std::string& id, bool starred);
  DriveResult<FileBody> content(const std::string& user, const std::string& id);

  // The size of every upload's chunks but its last.
  std::int64_t chunk_bytes() const { return options_.chunk_bytes; }
  DriveResult<UploadTicket> create_upload(const std::string& user, const NewUpload& upload);
  // Checks the chunk before any of its body is read (`declared`: the length its sender gave, if
  // any), then writes the body in place as it arrives. A refused chunk's body is left unread.
  DriveResult<std::int64_t> put_chunk(const std::string& user, const std::string& upload_id,
                                      std::int64_t index, std::optional<std::int64_t> declared,
                                      const ChunkBody& body);
  // A chunk held whole (a file added from the command line).
  DriveResult<std::int64_t> put_chunk(const std::string& user, const std::string& upload_id,
                                      std::int64_t index, std::string_view bytes);
  // `sha256`: lower-case hex to check the body against, or none.
  DriveResult<DriveNode> commit_upload(const std::string& user, const std::string& upload_id,
                                       const std::optional<std::string>& sha256);

  // Removes uploads idle for longer than the expiry, with their parts.
  void sweep_uploads();
  // Removes what a crash left behind: parts without their upload, bodies without their node. Only for
  // the one process that serves the data, before it takes calls.
  void recover();

 private:
  struct UploadRow;
  struct UploadState;
  struct FoundUpload;

  // A user's upload and its state, looked up under the store's lock.
  std::optional<FoundUpload> find_upload(const std::string& user, const std::string& upload_id);
  std::shared_ptr<UploadState> upload_state(const std::string& upload_id);
  std::int64_t received_chunks(const std::string& upload_id);
  bool chunk_received(const std::string& upload_id, std::int64_t index);
  void forget_chunk(const std::string& upload_id, std::int64_t index);
  void forget_upload(const std::string& upload_id);
  std::filesystem::path part_file(const std::string& upload_id) const;
  std::filesystem::path resent_file(const std::string& upload_id) const;
  std::filesystem::path blob_file(const std::string& blob_id) const;

  DriveOptions options_;
  std::mutex mutex_;  // the connection and the upload states
  Database db_;
  std::map<std::string, std::shared_ptr<UploadState>> uploads_;
};

}  // namespace kq::site
