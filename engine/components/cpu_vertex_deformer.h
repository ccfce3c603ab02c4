#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/math/mat4.h"
#include "engine/rendering/mesh.h"

namespace brx {

class Buffer;
class RenderBuffer;
class RenderContext;

// Applies a mesh's morph targets and skin on the CPU, with the vertex
// program's formulas, into a vertex buffer of its own, and draws the result
// as a mesh without morph targets or joints: the plain vertex program then
// does what the morphing and skinning program would have done.
//
// The rest attributes are decoded once from the mesh's vertex streams; each
// frame reads the live morph weights and stream and writes position, normal
// and tangent per vertex. The buffer is written in place: the render context
// waits for every frame to complete before the next begins, so the GPU never
// reads it while it is being written.
class CpuVertexDeformer {
 public:
  // One influence palette as the "joints" block holds it: kPaletteSize
  // matrices, each transposed.
  static constexpr uint32_t kPaletteSize = 600;

  // What the skinning of one draw needs besides the vertices. A null
  // palette is the unbound block: every matrix zero.
  struct Skin {
    const Mat4* transposedPalette = nullptr;
    // Determinant of the draw's model matrix (its upper 3 x 3).
    float worldDeterminant = 1.0f;
  };

  // Decodes the rest attributes of `source` and makes the vertex buffer and
  // the mesh that draws it. False when this mesh cannot be drawn this way
  // (no positions, an attribute format the decoder does not read, instanced
  // draws, more morph targets per vertex than a draw uses); the caller then
  // keeps the vertex program's path for it.
  bool Prepare(const std::shared_ptr<Mesh>& source, RenderContext* context);
  bool IsPreparedFor(const std::shared_ptr<Mesh>& source) const {
    return !source_.owner_before(source) && !source.owner_before(source_);
  }
  bool IsUsable() const { return drawMesh_ != nullptr; }

  // Takes over the source's draw state: material, visibility, topology and
  // index buffer.
  void Follow(Mesh& source);
  // This frame's vertices of the source mesh.
  void Deform(Mesh& source, const Skin& skin);
  // A box in the draw's model space holding every position the last Deform
  // wrote, and the origin (which a vertex read past the buffer's end gives).
  const AABBox& GetBounds() const { return bounds_; }
  // Deform ahead of the draw: the next TakePrepared() says so, once.
  void MarkPrepared() { prepared_ = true; }
  bool TakePrepared() { return std::exchange(prepared_, false); }
  const std::shared_ptr<Mesh>& GetDrawMesh() const { return drawMesh_; }

  // A box holding the origin and every position `mesh` stores, for a mesh
  // drawn as it is stored (false when its positions cannot be read, or it
  // is drawn instanced). PositionsIdentity names the buffer that holds
  // them, which stays the same while they do (null: none).
  static bool StoredPositionBounds(Mesh& mesh, AABBox* box);
  static const void* PositionsIdentity(Mesh& mesh);

  // Which attributes the output holds, by the source's streams.
  bool HasNormals() const { return hasNormal_; }
  bool HasTangents() const { return hasTangent_; }
  uint32_t GetInfluenceCount() const { return influences_; }

 private:
  bool DecodeRestAttributes(Mesh& source);
  bool MakeDrawMesh(Mesh& source, RenderContext* context);
  // Adds the active morph targets' displacements to the rest positions into
  // morphed_; false when no target is active.
  bool BlendMorphTargets(Mesh& source);
  void WriteVertices(const float* positions, const Skin* skin);

  std::weak_ptr<Mesh> source_;  // identity only; the component owns the mesh
  uint32_t vertexCount_ = 0;
  uint32_t influences_ = 0;  // 0, 4 or 8 per vertex
  bool hasNormal_ = false;
  bool hasTangent_ = false;
  uint32_t outStride_ = 0;            // floats per output vertex
  std::vector<float> restPositions_;  // 3 per vertex
  std::vector<float> restNormals_;    // 3 per vertex
  std::vector<float> restTangents_;   // 4 per vertex
  std::vector<uint32_t> joints_;      // influences_ per vertex
  std::vector<float> weights_;        // influences_ per vertex
  std::vector<float> morphed_;        // 3 per vertex, this frame's positions
  uint32_t morphList_[kMorphListSize / 4] = {};
  float* out_ = nullptr;  // the vertex buffer's mapped memory
  std::shared_ptr<RenderBuffer> vertexBuffer_;
  std::shared_ptr<Buffer> mapped_;
  std::shared_ptr<Mesh> drawMesh_;
  AABBox bounds_;
  bool prepared_ = false;
};

}  // namespace brx
