#pragma once

// The one builder of glTF 2.0 files for samples, benchmarks and tests: a
// binary buffer with its buffer views and accessors, the JSON text that
// describes them, and the GLB-layout container (also the layout of "ecTF"
// files). Header-only, so that test programs use it without linking the
// sample library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/importer/gltf_constants.h"

namespace brx::sample {

inline constexpr uint32_t kGlbMagic = 0x46546C67u;   // "glTF"
inline constexpr uint32_t kJsonChunk = 0x4E4F534Au;  // "JSON"
inline constexpr uint32_t kBinChunk = 0x004E4942u;   // "BIN\0"

inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Standard base64 with padding.
inline std::string Base64Encode(const std::vector<uint8_t>& data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == data.size()) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// JSON items separated by commas, without brackets.
inline std::string JoinItems(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// The GLB layout with any magic: header, JSON chunk, and a binary chunk
// when `bin` is given. The total length and the binary chunk's length may
// be overridden (>= 0) to lie about the data. The JSON is written as given.
inline std::vector<uint8_t> MakeContainer(uint32_t magic, const std::string& json, const std::vector<uint8_t>* bin,
                                          int64_t totalOverride = -1, int64_t binLengthOverride = -1) {
  std::vector<uint8_t> out;
  const uint64_t total = 20 + json.size() + (bin ? 8 + bin->size() : 0);
  PutU32(out, magic);
  PutU32(out, 2);
  PutU32(out, totalOverride >= 0 ? static_cast<uint32_t>(totalOverride) : static_cast<uint32_t>(total));
  PutU32(out, static_cast<uint32_t>(json.size()));
  PutU32(out, kJsonChunk);
  out.insert(out.end(), json.begin(), json.end());
  if (bin) {
    PutU32(out, binLengthOverride >= 0 ? static_cast<uint32_t>(binLengthOverride) : static_cast<uint32_t>(bin->size()));
    PutU32(out, kBinChunk);
    out.insert(out.end(), bin->begin(), bin->end());
  }
  return out;
}

// Bytes of one component of a glTF component type (1 for unknown types).
inline uint32_t ComponentSize(uint32_t componentType) {
  if (componentType == gltf::kFloat || componentType == gltf::kUnsignedInt) return 4;
  return componentType >= gltf::kShort ? 2 : 1;
}

// Components of an accessor type keyword ("MAT4" and unknown ones: 16).
inline uint32_t ComponentsOf(const std::string& type) {
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4") return 4;
  return 16;
}

// Buffer 0 of a model: every Add puts its values at the next 4-byte
// boundary; views and accessors are collected as JSON texts, in the order
// of their indices.
class GltfBuilder {
 public:
  std::vector<uint8_t> bytes;
  std::vector<std::string> views;
  std::vector<std::string> accessors;

  void Align() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
  // Appends `size` raw bytes; returns their offset.
  uint32_t AddBytes(const void* data, size_t size) {
    Align();
    const auto at = static_cast<uint32_t>(bytes.size());
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    return at;
  }
  template <typename T>
  uint32_t AddBytes(const std::vector<T>& values) {
    return AddBytes(values.data(), values.size() * sizeof(T));
  }
  // A view of buffer 0; stride and target only when given.
  uint32_t View(uint32_t offset, size_t length, uint32_t stride = 0, int32_t target = -1) {
    std::string v = "{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) +
                    ",\"byteLength\":" + std::to_string(length);
    if (stride) v += ",\"byteStride\":" + std::to_string(stride);
    if (target >= 0) v += ",\"target\":" + std::to_string(target);
    views.push_back(v + "}");
    return static_cast<uint32_t>(views.size() - 1);
  }
  // An accessor; `extra` is written as given after "type" (",\"min\":[...]").
  uint32_t Accessor(uint32_t view, uint32_t componentType, size_t count, const std::string& type,
                    const std::string& extra = "") {
    accessors.push_back("{\"bufferView\":" + std::to_string(view) +
                        ",\"componentType\":" + std::to_string(componentType) + ",\"count\":" + std::to_string(count) +
                        ",\"type\":\"" + type + "\"" + extra + "}");
    return static_cast<uint32_t>(accessors.size() - 1);
  }
  // `values` with a view and an accessor of their own.
  template <typename T>
  uint32_t Add(const std::vector<T>& values, uint32_t componentType, size_t count, const std::string& type,
               const std::string& extra = "", int32_t target = -1) {
    const uint32_t at = AddBytes(values);
    return Accessor(View(at, values.size() * sizeof(T), 0, target), componentType, count, type, extra);
  }
  uint32_t Floats(const std::vector<float>& values, const std::string& type, const std::string& extra = "",
                  int32_t target = -1) {
    return Add(values, gltf::kFloat, values.size() / ComponentsOf(type), type, extra, target);
  }

  std::string DataUri() const { return "data:application/octet-stream;base64," + Base64Encode(bytes); }
  // glTF text: `body` (top-level members, may be empty), then the accessors,
  // views and buffer 0 as a data URI.
  std::string Gltf(const std::string& body) {
    Align();
    std::string j = "{" + body;
    if (!body.empty()) j += ",";
    j += "\"accessors\":[" + JoinItems(accessors) + "],\"bufferViews\":[" + JoinItems(views) +
         "],\"buffers\":[{\"byteLength\":" + std::to_string(bytes.size()) + ",\"uri\":\"" + DataUri() + "\"}]}";
    return j;
  }
  // GLB: `body` then the accessors, views and buffer 0 in the binary chunk.
  std::vector<uint8_t> Glb(const std::string& body) {
    Align();
    std::string json = "{" + body;
    if (!body.empty()) json += ",";
    json += "\"accessors\":[" + JoinItems(accessors) + "],\"bufferViews\":[" + JoinItems(views) +
            "],\"buffers\":[{\"byteLength\":" + std::to_string(bytes.size()) + "}]}";
    while (json.size() % 4) json += ' ';
    return MakeContainer(kGlbMagic, json, &bytes);
  }
};

}  // namespace brx::sample
