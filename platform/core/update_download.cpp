#include "update_download.h"

#include <algorithm>

#include "minisign.h"
#include "utf8.h"

namespace kq {

void DownloadBuffer::append(std::span<const char> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() == block_size) {
      blocks_.emplace_back();
      blocks_.back().reserve(block_size);
    }
    auto& block = blocks_.back();
    std::size_t n = std::min(block_size - block.size(), data.size());
    block.insert(block.end(), reinterpret_cast<const std::uint8_t*>(data.data()),
                 reinterpret_cast<const std::uint8_t*>(data.data()) + n);
    data = data.subspan(n);
    size_ += n;
  }
}

std::vector<std::uint8_t> DownloadBuffer::head(std::size_t n) const {
  std::vector<std::uint8_t> out;
  for (const auto& b : blocks_) {
    if (out.size() >= n) break;
    std::size_t take = std::min(n - out.size(), b.size());
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

std::string download_status_text(long status) {
  auto reason = http::reason_phrase(status);
  return "`Download request failed with status: " + std::to_string(status) + " " +
         std::string(reason ? *reason : "<unknown status code>") + "`";
}

Result<DownloadBuffer> download_update(const UpdateOffer& offer, const ChunkProgress& on_chunk,
                                       const DownloadFinished& on_finished) {
  const UpdaterConfig& c = *offer.config;
  http::Headers headers = c.headers;
  if (!http::find_header(headers, "Accept")) headers.push_back({"Accept", "application/octet-stream"});
  const UpdaterLimits& limits = c.env.limits;
  http::ClientOptions options =
      c.client_options(limits.max_download_bytes, limits.download_deadline, limits.download_min_rate);

  DownloadBuffer buffer;
  std::optional<std::uint64_t> total;
  auto head = http::get(
      *c.env.transport, offer.download_url, headers, options,
      [&](const http::ResponseHead& h) {
        if (!http::is_success(h.status)) return http::BodyAction::stop;
        if (const std::string* length = http::find_header(h.headers, "Content-Length")) {
          total = http::parse_content_length(*length);
        }
        return http::BodyAction::read;
      },
      [&](std::span<const char> chunk) {
        buffer.append(chunk);
        if (on_chunk) on_chunk(chunk.size(), total);
      });
  if (!head) return head.error();
  if (!http::is_success(head->status)) return make_error(download_status_text(head->status));
  if (on_finished) on_finished();
  return buffer;
}

Result<void> verify_update_signature(const DownloadBuffer& data, std::string_view pubkey_base64,
                                     std::string_view signature_base64, const std::string& manifest_version,
                                     bool require_signed_version) {
  auto key = MinisignPublicKey::from_base64(pubkey_base64);
  if (!key) return key.error();
  auto text = decode_base64(signature_base64);
  if (!text || !is_utf8(*text)) {
    return make_error("The signature " + std::string(signature_base64) +
                      " could not be decoded: it must be a valid Base64 string, and it must be the contents of "
                      "the \".sig\" file produced by the bundler, as a string.");
  }
  auto signature = MinisignSignature::from_file_text(*text);
  if (!signature) return signature.error();
  auto verifier = MinisignVerifier::start(*key, *signature);
  if (!verifier) return verifier.error();
  data.for_each_block([&](std::span<const std::uint8_t> block) { verifier->update(block); });
  if (auto ok = verifier->finish(); !ok) return ok;

  // The trusted comment may pin the version the file was signed for.
  std::optional<std::string> signed_version;
  std::string_view comment = signature->trusted_comment;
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
  if (!signed_version) {
    if (require_signed_version) {
      return make_error("The update signature does not name the version it was signed for, but a signed version is "
                        "required.");
    }
    return {};
  }
  auto a = SemVer::parse(*signed_version);
  auto b = SemVer::parse(manifest_version);
  bool same = (a && b) ? a.value() == b.value() : *signed_version == manifest_version;
  if (!same) {
    return make_error("The update was signed for version " + *signed_version +
                      " but the update endpoint announced version " + manifest_version +
                      ". The endpoint response may have been tampered with to force installing a different release.");
  }
  return {};
}

}  // namespace kq
