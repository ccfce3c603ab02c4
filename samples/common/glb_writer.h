#pragma once

// A small writer of binary glTF 2.0 files (GLB), and the two models the
// samples and benchmarks generate with it: the sample head (skinned, two
// morph targets, a painted face texture and a nodding clip) and the heavy
// frame-benchmark mesh.

#include <cstdint>
#include <string>
#include <vector>

#include "samples/common/gltf_builder.h"

namespace brx::sample {

// A GLB of meshes, materials and animations over one GltfBuilder buffer.
class GlbWriter {
 public:
  // Appends `bytes` (4-byte aligned) as a new bufferView; returns its index.
  uint32_t AddView(const void* bytes, size_t size, int32_t target = -1);
  // A tightly packed accessor over a new view; min/max only when given.
  uint32_t AddAccessor(const void* bytes, uint32_t count, uint32_t componentType, const char* type,
                       const std::vector<float>& min = {}, const std::vector<float>& max = {}, int32_t target = -1);
  uint32_t AddFloats(const std::vector<float>& v, const char* type, bool withBounds = false, int32_t target = -1);
  // An image stored in the binary chunk; returns the image index.
  uint32_t AddPngImage(const std::vector<uint8_t>& png);

  // JSON members written as given (each a complete JSON array text, or empty).
  std::string nodes, meshes, materials, skins, animations, textures, samplers, scenes = "[{\"nodes\":[0]}]";
  // Further top-level members, written as given after the glTF ones: empty,
  // or one or more complete members ("name":value) separated by commas.
  std::string extraMembers;

  std::vector<uint8_t> Finish() const;

 private:
  GltfBuilder data_;
  std::vector<std::string> images_;
};

// Encodes 8-bit RGBA rows (tightly packed) as PNG. Empty on failure. `fast`
// trades file size for encoding time (the decoder's work stays the same).
std::vector<uint8_t> EncodePngRgba(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t stride,
                                   bool fast = false);

// The face of the sample head painted into a `size` x `size` RGBA texture:
// u runs once around the head with the face at u = 0.5, v from the crown (0)
// to the bottom of the neck (1).
std::vector<uint8_t> PaintFace(uint32_t size);

// The sample head: a textured, skinned and morphing head on a neck, facing
// +Z, with the morph targets "jawOpen" and "cheekPuff" and one clip that nods
// the head and opens the jaw.
std::vector<uint8_t> MakeSampleHead();

// A sphere-like mesh of about `triangles` triangles with `morphTargets`
// position targets and a chain of `joints` joints (4 influences per
// vertex), PBR material with metallic and roughness factors. The benchmark
// mesh of the effects benchmark is (50000, 52, 60).
std::vector<uint8_t> MakeHeavyMesh(uint32_t triangles, uint32_t morphTargets, uint32_t joints);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace brx::sample
