#pragma once

// The whole surface a host application sees: the renderer interface, the two
// records the host fills, and the exported C functions of libbrx.so.
//
// Every call is meant to be made from one host thread; calls that several
// threads make at once are served one after another (Compress, which touches
// no renderer state, runs alongside them). Slow work (initialisation, model
// loading) runs on the renderer's own worker thread, so every operation
// returns at once except Render, Reset and LoadModelFromJson.

#include <cstddef>
#include <cstdint>

#include "engine/util/brx_error_code.h"
#include "engine/util/export.h"
#include "engine/util/plane_view.h"

namespace brx {

// Usage texts ("3DAvatarMode=...") go to the host through this callback. The
// text lives on the renderer's stack and is valid only during the call.
typedef void (*ReportCallback)(const char* text);

// Hosts call through the virtual table, so the order of the declarations
// below is the binary interface: destructor first, then slots 2 to 16 in
// this order. Never insert, remove or reorder a virtual function.
class ISimpleRenderer {
 public:
  // Little-endian, naturally aligned; the host fills it byte for byte.
  struct InitInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    ReportCallback report = nullptr;  // may be null: no usage texts are sent
  };

  // The per-frame input. Matrices are 16 row-major floats, row-vector
  // convention, translation in elements 12 to 14. The renderer copies what it
  // needs in SetTrackingData and never reads the host's record again.
  struct TrackingData {
    uint32_t rotation;               // camera image rotation: 0, 90, 180 or 270 degrees
    float eyeMatrix[16];             // drives both eyes
    float spareMatrix0[16];          // not read
    float spareMatrix1[16];          // not read
    float cameraViewMatrix[16];      // camera view when no view preset applies
    float spareMatrix2[16];          // not read
    float neckPoseMatrix[16];        // head pose of the neck bone
    float spinePoseMatrix[16];       // head pose of the spine bone
    float weights[100];              // blendshape channel weights
    int32_t weightCount;             // valid entries of weights; clamped to 0..100
    uint32_t animationCommands[10];  // per animation channel: 0 none, 1 play, 2 pause, 3 replay, 4 stop
  };

  virtual ~ISimpleRenderer() = default;

  // Records the size (as SetSize does), copies the record and queues
  // initialisation; returns 0 without waiting. Render answers
  // BRX_ERR_NO_DATA until it has finished. A size SetSize refuses makes Init
  // return that code and do nothing else.
  virtual uint32_t Init(const InitInfo& info) = 0;
  // Takes effect at the next Render. Widths and heights must be even, at
  // most 16384, with at most 26,843,545 pixels in all; any other size gives
  // BRX_ERR_INVALID_ARG and the size in force stays.
  virtual uint32_t SetSize(uint32_t width, uint32_t height) = 0;
  // Queues the load of the glTF file `path` as the model of kind `type`,
  // replacing a queued load of the same type; "" or "0" removes the model.
  // Null strings count as "". Load failures are reported later by Render.
  virtual uint32_t LoadModel(const char* type, const char* path) = 0;
  virtual uint32_t LoadModelFromJson(const char* json) = 0;
  // Drops queued loads, waits for the running task and unloads every model.
  virtual void Reset() = 0;
  // A null record changes nothing.
  virtual void SetTrackingData(const TrackingData* data) = 0;
  virtual void SetBackgroundColor(uint8_t r, uint8_t g, uint8_t b) = 0;
  virtual void SetBlendshapeMode(uint32_t mode) = 0;
  virtual void SetAudioOnly(bool audioOnly) = 0;
  virtual void SetThumbnailMode(uint32_t mode) = 0;
  // True once everything submitted so far has finished.
  virtual bool IsIdle() = 0;
  virtual uint32_t Render(uint32_t viewportMode) = 0;
  // The planes of the last frame Render completed, in the form that frame
  // was read back in (RGBA for a thumbnail, alpha plus I420 otherwise), and
  // the origin of the output rectangle. The memory belongs to the renderer
  // and stays valid until the next Render (or the renderer's destruction).
  // BRX_ERR_NO_DATA before the first frame, and after a later Init has
  // taken effect until a frame of it has been rendered.
  virtual uint32_t GetOutputBuffer(PlaneView* view, uint32_t* x, uint32_t* y) = 0;
  virtual uint32_t ResetPose() = 0;
  // zlib level 9 into memory from malloc; the host releases it with free.
  virtual uint32_t Compress(uint8_t** out, uint32_t* outLength, const uint8_t* source, uint32_t length) = 0;
};

static_assert(sizeof(ISimpleRenderer::InitInfo) == 16);
static_assert(offsetof(ISimpleRenderer::InitInfo, width) == 0);
static_assert(offsetof(ISimpleRenderer::InitInfo, height) == 4);
static_assert(offsetof(ISimpleRenderer::InitInfo, report) == 8);

static_assert(sizeof(ISimpleRenderer::TrackingData) == 896);
static_assert(offsetof(ISimpleRenderer::TrackingData, rotation) == 0);
static_assert(offsetof(ISimpleRenderer::TrackingData, eyeMatrix) == 4);
static_assert(offsetof(ISimpleRenderer::TrackingData, spareMatrix0) == 68);
static_assert(offsetof(ISimpleRenderer::TrackingData, spareMatrix1) == 132);
static_assert(offsetof(ISimpleRenderer::TrackingData, cameraViewMatrix) == 196);
static_assert(offsetof(ISimpleRenderer::TrackingData, spareMatrix2) == 260);
static_assert(offsetof(ISimpleRenderer::TrackingData, neckPoseMatrix) == 324);
static_assert(offsetof(ISimpleRenderer::TrackingData, spinePoseMatrix) == 388);
static_assert(offsetof(ISimpleRenderer::TrackingData, weights) == 452);
static_assert(offsetof(ISimpleRenderer::TrackingData, weightCount) == 852);
static_assert(offsetof(ISimpleRenderer::TrackingData, animationCommands) == 856);

static_assert(sizeof(PlaneView) == 80);

}  // namespace brx

extern "C" {
// Type 0 creates the avatar renderer (its worker thread starts; no GPU object
// exists yet). Any other type, or a failure to start, gives null.
BRX_API brx::ISimpleRenderer* CreateSimpleRenderer(int32_t type);
// Deletes *renderer and sets it to null; does nothing when renderer or
// *renderer is null.
BRX_API void DestroySimpleRenderer(brx::ISimpleRenderer** renderer);
}
