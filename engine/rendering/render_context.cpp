/*
 * Provides the parts of the render context that need no device code: built-in meshes, the screen
 * quad, bitmap upload, object caches and fallbacks for optional operations. Geometry is assembled
 * in CPU vectors, then handed to the virtual factories a backend implements. Failure travels as
 * null and a failed object is not kept, so a later request tries again.
 */
#include "engine/rendering/render_context.h"

#include <cmath>
#include <new>

#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_state.h"
#include "engine/rendering/sampler.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrSynchronizeTextureNotImplemented =
    MakeError(BRX_ERR_NOT_IMPLEMENTED, src::kRenderingRenderContextHeader, 98);
constexpr uint32_t kErrCopyTextureNotImplemented =
    MakeError(BRX_ERR_NOT_IMPLEMENTED, src::kRenderingRenderContextHeader, 99);

struct CubeVertex {
  float px, py, pz, u, v;
};

// Six faces of two triangles each, (position; uv), with the face normals.
constexpr float kCubeNormals[6][3] = {{0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}};
constexpr CubeVertex kCubeFaces[6][6] = {
    // back
    {{-1, -1, -1, 0, 0}, {1, 1, -1, 1, 1}, {1, -1, -1, 1, 0}, {1, 1, -1, 1, 1}, {-1, -1, -1, 0, 0}, {-1, 1, -1, 0, 1}},
    // front
    {{-1, -1, 1, 0, 0}, {1, -1, 1, 1, 0}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {-1, 1, 1, 0, 1}, {-1, -1, 1, 0, 0}},
    // left
    {{-1, 1, 1, 1, 0}, {-1, 1, -1, 1, 1}, {-1, -1, -1, 0, 1}, {-1, -1, -1, 0, 1}, {-1, -1, 1, 0, 0}, {-1, 1, 1, 1, 0}},
    // right
    {{1, 1, 1, 1, 0}, {1, -1, -1, 0, 1}, {1, 1, -1, 1, 1}, {1, -1, -1, 0, 1}, {1, 1, 1, 1, 0}, {1, -1, 1, 0, 0}},
    // bottom
    {{-1, -1, -1, 0, 1}, {1, -1, -1, 1, 1}, {1, -1, 1, 1, 0}, {1, -1, 1, 1, 0}, {-1, -1, 1, 0, 0}, {-1, -1, -1, 0, 1}},
    // top
    {{-1, 1, -1, 0, 1}, {1, 1, 1, 1, 0}, {1, 1, -1, 1, 1}, {1, 1, 1, 1, 0}, {-1, 1, -1, 0, 1}, {-1, 1, 1, 0, 0}},
};

// Expands the face table into 36 unindexed vertices, repeating the face normal on each corner so
// that edges stay hard. A vertex is 8 floats in one shared buffer: position at byte 0, normal at
// 12, uv at 24, stride 32.
std::shared_ptr<Mesh> BuildCube(RenderContext* context) {
  std::vector<float> vertices;
  vertices.reserve(36 * 8);
  for (int f = 0; f < 6; ++f) {
    for (const CubeVertex& v : kCubeFaces[f]) {
      vertices.insert(vertices.end(),
                      {v.px, v.py, v.pz, kCubeNormals[f][0], kCubeNormals[f][1], kCubeNormals[f][2], v.u, v.v});
    }
  }
  std::shared_ptr<Mesh> mesh = context->CreateMesh();
  if (!mesh) return nullptr;
  const uint32_t size = static_cast<uint32_t>(vertices.size() * sizeof(float));  // 1152
  ResourceData data{vertices.data(), size, 0};
  std::shared_ptr<RenderBuffer> vb = context->CreateVertexBuffer(size, 0, &data);
  if (!vb) return nullptr;
  mesh->AddVertexAttribute(vb, 0, 32, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0);
  mesh->AddVertexAttribute(vb, 12, 32, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_NORMAL, 0);
  mesh->AddVertexAttribute(vb, 24, 32, VERTEX_FORMAT_FLOAT2, VERTEX_SEMANTIC_TEXCOORD, 0);
  mesh->SetTopology(PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  return mesh;
}

// Vertex 0 is the tip at the origin, vertex 1 the centre of the base at z = 1, and vertices 2 to
// 21 the rim. Two fans of 20 triangles over the same rim form the side and the base, 120 indices
// in total.
std::shared_ptr<Mesh> BuildCone(RenderContext* context) {
  // The rim angle uses the f32 constant 3.1415925 on purpose: it is the value
  // the cone has always been built with.
  constexpr float kPi = 3.1415925f;
  std::vector<float> vertices = {0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 20; ++i) {
    const float theta = (2.0f * static_cast<float>(i) * kPi) / 20.0f;
    vertices.insert(vertices.end(), {std::cos(theta), std::sin(theta), 1.0f});
  }
  std::vector<uint16_t> indices;
  for (uint16_t centre : {uint16_t{0}, uint16_t{1}}) {
    for (uint16_t i = 0; i < 19; ++i) {
      indices.insert(indices.end(), {centre, static_cast<uint16_t>(i + 3), static_cast<uint16_t>(i + 2)});
    }
    // The loop stops at rim vertices 20 and 21, so this triangle joins 21 back to 2. One more pass
    // with i = 19 would index vertex 22, past the end.
    indices.insert(indices.end(), {centre, uint16_t{2}, uint16_t{21}});
  }
  std::shared_ptr<Mesh> mesh = context->CreateMesh();
  if (!mesh) return nullptr;
  const uint32_t vsize = static_cast<uint32_t>(vertices.size() * sizeof(float));  // 264
  ResourceData vdata{vertices.data(), vsize, 0};
  std::shared_ptr<RenderBuffer> vb = context->CreateVertexBuffer(vsize, 0, &vdata);
  const uint32_t isize = static_cast<uint32_t>(indices.size() * sizeof(uint16_t));  // 240
  ResourceData idata{indices.data(), isize, 0};
  std::shared_ptr<RenderBuffer> ib = context->CreateIndexBuffer(isize, 0, &idata);
  if (!vb || !ib) return nullptr;
  mesh->AddVertexAttribute(vb, 0, 12, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0);
  mesh->SetIndexBuffer(ib, INDEX_TYPE_UINT16);
  mesh->SetTopology(PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  return mesh;
}
}  // namespace

RenderContext::RenderContext(Context* owner) : owner_(owner) {}

// Runs after the derived destructor, so releasing these objects must not depend on the derived
// context. Objects a caller also holds live on.
RenderContext::~RenderContext() {
  samplerCache_.clear();
  renderStateCache_.clear();
  cubeMesh_.reset();
  coneMesh_.reset();
  layerFrameBuffer_.reset();
  screenFrameBuffer_.reset();
}

std::vector<std::shared_ptr<Texture>> RenderContext::CreateTexturesFromPixelBuffer(PixelBufferHandle,
                                                                                   const std::vector<uint32_t>&) {
  return {};
}

std::shared_ptr<RenderBuffer> RenderContext::CreateMorphTargetBuffer(uint32_t, uint32_t, const ResourceData*) {
  return nullptr;
}

uint32_t RenderContext::SynchronizeTexture(const std::shared_ptr<Texture>&) {
  return kErrSynchronizeTextureNotImplemented;
}

uint32_t RenderContext::CopyTexture(const std::shared_ptr<Texture>&, const std::shared_ptr<Texture>&) {
  return kErrCopyTextureNotImplemented;
}

// Still null if the cube could not be made; the next call then tries again. GetConeMesh builds
// nothing itself and relies on CreateBuiltinMeshes having run.
std::shared_ptr<Mesh> RenderContext::GetCubeMesh() {
  if (!cubeMesh_) CreateBuiltinMeshes();
  return cubeMesh_;
}

// Fills only the missing meshes, so a partial failure can be completed by a later call. If memory
// runs out during the cube, this call skips the cone.
void RenderContext::CreateBuiltinMeshes() {
  try {
    if (!cubeMesh_) cubeMesh_ = BuildCube(this);
    if (!coneMesh_) coneMesh_ = BuildCone(this);
  } catch (const std::bad_alloc&) {
  }
}

std::shared_ptr<Texture> RenderContext::CreateTextureFromBitmap(const std::shared_ptr<BitmapBuffer>& bitmap) {
  if (!bitmap) return nullptr;
  TextureDesc desc;
  desc.type = TEXTURE_TYPE_2D;
  desc.width = bitmap->width;
  desc.height = bitmap->height;
  desc.format = bitmap->format;
  desc.usage = USAGE_SHADER_READ | USAGE_CPU_WRITE;
  // For a texture the second field carries the row stride, where the buffer builders above put the
  // total size in bytes.
  ResourceData data{bitmap->data, bitmap->stride, 0};
  return CreateTexture(&desc, &data, 1);
}

std::shared_ptr<Sampler> RenderContext::GetSampler(const SamplerDesc& desc) {
  auto it = samplerCache_.find(desc);
  if (it != samplerCache_.end()) return it->second;
  std::shared_ptr<Sampler> sampler = CreateSampler(desc);
  if (sampler) {
    // If the cache entry cannot be allocated, the caller still gets its sampler; the next request
    // for the same description creates another one.
    try {
      samplerCache_.emplace(desc, sampler);
    } catch (const std::bad_alloc&) {
    }
  }
  return sampler;
}

// Works like GetSampler: equal descriptions share one object, and the cache holds a reference to
// it until the context is destroyed.
std::shared_ptr<RenderState> RenderContext::GetRenderState(const RenderStateDesc& desc) {
  auto it = renderStateCache_.find(desc);
  if (it != renderStateCache_.end()) return it->second;
  std::shared_ptr<RenderState> state = CreateRenderState(desc);
  if (state) {
    try {
      renderStateCache_.emplace(desc, state);
    } catch (const std::bad_alloc&) {
    }
  }
  return state;
}

// Maps 0 to 1 onto clip space -1 to 1 and flips y, which runs down in the window: left 0.25 gives
// x0 = -0.5, top 0 gives y0 = 1. Corners come out top left, bottom left, top right, bottom right,
// as a strip needs. The uv span stays 0 to 1 whatever the rectangle.
std::vector<float> BuildScreenQuadVertices(float left, float right, float top, float bottom) {
  const float x0 = 2.0f * left - 1.0f;
  const float x1 = 2.0f * right - 1.0f;
  const float y0 = 1.0f - 2.0f * top;
  const float y1 = 1.0f - 2.0f * bottom;
  return {x0, y0, 1, 0, 0, x0, y1, 1, 0, 1, x1, y0, 1, 1, 0, x1, y1, 1, 1, 1};
}

// Custom vertices must keep the 5-float layout and number at least four, because the indices are
// fixed at 0 to 3; further vertices are uploaded but not drawn.
std::shared_ptr<Mesh> CreateScreenQuadMesh(RenderContext* context, const std::vector<float>* vertices) {
  if (!context) return nullptr;
  try {
    // Built once and shared by later calls. If the allocation throws, the static stays
    // uninitialised and the next call tries again.
    static const std::vector<float> kDefaultQuad = BuildScreenQuadVertices(0, 1, 0, 1);
    const std::vector<float>& list = vertices ? *vertices : kDefaultQuad;
    std::shared_ptr<Mesh> mesh = context->CreateMesh();
    if (!mesh) return nullptr;
    static const uint16_t kIndices[4] = {0, 1, 2, 3};
    ResourceData idata{kIndices, sizeof(kIndices), 0};
    std::shared_ptr<RenderBuffer> ib = context->CreateIndexBuffer(sizeof(kIndices), 0, &idata);
    const uint32_t vsize = static_cast<uint32_t>((list.size() * sizeof(float)) & ~3ull);
    ResourceData vdata{list.data(), vsize, 0};
    std::shared_ptr<RenderBuffer> vb = context->CreateVertexBuffer(vsize, 0, &vdata);
    if (!ib || !vb) return nullptr;
    mesh->SetIndexBuffer(ib, INDEX_TYPE_UINT16);
    mesh->AddVertexAttribute(vb, 0, 20, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0);
    mesh->AddVertexAttribute(vb, 12, 20, VERTEX_FORMAT_FLOAT2, VERTEX_SEMANTIC_TEXCOORD, 0);
    mesh->SetTopology(PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    return mesh;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace brx
