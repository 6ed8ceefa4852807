/*
 * Builds and reads the handoff message a second launch sends to the running instance. encode cuts
 * each piece at its first NUL, repairs its UTF-8 and joins the pieces with NULs. decode chooses
 * the separator from dwData, repairs the text and splits it back into a working directory and
 * arguments.
 */
#include "copy_data.h"

#include "utf8.h"

namespace kq {

namespace {

// Always returns at least one piece: "a||b" gives "a", "" and "b", and "" gives one empty piece.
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
  // front() always exists because split never returns an empty vector. Data holding only a
  // directory gives no arguments.
  result.working_dir = std::move(pieces.front());
  result.args.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  return result;
}

}  // namespace kq
