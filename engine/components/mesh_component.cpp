/*
 * Draws the meshes of a scene node through hooks found in the context link, which pick a technique
 * variant, bind its parameters and issue the draw. On the CPU vertex path a skinned or morphed
 * mesh is replaced by the output mesh of a deformer kept for its index; otherwise the stored mesh
 * is drawn as it is. Update applies morph rules to the weights, which a later Draw uploads or
 * deforms with. PrepareDraw may run before Draw to report the drawn bounds: it leaves its
 * deformation for Draw to reuse and its data for SampleDrawnPositions to read.
 */
#include "engine/components/mesh_component.h"

#include <algorithm>
#include <cstring>

#include "engine/components/camera_component.h"
#include "engine/components/context_link.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/scene_manager/scene_manager.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrMeshBindNullMesh = MakeError(BRX_ERR_INVALID_ARG, src::kComponentsMeshComponent, 57);

// NaN fails the first comparison and becomes 0, so no NaN leaves a morph rule.
float Clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

void WriteTransposed(const Mat4& m, float* out) {
  const Mat4 t = Mat4Transpose(m);
  std::memcpy(out, t.m, sizeof(t.m));
}

// False as well when there is no variant or no hook; callers then treat the parameter as absent
// and skip its work.
bool VariantHas(TechniqueVariant* variant, const char* name) {
  const ContextLink& link = GetContextLink();
  return variant && link.variantHasParameter && link.variantHasParameter(variant, name);
}

void BindBuffer(TechniqueVariant* variant, const char* name, const std::shared_ptr<RenderBuffer>& buffer) {
  const ContextLink& link = GetContextLink();
  if (variant && link.variantSetBuffer) link.variantSetBuffer(variant, name, buffer);
}

void BindTexture(TechniqueVariant* variant, const char* name, const std::shared_ptr<Texture>& texture) {
  const ContextLink& link = GetContextLink();
  if (variant && link.variantSetTexture) link.variantSetTexture(variant, name, texture);
}

constexpr uint8_t kAlphaMask = 1;
constexpr uint8_t kAlphaBlend = 2;

// The result for blended materials is -1, below any valid alpha, so a test of alpha against it
// rejects nothing. Modes other than mask and blend count as opaque and give 0.
float AlphaCutoffOf(const Material& material) {
  if (material.alphaMode == kAlphaBlend) return -1.0f;
  if (material.alphaMode != kAlphaMask) return 0.0f;
  // A negative or NaN cutoff keeps everything, as 0 does.
  return material.alphaCutoff > 0.0f ? material.alphaCutoff : 0.0f;
}

// A buffer that could not be created is skipped here, so callers need no check of their own.
void Upload(const std::shared_ptr<RenderBuffer>& buffer, const void* data, uint32_t size) {
  if (!buffer) return;
  ResourceData rd{data, size, 0};
  buffer->Update(&rd);
}

// Whether a draw at `world` through `camera` reaches the screen with its
// triangles wound the other way round: a mirroring model matrix turns them
// over, and so does a mirroring view, each undoing the other.
bool MirroredOnScreen(const Mat4& world, CameraComponent* camera) {
  // A negative determinant means an odd number of flipped axes: scale (-1, 1, 1) gives -1 and
  // mirrors, while (-1, -1, 1) gives 1 and is a plain rotation.
  const bool model = Mat4Determinant(world) < 0.0f;
  return (camera && camera->MirrorsView()) ? !model : model;
}
}  // namespace

MeshComponent::MeshComponent(Context* context) : MeshComponent(context, "MeshComponent", BRX_COMPONENT_MESH) {}

MeshComponent::MeshComponent(Context* context, std::string name, uint32_t type)
    : SceneComponent(context, std::move(name), type) {}

std::shared_ptr<Mesh> MeshComponent::GetMesh(uint32_t index) const {
  if (index >= meshes_.size()) return nullptr;
  return meshes_[index];
}

// Gives the mesh that Draw would hand to the variant, but does not run the deformation, so a
// deformer's mesh holds whatever its last Deform left.
std::shared_ptr<Mesh> MeshComponent::GetDrawnMesh(uint32_t index) {
  std::shared_ptr<Mesh> mesh = GetMesh(index);
  if (!mesh) return mesh;
  if (CpuVertexDeformer* deformer = DeformerFor(index, mesh)) return deformer->GetDrawMesh();
  return mesh;
}

// Has to agree with BindRenderParams, which sets the mesh's mirrored flag just for variants that
// have modelInfo. For the others the flag already stored on the mesh decides.
bool MeshComponent::DrawsMirrored(TechniqueVariant* variant, const Mesh& mesh) {
  if (!VariantHas(variant, "modelInfo")) return mesh.IsMirrored();
  SceneManager* manager = SceneManagerOf(context_);
  return MirroredOnScreen(GetWorldMatrix(), manager ? manager->GetActiveCamera() : nullptr);
}

CpuVertexDeformer::Skin MeshComponent::CpuSkin(const Mat4& world) const {
  CpuVertexDeformer::Skin skin;
  skin.worldDeterminant = Mat4Determinant(world);
  return skin;
}

// True when the stored positions are not the drawn ones: the mesh has joint bindings of at least 4
// bytes, or morph targets of type 1. PrepareDraw and SampleDrawnPositions rely on the same test to
// choose their source.
bool MeshComponent::IsDeformed(Mesh& mesh) {
  return mesh.GetJointBindingSize() >= 4 || (mesh.HasMorphTargets() && mesh.GetMorphTargetBuffer().morphType == 1);
}

bool MeshComponent::DrawsAnything(Mesh& mesh) {
  // Without an effect system there is nothing to draw with.
  return mesh.IsVisible() && !IsMaskedAway(mesh.GetMaterial().get()) && GetContextLink().selectVariant;
}

// A null result means the mesh is drawn directly: another vertex path is active, the index is out
// of range, the mesh is not deformed, or its deformer is unusable. The mesh must not be null,
// since it is dereferenced without a check.
CpuVertexDeformer* MeshComponent::DeformerFor(uint32_t index, const std::shared_ptr<Mesh>& mesh) {
  if (VertexPathOf(context_) != VERTEX_PATH_CPU || index >= meshes_.size()) return nullptr;
  // Meshes the vertex program draws without morphing or skinning stay as
  // they are.
  if (!IsDeformed(*mesh)) return nullptr;
  if (deformers_.size() < meshes_.size()) deformers_.resize(meshes_.size());
  std::unique_ptr<CpuVertexDeformer>& deformer = deformers_[index];
  if (!deformer) deformer = std::make_unique<CpuVertexDeformer>();
  // Preparation is repeated when another mesh has taken this index, so a deformer never serves a
  // mesh it was not prepared for.
  if (!deformer->IsPreparedFor(mesh)) deformer->Prepare(mesh, RenderContextOf(context_));
  if (!deformer->IsUsable()) return nullptr;
  deformer->Follow(*mesh);
  return deformer.get();
}

// The flag lives on the mesh, so a mesh shared with another component is shown or hidden there
// too.
void MeshComponent::SetVisible(bool visible) {
  for (auto& mesh : meshes_) {
    if (mesh) mesh->SetVisible(visible);
  }
}

// Resolves target and source names to weight indices once, so that Update needs no string search.
// The names come from the first mesh, which must therefore be present before this call; with no
// meshes the call does nothing and earlier rules stay.
void MeshComponent::SetMorphRules(const std::vector<MorphRule>& rules) {
  if (meshes_.empty()) return;
  morphRules_ = rules;
  if (!meshes_[0]) return;
  const std::vector<std::string>& names = meshes_[0]->GetMorphTargetBuffer().targetNames;
  auto find = [&](const std::string& name) -> int32_t {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<int32_t>(i);
    }
    return -1;
  };
  for (MorphRule& rule : morphRules_) {
    const int32_t index = find(rule.target);
    // An unknown name keeps the index the rule came with, so a rule may also be given by index
    // alone. One left at -1 is passed over here and again when the rules are applied.
    if (index >= 0) rule.targetIndex = index;
    if (rule.targetIndex == -1) continue;
    rule.sourceIndices.clear();
    for (const std::string& source : rule.sources) {
      const int32_t s = find(source);
      // Unknown sources are dropped, which shortens the list; a product rule then lacks its two
      // indices and has no effect.
      if (s >= 0) rule.sourceIndices.push_back(static_cast<uint32_t>(s));
    }
  }
}

// Rules run in list order and write in place, so a later rule sees the results of earlier ones. A
// product of weights 0.5 and 0.8 sets the target to 0.4; a constant of 1.7 is clamped to 1. Rules
// with an index outside the weights, or the wrong number of inputs, change nothing.
void MeshComponent::ApplyMorphRules(const std::vector<MorphRule>& rules, std::vector<float>& weights) {
  const size_t count = weights.size();
  for (const MorphRule& rule : rules) {
    if (rule.targetIndex < 0 || static_cast<size_t>(rule.targetIndex) >= count) continue;
    float& target = weights[static_cast<size_t>(rule.targetIndex)];
    if (rule.kind == BRX_MORPH_RULE_PRODUCT && rule.sourceIndices.size() == 2) {
      const uint32_t a = rule.sourceIndices[0];
      const uint32_t b = rule.sourceIndices[1];
      if (a < count && b < count) target = Clamp01(weights[a] * weights[b]);
    } else if (rule.kind == BRX_MORPH_RULE_CONSTANT && rule.values.size() == 1) {
      target = Clamp01(rule.values[0]);
    }
  }
}

uint32_t MeshComponent::Update(float /*dt*/) {
  if (morphRules_.empty()) return 0;
  for (auto& mesh : meshes_) {
    if (!mesh) continue;
    ApplyMorphRules(morphRules_, mesh->GetMorphTargetBuffer().weights);
  }
  return 0;
}

// Fills four matrices of 16 floats: world-view-projection, world, world-view, and the inverse of
// world. Vectors are rows here, so world stands leftmost in the products. A missing view or
// projection acts as the identity.
void MeshComponent::FillModelBlock(const Mat4& world, const Mat4* view, const Mat4* projection,
                                   float out[kModelInfoSize / 4]) {
  const Mat4 wv = view ? Mat4Multiply(world, *view) : world;
  const Mat4 wvp = projection ? Mat4Multiply(wv, *projection) : wv;
  WriteTransposed(wvp, out);
  WriteTransposed(world, out + 16);
  WriteTransposed(wv, out + 32);
  const Mat4 inverse = Mat4Inverse(world);
  // Copied without the transpose the other three get, so read in their layout it is the inverse
  // transpose, the form that keeps normals perpendicular under uneven scale.
  std::memcpy(out + 48, inverse.m, sizeof(inverse.m));
}

// Without a material the block is zero apart from the two factors of 1, and the image-based
// lighting inputs are ignored. Clearing first also fixes the value of padding and of fields not
// set below.
void MeshComponent::FillMaterialBlock(const Material* material, bool occlusionSwitch, bool iblBound,
                                      uint32_t prefilterMipLevels, MaterialInfoBlock* out) {
  std::memset(out, 0, sizeof(*out));
  out->occlusionFactor = 1.0f;
  out->normalScale = 1.0f;
  if (!material) return;
  const auto has = [&](int slot) -> int32_t { return material->textures[slot] ? 1 : 0; };
  out->hasBasicTex[0] = has(MaterialResource::kBaseColor);
  out->hasBasicTex[1] = has(MaterialResource::kNormal);
  out->hasBasicTex[2] = (has(MaterialResource::kOcclusion) && occlusionSwitch) ? 1 : 0;
  out->hasBasicTex[3] = has(MaterialResource::kEmissive);
  std::copy(std::begin(material->albedoFactor), std::end(material->albedoFactor), out->albedoFactor);
  out->metallicFactor = material->metallicFactor;
  out->roughnessFactor = material->roughnessFactor;
  out->normalScale = material->normalScale;
  out->occlusionFactor = material->occlusionStrength;
  std::copy(std::begin(material->emissiveFactor), std::end(material->emissiveFactor), out->emissiveFactor);
  std::copy(std::begin(material->normalMaskWeights), std::end(material->normalMaskWeights), out->normalMaskWeights);
  out->alphaCutoff = AlphaCutoffOf(*material);
  out->hasPbrTex[0] = has(MaterialResource::kMetallicRoughness);
  // The program turns a back face's normal over for double-sided materials.
  out->options[0] = material->doubleSided ? 1 : 0;
  out->options[2] = iblBound ? 1 : 0;
  out->options[3] = static_cast<int32_t>(prefilterMipLevels);
}

// Limits the target count to the weights, to kMaxMorphTargets and to the entries the stream holds
// for one vertex. With 5 weights and a stream of 300 entries for 100 vertices, 300 / 100 = 3
// targets are drawn.
uint32_t MeshComponent::MorphDrawCount(Mesh& mesh) {
  MorphTargetData& morph = mesh.GetMorphTargetBuffer();
  uint32_t count = static_cast<uint32_t>(std::min<size_t>(morph.weights.size(), kMaxMorphTargets));
  if (const uint64_t streamBytes = mesh.MorphStreamByteSize()) {
    mesh.GetVertexStreams();
    const uint64_t vertices = mesh.GetVertexCount();
    if (vertices > 0) {
      const uint64_t perVertex = streamBytes / (MorphStreamLayout::kEntryBytes * vertices);
      count = static_cast<uint32_t>(std::min<uint64_t>(count, perVertex));
    }
  }
  return count;
}

// With no base colour texture the material's alpha is one constant, so the mask test can be
// settled for the whole mesh: a factor of 0.3 under a cutoff of 0.5 skips the draw. With a texture
// the alpha varies and the mesh has to be drawn.
bool MeshComponent::IsMaskedAway(const Material* material) {
  if (!material || material->alphaMode != kAlphaMask || material->textures[MaterialResource::kBaseColor]) return false;
  return material->albedoFactor[3] < AlphaCutoffOf(*material);
}

// Packs the indices of non-zero weights behind their count and returns the bytes used, so that
// just that part is uploaded. Weights {0, 0.5, 0, 1} give {2, 1, 3} and 12 bytes. The output needs
// room for one more entry than the largest count.
uint32_t MeshComponent::FillMorphList(const std::vector<float>& weights, uint32_t count,
                                      uint32_t out[kMorphListSize / 4]) {
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>({count, weights.size(), kMaxMorphTargets}));
  uint32_t active = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // NaN is kept: it reaches the shader as before instead of vanishing.
    if (weights[i] != 0.0f) out[1 + active++] = i;
  }
  out[0] = active;
  return 4 * (1 + active);
}

// Uploads and binds what the chosen variant reads. The mesh passed in must be the one drawn, a
// deformer's output included, because the mirrored flag and the morph buffers are set on it.
uint32_t MeshComponent::BindRenderParams(TechniqueVariant* variant, const std::shared_ptr<Mesh>& mesh) {
  if (!mesh) return kErrMeshBindNullMesh;
  const uint32_t passState = ForwardPassStateOf(context_);
  SceneManager* manager = SceneManagerOf(context_);
  CameraComponent* camera = manager ? manager->GetActiveCamera() : nullptr;

  if (VariantHas(variant, "modelInfo")) {
    // Created on the first draw that needs it and then shared by all meshes of this component; its
    // contents are written again for each draw.
    if (!modelBuffer_) {
      if (RenderContext* rc = RenderContextOf(context_)) {
        modelBuffer_ = rc->CreateConstantBuffer(kModelInfoSize, USAGE_CPU_WRITE);
      }
    }
    const Mat4 world = GetWorldMatrix();
    float block[kModelInfoSize / 4];
    if (camera) {
      const Mat4 view = camera->GetViewMatrix();
      const Mat4 projection = camera->GetProjectionMatrix();
      FillModelBlock(world, &view, &projection, block);
    } else {
      FillModelBlock(world, nullptr, nullptr, block);
    }
    Upload(modelBuffer_, block, kModelInfoSize);
    BindBuffer(variant, "modelInfo", modelBuffer_);
    // Every draw: a mesh may be shared by instances at mirrored and plain
    // nodes, and its draw state is made anew for each draw.
    mesh->SetMirrored(MirroredOnScreen(world, camera));
    mesh->SetMirrorCheckPending(false);
  }

  if (mesh->HasMorphTargets()) {
    // Only the vertex program reads the stream: it is uploaded here.
    MorphTargetData& morph = mesh->UploadMorphStream();
    BindBuffer(variant, "morph_input", morph.streamBuffer);
    // The count written at the buffer's creation follows the weights only; a
    // draw must never index past the stream, so the bound count is refreshed.
    const uint32_t count = MorphDrawCount(*mesh);
    std::shared_ptr<RenderBuffer>& countBuffer = mesh->GetMorphCountBuffer();
    Upload(countBuffer, &count, sizeof(count));
    BindBuffer(variant, "MORPH_SIZE", countBuffer);
    BindBuffer(variant, "morph_weights", mesh->UpdateMorphWeightBuffer());
    uint32_t list[kMorphListSize / 4];
    // Uses the same limited count as MORPH_SIZE, so no listed index lies past the stream.
    const uint32_t listBytes = FillMorphList(morph.weights, count, list);
    const std::shared_ptr<RenderBuffer>& listBuffer = mesh->GetMorphListBuffer();
    Upload(listBuffer, list, listBytes);
    BindBuffer(variant, "morph_list", listBuffer);
  }

  // In other pass states the light, camera and material bindings are left out; the model and morph
  // bindings above are made regardless.
  if (passState == 1) {
    if (manager) {
      BindBuffer(variant, "lightInfo", manager->GetLightBuffer());
      BindBuffer(variant, "cameraInfo", manager->GetCameraBuffer());
    }
    BindMaterial(variant, mesh);
  }
  return 0;
}

uint32_t MeshComponent::BindMaterial(TechniqueVariant* variant, const std::shared_ptr<Mesh>& mesh) {
  if (!mesh) return 0;
  const std::shared_ptr<Material>& material = mesh->GetMaterial();
  std::shared_ptr<RenderBuffer>& materialBuffer = mesh->GetMaterialConstantBuffer();
  if (material) {
    BindTexture(variant, "albedoTex", material->textures[MaterialResource::kBaseColor]);
    BindTexture(variant, "metallicRoughnessTex", material->textures[MaterialResource::kMetallicRoughness]);
    BindTexture(variant, "normalTex", material->textures[MaterialResource::kNormal]);
    BindTexture(variant, "normalMaskTex", material->textures[MaterialResource::kNormalMask]);
    BindTexture(variant, "occlusionTex", material->textures[MaterialResource::kOcclusion]);
  }
  bool iblBound = false;
  uint32_t prefilterMips = 1;
  const ContextLink& link = GetContextLink();
  if (link.iblTextures) {
    std::shared_ptr<Texture> irradiance, prefilter, brdf;
    link.iblTextures(context_, &irradiance, &prefilter, &brdf);
    // All three textures are needed together. If one is missing none is bound, and the block
    // reports no image-based lighting and a mip count of 1.
    if (irradiance && prefilter && brdf) {
      BindTexture(variant, "irradianceTex", irradiance);
      BindTexture(variant, "prefilterTex", prefilter);
      BindTexture(variant, "brdf2dlutTex", brdf);
      iblBound = true;
      prefilterMips = prefilter->GetDesc().mipLevels;
    }
  }
  MaterialInfoBlock block;
  FillMaterialBlock(material.get(), OcclusionEnabledOf(context_), iblBound, prefilterMips, &block);
  Upload(materialBuffer, &block, sizeof(block));
  BindBuffer(variant, "materialInfo", materialBuffer);
  return 0;
}

// Clears the render state set for the draw on the stored meshes and on the deformers' output
// meshes, since either may have been the one drawn.
uint32_t MeshComponent::PostDraw() {
  for (auto& mesh : meshes_) {
    if (mesh) mesh->SetCurrentRenderState(nullptr);
  }
  for (auto& deformer : deformers_) {
    if (deformer && deformer->GetDrawMesh()) deformer->GetDrawMesh()->SetCurrentRenderState(nullptr);
  }
  return 0;
}

// A hidden or fully masked mesh counts as success, while an empty slot or a bad index is an error.
// The deformation comes before the variant is selected, because selection, binding and drawing all
// receive the deformed mesh.
uint32_t MeshComponent::Draw(uint32_t index) {
  std::shared_ptr<Mesh> mesh = GetMesh(index);
  if (!mesh) return kErrMeshBindNullMesh;
  if (!DrawsAnything(*mesh)) return 0;
  const ContextLink& link = GetContextLink();
  std::shared_ptr<Mesh> drawn = mesh;
  if (CpuVertexDeformer* deformer = DeformerFor(index, mesh)) {
    // PrepareDraw may already have deformed this mesh; taking that result avoids doing the work
    // twice.
    if (!deformer->TakePrepared()) deformer->Deform(*mesh, CpuSkin(GetWorldMatrix()));
    drawn = deformer->GetDrawMesh();
  }
  TechniqueVariant* variant = nullptr;
  if (uint32_t err = link.selectVariant(context_, this, drawn, &variant)) return err;
  if (uint32_t err = BindRenderParams(variant, drawn)) return err;
  if (link.variantDraw) {
    if (uint32_t err = link.variantDraw(variant, drawn)) return err;
  }
  return PostDraw();
}

// Reports where the mesh will be drawn: nowhere, inside the box, or unknown when it is deformed
// away from the CPU or its positions cannot be read. The box is written just for kInBox, and the
// caller must not cull on kUnknown.
MeshComponent::DrawExtent MeshComponent::PrepareDraw(uint32_t index, AABBox* box) {
  std::shared_ptr<Mesh> mesh = GetMesh(index);
  if (!mesh || !DrawsAnything(*mesh)) return DrawExtent::kNothing;
  CpuVertexDeformer* deformer = DeformerFor(index, mesh);
  if (!deformer) {
    // Without the CPU path only meshes the vertex program neither morphs
    // nor skins are where their stored positions say.
    if (IsDeformed(*mesh)) return DrawExtent::kUnknown;
    if (storedExtents_.size() < meshes_.size()) storedExtents_.resize(meshes_.size());
    StoredExtent& stored = storedExtents_[index];
    const void* positions = CpuVertexDeformer::PositionsIdentity(*mesh);
    if (!positions) return DrawExtent::kUnknown;
    // Stored bounds are computed again when the position data or the vertex count changes. A
    // failed attempt is remembered too, so it is not repeated on each call.
    if (stored.positions != positions || stored.vertexCount != mesh->GetVertexCount()) {
      stored.positions = positions;
      stored.vertexCount = mesh->GetVertexCount();
      stored.known = CpuVertexDeformer::StoredPositionBounds(*mesh, &stored.box, &stored.samples);
    }
    if (!stored.known) return DrawExtent::kUnknown;
    if (box) *box = stored.box;
    return DrawExtent::kInBox;
  }
  deformer->Deform(*mesh, CpuSkin(GetWorldMatrix()));
  deformer->MarkPrepared();
  if (box) *box = deformer->GetBounds();
  return DrawExtent::kInBox;
}

// Call after PrepareDraw, which fills the data read here; without it the result is 0. Returns the
// number of points, and xyz must have room for 3 * max floats.
uint32_t MeshComponent::SampleDrawnPositions(uint32_t index, float* xyz, uint32_t max) {
  std::shared_ptr<Mesh> mesh = GetMesh(index);
  if (!xyz || !mesh) return 0;
  // The same source PrepareDraw took the mesh's box from.
  if (IsDeformed(*mesh)) {
    const CpuVertexDeformer* deformer = index < deformers_.size() ? deformers_[index].get() : nullptr;
    if (!deformer || !deformer->IsUsable() || !deformer->IsPreparedFor(mesh)) return 0;
    return deformer->SamplePositions(xyz, max);
  }
  if (index >= storedExtents_.size() || !storedExtents_[index].known) return 0;
  const std::vector<float>& samples = storedExtents_[index].samples;
  // Samples are packed as x, y, z: 30 floats hold 10 points, so with max 8 the copy takes 24
  // floats.
  const auto count = static_cast<uint32_t>(std::min<size_t>(samples.size() / 3, max));
  std::copy(samples.begin(), samples.begin() + 3 * static_cast<ptrdiff_t>(count), xyz);
  return count;
}

// Stops at the first error, and an empty slot is one, so meshes after it are not drawn.
uint32_t MeshComponent::DrawAll() {
  for (uint32_t i = 0; i < meshes_.size(); ++i) {
    if (uint32_t err = Draw(i)) return err;
  }
  return 0;
}

}  // namespace brx
