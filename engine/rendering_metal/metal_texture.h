#pragma once

#include <memory>

#include "engine/rendering/sampler.h"
#include "engine/rendering/texture.h"
#include "platform/mtl.h"

namespace brx {

class MetalRenderContext;

class MetalTexture : public Texture {
 public:
  MetalTexture(Context* owner, MetalRenderContext* context, const TextureDesc& desc);
  // Wraps an existing platform texture; the description is read back from it.
  MetalTexture(Context* owner, MetalRenderContext* context, const mtl::TexturePtr& texture);
  ~MetalTexture() override;

  uint32_t Init(const ResourceData* data, uint32_t count) override;
  uint32_t Update(const std::vector<std::shared_ptr<BitmapBuffer>>& levels) override;
  uint32_t Read(std::shared_ptr<BitmapBuffer>& out, const uint32_t* box) override;

  const mtl::TexturePtr& GetMTLTexture() const { return texture_; }
  // The single-sample companion of a multisampled texture, else null.
  const mtl::TexturePtr& GetResolveTexture() const { return resolve_; }
  // The texture shaders and the CPU see: the resolve texture when multisampled.
  const mtl::TexturePtr& GetReadableTexture() const { return resolve_ ? resolve_ : texture_; }
  // Swaps the platform texture behind this object (drawables).
  void SetMTLTexture(const mtl::TexturePtr& texture) { texture_ = texture; }
  bool HasLinearBacking() const { return backing_ != nullptr; }

 private:
  mtl::TexturePtr Allocate(const mtl::TextureDescriptor& desc, mtl::Error* error);

  MetalRenderContext* context_;
  mtl::TexturePtr texture_;
  mtl::TexturePtr resolve_;
  mtl::BufferPtr backing_;
  uint64_t backingRowPitch_ = 0;
};

class MetalSampler : public Sampler {
 public:
  MetalSampler(Context* owner, MetalRenderContext* context, const SamplerDesc& desc);

  const mtl::SamplerDescriptor& GetDescriptor() const { return descriptor_; }
  const mtl::SamplerStatePtr& GetMTLSampler() const { return state_; }

 private:
  mtl::SamplerDescriptor descriptor_;
  mtl::SamplerStatePtr state_;
};

// The platform sampler descriptor of an engine description.
mtl::SamplerDescriptor MakeSamplerDescriptor(const SamplerDesc& desc);

}  // namespace brx
