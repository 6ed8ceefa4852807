// The carried files' decoder: Debian's libbrotlidec.
#include <brotli/decode.h>

#include <memory>

#include "package/asset_table.h"

namespace kq {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stream, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  // One allocation of the recorded size, decoded into in place; one spare byte tells a stream that
  // unpacks to more from one that fills the answer exactly.
  std::vector<std::uint8_t> out(size + 1);
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  // Success with the spare byte untouched is the only right answer: needing more output means the
  // stream is longer than recorded, needing more input that it ends early.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_out != 1) return std::nullopt;
  out.pop_back();
  return out;
}

}  // namespace kq
