// The installer's download, streamed to the file the installer runs from, and its minisign signature
// check read back from that file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater.h"

namespace kq {

// Streams the body of the offer's download into `file` (created, or emptied). The size is bounded by
// the declared length, the limits and the free space where the file is; memory stays a few blocks.
// Returns the number of bytes written. On failure the caller removes what was written.
Result<std::uint64_t> download_update(const UpdateOffer& offer, const std::filesystem::path& file,
                                      const ChunkProgress& on_chunk, const DownloadFinished& on_finished);

// The signature check of a downloaded file against the settings' key and the manifest's version.
Result<void> verify_update_signature(const std::filesystem::path& file, std::string_view pubkey_base64,
                                     std::string_view signature_base64, const std::string& manifest_version,
                                     bool require_signed_version);

// The text for a download answered with a status outside 200-299.
std::string download_status_text(long status);

}  // namespace kq
