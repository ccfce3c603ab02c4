#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "engine/rendering/render_state.h"
#include "platform/mtl.h"

namespace brx {

class FrameBuffer;
class Mesh;
class MetalRenderContext;
class Program;
struct RenderEncoderState;

class MetalRenderState : public RenderState {
 public:
  MetalRenderState(Context* owner, MetalRenderContext* context, const RenderStateDesc& desc);

  // Builds (or finds) the pipeline for this program, mesh layout and frame
  // buffer and sets it, with the cull, winding and depth state, on the
  // encoder.
  uint32_t Apply(RenderEncoderState& encoder, Program* program, Mesh* mesh, FrameBuffer* frameBuffer);

  size_t GetPipelineCount() const;
  const mtl::DepthStencilStatePtr& GetDepthStencilState() const { return depthStencil_; }
  const mtl::RenderPipelineDescriptor& GetPipelineDescriptor() const { return pipelineDesc_; }

 private:
  struct PipelineKey {
    uint64_t programKey = 0;
    std::array<uint32_t, 9> formats{};
    mtl::VertexDescriptor vertexDescriptor;
    uint32_t sampleCount = 1;
    mtl::FunctionPtr vertexFunction;
    mtl::FunctionPtr fragmentFunction;
  };
  struct PipelineEntry {
    PipelineKey key;
    mtl::RenderPipelineStatePtr pipeline;
  };
  static bool SameKey(const PipelineKey& a, const PipelineKey& b);

  MetalRenderContext* context_;
  // Blend settings of every attachment, as configured from the description;
  // each pipeline starts from a copy, so an empty slot of one frame buffer
  // never switches blending off for the next.
  mtl::RenderPipelineDescriptor pipelineDesc_;
  // Keyed by the combined hash; entries compare the whole key.
  std::map<uint64_t, std::vector<PipelineEntry>> pipelines_;
  uint8_t cacheReset_ = 1;
  mtl::DepthStencilDescriptor depthStencilDesc_;
  mtl::DepthStencilStatePtr depthStencil_;
};

}  // namespace brx
