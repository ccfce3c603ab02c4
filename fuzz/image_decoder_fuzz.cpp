// test-links: brx_util
// fuzz-seeds: fuzz/corpus/image_decoder_fuzz tests/data/image_decoder_seeds
// Hostile bytes through every decoder of outside data in the util module:
// PNG, JPEG (with and without a hint) and base64. Decoders must fail cleanly,
// never crash, read out of bounds or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/util/base64.h"
#include "engine/util/image_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t hint = data[0] % 3;
  auto bitmap = brx::DecodeImage(data + 1, size - 1, hint);
  if (bitmap) {
    // A decoded image is whole: touch its last byte.
    volatile uint8_t last = bitmap->data[bitmap->size - 1];
    (void)last;
  }
  uint8_t* out = nullptr;
  const int64_t count = brx::Base64Decode(reinterpret_cast<const char*>(data), size, &out);
  if (count > 0) {
    volatile uint8_t last = out[count - 1];
    (void)last;
  }
  std::free(out);
  return 0;
}
