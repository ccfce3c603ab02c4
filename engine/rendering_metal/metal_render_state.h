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
class MetalShader;
class Program;
struct RenderEncoderState;

class MetalRenderState : public RenderState {
 public:
  MetalRenderState(Context* owner, MetalRenderContext* context, const RenderStateDesc& desc);

  // Builds (or finds) the pipeline for this program, mesh layout and frame
  // buffer and sets it, with the cull, winding and depth state, on the
  // encoder.
  uint32_t Apply(RenderEncoderState& encoder, Program* program, Mesh* mesh, FrameBuffer* frameBuffer);

  // A pipeline Apply would build for this program, mesh and frame buffer,
  // described but not built (Prepare: false when the state already has it or
  // Apply would fail before building), then built on any thread (Build) and
  // kept for Apply (Adopt, which resolves the bindings and keeps nothing
  // when that or the build failed, with Apply's code for the failure).
  struct PendingPipeline;
  bool Prepare(Program* program, Mesh* mesh, FrameBuffer* frameBuffer, PendingPipeline& out);
  static void Build(PendingPipeline& pending);
  uint32_t Adopt(PendingPipeline& pending);
  // Whether two prepared pipelines of one state are the same pipeline.
  static bool SamePipeline(const PendingPipeline& a, const PendingPipeline& b);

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

 public:
  struct PendingPipeline {
    PipelineKey key;
    uint64_t hash = 0;
    mtl::RenderPipelineDescriptor descriptor;
    mtl::DevicePtr device;
    MetalShader* vertexShader = nullptr;
    MetalShader* pixelShader = nullptr;
    mtl::RenderPipelineStatePtr pipeline;
    mtl::RenderPipelineReflection reflection;
  };

 private:
  // The key of the pipeline for this draw and its combined hash; false when
  // the mesh has no vertex descriptor for the program's vertex shader.
  bool KeyFor(Program* program, Mesh* mesh, FrameBuffer* frameBuffer, PipelineKey& key, uint64_t& hash) const;
  // Fills in what building the pipeline of `out.key` takes: the program's
  // shaders, the descriptor and the device.
  void Describe(Program* program, PendingPipeline& out) const;
  mtl::RenderPipelineStatePtr Find(const PipelineKey& key, uint64_t hash);
  mtl::RenderPipelineDescriptor DescriptorFor(const PipelineKey& key) const;
  void ResetCacheOnce();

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
