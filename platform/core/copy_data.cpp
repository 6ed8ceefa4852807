#include "copy_data.h"

namespace kq {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    int needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // The sequence is cut short at the first byte that cannot continue it; that byte starts afresh.
    std::size_t j = i + 1;
    int seen = 0;
    while (seen < needed && j < bytes.size()) {
      auto b = static_cast<unsigned char>(bytes[j]);
      if (b < lower || b > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++j;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += replacement;
    }
    i = j;
  }
  return out;
}

CopyDataMessage encode_copy_data(std::string_view working_dir, const std::vector<std::string>& args) {
  CopyDataMessage message;
  message.dw_data = copy_data_handoff_id;
  message.data = sanitize_utf8(up_to_nul(working_dir));
  for (const auto& arg : args) {
    message.data += '\0';
    message.data += sanitize_utf8(up_to_nul(arg));
  }
  return message;
}

std::optional<HandedOverCommandLine> decode_copy_data(std::uint32_t dw_data, std::string_view data) {
  char separator;
  if (dw_data == copy_data_handoff_id) {
    separator = '\0';
  } else if (dw_data == copy_data_legacy_id) {
    separator = '|';
    data = up_to_nul(data);
  } else {
    return std::nullopt;
  }
  // Replacement never produces or swallows an ASCII byte, so splitting afterwards is safe.
  std::vector<std::string> pieces = split(sanitize_utf8(data), separator);
  HandedOverCommandLine result;
  result.working_dir = std::move(pieces.front());
  result.args.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  return result;
}

}  // namespace kq
