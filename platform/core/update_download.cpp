/*
 * Downloads an update body to a file and checks its minisign signature by reading the file back.
 * download_update streams the body through http::get. Its head callback decides whether to read
 * the body, refusing a non-2xx status or a declared length beyond the free space. Its chunk
 * callback writes through OutputFile, which keeps the first error it meets. Failures are reported
 * in a fixed order: transport, refusal, status, then the file's close. verify_update_signature
 * runs on the closed file: it feeds the file to a MinisignVerifier in blocks, then matches any
 * version pinned in the trusted comment against the manifest's.
 */
#include "update_download.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "minisign.h"
#include "utf8.h"

namespace kq {

// The phrase comes from http::reason_phrase, with a placeholder when it has none; the whole text
// is wrapped in backticks.
std::string download_status_text(long status) {
  auto reason = http::reason_phrase(status);
  return "`Download request failed with status: " + std::to_string(status) + " " +
         std::string(reason ? *reason : "<unknown status code>") + "`";
}

namespace {

// A file written chunk by chunk through a small buffer of the C library.
class OutputFile {
 public:
  // A failed open records errno, or EIO when errno is zero, so error() is nonzero whenever the
  // file did not open.
  explicit OutputFile(const std::filesystem::path& path) : file_(std::fopen(path.string().c_str(), "wb")) {
    if (!file_) error_ = errno ? errno : EIO;
  }
  ~OutputFile() {
    if (file_) std::fclose(file_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool write(std::span<const char> data) {
    // errno is cleared first so that a stale value is not taken as this write's cause.
    errno = 0;
    // Once an error is recorded, every later write is refused.
    if (!file_ || error_) return false;
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) error_ = errno ? errno : EIO;
    return !error_;
  }
  // Flushes and closes; the first error of the file's life, if any.
  int close() {
    if (file_) {
      errno = 0;
      // fclose flushes the C library's buffer, so a write failure may first appear here. It is
      // recorded only when no earlier error exists, which keeps the first.
      if (std::fclose(file_) != 0 && !error_) error_ = errno ? errno : EIO;
      // Nulled so that the destructor does not close the file a second time.
      file_ = nullptr;
    }
    return error_;
  }
  int error() const { return error_; }

 private:
  std::FILE* file_;
  int error_ = 0;
};

}  // namespace

Result<std::uint64_t> download_update(const UpdateOffer& offer, const std::filesystem::path& file,
                                      const ChunkProgress& on_chunk, const DownloadFinished& on_finished) {
  const UpdaterConfig& c = *offer.config;
  http::Headers headers = c.headers;
  // An Accept header is added only when the configured headers lack one.
  if (!http::find_header(headers, "Accept")) headers.push_back({"Accept", "application/octet-stream"});

  OutputFile out(file);
  // A file that cannot be opened ends the download before any request is sent.
  if (out.error()) return errno_error(out.error());
  std::error_code ec;
  const std::uint64_t free_space = std::filesystem::space(file.parent_path(), ec).available;
  if (ec) return os_error(ec);

  const UpdaterLimits& limits = c.env.limits;
  // The body limit is the smaller of the configured maximum and the free space. For example, a 500
  // MB maximum with 200 MB free gives a 200 MB limit, which also covers a body sent without
  // Content-Length.
  http::ClientOptions options = c.client_options(std::min(limits.max_download_bytes, free_space),
                                                 limits.download_deadline, limits.download_min_rate);
  std::optional<std::uint64_t> total;
  std::optional<Error> refused;
  std::uint64_t written = 0;
  auto head = http::get(
      *c.env.transport, offer.download_url, headers, options,
      [&](const http::ResponseHead& h) {
        // A non-2xx status skips the body; the status is turned into an error after http::get
        // returns.
        if (!http::is_success(h.status)) return http::BodyAction::stop;
        if (const std::string* length = http::find_header(h.headers, "Content-Length")) {
          total = http::parse_content_length(*length);
        }
        // For example, a Content-Length of 300 with 200 bytes free is refused, and the error names
        // both numbers.
        if (total && *total > free_space) {
          refused = make_error("not enough free disk space for the download: it needs " + std::to_string(*total) +
                               " bytes, " + std::to_string(free_space) + " are free");
          return http::BodyAction::stop;
        }
        return http::BodyAction::read;
      },
      [&](std::span<const char> chunk) {
        // A failed write ends nothing here: the rest is not written, and the error is returned after.
        if (out.write(chunk)) written += chunk.size();
        // Progress is reported for every chunk received, written or not, with total empty when no
        // length was declared.
        if (on_chunk) on_chunk(chunk.size(), total);
      });
  if (!head) return head.error();
  if (refused) return *refused;
  if (!http::is_success(head->status)) return make_error(download_status_text(head->status));
  // A write error recorded earlier surfaces here through close. on_finished runs only after the
  // file has closed cleanly.
  if (int error = out.close()) return errno_error(error);
  if (on_finished) on_finished();
  return written;
}

Result<void> verify_update_signature(const std::filesystem::path& file, std::string_view pubkey_base64,
                                     std::string_view signature_base64, const std::string& manifest_version,
                                     bool require_signed_version) {
  // The key is parsed before anything else, so a bad key fails before the signature is decoded.
  KQ_TRY_ASSIGN(key, MinisignPublicKey::from_base64(pubkey_base64));
  auto text = decode_base64(signature_base64);
  // The decoded signature must also be UTF-8, since it is parsed as the text of a .sig file.
  if (!text || !is_utf8(*text)) {
    return make_error("The signature " + std::string(signature_base64) +
                      " could not be decoded: it must be a valid Base64 string, and it must be the contents of "
                      "the \".sig\" file produced by the bundler, as a string.");
  }
  KQ_TRY_ASSIGN(signature, MinisignSignature::from_file_text(*text));
  KQ_TRY_ASSIGN(verifier, MinisignVerifier::start(key, signature));
  {
    std::FILE* in = std::fopen(file.string().c_str(), "rb");
    if (!in) return errno_error(errno ? errno : EIO);
    // A small block stays in the first cache levels between the read and the hash.
    std::vector<std::uint8_t> block(1 << 16);
    std::size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) verifier.update(std::span(block.data(), n));
    // ferror tells a read failure apart from the end of the file.
    int error = std::ferror(in) ? (errno ? errno : EIO) : 0;
    std::fclose(in);
    if (error) return errno_error(error);
  }
  if (auto ok = verifier.finish(); !ok) return ok;

  // The trusted comment may pin the version the file was signed for.
  std::optional<std::string> signed_version;
  std::string_view comment = signature.trusted_comment;
  // Scans the tab-separated fields of the trusted comment, and the first one starting with
  // "version:" wins. For example, "file:app.bin\tversion:vv1.2.0" gives "1.2.0", because every
  // leading 'v' is stripped.
  while (true) {
    std::size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) {
      std::string_view value = field.substr(8);
      while (!value.empty() && value.front() == 'v') value.remove_prefix(1);
      signed_version = std::string(value);
      break;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  // With no version field, the check succeeds unless a signed version is required.
  if (!signed_version) {
    if (require_signed_version) {
      return make_error("The update signature does not name the version it was signed for, but a signed version is "
                        "required.");
    }
    return {};
  }
  auto a = SemVer::parse(*signed_version);
  auto b = SemVer::parse(manifest_version);
  // Both texts are compared as SemVer when both parse; if either fails to parse, the texts must
  // match exactly.
  bool same = (a && b) ? a.value() == b.value() : *signed_version == manifest_version;
  if (!same) {
    return make_error("The update was signed for version " + *signed_version +
                      " but the update endpoint announced version " + manifest_version +
                      ". The endpoint response may have been tampered with to force installing a different release.");
  }
  return {};
}

}  // namespace kq
