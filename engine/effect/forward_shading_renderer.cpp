#include "engine/effect/forward_shading_renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/components/camera_component.h"
#include "engine/components/cpu_vertex_deformer.h"
#include "engine/effect/effect.h"
#include "engine/effect/postprocess.h"
#include "engine/effect/technique.h"
#include "engine/kernel/context.h"
#include "engine/math/mat4.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/scene_manager/scene_manager.h"
#include "engine/util/error_code.h"

namespace brx {
namespace {

constexpr uint32_t kErrSelectNullOut = MakeError(BRX_ERR_INVALID_ARG, src::kEffectForwardShadingRenderer, 33);
constexpr uint32_t kErrSelectOutsidePass = MakeError(BRX_ERR_INVALID_SHADER, src::kEffectForwardShadingRenderer, 106);
constexpr uint32_t kErrSelectNoVariant = MakeError(BRX_ERR_INVALID_SHADER, src::kEffectForwardShadingRenderer, 110);

// A stable sort of `items` through `scratch`, whose storage is kept for the
// next call (std::stable_sort takes a new buffer every time): bottom-up
// merges, each of which keeps equal items in their order.
template <typename T, typename Less>
void StableSortInto(std::vector<T>& items, std::vector<T>& scratch, Less less) {
  const size_t n = items.size();
  if (n < 2) return;
  scratch.resize(n);
  T* from = items.data();
  T* to = scratch.data();
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, less);
    }
    std::swap(from, to);
  }
  if (from != items.data()) std::copy(from, from + n, items.data());
}

std::shared_ptr<Mesh> MeshOf(const DrawItem& item) {
  return item.component ? item.component->GetMesh(item.meshIndex) : nullptr;
}

bool IsBlended(const Mesh* mesh) {
  return mesh && const_cast<Mesh*>(mesh)->GetMaterial() && const_cast<Mesh*>(mesh)->GetMaterial()->alphaMode == 2;
}

// What the vertex program takes a draw's model-space positions through:
// world · view · projection, with row vectors.
Mat4 ClipMatrixOf(const DrawItem& item, CameraComponent* camera) {
  const Mat4& world = item.component->GetWorldMatrix();
  return camera ? Mat4Multiply(Mat4Multiply(world, camera->GetViewMatrix()), camera->GetProjectionMatrix()) : world;
}

// Where model-space point p lands through m (ClipMatrixOf), in pixels of a
// vw x vh frame from its top left corner; false at or behind the eye.
bool FramePixelOf(const Mat4& m, const float p[3], double vw, double vh, double* x, double* y) {
  double c[4];
  for (int j = 0; j < 4; ++j) {
    c[j] = double(p[0]) * m.m[j] + double(p[1]) * m.m[4 + j] + double(p[2]) * m.m[8 + j] + double(m.m[12 + j]);
  }
  if (!(c[3] > 1e-6)) return false;
  // Framebuffer rows run down while clip-space y runs up.
  *x = (c[0] / c[3] + 1.0) * 0.5 * vw;
  *y = (1.0 - c[1] / c[3]) * 0.5 * vh;
  return true;
}

// The pixels of the frame buffer the listed draws can touch; an empty
// rectangle when some draw's extent is not known. Each box's corners go
// through the matrices the vertex program gets, world · view · projection
// with row vectors; a corner at or behind the eye leaves the extent unknown.
PixelRect ContentBoundsOf(const std::vector<DrawItem>& items, CameraComponent* camera, const FrameBuffer& fb) {
  const Viewport viewport = fb.GetEffectiveViewport();
  if (viewport.width == 0 || viewport.height == 0) return {};
  const double vx = viewport.x, vy = viewport.y, vw = viewport.width, vh = viewport.height;
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const DrawItem& item : items) {
    if (!item.component) continue;
    AABBox box;
    const MeshComponent::DrawExtent extent = item.component->PrepareDraw(item.meshIndex, &box);
    if (extent == MeshComponent::DrawExtent::kNothing) continue;
    if (extent == MeshComponent::DrawExtent::kUnknown) return {};
    const Mat4 m = ClipMatrixOf(item, camera);
    for (int corner = 0; corner < 8; ++corner) {
      const float p[3] = {(corner & 1) ? box.max.x : box.min.x, (corner & 2) ? box.max.y : box.min.y,
                          (corner & 4) ? box.max.z : box.min.z};
      double fx = 0, fy = 0;
      if (!FramePixelOf(m, p, vw, vh, &fx, &fy) || !std::isfinite(fx) || !std::isfinite(fy)) return {};
      const double px = vx + fx;
      const double py = vy + fy;
      x0 = std::min(x0, px);
      x1 = std::max(x1, px);
      y0 = std::min(y0, py);
      y1 = std::max(y1, py);
    }
  }
  // Nothing drawn: one pixel is enough to clear and resolve.
  if (x0 > x1) return {0, 0, 1, 1};
  // Two pixels of margin cover sample positions, snapping and point sizes.
  const auto clampPixel = [](double v) { return std::clamp(v, 0.0, double(1 << 30)); };
  const double left = clampPixel(std::floor(x0) - 2), right = clampPixel(std::ceil(x1) + 2);
  const double top = clampPixel(std::floor(y0) - 2), bottom = clampPixel(std::ceil(y1) + 2);
  if (right <= left || bottom <= top) return {0, 0, 1, 1};
  return {static_cast<uint32_t>(left), static_cast<uint32_t>(top), static_cast<uint32_t>(right - left),
          static_cast<uint32_t>(bottom - top)};
}

// From p to the centre of the mesh's box, which lies in the space of the
// item's component: the centre is taken to world space, where p is.
float DistanceTo(const DrawItem& item, const Mesh* mesh, const Vec3& p) {
  if (!mesh || !item.component) return std::numeric_limits<float>::infinity();
  const AABBox& box = mesh->GetBoundingBox();
  const Vec4 centre((box.min.x + box.max.x) * 0.5f, (box.min.y + box.max.y) * 0.5f, (box.min.z + box.max.z) * 0.5f,
                    1.0f);
  const Vec4 world = Vec4Transform(item.component->GetWorldMatrix(), centre);
  const float dx = world.x - p.x;
  const float dy = world.y - p.y;
  const float dz = world.z - p.z;
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  // NaN would break the ordering the sort relies on.
  return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
}

// The pixel shader is built for the kinds of the scene's light records, so
// it neither branches on nor computes kinds the scene does not have.
void AddLightTypes(SceneManager* scene, PredefineList& predefines) {
  static const char* const kSwitches[kLightInfoCount] = {"LIGHT_TYPE_0", "LIGHT_TYPE_1", "LIGHT_TYPE_2",
                                                         "LIGHT_TYPE_3", "LIGHT_TYPE_4", "LIGHT_TYPE_5"};
  // Kinds past the last one are shaded as points, as the shader does with
  // a kind read from the block.
  static const char* const kValues[] = {"-1", "0", "1", "2", "3"};
  if (!scene) return;
  int32_t types[kLightInfoCount];
  scene->GetLightTypes(types);
  for (size_t k = 0; k < kLightInfoCount; ++k) {
    const int32_t t = types[k] < 0 ? -1 : std::min(types[k], 3);
    predefines.emplace_back(kSwitches[k], kValues[t + 1]);
  }
}

}  // namespace

ForwardShadingRenderer::ForwardShadingRenderer(Context* context) : SceneRenderer(context) {
  RenderContext* rc = context ? context->GetRenderContext() : nullptr;
  if (rc) frameBuffer_ = rc->CreateFrameBuffer();
}

ForwardShadingRenderer::~ForwardShadingRenderer() = default;

bool ForwardShadingRenderer::CompareDrawOrder(const DrawItem& a, const DrawItem& b, const Vec3& reference) {
  const std::shared_ptr<Mesh> ma = MeshOf(a);
  const std::shared_ptr<Mesh> mb = MeshOf(b);
  const bool ba = IsBlended(ma.get());
  const bool bb = IsBlended(mb.get());
  if (ba != bb) return bb;
  const float da = DistanceTo(a, ma.get(), reference);
  const float db = DistanceTo(b, mb.get(), reference);
  return ba ? da > db : da < db;
}

uint32_t ForwardShadingRenderer::BuildStages() {
  stages_.clear();
  drawList_.clear();
  drawError_ = 0;
  // A frame without a scene pass lies where its targets begin.
  frameShift_ = {};
  SceneManager* scene = context_ ? context_->GetSceneManager() : nullptr;
  if (!scene || !frameBuffer_) return 0;
  CameraComponent* camera = scene->GetActiveCamera();
  if (!camera) return 0;
  std::vector<DrawItem>& items = scene->GetCameraDrawLists()[camera];
  for (const DrawItem& item : items) {
    std::shared_ptr<Mesh> mesh = MeshOf(item);
    if (mesh && mesh->IsVisible()) drawList_.push_back(item);
  }
  // A camera that sees nothing still runs the pass, so the targets are
  // cleared to the background instead of keeping the previous frame.
  SetupRenderTargets();
  AddOwnStage(&ForwardShadingRenderer::RenderScene);
  if (context_->IsToneMapping()) AddStage(&ForwardShadingRenderer::RunPostProcess);
  AddStage(&ForwardShadingRenderer::Finish);
  return 0;
}

std::shared_ptr<Texture> ForwardShadingRenderer::CreateTarget(uint32_t format, uint32_t usage) {
  RenderContext* rc = context_->GetRenderContext();
  TextureDesc desc;
  desc.type = TEXTURE_TYPE_2D;
  desc.width = target_[2];
  desc.height = target_[3];
  desc.format = format;
  desc.usage = usage;
  return rc->CreateTexture(&desc, nullptr, 0);
}

uint32_t ForwardShadingRenderer::SetupRenderTargets() {
  RenderContext* rc = context_->GetRenderContext();
  if (resized_) {
    colorTexture_.reset();
    depthTexture_.reset();
  }
  frameBuffer_->DetachAll();
  const std::shared_ptr<FrameBuffer>& screen = rc->GetScreenFrameBuffer();
  if (context_->IsToneMapping()) {
    if (!postProcess_) {
      auto pp = std::make_shared<PostProcess>(context_, "ToneMapping", 0);
      if (pp->Init("ToneMapping") == 0) postProcess_ = pp;
    } else if (postProcess_->GetFrameBuffer()) {
      postProcess_->GetFrameBuffer()->DetachAll();
    }
    if (!colorTexture_) {
      const uint32_t format = rc->GetFormatCap(PIXEL_FORMAT_RGBA16_FLOAT, FORMAT_CAP_RENDER_TARGET)
                                  ? PIXEL_FORMAT_RGBA16_FLOAT
                                  : PIXEL_FORMAT_RGBA32_FLOAT;
      colorTexture_ = CreateTarget(format, USAGE_SHADER_READ | USAGE_RENDER_TARGET);
    }
    if (!depthTexture_) depthTexture_ = CreateTarget(PIXEL_FORMAT_D32_FLOAT, USAGE_RENDER_TARGET);
    if (colorTexture_) frameBuffer_->SetColorAttachment(0, rc->CreateRenderViewOfLevel(colorTexture_, 0));
    if (depthTexture_) frameBuffer_->SetDepthStencilAttachment(rc->CreateRenderView(depthTexture_));
    if (postProcess_) {
      postProcess_->SetTexture("src_rgba", colorTexture_);
      postProcess_->SetRenderTargetView(0, screen ? screen->GetColorAttachment(0) : nullptr);
      if (postProcess_->GetFrameBuffer()) {
        Viewport& vp = postProcess_->GetFrameBuffer()->viewport;
        vp.x = 0;
        vp.y = 0;
        vp.width = target_[2];
        vp.height = target_[3];
      }
    }
  } else if (screen) {
    frameBuffer_->SetColorAttachment(0, screen->GetColorAttachment(0));
    frameBuffer_->SetDepthStencilAttachment(screen->GetDepthStencilAttachment());
  }
  frameBuffer_->SetSceneClears(context_->GetClearColor());
  // Targets have no stencil attachment, so there is no stencil clear value.
  frameBuffer_->sampleCount = context_->GetSampleCount();
  Viewport& vp = frameBuffer_->viewport;
  vp.x = static_cast<int32_t>(viewport_[0]);
  vp.y = static_cast<int32_t>(viewport_[1]);
  vp.width = viewport_[2];
  vp.height = viewport_[3];
  return 0;
}

uint32_t ForwardShadingRenderer::RenderScene() {
  passState_ = RENDERER_PASS_SCENE;
  RenderContext* rc = context_->GetRenderContext();
  // Variants are made (and their shaders handed to the device) before the
  // pass begins, and the pipelines the draws need built side by side; the
  // components ask again for every draw.
  plannedDraws_.clear();
  for (const DrawItem& item : drawList_) {
    std::shared_ptr<Mesh> mesh = item.component ? item.component->GetDrawnMesh(item.meshIndex) : nullptr;
    TechniqueVariant* variant = nullptr;
    if (!mesh || SelectProgram(mesh, &variant) != 0 || !variant) continue;
    if (std::shared_ptr<RenderState> state = variant->DrawState(mesh, item.component->DrawsMirrored(variant, *mesh))) {
      plannedDraws_.push_back({variant->GetProgram().get(), mesh.get(), state.get()});
    }
  }
  rc->PreparePipelines(plannedDraws_, frameBuffer_.get());
  plannedDraws_.clear();
  Vec3 reference{0, 0, 0};
  SceneManager* scene = context_->GetSceneManager();
  if (CameraComponent* camera = scene ? scene->GetActiveCamera() : nullptr) {
    // The world matrix is what the view is built from; the decomposed
    // translation goes stale once the world transform is matrix-only.
    reference = camera->GetWorldPosition();
  }
  StableSortInto(drawList_, sortScratch_,
                 [&](const DrawItem& a, const DrawItem& b) { return CompareDrawOrder(a, b, reference); });
  RenderPassInfo info;
  info.name = "RenderScene";
  info.frameBuffer = frameBuffer_;
  CameraComponent* camera = scene ? scene->GetActiveCamera() : nullptr;
  lastContentBounds_ = ContentBoundsOf(drawList_, camera, *frameBuffer_);
  ShiftForTiles(camera);
  frameBuffer_->contentBounds = lastContentBounds_;
  rc->BeginRenderPass(info);
  for (const DrawItem& item : drawList_) {
    if (!item.component) continue;
    const uint32_t err = item.component->Draw(item.meshIndex);
    if (err != 0 && drawError_ == 0) drawError_ = err;
  }
  rc->EndRenderPass();
  frameBuffer_->contentBounds = {};
  frameBuffer_->viewport.x -= static_cast<int32_t>(frameShift_.x);
  frameBuffer_->viewport.y -= static_cast<int32_t>(frameShift_.y);
  passState_ = RENDERER_PASS_IDLE;
  return RENDERER_CONTINUE;
}

void ForwardShadingRenderer::ShiftForTiles(CameraComponent* camera) {
  frameShift_ = {};
  const uint32_t tile = context_->GetShiftTile();
  Viewport& vp = frameBuffer_->viewport;
  if (tile == 0 || vp.width == 0 || vp.height == 0 || vp.x < 0 || vp.y < 0) return;
  // The room the attachments leave right of and below the frame.
  uint64_t width = UINT32_MAX, height = UINT32_MAX;
  for (const std::shared_ptr<RenderView>& view :
       {frameBuffer_->GetColorAttachment(0), frameBuffer_->GetDepthStencilAttachment()}) {
    if (!view) continue;
    width = std::min<uint64_t>(width, view->GetWidth());
    height = std::min<uint64_t>(height, view->GetHeight());
  }
  const uint64_t right = static_cast<uint64_t>(vp.x) + vp.width, bottom = static_cast<uint64_t>(vp.y) + vp.height;
  if (width == UINT32_MAX || right > width || bottom > height) return;
  const auto maxX = static_cast<uint32_t>(std::min<uint64_t>(tile - 1, width - right));
  const auto maxY = static_cast<uint32_t>(std::min<uint64_t>(tile - 1, height - bottom));
  if (maxX < TileShift::kStep && maxY < TileShift::kStep) return;

  // Each draw's triangles, spread over points of its mesh as drawn.
  tileShift_.Begin(vp.width, vp.height);
  positionSamples_.resize(3 * static_cast<size_t>(CpuVertexDeformer::kMaxPositionSamples));
  const double vw = vp.width, vh = vp.height;
  for (const DrawItem& item : drawList_) {
    if (!item.component) continue;
    const std::shared_ptr<Mesh> mesh = item.component->GetMesh(item.meshIndex);
    if (!mesh) continue;
    const uint32_t count = item.component->SampleDrawnPositions(item.meshIndex, positionSamples_.data(),
                                                                CpuVertexDeformer::kMaxPositionSamples);
    if (count == 0) continue;
    const uint32_t corners = mesh->HasIndices() ? mesh->GetIndexCount() : mesh->GetVertexCount();
    const float work = static_cast<float>(corners) / 3.0f / static_cast<float>(count);
    const Mat4 m = ClipMatrixOf(item, camera);
    for (uint32_t i = 0; i < count; ++i) {
      double x = 0, y = 0;
      if (FramePixelOf(m, positionSamples_.data() + 3 * static_cast<size_t>(i), vw, vh, &x, &y)) {
        tileShift_.Add(x, y, work);
      }
    }
  }
  chosenShift_ =
      tileShift_.Choose(tile, maxX, maxY, static_cast<uint32_t>(vp.x), static_cast<uint32_t>(vp.y), chosenShift_);
  frameShift_ = chosenShift_;
  vp.x += static_cast<int32_t>(frameShift_.x);
  vp.y += static_cast<int32_t>(frameShift_.y);
  if (lastContentBounds_.width > 0 && lastContentBounds_.height > 0) {
    lastContentBounds_.x += frameShift_.x;
    lastContentBounds_.y += frameShift_.y;
  }
}

uint32_t ForwardShadingRenderer::SelectProgram(const std::shared_ptr<Mesh>& mesh, TechniqueVariant** out) {
  if (out == nullptr) return kErrSelectNullOut;
  if (!mesh) return kErrSelectNoVariant;
  if (passState_ != RENDERER_PASS_SCENE) return kErrSelectOutsidePass;
  const auto morphType = mesh->GetMorphTargetBuffer().morphType;
  const int32_t jointBindSize = static_cast<int32_t>(mesh->GetJointBindingSize());
  const auto lightMode = context_->GetLightMode();
  const std::shared_ptr<Material>& material = mesh->GetMaterial();
  auto hasImage = [&](int image) { return material && material->textures[image]; };
  auto has = [&](int image) { return hasImage(image) ? "1" : "0"; };
  static constexpr int kSwitchImages[] = {MaterialResource::kNormal, MaterialResource::kBaseColor,
                                          MaterialResource::kMetallicRoughness, MaterialResource::kNormalMask,
                                          MaterialResource::kOcclusion};
  int32_t lightTypes[kLightInfoCount];
  SceneManager* scene = context_->GetSceneManager();
  if (scene) scene->GetLightTypes(lightTypes);
  Technique* technique = context_->GetEffect() ? context_->GetEffect()->FindTechnique("ForwardRenderingCommon")
                                               : nullptr;
  if (!technique) return kErrSelectOutsidePass;

  // Every switch below in one code: a steady frame finds its variants
  // without naming them again.
  VariantCode code;
  code.high = (static_cast<uint64_t>(static_cast<uint32_t>(morphType)) << 32) | static_cast<uint32_t>(jointBindSize);
  uint64_t bits = scene ? 1 : 0;
  for (size_t k = 0; k < kLightInfoCount; ++k) {
    const int32_t t = scene ? (lightTypes[k] < 0 ? -1 : std::min(lightTypes[k], 3)) : -1;
    bits = (bits << 3) | static_cast<uint64_t>(t + 1);
  }
  for (int image : kSwitchImages) bits = (bits << 1) | (hasImage(image) ? 1u : 0u);
  bits = (bits << 1) | (context_->HasIbl() ? 1u : 0u);
  // One texture in both slots (a packed occlusion-roughness-metal image) is
  // sampled once; only the physically based mode reads both.
  const bool packedOcclusion = lightMode == 1 && hasImage(MaterialResource::kOcclusion) &&
                               material->textures[MaterialResource::kOcclusion] ==
                                   material->textures[MaterialResource::kMetallicRoughness];
  bits = (bits << 1) | (packedOcclusion ? 1u : 0u);
  // Only a point draw needs the vertex shader to write a point size.
  const bool points = mesh->GetTopology() == PRIMITIVE_TOPOLOGY_POINT_LIST;
  bits = (bits << 1) | (points ? 1u : 0u);
  code.low = (static_cast<uint64_t>(static_cast<uint32_t>(lightMode)) << 32) | bits;

  *out = technique->GetVariantByCode(code, [&] {
    PredefineList predefines;
    predefines.emplace_back("MORPH_TYPE", std::to_string(morphType));
    predefines.emplace_back("JOINT_BIND_SIZE", std::to_string(jointBindSize));
    predefines.emplace_back("LIGHT_MODE", std::to_string(lightMode));
    predefines.emplace_back("HAS_MATERIAL_NORMAL", has(MaterialResource::kNormal));
    predefines.emplace_back("HAS_MATERIAL_ALBEDO", has(MaterialResource::kBaseColor));
    predefines.emplace_back("HAS_MATERIAL_METALLIC_ROUGHNESS", has(MaterialResource::kMetallicRoughness));
    predefines.emplace_back("HAS_MATERIAL_NORMAL_MASK", has(MaterialResource::kNormalMask));
    predefines.emplace_back("HAS_MATERIAL_OCCLUSION", has(MaterialResource::kOcclusion));
    predefines.emplace_back("HAS_IBL", context_->HasIbl() ? "1" : "0");
    AddLightTypes(scene, predefines);
    predefines.emplace_back("OCCLUSION_IN_METALLIC_ROUGHNESS", packedOcclusion ? "1" : "0");
    predefines.emplace_back("POINT_PRIMITIVES", points ? "1" : "0");
    return predefines;
  });
  return *out ? 0 : kErrSelectNoVariant;
}

}  // namespace brx
