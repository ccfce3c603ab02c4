/*
 * Flattens the scene graph into lists of entities, cameras, lights, meshes and draw items, steps
 * the components each frame, and packs lights and camera into byte blocks for constant buffers.
 * Update rebuilds the lists only when the dirty flag was raised, then runs the component passes,
 * the joint matrices and the active camera's draw list, in that order. The block fillers read the
 * lists left by the latest rebuild, so they follow Update. Those lists hold raw pointers, so a
 * change to the tree must raise the flag before they are used again.
 */
#include "engine/scene_manager/scene_manager.h"

#include <algorithm>

#include <cmath>
#include <cstring>

#include "engine/components/camera_component.h"
#include "engine/components/context_link.h"
#include "engine/components/entity.h"
#include "engine/components/light_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"

namespace brx {

namespace {
// Each three-float vector shares a 16-byte row with the scalar after it, and t1 pads the last row,
// giving 4 * 16 = 64 bytes. Reordering fields changes what the shader reads even if the size check
// still passes.
struct LightRecord {
  float color[3];
  int32_t type;
  float direction[3];
  float falloffRadius;
  float posWorld[3];
  float intensity;
  float inOutCutoff[2];
  int32_t t1[2];
};
static_assert(sizeof(LightRecord) == kLightInfoRecordSize);

// Rows of 16 bytes again: t0 and t1 are padding that puts bgMatrix at offset 32, so the total is
// 32 + 64 = 96.
struct CameraRecord {
  float posWorld[3];
  float t0;
  float nearFarPlane[2];
  float t1[2];
  float bgMatrix[16];
};
static_assert(sizeof(CameraRecord) == kCameraInfoSize);

// Exact, so that a unit direction stays unit; zero stays zero.
Vec3 NormalizeExact(const Vec3& v) {
  const float length = Vec3Length(v);
  // The negated comparison also catches a NaN length, which a plain "length <= 0" would let
  // through to the division.
  if (!(length > 0.0f) || !std::isfinite(length)) return Vec3(0.0f, 0.0f, 0.0f);
  return v / length;
}
}  // namespace

SceneManager::SceneManager(Context* context) : context_(context), root_(std::make_shared<SceneComponent>(context)) {
  root_->SetName("Scene Manager");
}

SceneManager::~SceneManager() = default;

void SceneManager::CreateDefaultLights() {
  auto ambient = std::make_shared<AmbientLightComponent>(context_, "defualt light 0");
  ambient->color = Color(0xFF212121u);
  auto front = std::make_shared<DirectionalLightComponent>(context_, "defualt light 1");
  front->SetDirection(Vec3(0.0f, 0.0f, 1.0f));
  auto back = std::make_shared<DirectionalLightComponent>(context_, "defualt light 2");
  back->SetDirection(Vec3(0.0f, 0.0f, -1.0f));
  defaultLights_ = {ambient, front, back};
  for (auto& light : defaultLights_) light->SetIntensity(0, 0.5f);
}

uint32_t SceneManager::Update(float dt) {
  // The flag is cleared before the walk, so a mark raised while collecting survives and causes
  // another rebuild next frame. The acquire pairs with the release store in MarkSceneDirty.
  if (sceneDirty_.exchange(false, std::memory_order_acquire)) {
    entities_.clear();
    cameras_.clear();
    lights_.clear();
    meshComponents_.clear();
    drawItems_.clear();
    CollectComponents(root_);
    // The lists of cameras still in the scene (or the null camera's while
    // there is none) are emptied rather than dropped, so a steady frame
    // refills the same storage.
    for (auto it = cameraDrawLists_.begin(); it != cameraDrawLists_.end();) {
      const bool kept = it->first ? std::find(cameras_.begin(), cameras_.end(), it->first) != cameras_.end()
                                  : cameras_.empty();
      if (!kept) {
        it = cameraDrawLists_.erase(it);
      } else {
        // An empty list is also the signal that makes BuildCameraDrawList copy the new draw items.
        it->second.clear();
        ++it;
      }
    }
    // The defaults appear only when the scene has no light of its own. They are created once and
    // stay owned by defaultLights_, because lights_ keeps bare pointers.
    if (lights_.empty()) {
      if (defaultLights_.empty()) CreateDefaultLights();
      for (auto& light : defaultLights_) lights_.push_back(light.get());
    }
  }
  // The passes wrap the entity loop, so even the last entity's animations have run before the
  // first entity's other components update.
  for (int pass = 0; pass < 2; ++pass) {
    const bool animations = pass == 0;
    for (Entity* entity : entities_) {
      scratch_.assign(entity->GetComponents().begin(), entity->GetComponents().end());
      for (const auto& component : scratch_) {
        if (!component) continue;
        if (component->IsType(BRX_COMPONENT_ANIMATION) != animations) continue;
        // An error ends the whole frame's update: later components, the joint matrices and the
        // draw list are skipped, and the code goes to the caller.
        if (uint32_t err = component->Update(dt)) {
          scratch_.clear();
          return err;
        }
      }
    }
  }
  // Drops the shared references so that the copy doesn't keep removed components alive between
  // frames.
  scratch_.clear();
  UpdateSkeletalMeshes();
  BuildCameraDrawList(GetActiveCamera());
  return 0;
}

// Walks depth first, parent before children, and only appends, so Update clears the lists
// beforehand. This order decides which camera becomes the active one and which lights fit into the
// light block.
void SceneManager::CollectComponents(const std::shared_ptr<SceneComponent>& node) {
  if (!node) return;
  if (Entity* owner = node->GetOwner()) {
    // Nodes of one entity are mostly visited in a row.
    if (entities_.empty() || entities_.back() != owner) {
      // An entity must be listed once or its components would update twice per pass. For owners
      // visited as A, B, A, the last check misses the second A and this scan finds it.
      bool known = false;
      for (Entity* e : entities_) {
        if (e == owner) {
          known = true;
          break;
        }
      }
      if (!known) entities_.push_back(owner);
    }
  }
  // Only the low byte selects the kind; the casts below then skip a node whose class doesn't match
  // it.
  const uint32_t type = node->GetType() & 0xFFu;
  if (type == BRX_COMPONENT_CAMERA) {
    if (auto* camera = dynamic_cast<CameraComponent*>(node.get())) cameras_.push_back(camera);
  } else if (type == BRX_COMPONENT_LIGHT) {
    if (auto* light = dynamic_cast<LightComponent*>(node.get())) lights_.push_back(light);
  } else if (type == BRX_COMPONENT_MESH || type == BRX_COMPONENT_SKELETAL_MESH) {
    if (auto* mesh = dynamic_cast<MeshComponent*>(node.get())) {
      meshComponents_.push_back(mesh);
      // A mesh component with three meshes yields items 0, 1 and 2. The count is read only here,
      // so a later change to it needs a new dirty mark.
      for (uint32_t i = 0; i < mesh->GetMeshCount(); ++i) drawItems_.push_back(DrawItem{mesh, i});
    }
  }
  const uint32_t count = node->GetChildCount();
  for (uint32_t i = 0; i < count; ++i) CollectComponents(node->GetChildren()[i]);
}

void SceneManager::UpdateSkeletalMeshes() {
  for (MeshComponent* mesh : meshComponents_) {
    if (!mesh->IsType(BRX_COMPONENT_SKELETAL_MESH)) continue;
    if (auto* skeletal = dynamic_cast<SkeletalMeshComponent*>(mesh)) skeletal->UpdateJointMatrices();
  }
}

// Copies only into an empty list, so on steady frames this is just a lookup, and edits made
// through GetCameraDrawLists last until the next rebuild. A null camera is a valid key.
void SceneManager::BuildCameraDrawList(CameraComponent* camera) {
  std::vector<DrawItem>& list = cameraDrawLists_[camera];
  if (list.empty()) list = drawItems_;
}

void SceneManager::GetLightTypes(int32_t out[kLightInfoCount]) const {
  for (size_t k = 0; k < kLightInfoCount; ++k) {
    out[k] = k < lights_.size() ? static_cast<int32_t>(lights_[k]->GetKind()) : -1;
  }
}

// Takes the first kLightInfoCount lights in collection order and ignores the rest. With two
// lights, records 2 to 5 are zero apart from a type of -1.
void SceneManager::FillLightBlock(uint8_t out[kLightInfoSize]) {
  LightRecord records[kLightInfoCount];
  std::memset(records, 0, sizeof(records));
  int32_t types[kLightInfoCount];
  GetLightTypes(types);
  for (size_t k = 0; k < kLightInfoCount; ++k) records[k].type = types[k];
  float exposure = 1.0f;
  CameraComponent* camera = GetActiveCamera();
  // Exposure scales the intensities only in light mode 1 with an active camera; otherwise the
  // factor stays 1.
  if (LightModeOf(context_) == 1 && camera) exposure = camera->GetExposure() * 120000.0f;
  const size_t count = lights_.size() < kLightInfoCount ? lights_.size() : kLightInfoCount;
  for (size_t k = 0; k < count; ++k) {
    LightComponent* light = lights_[k];
    LightRecord& r = records[k];
    const Vec3 color = light->color.ToVec3();
    r.color[0] = color.x;
    r.color[1] = color.y;
    r.color[2] = color.z;
    const Vec3 direction = NormalizeExact(light->GetDirection());
    r.direction[0] = direction.x;
    r.direction[1] = direction.y;
    r.direction[2] = direction.z;
    r.falloffRadius = light->range;
    const Vec3 position = light->GetPosition();
    r.posWorld[0] = position.x;
    r.posWorld[1] = position.y;
    r.posWorld[2] = position.z;
    r.intensity = light->GetShadingIntensity() * exposure;
    // The cutoffs are cosines of angles in radians, so the narrower cone has the larger value:
    // angles 0 and pi/3 give 1 and 0.5. Other kinds keep the zeros from the memset.
    if (light->GetKind() == BRX_LIGHT_SPOT) {
      if (auto* spot = dynamic_cast<SpotLightComponent*>(light)) {
        r.inOutCutoff[0] = std::cos(spot->innerConeAngle);
        r.inOutCutoff[1] = std::cos(spot->outerConeAngle);
      }
    }
  }
  std::memcpy(out, records, sizeof(records));
}

bool SceneManager::FillCameraBlock(uint8_t out[kCameraInfoSize]) {
  CameraComponent* camera = GetActiveCamera();
  if (!camera) return false;
  CameraRecord r;
  // Zeroes the padding too, since the whole record is copied out byte for byte.
  std::memset(&r, 0, sizeof(r));
  const Vec3 position = camera->GetWorldPosition();
  r.posWorld[0] = position.x;
  r.posWorld[1] = position.y;
  r.posWorld[2] = position.z;
  r.nearFarPlane[0] = camera->GetNear();
  r.nearFarPlane[1] = camera->GetFar();
  std::memcpy(r.bgMatrix, camera->backgroundMatrix.m, sizeof(r.bgMatrix));
  std::memcpy(out, &r, sizeof(r));
  return true;
}

std::shared_ptr<RenderBuffer>& SceneManager::GetLightBuffer() {
  // Creation is retried on each call until a render context exists.
  if (!lightBuffer_) {
    if (RenderContext* rc = RenderContextOf(context_)) {
      lightBuffer_ = rc->CreateConstantBuffer(kLightInfoSize, USAGE_CPU_WRITE);
    }
  }
  uint8_t block[kLightInfoSize];
  FillLightBlock(block);
  if (lightBuffer_) {
    ResourceData data{block, kLightInfoSize, 0};
    lightBuffer_->Update(&data);
  }
  return lightBuffer_;
}

std::shared_ptr<RenderBuffer>& SceneManager::GetCameraBuffer() {
  if (!cameraBuffer_) {
    if (RenderContext* rc = RenderContextOf(context_)) {
      cameraBuffer_ = rc->CreateConstantBuffer(kCameraInfoSize, USAGE_CPU_WRITE);
    }
  }
  uint8_t block[kCameraInfoSize];
  // The fill is tested first because without a camera the block is uninitialised; the buffer then
  // keeps its earlier contents.
  if (FillCameraBlock(block) && cameraBuffer_) {
    ResourceData data{block, kCameraInfoSize, 0};
    cameraBuffer_->Update(&data);
  }
  return cameraBuffer_;
}

}  // namespace brx
