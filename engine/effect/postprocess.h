#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/effect/technique.h"

namespace brx {

class Context;
class FrameBuffer;
class Mesh;
class RenderBuffer;
class RenderView;
class Texture;

// One technique run over a whole target: a full-screen draw (screen quad, or
// the unit cube with geometry 1) into its own frame buffer, or a compute
// dispatch.
class PostProcess {
 public:
  PostProcess(Context* context, const std::string& name, uint32_t geometry);
  virtual ~PostProcess();

  PostProcess(const PostProcess&) = delete;
  PostProcess& operator=(const PostProcess&) = delete;

  uint32_t Init(const std::string& technique, const PredefineList& predefines);
  uint32_t Init(const std::string& technique) { return Init(technique, EmptyPredefineList()); }

  // The code of the pass's draw or dispatch, the pass ended either way.
  virtual uint32_t Run();
  virtual uint32_t Draw();
  virtual uint32_t Dispatch();
  virtual uint32_t SetRenderTarget(uint8_t index, const std::shared_ptr<Texture>& texture);
  virtual uint32_t SetRenderTargetView(uint32_t index, const std::shared_ptr<RenderView>& view);

  uint32_t GetThreadGroupSize(uint32_t* x, uint32_t* y, uint32_t* z);
  void SetDispatchSize(uint32_t x, uint32_t y, uint32_t z) {
    dispatch_[0] = x;
    dispatch_[1] = y;
    dispatch_[2] = z;
  }
  // Writes size bytes into the "GlobalParams" buffer, creating it with that
  // size when there is none (or always, with recreate). A block larger than
  // the existing buffer fails instead of being cut short.
  uint32_t UpdateGlobalParams(const void* data, uint32_t size, bool recreate);
  void SetTexture(const std::string& name, const std::shared_ptr<Texture>& texture);
  void SetBuffer(const std::string& name, const std::shared_ptr<RenderBuffer>& buffer);

  const std::string& GetName() const { return name_; }
  TechniqueVariant* GetVariant() const { return variant_; }
  bool IsGraphics() const { return graphics_ != 0; }
  bool IsInitialized() const { return initialized_ != 0; }
  const std::shared_ptr<FrameBuffer>& GetFrameBuffer() const { return frameBuffer_; }
  const std::shared_ptr<Mesh>& GetGeometry() const { return geometry_; }
  const std::shared_ptr<RenderBuffer>& GetGlobalParams() const { return globalParams_; }
  const uint32_t* GetDispatchSize() const { return dispatch_; }

 protected:
  Context* context_;  // outlives every post-process
  std::string name_;
  TechniqueVariant* variant_ = nullptr;  // owned by its technique
  uint8_t graphics_ = 0;
  uint8_t initialized_ = 0;
  uint32_t geometryFlag_;
  std::shared_ptr<FrameBuffer> frameBuffer_;
  // The pass record Run hands over, kept so that the name is copied into
  // storage it already has.
  RenderPassInfo passInfo_;
  std::shared_ptr<Mesh> geometry_;
  uint32_t dispatch_[3] = {0, 0, 0};
  std::shared_ptr<RenderBuffer> globalParams_;
};

}  // namespace brx
