/*
 * Renders one glTF model into its own textures and hands back the pixels; Init, Load, an optional
 * PoseAt and RenderFrame run in that order. Init makes the Context, the colour and depth targets,
 * the converter and the camera. Load puts the model into the scene and aims the camera through
 * ComputeWorldBounds and FrameBox. RenderFrame draws, optionally converts, and copies the result
 * into tightly packed buffers. Failing steps go through Fail, which keeps the message and returns
 * the code, and the context pointer doubles as the mark that Init got under way.
 */
#include "samples/common/model_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "engine/components/animation_component.h"
#include "engine/components/camera_component.h"
#include "engine/components/entity.h"
#include "engine/components/mesh_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/effect/color_space_convert.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/error_code.h"
#include "engine/util/pixel_format.h"

namespace brx::sample {

namespace {

constexpr uint32_t kMaxSide = 8192;

// A NaN fails the ordered comparisons and an infinity fails isfinite. The inverted infinite box
// that ComputeWorldBounds starts from is therefore refused as well, which is how callers recognise
// a model without geometry.
bool BoxIsValid(const AABBox& b) {
  return b.min.x <= b.max.x && b.min.y <= b.max.y && b.min.z <= b.max.z && std::isfinite(b.min.x) &&
         std::isfinite(b.max.x) && std::isfinite(b.min.y) && std::isfinite(b.max.y) && std::isfinite(b.min.z) &&
         std::isfinite(b.max.z);
}

// The bits of the index choose the side: bit 0 for x, bit 1 for y, bit 2 for z. Corner 5 (binary
// 101) is (max.x, min.y, max.z).
void Corners(const AABBox& b, Vec3 out[8]) {
  for (int i = 0; i < 8; ++i) {
    out[i] = Vec3(i & 1 ? b.max.x : b.min.x, i & 2 ? b.max.y : b.min.y, i & 4 ? b.max.z : b.min.z);
  }
}

}  // namespace

// When the engine has no text for the code (a negative return), the result is just the hexadecimal
// number and a space.
std::string ErrorText(uint32_t code) {
  char text[1024];
  if (BRXGetErrorString(code, text) < 0) text[0] = '\0';
  char head[16];
  std::snprintf(head, sizeof(head), "0x%08X ", static_cast<unsigned>(code));
  return head + std::string(text);
}

ModelFrame::ModelFrame() = default;

// Entities go before the components they were given: the model entity before the root, the camera
// entity before the camera.
ModelFrame::~ModelFrame() {
  // Everything below holds raw pointers to the Context: release it last.
  animationEntity_.reset();
  modelEntity_.reset();
  animations_.clear();
  modelRoot_.reset();
  loader_.reset();
  cameraEntity_.reset();
  camera_.reset();
  converter_.reset();
  readBack_.reset();
  color_.reset();
  depth_.reset();
  context_.reset();
}

// Returns the code it was given, so a caller can record the message and leave in one statement.
// Host failures get no engine text, because kHostFailure is not an engine code.
uint32_t ModelFrame::Fail(const std::string& what, uint32_t code) {
  lastError_ = what;
  if (code != kHostFailure) lastError_ += ": " + ErrorText(code);
  return code;
}

// The context comes first because the targets, converter and camera are all made from it. Sizes
// are checked before that, so a refused size leaves the object untouched and Init can be called
// again.
uint32_t ModelFrame::Init(const FrameOptions& options) {
  if (context_) return Fail("the frame is already initialised", kHostFailure);
  if (options.width == 0 || options.height == 0 || options.width % 2 || options.height % 2 ||
      options.width > kMaxSide || options.height > kMaxSide) {
    return Fail("the output size must be even, from 2 to " + std::to_string(kMaxSide) + " pixels a side", kHostFailure);
  }
  options_ = options;
  context_ = std::make_unique<Context>();
  Context::InitInfo info;
  info.sampleCount = options.sampleCount;
  info.toneMapping = 0;
  info.lightMode = options.lightMode;
  uint32_t code = context_->Init(info);
  if (code != 0) {
    // A set context_ is what marks the frame as initialised, so it is cleared to let Init be tried
    // again.
    context_.reset();
    return Fail("the engine context did not initialise (is a Vulkan device available?)", code);
  }
  RenderContext* rc = context_->GetRenderContext();
  TextureDesc desc;
  desc.width = options.width;
  desc.height = options.height;
  desc.format = PIXEL_FORMAT_RGBA8_UNORM_SRGB;
  // The converter takes this texture as its input and RenderFrame reads it back on the CPU, hence
  // the two read usages beside the render target one.
  desc.usage = USAGE_RENDER_TARGET | USAGE_SHADER_READ | USAGE_CPU_READ;
  color_ = rc->CreateTexture(&desc, nullptr, 0);
  // The descriptor is reused, so the depth target keeps the colour target's size. Depth is not
  // read back here and drops the read usages.
  desc.format = PIXEL_FORMAT_D32_FLOAT;
  desc.usage = USAGE_RENDER_TARGET;
  depth_ = rc->CreateTexture(&desc, nullptr, 0);
  std::shared_ptr<FrameBuffer> screen = rc->CreateFrameBuffer();
  std::shared_ptr<RenderView> colorView = color_ ? rc->CreateRenderViewOfLevel(color_, 0) : nullptr;
  std::shared_ptr<RenderView> depthView = depth_ ? rc->CreateRenderView(depth_) : nullptr;
  if (!screen || !colorView || !depthView) return Fail("the output targets could not be created", kHostFailure);
  screen->SetColorAttachment(0, colorView);
  screen->SetDepthStencilAttachment(depthView);
  rc->SetScreenFrameBuffer(screen);
  // The size is packed into one 64-bit value, width in the low half and height in the high half.
  // The casts come before the shift, since shifting a 32-bit value by 32 is undefined.
  context_->SetViewport(0, static_cast<uint64_t>(options.width) | (static_cast<uint64_t>(options.height) << 32));
  context_->SetClearColor(options.clearColor[0], options.clearColor[1], options.clearColor[2], options.clearColor[3]);

  converter_ = std::make_unique<ColorCvtRGBA2AYUVI420>(context_.get());
  code = converter_->Init(true);
  if (code != 0) return Fail("the colour converter did not initialise", code);

  cameraEntity_ = std::make_unique<Entity>(context_.get(), "Camera");
  camera_ = std::make_shared<CameraComponent>(context_.get());
  cameraEntity_->SetComponent(camera_);
  code = cameraEntity_->AttachToScene();
  if (code != 0) return Fail("the camera could not join the scene", code);
  // Gives the camera a usable position and projection before a model is loaded.
  FrameBox(AABBox(Vec3(-1, -1, -1), Vec3(1, 1, 1)));
  readBack_ = std::make_shared<BitmapBuffer>();
  return 0;
}

uint32_t ModelFrame::Load(const std::string& path) {
  if (!context_) return Fail("the frame is not initialised", kHostFailure);
  if (loader_) return Fail("a model is already loaded", kHostFailure);
  loader_ = std::make_unique<glTF2_Loader>(context_.get());
  std::shared_ptr<SceneComponent> root;
  std::vector<std::shared_ptr<AnimationComponent>> animations;
  uint32_t code = loader_->LoadSceneFromFile(path, root, animations);
  if (code != 0) return Fail("cannot load the model " + path, code);
  if (!root) return Fail("the model " + path + " has no scene to show", kHostFailure);
  modelRoot_ = root;
  for (auto& a : animations) {
    // Null entries are dropped here, which lets HasClip and PoseAt dereference the first entry
    // after checking no more than that the list is not empty.
    if (a) animations_.push_back(a);
  }
  modelEntity_ = std::make_unique<Entity>(context_.get(), "Entity0");
  modelEntity_->SetComponent(root);
  // glTF is right-handed and the engine left-handed: mirroring z turns the
  // model into the engine's space, so the picture is not a mirror image.
  // The mesh components see the negative determinant and flip the winding
  // they cull by.
  modelEntity_->GetRoot()->SetScale(Vec3(1.0f, 1.0f, -1.0f));
  code = modelEntity_->AttachToScene();
  if (code != 0) return Fail("the model could not join the scene", code);
  if (!animations_.empty()) {
    animationEntity_ = std::make_unique<Entity>(context_.get(), "AnimationEntity0");
    for (auto& a : animations_) animationEntity_->AddComponent(a);
    code = animationEntity_->AttachToScene();
    if (code != 0) return Fail("the animations could not join the scene", code);
  }
  // Runs after the mirroring and the attachment, so that the camera is aimed at the model where it
  // will be drawn.
  FrameBox(ComputeWorldBounds());
  return 0;
}

bool ModelFrame::HasClip() const { return !animations_.empty() && !animations_[0]->clips.empty(); }
float ModelFrame::ClipStart() const { return HasClip() ? animations_[0]->clips[0].start : 0.0f; }
float ModelFrame::ClipEnd() const { return HasClip() ? animations_[0]->clips[0].end : 0.0f; }

bool ModelFrame::PoseAt(float time) {
  if (!HasClip()) return false;
  AnimationComponent& a = *animations_[0];
  ClipState& clip = a.clips[0];
  // std::clamp needs its lower bound not to exceed its upper one, so a clip whose end lies before
  // its start is treated as a single moment. With a clip from 0 to 2, a time of 3 poses 2.
  const float t = std::clamp(time, clip.start, std::max(clip.start, clip.end));
  const uint8_t loop = clip.loop;
  // Not looping for the one step: a time at the end then poses the end
  // instead of wrapping to the start.
  clip.loop = 0;
  clip.state = BRX_CLIP_PLAYING;
  clip.current = t;
  // A step of zero applies the pose at the time just set without moving past it. The clip is then
  // paused, so the Update inside RenderFrame leaves the pose alone.
  a.UpdateClip(0, 0.0f);
  a.clips[0].loop = loop;
  a.clips[0].state = BRX_CLIP_PAUSED;
  return true;
}

uint32_t ModelFrame::DrawError() const { return context_ ? context_->GetDrawError() : 0; }

uint32_t ModelFrame::RenderFrame(bool rgba, bool ayuv) {
  if (!context_) return Fail("the frame is not initialised", kHostFailure);
  RenderContext* rc = context_->GetRenderContext();
  uint32_t code = rc->MakeCurrent();
  if (code != 0) return Fail("MakeCurrent failed", code);
  // The frame body is a lambda so that its early returns all lead to the single DoneCurrent below.
  auto frame = [&]() -> uint32_t {
    uint32_t c = context_->BeginFrame();
    if (c != 0) return Fail("BeginFrame failed", c);
    c = context_->Update();
    if (c != 0) {
      // A frame that was begun is ended on the error paths too. The result of that EndFrame is
      // ignored, so the first error is the one reported.
      context_->EndFrame();
      return Fail("the scene update failed", c);
    }
    c = context_->Render();
    if (c != 0) {
      context_->EndFrame();
      return Fail("Render failed", c);
    }
    if (ayuv) {
      c = converter_->Convert(color_, nullptr, true);
      if (c != 0) {
        context_->EndFrame();
        return Fail("the alpha-plus-I420 conversion failed", c);
      }
    }
    c = context_->EndFrame();
    if (c != 0) return Fail("EndFrame failed", c);
    return 0;
  };
  code = frame();
  rc->DoneCurrent();
  if (code != 0) return code;

  const uint32_t w = options_.width, h = options_.height;
  if (rgba) {
    code = color_->Read(readBack_, nullptr);
    if (code != 0) return Fail("the RGBA read-back failed", code);
    rgba_.resize(static_cast<size_t>(w) * h * 4);
    // Rows are copied one at a time because the bitmap's stride may be larger than width * 4.
    for (uint32_t y = 0; y < h; ++y) {
      std::memcpy(&rgba_[static_cast<size_t>(y) * w * 4], readBack_->data + static_cast<size_t>(y) * readBack_->stride,
                  static_cast<size_t>(w) * 4);
    }
  }
  if (ayuv) {
    code = converter_->ReadBack(readBack_, nullptr);
    if (code != 0) return Fail("the alpha-plus-I420 read-back failed", code);
    // Full-size alpha and luma planes plus two quarter-size chroma planes: 640 x 360 gives 230400
    // + 230400 + 57600 + 57600 = 576000 bytes.
    const size_t size = static_cast<size_t>(w) * h * 5 / 2;
    if (!readBack_->data || static_cast<size_t>(readBack_->stride) * readBack_->height < size) {
      return Fail("the alpha-plus-I420 read-back is smaller than its planes", kHostFailure);
    }
    ayuv_.resize(size);
    // The converter's rows are 4096 bytes wide and packed; the bitmap may pad
    // them, so copy row by row.
    const uint32_t row = ColorCvtRGBA2AYUVI420::kRowWidth;
    for (size_t at = 0; at < size; at += row) {
      // The last row may be partly filled: 576000 bytes make 140 rows of 4096 and a final one of
      // 2560.
      const size_t n = std::min<size_t>(row, size - at);
      std::memcpy(&ayuv_[at], readBack_->data + (at / row) * readBack_->stride, n);
    }
  }
  return 0;
}

AABBox ModelFrame::ComputeWorldBounds() {
  const float inf = std::numeric_limits<float>::infinity();
  // Starts inverted so that the first point replaces both ends. With no usable mesh it is returned
  // in this form, and FrameBox then falls back to a box around the origin.
  AABBox out(Vec3(inf, inf, inf), Vec3(-inf, -inf, -inf));
  auto add = [&](const Mat4& m, const AABBox& box) {
    Vec3 c[8];
    Corners(box, c);
    // All eight corners are transformed, because under a rotation the transformed min and max
    // corners alone no longer give the extremes.
    for (const Vec3& p : c) {
      const Vec4 q = Vec4Transform(m, Vec4(p.x, p.y, p.z, 1.0f));
      out.min = Vec3Min(out.min, Vec3(q.x, q.y, q.z));
      out.max = Vec3Max(out.max, Vec3(q.x, q.y, q.z));
    }
  };
  // A std::function rather than a plain lambda, since the walk calls itself for the children.
  std::function<void(const std::shared_ptr<SceneComponent>&)> walk = [&](const std::shared_ptr<SceneComponent>& n) {
    if (!n) return;
    if (auto* mc = dynamic_cast<MeshComponent*>(n.get())) {
      auto* skinned = dynamic_cast<SkeletalMeshComponent*>(mc);
      const Mat4 world = mc->GetWorldMatrix();
      for (uint32_t i = 0; i < mc->GetMeshCount(); ++i) {
        std::shared_ptr<Mesh> mesh = mc->GetMesh(i);
        if (!mesh || !BoxIsValid(mesh->GetBoundingBox())) continue;
        // Takes the smaller of the two counts, so a joint without an inverse bind matrix, or the
        // reverse, is not indexed.
        const size_t joints =
            skinned ? std::min<size_t>(skinned->GetInverseBindMatrices().size(), skinned->GetJointCount()) : 0;
        if (!skinned || mesh->GetJointBindingSize() == 0 || joints == 0) {
          add(world, mesh->GetBoundingBox());
          continue;
        }
        // A skinned vertex is a weighted mean of its joints' transforms, so
        // the boxes through every joint bound it.
        for (size_t j = 0; j < joints && j < kMaxJoints; ++j) {
          const std::shared_ptr<SceneComponent> joint = skinned->GetJoint(static_cast<uint32_t>(j));
          // The left matrix applies first: from the bind pose into the joint's space, then out
          // through the joint's current world matrix. A missing joint falls back to the
          // component's own matrix.
          add(joint ? Mat4Multiply(skinned->GetInverseBindMatrices()[j], joint->GetWorldMatrix()) : world,
              mesh->GetBoundingBox());
        }
      }
    }
    for (const auto& c : n->GetChildren()) walk(c);
  };
  walk(modelRoot_);
  return out;
}

// For the default box (half sizes 1) at 640 x 360 and fovY 0.7, ty is about 0.365 and tx 0.649.
// The height decides: 1 / 0.365 / 0.8 + 1 puts the camera about 4.42 in front of the centre.
void ModelFrame::FrameBox(const AABBox& box) {
  if (!camera_) return;
  Vec3 centre(0, 0, 0), half(1, 1, 1);
  if (BoxIsValid(box)) {
    centre = (box.min + box.max) * 0.5f;
    half = (box.max - box.min) * 0.5f;
  }
  // The floor keeps the distance and the near plane above zero when the box is a single point.
  const float radius = std::max(Vec3Length(half), 1e-4f);
  half = Vec3Max(half, Vec3(radius * 0.01f, radius * 0.01f, radius * 0.01f));
  const float aspect = static_cast<float>(options_.width) / static_cast<float>(options_.height);
  const float ty = std::tan(options_.fovY * 0.5f), tx = ty * aspect;
  // The camera looks along +z; the box's near face fills 80 % of the view.
  const float distance = std::max(half.y / ty, half.x / tx) / 0.8f + half.z;
  camera_->SetTranslation(Vec3(centre.x, centre.y, centre.z - distance));
  // A quarter of the gap to the near face leaves room for a pose that reaches out of the box. The
  // radius term keeps the plane positive.
  const float zNear = std::max((distance - half.z) * 0.25f, radius * 1e-3f);
  const float zFar = (distance + half.z) * 2.0f + radius;
  camera_->SetPerspective(options_.fovY, aspect, zNear, zFar);
}

bool ModelFrame::ProjectBox(const AABBox& box, float rect[4]) {
  if (!camera_ || !BoxIsValid(box)) return false;
  const Mat4 vp = Mat4Multiply(camera_->GetViewMatrix(), camera_->GetProjectionMatrix());
  Vec3 c[8];
  Corners(box, c);
  rect[0] = rect[1] = std::numeric_limits<float>::infinity();
  rect[2] = rect[3] = -std::numeric_limits<float>::infinity();
  for (const Vec3& p : c) {
    const Vec4 q = Vec4Transform(vp, Vec4(p.x, p.y, p.z, 1.0f));
    // Dividing by a w of zero or less would mirror the point or blow it up. Written as a negation,
    // the test refuses NaN too.
    if (!(q.w > 0.0f)) return false;
    const float x = (q.x / q.w * 0.5f + 0.5f) * static_cast<float>(options_.width);
    // Clip space has y up and pixel rows count down, so y is flipped: 0.5 on 360 rows is row 90,
    // while x = 0.5 on 640 columns is column 480.
    const float y = (0.5f - q.y / q.w * 0.5f) * static_cast<float>(options_.height);
    rect[0] = std::min(rect[0], x);
    rect[1] = std::min(rect[1], y);
    rect[2] = std::max(rect[2], x);
    rect[3] = std::max(rect[3], y);
  }
  return true;
}

}  // namespace brx::sample
