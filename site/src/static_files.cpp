/*
 * Maps a request path below a mount point to a regular file inside one folder, and provides
 * helpers that read a file whole and choose its Content-Type. lookup first refuses suspicious
 * paths by their text alone with 400. It then resolves both the folder and the candidate through
 * the file system, following links, and answers 404 unless the real file lies inside the real
 * folder. A 200 carries that resolved path, ready for read_file.
 */
#include "static_files.h"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "ascii.h"

namespace kq::site {

namespace fs = std::filesystem;

StaticFolder::StaticFolder(fs::path root) : root_(std::move(root)) {}

namespace {

// Compares whole path elements, not characters. /srv/web contains /srv/web/a but not /srv/webx/a,
// because "web" and "webx" are different elements.
bool is_inside(const fs::path& root, const fs::path& candidate) {
  auto [root_end, candidate_it] =
      std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return root_end == root.end();
}

}  // namespace

StaticLookup StaticFolder::lookup(std::string_view relative) const {
  // Anything that could step out of the folder or confuse a file system is refused outright,
  // before the disk is looked at: dot segments, empty segments, back slashes, control bytes.
  for (unsigned char c : relative) {
    // This runs over the whole string before it is split, so a bad byte anywhere refuses the path,
    // even in a segment that would not exist.
    if (c < 0x20 || c == 0x7f || c == '\\') return {400, {}};
  }
  fs::path candidate = root_;
  std::size_t start = 0;
  // An empty path means the folder itself and its index.html.
  bool wants_index = relative.empty();
  while (start < relative.size()) {
    std::size_t slash = relative.find('/', start);
    std::string_view segment = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return {400, {}};
    // Empty segments come from "a//b" or a leading "/", and neither is accepted.
    if (segment.empty()) return {400, {}};
    candidate /= fs::path(std::string(segment));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
    // A trailing slash asks for a folder's index: "docs/" gives the segment "docs" and then
    // root/docs/index.html.
    if (start == relative.size()) wants_index = true;
  }
  if (wants_index) candidate /= "index.html";

  // Symbolic links inside the folder may not lead out of it either.
  std::error_code ec;
  // canonical fails when the root is missing, which is why a missing root serves nothing.
  fs::path real_root = fs::canonical(root_, ec);
  if (ec) return {404, {}};
  // canonical also fails for a file that does not exist, so this one call covers the existence
  // check too.
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !is_inside(real_root, real)) return {404, {}};
  // A folder named without a trailing slash ("docs") resolves, but it is not a regular file, so it
  // gets 404 rather than its index.
  if (!fs::is_regular_file(real, ec)) return {404, {}};
  return {200, real};
}

std::string content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 33> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
      {".sig", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".exe", "application/vnd.microsoft.portable-executable"},
      {".msi", "application/x-msi"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".ogg", "audio/ogg"},
  }};
  // The extension is lower-cased, so ".PNG" matches, and only the last one counts: "a.tar.gz" is
  // application/gzip. A name with no listed extension gets application/octet-stream.
  std::string ext = ascii_lower(file.extension().string());
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) return std::string(type);
  }
  return "application/octet-stream";
}

bool read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // Reading stops at end of file, which sets eof and fail but not bad. Only a real read error
  // makes this false.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace kq::site
