#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/components/mesh_component.h"
#include "engine/effect/scene_renderer.h"
#include "engine/effect/tile_shift.h"
#include "engine/math/vec3.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/render_context.h"

namespace brx {

class CameraComponent;
class FrameBuffer;
class Mesh;
class Texture;
class TechniqueVariant;

// Draws the meshes the active camera sees in one forward-shading pass,
// optionally into a float target that a tone-mapping pass then writes to the
// screen frame buffer.
class ForwardShadingRenderer : public SceneRenderer {
 public:
  explicit ForwardShadingRenderer(Context* context);
  ~ForwardShadingRenderer() override;

  uint32_t BuildStages() override;
  virtual uint32_t SelectProgram(const std::shared_ptr<Mesh>& mesh, TechniqueVariant** out);

  uint32_t SetupRenderTargets();
  uint32_t RenderScene();
  // True when a is drawn before b: opaque before blended, opaque nearest
  // first, blended farthest first. NaN distances count as farthest.
  static bool CompareDrawOrder(const DrawItem& a, const DrawItem& b, const Vec3& reference);

  const std::vector<DrawItem>& GetDrawList() const { return drawList_; }
  // The first code a draw of the last scene pass returned, 0 when every
  // draw succeeded. A failed draw leaves out its mesh only.
  uint32_t GetDrawError() const { return drawError_; }
  const std::shared_ptr<Texture>& GetColorTexture() const { return colorTexture_; }
  const std::shared_ptr<Texture>& GetDepthTexture() const { return depthTexture_; }
  const std::shared_ptr<FrameBuffer>& GetFrameBuffer() const { return frameBuffer_; }
  // The pixels the last scene pass's draws could touch (empty: not known).
  const PixelRect& GetLastContentBounds() const { return lastContentBounds_; }
  // How far right and down the last scene pass drew its frame inside its
  // attachments, to spread the frame's dense parts over the screen tiles
  // of a rasteriser that gives each tile to one thread (Context's shift
  // tile; 0, 0 without one). What reads the frame back takes it from there.
  const TileShift::Shift& GetLastFrameShift() const { return frameShift_; }

 private:
  std::shared_ptr<Texture> CreateTarget(uint32_t format, uint32_t usage);
  // Moves the frame (viewport and content bounds) inside the room its
  // attachments leave, by the TileShift estimate of the draws' vertices.
  void ShiftForTiles(CameraComponent* camera);

  std::shared_ptr<Texture> colorTexture_;
  std::shared_ptr<Texture> depthTexture_;
  std::shared_ptr<FrameBuffer> frameBuffer_;
  PixelRect lastContentBounds_;
  std::vector<DrawItem> drawList_;
  // The draw-order sort's scratch, kept across frames.
  std::vector<DrawItem> sortScratch_;
  // The scene pass's draws as handed to PreparePipelines; kept for its
  // storage only.
  std::vector<RenderContext::PlannedDraw> plannedDraws_;
  uint32_t drawError_ = 0;
  TileShift tileShift_;
  // This frame's move: none until its scene pass makes one.
  TileShift::Shift frameShift_;
  // The last move made, kept while no other is clearly better.
  TileShift::Shift chosenShift_;
  std::vector<float> positionSamples_;
};

}  // namespace brx
