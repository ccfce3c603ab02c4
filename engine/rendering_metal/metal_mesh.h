#pragma once

#include <map>
#include <vector>

#include "engine/rendering/mesh.h"
#include "platform/mtl.h"

namespace brx {

class MetalShader;
class Shader;

class MetalMesh : public Mesh {
 public:
  MetalMesh(Context* owner, RenderContext* context) : Mesh(owner, context) {}

  // The vertex layout feeding `vertexShader`'s inputs from this mesh's
  // streams; null when an input has no matching attribute (or no shader).
  const mtl::VertexDescriptor* GetVertexDescriptor(Shader* vertexShader);
  uint32_t Draw(const mtl::RenderCommandEncoderPtr& encoder, Shader* vertexShader);

 private:
  struct CachedDescriptor {
    // The shader's inputs the layout was built for: a shader recompiled or
    // replaced at the same address gets a fresh layout.
    std::vector<uint8_t> semantics;
    std::vector<uint32_t> semanticIndices;
    mtl::VertexDescriptor descriptor;
  };
  std::map<const Shader*, CachedDescriptor> descriptors_;
};

// A hash of a vertex layout's contents, for pipeline keys.
uint64_t HashVertexDescriptor(const mtl::VertexDescriptor& desc);

}  // namespace brx
