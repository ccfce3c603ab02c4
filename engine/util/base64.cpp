/*
 * Decodes base64 in one pass, using a table built at compile time to sort every byte into digit,
 * padding or skipped. Digits gather in an accumulator that is flushed as three bytes per group of
 * four. The output block is handed to the caller only on success; the failing exits free it and
 * leave the null set at the start.
 */
#include "engine/util/base64.h"

#include <cstdlib>

namespace brx {

namespace {

constexpr int8_t kNotDigit = -1;
constexpr int8_t kPad = -2;

struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kNotDigit;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The cast keeps the index within 0 to 255 where plain char is signed.
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    value[static_cast<unsigned char>('=')] = kPad;
  }
};

constexpr DecodeTable kTable;

}  // namespace

int64_t Base64Decode(const char* text, uint64_t length, uint8_t** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (text == nullptr || length == 0) return 0;

  // Every four digits give three bytes, so k never exceeds length * 3 / 4.
  // Computed as (length / 4) * 3 + the remainder's share to stay in 64 bits.
  const uint64_t capacity = (length / 4) * 3 + (length % 4) * 3 / 4;
  // The extra byte keeps the request above zero: a length of 1 gives a capacity of 0.
  auto* block = static_cast<uint8_t*>(std::calloc(capacity + 1, 1));
  if (block == nullptr) return 0;

  uint32_t accumulator = 0;
  int pending = 0;
  uint64_t k = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const int8_t digit = kTable.value[static_cast<unsigned char>(text[i])];
    if (digit == kNotDigit) continue;
    if (digit == kPad) {
      // Two digits hold 12 bits and were shifted once more, so the byte sits at bit 10: "TQ=="
      // gives 78848, and 78848 >> 10 is 77, "M".
      if (pending == 2) {
        block[k] = static_cast<uint8_t>(accumulator >> 10);
        *out = block;
        return static_cast<int64_t>(k + 1);
      }
      if (pending == 3) {
        block[k] = static_cast<uint8_t>(accumulator >> 16);
        block[k + 1] = static_cast<uint8_t>(accumulator >> 8);
        *out = block;
        return static_cast<int64_t>(k + 2);
      }
      std::free(block);
      return 0;
    }
    accumulator += static_cast<uint32_t>(digit);
    if (pending == 3) {
      block[k] = static_cast<uint8_t>(accumulator >> 16);
      block[k + 1] = static_cast<uint8_t>(accumulator >> 8);
      block[k + 2] = static_cast<uint8_t>(accumulator);
      k += 3;
      accumulator = 0;
      pending = 0;
    } else {
      // Makes room for the next digit. The fourth is added without a shift, so a full group stays
      // within 24 bits.
      accumulator *= 64;
      ++pending;
    }
  }
  if (k == 0) {
    std::free(block);
    return 0;
  }
  *out = block;
  return static_cast<int64_t>(k);
}

}  // namespace brx
