// The framework's asset-source interface: the embedded front-end files that the app protocol serves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kq {

// A hash for a content-security policy: "'sha256-<base64>'".
struct ScriptHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string_view text;
};

// One embedded file as stored: its path key, its compressed bytes and the size they unpack to.
struct StoredAsset {
  std::string_view key;
  std::span<const unsigned char> compressed;
  std::size_t size = 0;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual void setup() = 0;
  // The file's complete bytes, or none for a key that is not exactly one of the table's.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  virtual std::vector<StoredAsset> iterate() const = 0;
  virtual std::vector<ScriptHash> csp_hashes(std::string_view page) const = 0;
};

}  // namespace kq
