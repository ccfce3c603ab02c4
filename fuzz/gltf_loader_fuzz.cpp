// test-links: brx_importer
// fuzz-seeds: fuzz/corpus/gltf_loader_fuzz tests/data/importer ../shared/testdata/gltf
// Hostile model files through the glTF loader: JSON, GLB and the zlib
// wrapper. The loader reads files only, so each input is written to a
// private temporary file first. Everything the loader hands out is touched
// end to end, so a wrong size or offset shows up as an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/animation_component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/rendering/mesh.h"
#include "engine/util/bitmap_buffer.h"
#include "fuzz/fuzz_input_file.h"

namespace {

volatile uint8_t g_sink;

void Touch(const void* data, uint64_t size) {
  if (data == nullptr || size == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  g_sink = p[0] ^ p[size - 1];
}

void TouchMesh(brx::Mesh& mesh) {
  auto& res = mesh.GetVertexAttributeResource();
  for (size_t s = 0; s < res.buffers.size(); ++s) {
    if (res.buffers[s]) Touch(res.buffers[s]->data, res.buffers[s]->size);
  }
  if (auto idx = mesh.GetIndicesResource()) Touch(idx->data, idx->byteSize);
  auto& morph = mesh.GetMorphTargetResource();
  Touch(morph.streamData, morph.streamByteSize);
  if (auto m = mesh.GetSourceMaterial()) {
    for (const auto& image : m->images) {
      if (image) Touch(image->data, image->size);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = brx_fuzz::InputPath("brx_gltf_fuzz_", ".gltf");
  if (!brx_fuzz::WriteInput(path, data, size)) return 0;

  brx::glTF2_Loader loader(nullptr);
  std::shared_ptr<brx::SceneComponent> root;
  std::vector<std::shared_ptr<brx::AnimationComponent>> animations;
  if (loader.LoadSceneFromFile(path, root, animations) != 0) return 0;
  for (auto& [index, component] : loader.GetMeshCache()) {
    for (uint32_t i = 0; i < component->GetMeshCount(); ++i) TouchMesh(*component->GetMesh(i));
    if (auto* skeletal = dynamic_cast<brx::SkeletalMeshComponent*>(component.get())) {
      skeletal->UpdateJointMatrices();
    }
  }
  for (auto& [index, node] : loader.GetNodeCache()) node->GetWorldMatrix();
  for (const auto& animation : animations) {
    for (const auto& track : animation->morphTracks) {
      for (const auto& key : track->GetKeyFrames()) {
        auto* k = static_cast<brx::MorphTargetKeyFrame*>(key.get());
        Touch(k->weights.data(), k->weights.size() * sizeof(float));
      }
    }
  }
  return 0;
}
