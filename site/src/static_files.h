// Files served from a folder on disk, never from outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kq::site {

struct StaticLookup {
  int status = 404;            // 200, 400 (a path that tries to leave the folder) or 404
  std::filesystem::path file;  // set when status is 200
};

class StaticFolder {
 public:
  // `root` need not exist yet; a missing root serves nothing.
  explicit StaticFolder(std::filesystem::path root);

  // `relative` is the decoded request path below the mount point, without a leading "/"
  // ("" or ending in "/" means the folder's index.html).
  StaticLookup lookup(std::string_view relative) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The whole of a file's bytes into `out`; false when it cannot be opened or read.
bool read_file(const std::filesystem::path& file, std::string& out);

// The Content-Type for a file name, by its extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace kq::site
