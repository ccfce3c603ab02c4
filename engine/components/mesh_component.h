#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/cpu_vertex_deformer.h"
#include "engine/components/scene_component.h"
#include "engine/math/mat4.h"
#include "engine/rendering/mesh.h"

namespace brx {

class MeshComponent;
class RenderBuffer;
class TechniqueVariant;

// One entry of the scene manager's draw lists: mesh meshIndex of component.
struct DrawItem {
  MeshComponent* component = nullptr;
  uint32_t meshIndex = 0;
};

enum MorphRuleKind : uint32_t {
  BRX_MORPH_RULE_CONSTANT = 0,
  BRX_MORPH_RULE_PRODUCT = 1,
};

// Derives one morph weight from a constant or from the product of two others.
struct MorphRule {
  std::string target;
  uint32_t kind = BRX_MORPH_RULE_CONSTANT;
  std::vector<std::string> sources;
  std::vector<float> values;
  // Resolved against the first mesh's target names by SetMorphRules.
  int32_t targetIndex = -1;
  std::vector<uint32_t> sourceIndices;
};

inline constexpr uint32_t kModelInfoSize = 256;  // "modelInfo": four 4x4 f32 matrices

// The scene node that carries the drawable meshes of one model node.
class MeshComponent : public SceneComponent {
 public:
  // Named "MeshComponent".
  explicit MeshComponent(Context* context);

  // Applies the morph rules to every mesh's current weights.
  uint32_t Update(float dt) override;
  virtual uint32_t BindRenderParams(TechniqueVariant* variant, const std::shared_ptr<Mesh>& mesh);
  virtual uint32_t PostDraw();
  virtual uint32_t DrawAll();
  virtual uint32_t Draw(uint32_t index);
  // Before a pass that draws mesh `index`: whether the draw puts anything on
  // screen and, when it does and its vertices are known on the CPU, a box in
  // the draw's model space that holds them all. Meshes the CPU path deforms
  // are deformed here; their next Draw uses these vertices.
  enum class DrawExtent { kNothing, kInBox, kUnknown };
  DrawExtent PrepareDraw(uint32_t index, AABBox* box);
  // After PrepareDraw returned kInBox: the positions of up to `max` of the
  // mesh's vertices as this frame draws them, spread evenly over the mesh,
  // in the same space as the box, into `xyz` (three floats each); returns
  // how many (0 when they are not known).
  uint32_t SampleDrawnPositions(uint32_t index, float* xyz, uint32_t max);
  uint32_t BindMaterial(TechniqueVariant* variant, const std::shared_ptr<Mesh>& mesh);

  // Empty when out of range.
  std::shared_ptr<Mesh> GetMesh(uint32_t index) const;
  // The mesh a draw of mesh `index` hands to the program: the mesh itself,
  // or, on the CPU vertex path, the mesh its morph targets and skin are
  // applied into (empty when out of range).
  std::shared_ptr<Mesh> GetDrawnMesh(uint32_t index);
  // Whether the next draw of `mesh` with `variant` is mirrored on screen
  // (by the model matrix or by the active camera's view, not by both), as
  // BindRenderParams will find it.
  bool DrawsMirrored(TechniqueVariant* variant, const Mesh& mesh);
  uint32_t GetMeshCount() const { return static_cast<uint32_t>(meshes_.size()); }
  // Filled by the model loader.
  std::vector<std::shared_ptr<Mesh>>& GetMeshes() { return meshes_; }
  void SetVisible(bool visible);

  // Stored (and resolved against the first mesh's target names) only when
  // the component has a mesh.
  void SetMorphRules(const std::vector<MorphRule>& rules);
  const std::vector<MorphRule>& GetMorphRules() const { return morphRules_; }

  // The rules in order on one weight list; a rule sees what earlier rules
  // wrote. Results are clamped to [0, 1], NaN becoming 0.
  static void ApplyMorphRules(const std::vector<MorphRule>& rules, std::vector<float>& weights);
  // The "modelInfo" block: W·V·P, W and W·V transposed, then the inverse of
  // W as it is. A null view or projection counts as identity.
  static void FillModelBlock(const Mat4& world, const Mat4* view, const Mat4* projection,
                             float out[kModelInfoSize / 4]);
  // The "materialInfo" block of a GPU material (null: the no-material block).
  static void FillMaterialBlock(const Material* material, bool occlusionSwitch, bool iblBound,
                                uint32_t prefilterMipLevels, MaterialInfoBlock* out);
  // A masked material without a base-colour texture has one alpha for the
  // whole draw: below its cutoff nothing of the mesh is drawn.
  static bool IsMaskedAway(const Material* material);
  // Whether the vertex program morphs or skins the mesh.
  static bool IsDeformed(Mesh& mesh);
  // Whether a draw of the mesh puts anything on screen: visible, not masked
  // away, and an effect system to draw with.
  bool DrawsAnything(Mesh& mesh);
  // The MORPH_SIZE a draw may use: the targets present per vertex in the GPU
  // stream (as uploaded, or as an upload makes it), the weights and the
  // weight block's 200 entries, whichever is least.
  static uint32_t MorphDrawCount(Mesh& mesh);
  // The "morph_list" block of a draw: the indices below count whose weight
  // is not zero, in ascending order. Returns the bytes written.
  static uint32_t FillMorphList(const std::vector<float>& weights, uint32_t count, uint32_t out[kMorphListSize / 4]);

 protected:
  MeshComponent(Context* context, std::string name, uint32_t type);

  // The skin the vertex program would see at this draw: a plain component
  // binds no palette.
  virtual CpuVertexDeformer::Skin CpuSkin(const Mat4& world) const;
  // The deformer of mesh `index` when the CPU vertex path draws it, else null.
  CpuVertexDeformer* DeformerFor(uint32_t index, const std::shared_ptr<Mesh>& mesh);

  std::vector<std::shared_ptr<Mesh>> meshes_;
  std::vector<MorphRule> morphRules_;
  std::shared_ptr<RenderBuffer> modelBuffer_;
  // One per mesh, made on the first CPU-path draw of that mesh.
  std::vector<std::unique_ptr<CpuVertexDeformer>> deformers_;
  // Boxes of the meshes drawn as they are stored, read once per positions.
  struct StoredExtent {
    const void* positions = nullptr;
    uint32_t vertexCount = 0;
    bool known = false;
    AABBox box;
    std::vector<float> samples;  // xyz of vertices spread over the mesh
  };
  std::vector<StoredExtent> storedExtents_;
};

}  // namespace brx
