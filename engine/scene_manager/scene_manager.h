#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/components/mesh_component.h"

namespace brx {

class CameraComponent;
class Component;
class Context;
class Entity;
class LightComponent;
class RenderBuffer;
class SceneComponent;

inline constexpr uint32_t kLightInfoCount = 6;
inline constexpr uint32_t kLightInfoRecordSize = 64;
inline constexpr uint32_t kLightInfoSize = kLightInfoCount * kLightInfoRecordSize;  // "lightInfo"
inline constexpr uint32_t kCameraInfoSize = 96;                                     // "cameraInfo"

// The one scene of an engine context: owns the root node, collects what is
// attached under it whenever the hierarchy changed, and updates it once per
// frame (animations of every entity first, then every other component, then
// the joint palettes). Runs on the rendering thread; only the scene-dirty
// flag may be raised from another thread.
class SceneManager {
 public:
  explicit SceneManager(Context* context);
  virtual ~SceneManager();

  SceneManager(const SceneManager&) = delete;
  SceneManager& operator=(const SceneManager&) = delete;

  virtual uint32_t Update(float dt);

  // The first collected camera, or null.
  CameraComponent* GetActiveCamera() const { return cameras_.empty() ? nullptr : cameras_.front(); }
  void CollectComponents(const std::shared_ptr<SceneComponent>& node);
  void UpdateSkeletalMeshes();
  void BuildCameraDrawList(CameraComponent* camera);

  // Refilled on every call; empty while no render context can create it.
  std::shared_ptr<RenderBuffer>& GetLightBuffer();
  // Refilled on every call when there is an active camera.
  std::shared_ptr<RenderBuffer>& GetCameraBuffer();
  // The bytes the two buffers receive.
  void FillLightBlock(uint8_t out[kLightInfoSize]);
  // The "type" of each light record FillLightBlock writes (-1: no light).
  void GetLightTypes(int32_t out[kLightInfoCount]) const;
  // False (and out untouched) without an active camera.
  bool FillCameraBlock(uint8_t out[kCameraInfoSize]);

  void MarkSceneDirty() { sceneDirty_.store(true, std::memory_order_release); }
  bool IsSceneDirty() const { return sceneDirty_.load(std::memory_order_acquire); }

  Context* GetContext() const { return context_; }
  const std::shared_ptr<SceneComponent>& GetRoot() const { return root_; }
  const std::vector<Entity*>& GetEntities() const { return entities_; }
  const std::vector<CameraComponent*>& GetCameras() const { return cameras_; }
  const std::vector<LightComponent*>& GetLights() const { return lights_; }
  const std::vector<MeshComponent*>& GetMeshComponents() const { return meshComponents_; }
  const std::vector<DrawItem>& GetDrawItems() const { return drawItems_; }
  std::map<CameraComponent*, std::vector<DrawItem>>& GetCameraDrawLists() { return cameraDrawLists_; }
  std::vector<std::shared_ptr<Component>>& GetImageComponents() { return imageComponents_; }
  const std::vector<std::shared_ptr<LightComponent>>& GetDefaultLights() const { return defaultLights_; }

 protected:
  void CreateDefaultLights();

  Context* context_;
  std::vector<std::shared_ptr<LightComponent>> defaultLights_;
  std::atomic<bool> sceneDirty_{false};
  std::shared_ptr<SceneComponent> root_;
  std::vector<Entity*> entities_;
  std::vector<CameraComponent*> cameras_;
  std::vector<LightComponent*> lights_;
  std::vector<MeshComponent*> meshComponents_;
  std::vector<DrawItem> drawItems_;
  std::map<CameraComponent*, std::vector<DrawItem>> cameraDrawLists_;
  std::vector<std::shared_ptr<Component>> imageComponents_;
  std::shared_ptr<RenderBuffer> lightBuffer_;
  std::shared_ptr<RenderBuffer> cameraBuffer_;
  // Reused copy of one entity's component list during an update pass, so a
  // component that changes its entity's list cannot break the iteration.
  std::vector<std::shared_ptr<Component>> scratch_;
};

}  // namespace brx
