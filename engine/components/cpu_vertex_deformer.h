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
class WorkerPool;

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
//
// A mesh of kMinSplitVertices or more is deformed in chunks of kChunkVertices
// vertices on the process's shared worker pool; every vertex is computed as
// on one thread, so the output does not depend on how the chunks were
// shared out.
class CpuVertexDeformer {
 public:
  // One influence palette as the "joints" block holds it: kPaletteSize
  // matrices, each transposed.
  static constexpr uint32_t kPaletteSize = 600;
  static constexpr uint32_t kChunkVertices = 256;
  static constexpr uint32_t kMinSplitVertices = 2 * kChunkVertices;
  // The most vertex positions a sample of a mesh's shape takes.
  static constexpr uint32_t kMaxPositionSamples = 1024;
  // Sample i of `count` taken evenly from `vertices` vertices.
  static uint32_t SampledVertex(uint32_t i, uint32_t count, uint32_t vertices) {
    return static_cast<uint32_t>(static_cast<uint64_t>(i) * vertices / count);
  }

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
  // The last deformed positions of up to min(max, kMaxPositionSamples)
  // vertices spread evenly over the mesh into `xyz` (three floats each);
  // returns how many.
  uint32_t SamplePositions(float* xyz, uint32_t max) const;
  // Deform ahead of the draw: the next TakePrepared() says so, once.
  void MarkPrepared() { prepared_ = true; }
  bool TakePrepared() { return std::exchange(prepared_, false); }
  const std::shared_ptr<Mesh>& GetDrawMesh() const { return drawMesh_; }

  // A box holding the origin and every position `mesh` stores, for a mesh
  // drawn as it is stored (false when its positions cannot be read, or it
  // is drawn instanced). PositionsIdentity names the buffer that holds
  // them, which stays the same while they do (null: none).
  // With `samples`, also the positions of up to kMaxPositionSamples
  // vertices spread evenly over the mesh, three floats each.
  static bool StoredPositionBounds(Mesh& mesh, AABBox* box, std::vector<float>* samples = nullptr);
  static const void* PositionsIdentity(Mesh& mesh);

  // Which attributes the output holds, by the source's streams.
  bool HasNormals() const { return hasNormal_; }
  bool HasTangents() const { return hasTangent_; }
  uint32_t GetInfluenceCount() const { return influences_; }

  // The pool a split mesh's frames run on, the shared one after Prepare
  // (null: the calling thread alone). Meshes below kMinSplitVertices always
  // stay on the calling thread.
  void SetWorkers(std::shared_ptr<WorkerPool> workers) { workers_ = std::move(workers); }
  const std::shared_ptr<WorkerPool>& GetWorkers() const { return workers_; }

 private:
  // What one frame reads besides the rest attributes.
  struct FrameInputs {
    // The active morph targets: `active` indices at `list` into `weights`,
    // addressed in a stream of `targets` entries per vertex holding
    // `entries` whole entries.
    const float* stream = nullptr;
    const float* weights = nullptr;
    const uint32_t* list = nullptr;
    uint32_t active = 0;
    uint32_t targets = 0;
    uint64_t entries = 0;
    // The skin's palette; null: positions are written unskinned, with the
    // rest normals and tangents.
    const Mat4* palette = nullptr;
    float worldDeterminant = 1.0f;
  };

  bool DecodeRestAttributes(Mesh& source);
  bool MakeDrawMesh(Mesh& source, RenderContext* context);
  // The active morph targets of this frame into `in`; false when none is.
  bool FindMorphTargets(Mesh& source, FrameInputs& in);
  // Writes every vertex and the box of what was written, split over the
  // workers for large meshes.
  void WriteVertices(const FrameInputs& in);
  // Writes vertices [begin, end) and returns the box of their positions
  // and the origin.
  AABBox WriteRange(const FrameInputs& in, uint32_t begin, uint32_t end) const;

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
  uint32_t morphList_[kMorphListSize / 4] = {};
  std::shared_ptr<WorkerPool> workers_;
  std::vector<AABBox> chunkBounds_;  // one per chunk of a split frame
  float* out_ = nullptr;             // the vertex buffer's mapped memory
  std::shared_ptr<RenderBuffer> vertexBuffer_;
  std::shared_ptr<Buffer> mapped_;
  std::shared_ptr<Mesh> drawMesh_;
  AABBox bounds_;
  bool prepared_ = false;
};

}  // namespace brx
