#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/math/transform.h"
#include "engine/util/error_code.h"
#include "engine/wrapper/avatar_request_state.h"
#include "engine/wrapper/avatar_texture_passes.h"
#include "engine/wrapper/avatar_view_state.h"
#include "engine/wrapper/brx_simple_renderer.h"
#include "engine/wrapper/config/avatar_config.h"
#include "engine/wrapper/engine_handover.h"
#include "engine/wrapper/human_json.h"
#include "engine/wrapper/output_targets.h"
#include "engine/wrapper/serial_task_queue.h"

namespace brx {

class AnimationComponent;
class CameraComponent;
class ColorCvtRGBA2AYUVI420;
class Context;
class ECTFLoader;
class Entity;
class FrameBuffer;
class RenderContext;
class SceneComponent;
class SpringSkeletonComponent;
class Texture;
class glTF2_Loader;
struct HostRequest;
struct ViewPreset;

// Codes of this renderer's failure sites. Hosts match on the codes below line
// 4000; sites added since take lines from 4000 on so that no two sites of
// this file ever share a code.
inline constexpr uint32_t kErrRenderNotReady = MakeError(BRX_ERR_NO_DATA, src::kWrapperAvatarSimpleRenderer, 753);
inline constexpr uint32_t kErrOutputNoData = MakeError(BRX_ERR_NO_DATA, src::kWrapperAvatarSimpleRenderer, 1063);
inline constexpr uint32_t kErrOutputNullArg = MakeError(BRX_ERR_INVALID_ARG, src::kWrapperAvatarSimpleRenderer, 1063);
inline constexpr uint32_t kErrLoadNoContext = MakeError(BRX_ERR_INVALID_INIT, src::kWrapperAvatarSimpleRenderer, 1324);
inline constexpr uint32_t kErrLoadBadConfig =
    MakeError(BRX_ERR_INVALID_MODEL_FILE, src::kWrapperAvatarSimpleRenderer, 1348);
inline constexpr uint32_t kErrRenderAssembling = MakeError(BRX_ERR_NO_DATA, src::kWrapperAvatarSimpleRenderer, 780);
inline constexpr uint32_t kErrRenderNoModel = MakeError(BRX_ERR_NO_DATA, src::kWrapperAvatarSimpleRenderer, 799);
inline constexpr uint32_t kErrOutputTargets = MakeError(BRX_ERR_INVALID_ARG, src::kWrapperAvatarSimpleRenderer, 1892);
// A request whose "model" member is not an array.
inline constexpr uint32_t kErrRequestModelNotArray =
    MakeError(BRX_ERR_INVALID_DATA, src::kWrapperAvatarSimpleRenderer, 381);
// A request text longer than the longest text file the engine reads.
inline constexpr uint32_t kErrRequestTooLarge = MakeError(BRX_ERR_NOT_SUPPORT, src::kWrapperAvatarSimpleRenderer, 4050);
// Exceptions from the standard library, turned into codes where they would
// leave a task or a host call.
inline constexpr uint32_t kErrInitTaskNoMem = MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4010);
inline constexpr uint32_t kErrInitTaskUnknown = MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4011);
inline constexpr uint32_t kErrLoadTaskNoMem = MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4012);
inline constexpr uint32_t kErrLoadTaskUnknown = MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4013);
inline constexpr uint32_t kErrRenderNoMem = MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4014);
inline constexpr uint32_t kErrRenderUnknown = MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4015);
inline constexpr uint32_t kErrInitNoMem = MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4020);
inline constexpr uint32_t kErrInitUnknown = MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4021);
inline constexpr uint32_t kErrLoadModelNoMem = MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4022);
inline constexpr uint32_t kErrLoadModelUnknown = MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4023);
inline constexpr uint32_t kErrRequestNoMem = MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4030);
inline constexpr uint32_t kErrRequestUnknown = MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4031);
// Output sizes refused by Init and SetSize, which keep the size in force: an
// odd width or height (the chroma planes cover 2 x 2 blocks), and a size the
// output targets or the colour converter cannot hold.
inline constexpr uint32_t kErrOutputSizeOdd = MakeError(BRX_ERR_INVALID_ARG, src::kWrapperAvatarSimpleRenderer, 4100);
inline constexpr uint32_t kErrOutputSizeTooLarge =
    MakeError(BRX_ERR_INVALID_ARG, src::kWrapperAvatarSimpleRenderer, 4101);
// No memory for the copy of a frame's read-back.
inline constexpr uint32_t kErrOutputCopyNoMem = MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4102);
// The host-call lock could not be taken; the call did nothing.
inline constexpr uint32_t kErrHostCallLock = MakeError(BRX_ERR_SYSTEM_ERROR, src::kWrapperAvatarSimpleRenderer, 4103);

// The largest output: at most kMaxOutputSide pixels a side, and no more
// pixels than the colour converter's output texture holds
// (ColorCvtRGBA2AYUVI420::CanHold).
inline constexpr uint32_t kMaxOutputSide = 16384;
// 0 when width x height can be rendered and converted (0 x 0 included: the
// targets then fail at the frame), else the code Init and SetSize return.
uint32_t CheckOutputSize(uint32_t width, uint32_t height);

// The avatar renderer: host calls on one thread, slow work on a worker thread
// that runs queued tasks one at a time.
//
// Locks: hostMutex is held for the whole of every host call except Compress
// (which touches no renderer state), so a host that calls from several
// threads is served one call after another; it is recursive because host
// calls make host calls (Init sets the size, Render asks IsIdle) and a report
// callback may call back. The worker never takes it. The task queue's
// taskMutex is held for the whole of each task and by Reset (HoldTasks);
// modelMutex guards pendingModels and every change of activeModels. Lock
// order is hostMutex, then taskMutex, then modelMutex, and the queue's own
// queueMutex is never held while any of the others is taken.
class AvatarSimpleRenderer : public ISimpleRenderer {
 public:
  // The state of one loaded model, shared between the pending and active maps.
  //
  // The engine objects of a model hold raw pointers to the context they were
  // loaded for, so the state keeps that context alive and lets it go last.
  struct AvatarParam {
    AvatarParam() = default;
    // Takes the model out of the scene; see avatar_load.cpp for the order.
    ~AvatarParam();
    AvatarParam(const AvatarParam&) = delete;
    AvatarParam& operator=(const AvatarParam&) = delete;

    std::shared_ptr<Context> context;
    std::string name;                // the model type it is stored under
    std::string path;                // empty for a removal
    std::atomic<uint8_t> loaded{0};  // set with release order after loadError
    uint32_t loadError = 0;
    std::shared_ptr<glTF2_Loader> loader;
    std::shared_ptr<Entity> rootEntity;
    std::vector<std::shared_ptr<AnimationComponent>> animationComponents;
    std::vector<std::shared_ptr<SpringSkeletonComponent>> springComponents;
    std::shared_ptr<Entity> springEntity;
    std::shared_ptr<Entity> animationEntity;
    std::shared_ptr<Entity> weightProcessEntity;
    uint8_t attached = 0;
    AvatarConfig config;
    uint8_t hostsMergedMeshes = 0;
    uint8_t initialTexturesSaved = 0;
    std::map<uint32_t, uint64_t> meshToBsConfig;
    std::map<uint32_t, std::vector<Mat4>> leftEyeRest;
    std::map<uint32_t, std::vector<Mat4>> rightEyeRest;
    std::vector<std::string> channelNames;
    std::vector<std::shared_ptr<Entity>> lightEntities;
    std::map<std::shared_ptr<SceneComponent>, Transform> savedTransforms;
    // An accessory's meshes that hang under its merge target's nodes, with
    // the parent each had in this model and the joints of a skinned one.
    struct MergedMesh {
      std::shared_ptr<SceneComponent> component;
      std::shared_ptr<SceneComponent> parent;
      std::vector<std::shared_ptr<SceneComponent>> joints;
    };
    std::vector<MergedMesh> mergedMeshes;
  };
  using ModelMap = std::map<std::string, std::shared_ptr<AvatarParam>>;

  // Starts the worker thread; creates no GPU object and no engine context.
  // Throws only what std::thread throws when no thread can be started.
  AvatarSimpleRenderer();
  // Stops the worker: a running task completes, queued tasks never run.
  ~AvatarSimpleRenderer() override;

  AvatarSimpleRenderer(const AvatarSimpleRenderer&) = delete;
  AvatarSimpleRenderer& operator=(const AvatarSimpleRenderer&) = delete;

  uint32_t Init(const InitInfo& info) override;
  uint32_t SetSize(uint32_t width, uint32_t height) override;
  uint32_t LoadModel(const char* type, const char* path) override;
  uint32_t LoadModelFromJson(const char* json) override;
  void Reset() override;
  void SetTrackingData(const TrackingData* data) override;
  void SetBackgroundColor(uint8_t r, uint8_t g, uint8_t b) override;
  void SetBlendshapeMode(uint32_t mode) override;
  void SetAudioOnly(bool audioOnly) override;
  void SetThumbnailMode(uint32_t mode) override;
  bool IsIdle() override;
  uint32_t Render(uint32_t viewportMode) override;
  uint32_t GetOutputBuffer(PlaneView* view, uint32_t* x, uint32_t* y) override;
  uint32_t ResetPose() override;
  uint32_t Compress(uint8_t** out, uint32_t* outLength, const uint8_t* source, uint32_t length) override;

  // Advances one camera transition by one frame.
  static void UpdateViewPreset(ViewPreset& preset);

  // The queue the worker runs; host calls submit their work to it.
  SerialTaskQueue& TaskQueue() { return taskQueue; }
  // Host thread: the engine context frames are drawn with; null until the
  // objects of a successful initialisation are in use.
  Context* EngineContext() const { return context.get(); }
  // Host thread: the targets frames render into.
  const OutputTargets& Targets() const { return outputTargets; }
  // A copy of the models the worker has handed over (or is loading) and
  // the host has not taken into use yet, by model type.
  ModelMap PendingModels();
  // Host thread: the models frames draw, by model type.
  const ModelMap& ActiveModels() const { return activeModels; }

  // Runs a task body and turns an exception escaping it into a code, so that
  // no exception ends the worker thread and the task still publishes a result.
  template <typename Body>
  static uint32_t CodeOfTaskBody(uint32_t noMemCode, uint32_t unknownCode, Body&& body) noexcept {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return noMemCode;
    } catch (...) {
      return unknownCode;
    }
  }

 private:
  friend struct AvatarSimpleRendererTestAccess;

  // Holds hostMutex for one host call. False when the system could not lock
  // at all: the call then does nothing.
  class HostCall {
   public:
    explicit HostCall(std::recursive_mutex& mutex) noexcept;
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    explicit operator bool() const { return held_; }

   private:
    std::recursive_mutex& mutex_;
    bool held_ = false;
  };

  // Worker: lets go of the worker's render context when the queue runs dry.
  void WorkerIdle();
  // `number` counts the Init calls: the first one queues number 1.
  void InitTask(const InitInfo& info, uint64_t number);
  uint32_t CreateEngineObjects(const InitInfo& info, EngineObjects& out);
  // What a model's configuration is bound with, as the host had set it
  // when the load was asked for.
  struct BindFlags {
    uint32_t blendshapeMode = 0;
    bool audioOnly = false;
    bool buildAvatar = false;
  };
  void LoadTask(const std::string& type, const std::string& path, const BindFlags& flags);
  uint32_t LoadModelTask(const std::shared_ptr<AvatarParam>& param, const BindFlags& flags);
  bool BindAvatarConfig(const std::shared_ptr<AvatarParam>& param, const BindFlags& flags);
  void ClearModels();
  void SendResetReport();
  // Host thread: true when a successful initialisation is in use (taking a
  // freshly published one of the last Init into use first).
  bool EngineReady();
  void AdoptEngineObjects(EngineObjects&& objects);
  void ReleaseHostEngineObjects();

  // Frame sequence (host thread).
  void CommitLoadedModels();
  uint32_t MergeIntoTargetModel(const std::shared_ptr<AvatarParam>& accessory,
                                const std::shared_ptr<AvatarParam>& target);
  uint32_t SetupSpringSkeletons(const std::shared_ptr<AvatarParam>& model,
                                const std::shared_ptr<AvatarParam>& mergeTarget);
  // Before the model of `type` is replaced or removed: the accessories
  // merged into it take their meshes back and wait, unattached, to be
  // merged into the next model of that type. The caller holds modelMutex.
  void ReleaseMergedAccessories(const std::string& type);
  // One frame, in the order of its steps (avatar_frame.cpp).
  uint32_t RenderFrame(uint32_t viewportMode);
  // What the models of one frame set for the steps after them.
  struct FrameModels {
    CameraComponent* camera = nullptr;
    bool attachedThisFrame = false;
    bool bodyView = false;  // an effect entry shows a model's body
  };
  // A size SetSize asked for comes into force; the targets are made anew.
  void AdoptRequestedSize();
  // The frame's camera, back on the projection of the live frames.
  CameraComponent* BeginFrameCamera();
  // Attaches, views and drives every active model; fails with the first
  // model that cannot be attached.
  uint32_t DriveActiveModels(FrameModels& frame);
  // Puts a model loaded since the last frame into the scene, merged into
  // its target when it names one; `placed` stays false while that target is
  // missing. Fails with the model's load error.
  uint32_t AttachModel(const std::shared_ptr<AvatarParam>& model, bool& placed);
  // The model's own transform, camera presets and projection.
  void ApplyModelViews(AvatarParam& model, FrameModels& frame);
  // Springs rest in thumbnail frames, which may bring a camera of their own.
  void ApplyThumbnailSettings(AvatarParam& model);
  void PlaceCamera(CameraComponent& camera, const FrameModels& frame);
  void SetFrameViewport(uint32_t viewportMode, uint32_t width, uint32_t height);
  // The per-model passes below, in frame order.
  uint32_t RunModelPasses();
  // Renders, converts and reads back the frame the steps above set up.
  uint32_t DrawFrame(uint32_t viewportMode);
  uint32_t SelectActivePreset();
  // Steps of a request (avatar_request.cpp). A camera selection makes
  // `type` the active camera type and starts its transition.
  uint32_t SelectActiveCamera(std::string type);
  // A new "modelIndex" starts a new avatar: frames wait until its parts
  // are in, and the camera transitions start again.
  void ApplyModelIndex(const std::string& modelIndex);
  // The usage text of a request, for a host that takes reports.
  void SendUsageReport(const HostRequest& request);
  uint32_t PrepareOutputTargets(uint32_t width, uint32_t height);
  uint32_t PresentOutput();

  // Per-frame driving of one model.
  uint32_t ApplyTrackingToModel(const std::shared_ptr<AvatarParam>& model);
  void ApplyHeadPose(AvatarParam& model);
  void RestoreSavedTransforms(AvatarParam& model);
  uint32_t ApplyEyeRotations(const std::shared_ptr<AvatarParam>& param, const Mat4& left, const Mat4& right);
  uint32_t ApplyChannelWeights(const std::shared_ptr<AvatarParam>& param, const std::vector<float>& weights,
                               bool audioOnly, bool modeNonZero);
  uint32_t UpdateAnimationSections(const std::shared_ptr<AvatarParam>& param, const std::vector<uint32_t>& commands,
                                   bool thumbnail);

  // The per-model passes between BeginFrame and Update, in frame order
  // (avatar_textures.cpp, avatar_pose.cpp, avatar_eyelid.cpp). Only the first
  // two may fail the frame.
  uint32_t PrepareTextures();
  uint32_t ApplyColorReplacement();
  uint32_t UpdateBlendedTextures();
  uint32_t ApplyPresetsAndAttributes();
  uint32_t ApplyVariantTextures();
  uint32_t ApplyVariantMorphWeights();
  uint32_t SyncMorphWeights();
  uint32_t UpdateEyelidDeformation();
  uint32_t UpdateVisibilityRules();
  uint32_t BindMorphTargetAnimationLinkages();
  uint32_t ApplyMeshTransforms();

  // Texture variants and per-frame passes --------------------------------
  // (avatar_textures.cpp, avatar_eyelid.cpp). Host thread only. The pass
  // objects (avatar_texture_passes.h) are made on first use and released
  // with the context they were made for.
  AvatarTexturePasses texturePasses;
  // Unlinks the meshes of every bound animation linkage from their tracks:
  // a released model must stop being driven by another model's animation.
  static void UnlinkMorphTargetAnimations(AvatarConfig& config);
  // End of texture variants and per-frame passes --------------------------

  // Request state --------------------------------------------------------
  // The last request's state (avatar_request_state.h); the frame passes read
  // it (avatar_pose.cpp and the texture passes).
 public:
  // Host thread only.
  AvatarRequestState& Requests() { return requests; }
  // Where the last frame's top left pixel lay in the colour target: frames
  // move inside larger targets on devices that rasterise each screen tile
  // on one thread. Returns the side of those tiles (0: frames stay in
  // place). Host thread only.
  uint32_t GetOutputShift(uint32_t* x, uint32_t* y) const;

 private:
  AvatarRequestState requests;
  // What the state asks of the renderer for model and texture parts
  // (avatar_request.cpp).
  class RequestSink : public AvatarRequestState::PartSink {
   public:
    explicit RequestSink(AvatarSimpleRenderer& renderer) : renderer_(renderer) {}
    uint32_t LoadModelPart(const HumanJson& entry) override;
    uint32_t QueueTexturePart(const HumanJson& entry) override;

   private:
    AvatarSimpleRenderer& renderer_;
  };
  // End of request state ---------------------------------------------------

  InitInfo initInfo{};
  // The number of Init calls that queued an initialisation (host thread),
  // and the number of the last one whose task has published its result.
  uint64_t initCount = 0;
  std::atomic<uint64_t> publishedInit{0};
  // Read by the worker when it binds a model's configuration.
  std::atomic<uint32_t> blendshapeMode{0};
  std::atomic<bool> audioOnly{false};
  uint32_t thumbnailMode = 0;
  std::atomic<uint8_t> buildAvatar{0};
  // Host side: the engine objects in use. Written only on the host thread.
  std::shared_ptr<Context> context;
  RenderContext* renderContext = nullptr;
  OutputTargets outputTargets;
  std::shared_ptr<FrameBuffer> screenFrameBuffer;
  std::shared_ptr<ColorCvtRGBA2AYUVI420> colorConverter;
  // Worker side: the context model loads build into. Worker thread only.
  std::shared_ptr<Context> workerContext;
  RenderContext* workerRenderContext = nullptr;
  // The hand-over between the two: the last initialisation's result, which
  // a second Init's task rewrites while the host may still be reading the
  // first, and the objects it created.
  EngineHandover engineHandover;
  ModelMap activeModels;
  ModelMap pendingModels;
  std::mutex modelMutex;
  AvatarViewState viewState;
  // The channel mapping's working copy of a mesh's weights, kept across
  // frames. Host thread only.
  std::vector<float> channelWeightScratch;
  std::recursive_mutex hostMutex;
  // Last: its worker starts once everything a task uses exists, and is
  // stopped before any of it goes.
  SerialTaskQueue taskQueue{[this] { WorkerIdle(); }};
};

// Pose presets and controller values on one model (avatar_pose.cpp). With
// `save`, `saved` receives what the call replaced, so that applying `saved`
// later puts it back. Both always return 0.
uint32_t ApplyPreset(AvatarSimpleRenderer::AvatarParam& model, const PosePreset& preset, bool save, PosePreset& saved);
uint32_t ApplyAttributes(AvatarSimpleRenderer::AvatarParam& model, const std::map<std::string, float>& values,
                         bool save, PosePreset& saved);

// A transform between a and b: translation and scale interpolated
// linearly, rotation along the shortest arc (not normalised).
Transform BlendTransforms(const Transform& a, const Transform& b, float t);

// A piecewise-linear ramp over (p0, p1, p2, p3): 0 up to p0, p3 at p1, 1
// from p2 on.
float EvaluateRamp(const float points[4], float x);
// The morph weight one mapping record computes from the input channels, in
// [0, 1]; 0 for a channel outside the inputs or a malformed record.
float EvaluateBsMapEntry(const BsMapEntry& entry, const float* inputs, uint64_t inputCount);

}  // namespace brx
