/*
 * Matches a mesh's vertex streams to a vertex shader's inputs and issues the draw call.
 * GetVertexDescriptor builds one layout per shader and caches it, and HashVertexDescriptor reduces
 * a layout to a number. Draw binds stream i at buffer index base + i, the index the layout names
 * for it, so both methods have to keep the same numbering. Draw sets no pipeline state: the
 * encoder needs a pipeline with the matching layout beforehand.
 */
#include "engine/rendering_metal/metal_mesh.h"

#include "engine/rendering/render_types.h"
#include "engine/rendering_metal/metal_render_buffer.h"
#include "engine/rendering_metal/metal_shader.h"
#include "engine/rendering_metal/metal_types.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrMeshDrawNoShader = MakeError(BRX_ERR_INVALID_ARG, src::kMetalMesh, 181);
// A vertex stream or the index list has no GPU buffer (its creation failed):
// the draw is skipped rather than reading an unbound stream.
constexpr uint32_t kErrMeshDrawMissingStream = MakeError(BRX_ERR_INVALID_DATA, src::kMetalMesh, 190);
constexpr uint32_t kErrMeshDrawMissingIndices = MakeError(BRX_ERR_INVALID_DATA, src::kMetalMesh, 196);

const mtl::BufferPtr& PlatformBuffer(const std::shared_ptr<RenderBuffer>& buffer) {
  // Buffers of a mesh come from the render context that made the mesh.
  return static_cast<MetalRenderBuffer*>(buffer.get())->GetMTLBuffer();
}
}  // namespace

// HashCombine depends on order, so the slots are walked from first to last, unused ones included.
// The same attribute in another slot is meant to give another hash.
uint64_t HashVertexDescriptor(const mtl::VertexDescriptor& desc) {
  uint64_t h = 0;
  for (const auto& a : desc.attributes) {
    h = HashCombine(h, static_cast<uint64_t>(a.format));
    h = HashCombine(h, a.offset);
    h = HashCombine(h, a.bufferIndex);
  }
  for (const auto& l : desc.layouts) {
    h = HashCombine(h, l.stride);
    h = HashCombine(h, static_cast<uint64_t>(l.stepFunction));
    h = HashCombine(h, l.stepRate);
  }
  return h;
}

const mtl::VertexDescriptor* MetalMesh::GetVertexDescriptor(Shader* vertexShader) {
  std::vector<VertexStream>& streams = GetVertexStreams();
  if (!vertexShader) return nullptr;
  auto* shader = static_cast<MetalShader*>(vertexShader);
  // A change to the mesh makes the layouts of all shaders stale, not just this one's.
  if (dirty_ && !descriptors_.empty()) descriptors_.clear();
  const std::vector<uint8_t>& semantics = shader->GetVertexSemantics();
  const std::vector<uint32_t>& indices = shader->GetVertexSemanticIndices();
  auto it = descriptors_.find(shader);
  if (it != descriptors_.end()) {
    if (it->second.semantics == semantics && it->second.semanticIndices == indices) {
      return &it->second.descriptor;
    }
    descriptors_.erase(it);
  }

  const uint32_t base = MetalShader::GetVertexBufferBaseIndex();
  CachedDescriptor entry;
  entry.semantics = semantics;
  entry.semanticIndices = indices;
  mtl::VertexDescriptor& desc = entry.descriptor;
  // The position in semantics is the attribute index: with {1, 0, 2}, attribute 0 takes the
  // position, 1 stays unset and 2 takes the texture coordinate.
  for (size_t a = 0; a < semantics.size(); ++a) {
    if (semantics[a] == 0) continue;  // a location the shader does not declare
    if (a >= desc.attributes.size()) return nullptr;
    const VertexAttribute* found = nullptr;
    size_t streamNo = 0;
    // The first match wins, in stream order and then attribute order, so a duplicate in a later
    // stream is ignored.
    for (size_t s = 0; s < streams.size() && !found; ++s) {
      for (const VertexAttribute& attr : streams[s].attributes) {
        if (attr.semantic == semantics[a] && attr.semanticIndex == indices[a]) {
          found = &attr;
          streamNo = s;
          break;
        }
      }
    }
    if (!found) return nullptr;
    // An attribute found in stream 2 reads from buffer base + 2, where Draw binds that stream.
    const size_t bufferIndex = base + streamNo;
    if (bufferIndex >= desc.layouts.size()) return nullptr;
    desc.attributes[a].format = ToMTLVertexFormat(found->format);
    desc.attributes[a].offset = found->offset;
    desc.attributes[a].bufferIndex = bufferIndex;
    mtl::VertexBufferLayoutDescriptor& layout = desc.layouts[bufferIndex];
    layout.stride = streams[streamNo].stride;
    if (found->semantic == VERTEX_SEMANTIC_INSTANCE) {
      // Instance data advances once every stepRate instances instead of once per vertex.
      layout.stepFunction = mtl::VertexStepFunction::PerInstance;
      layout.stepRate = found->stepRate;
    } else {
      layout.stepFunction = mtl::VertexStepFunction::PerVertex;
      layout.stepRate = 1;
    }
    // One format without a Metal counterpart fails the whole layout. The entry is still local
    // here, so nothing half-built reaches the cache.
    if (desc.attributes[a].format == mtl::VertexFormat::Invalid) return nullptr;
  }
  // Map nodes do not move, so the returned pointer survives later insertions. It dangles once the
  // cache is cleared or this shader's entry is erased.
  auto inserted = descriptors_.insert_or_assign(shader, std::move(entry));
  dirty_ = 0;
  return &inserted.first->second.descriptor;
}

uint32_t MetalMesh::Draw(const mtl::RenderCommandEncoderPtr& encoder, Shader* vertexShader) {
  if (!vertexShader || !encoder) return kErrMeshDrawNoShader;
  const uint32_t base = MetalShader::GetVertexBufferBaseIndex();
  std::vector<VertexStream>& streams = GetVertexStreams();
  // All streams are checked before the first is bound, so a missing buffer leaves the encoder
  // untouched.
  for (const VertexStream& s : streams) {
    if (!s.buffer) return kErrMeshDrawMissingStream;
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    encoder->setVertexBuffer(PlatformBuffer(streams[i].buffer), streams[i].offset, base + i);
  }
  const mtl::PrimitiveType type = ToMTLPrimitiveType(topology_);
  // Without instancing the stored count is ignored and one instance is drawn.
  const uint32_t instances = instancing_ ? instanceCount_ : 1;
  if (HasIndices()) {
    const std::shared_ptr<RenderBuffer>& indexBuffer = GetIndexBuffer();
    if (!indexBuffer) return kErrMeshDrawMissingIndices;
    encoder->drawIndexedPrimitives(type, GetIndexCount(), ToMTLIndexType(indexType_), PlatformBuffer(indexBuffer), 0,
                                   instances);
  } else {
    encoder->drawPrimitives(type, 0, GetVertexCount(), instances);
  }
  return 0;
}

}  // namespace brx
