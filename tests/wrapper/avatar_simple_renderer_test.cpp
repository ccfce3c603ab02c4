// test-labels: threads gpu
//
// The worker is held inside a task of the test's own (a gate) whenever the
// test needs to look at the queue, so nothing here depends on timing.

#include "engine/wrapper/avatar_simple_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/importer/gltf2_loader.h"
#include "engine/util/compression.h"
#include "tests/support/gpu_test_guard.h"
#include "tests/support/task_gate.h"

namespace brx {

// Exercises the calls a host makes on AvatarSimpleRenderer: Init, LoadModel, Reset, destruction,
// the setters, tracking data, output buffers and Compress. Init and LoadModel only append a named
// task and an "end" marker; one worker runs the tasks in order, and their results show through
// PendingModels and Render. Tests that inspect the queue first park the worker in a gate task,
// submit, look, open the gate and wait for idle before they read results. The access struct reads
// stored state that the public calls do not return. Reports go to a list shared under a mutex.
struct AvatarSimpleRendererTestAccess {
  static const AvatarViewState& View(const AvatarSimpleRenderer& r) { return r.viewState; }
  static const ISimpleRenderer::InitInfo& Info(const AvatarSimpleRenderer& r) { return r.initInfo; }
  static uint32_t BlendshapeMode(const AvatarSimpleRenderer& r) { return r.blendshapeMode.load(); }
  static bool AudioOnly(const AvatarSimpleRenderer& r) { return r.audioOnly.load(); }
  static uint32_t ThumbnailMode(const AvatarSimpleRenderer& r) { return r.thumbnailMode; }
};

namespace {

// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kValidationWatch = ::testing::AddGlobalTestEnvironment(new test_support::ValidationWatchEnvironment);

using Access = AvatarSimpleRendererTestAccess;
using Kind = WorkerTask::Kind;
using QueueEntry = SerialTaskQueue::Entry;

// Queues a task with its "end" marker, as a host submission does.
void Submit(AvatarSimpleRenderer& r, Kind kind, std::string name, std::function<void()> run) {
  r.TaskQueue().Append(WorkerTask{kind, std::move(name), std::move(run)});
}

using Gate = test_support::TaskGate;
using test_support::WaitUntil;

// Returns the outcome so that callers can ASSERT on it before they read what the worker wrote.
bool WaitIdle(AvatarSimpleRenderer& r) {
  return WaitUntil([&] { return r.IsIdle(); });
}

// Lists names in queue order. A task that is already running has left the queue, so the gate does
// not appear although it is a kModel task.
std::vector<std::string> ModelTaskNames(AvatarSimpleRenderer& r) {
  std::vector<std::string> names;
  for (const QueueEntry& e : r.TaskQueue().Queued()) {
    if (e.first == Kind::kModel) names.push_back(e.second);
  }
  return names;
}

size_t CountKind(AvatarSimpleRenderer& r, Kind kind) {
  size_t n = 0;
  for (const QueueEntry& e : r.TaskQueue().Queued()) n += e.first == kind;
  return n;
}

class RendererTest : public ::testing::Test {
 protected:
  // Holds the worker inside a gate task; the queue then holds only what the
  // test submits after it (plus the gate's own "end").
  void BlockWorker() {
    Submit(renderer, Kind::kModel, "gate", gate.Task());
    // Waits until the worker has really taken the gate. Before that it would still be queued as a
    // model task, where it would show up in the lists and Reset could drop it.
    gate.entered.wait();
  }
  // GoogleTest calls this after a failed ASSERT too, and before the members are destroyed. The
  // renderer's destructor waits for the running task, so a closed gate would block it forever.
  void TearDown() override {
    gate.Open();  // never leave the worker blocked
  }

  // Declared before the renderer and so destroyed after it, since the worker may use the gate
  // until the renderer is gone.
  Gate gate;
  AvatarSimpleRenderer renderer;
};

// The running task is no longer in the queue. Its "end" marker, which leaves only after the task
// has finished, is what keeps IsIdle false in the meantime.
TEST_F(RendererTest, IsIdleStaysFalseUntilTheSubmittedTaskHasFinished) {
  EXPECT_TRUE(renderer.IsIdle());
  BlockWorker();
  // The gate has left the queue, its "end" has not: the submission is not done.
  EXPECT_FALSE(renderer.IsIdle());
  EXPECT_EQ(renderer.TaskQueue().Queued(), (std::vector<QueueEntry>{{Kind::kEnd, "end"}}));
  EXPECT_EQ(renderer.Init({}), 0u);
  EXPECT_EQ(renderer.LoadModel("1", "a.gltf"), 0u);
  EXPECT_FALSE(renderer.IsIdle());
  gate.Open();
  ASSERT_TRUE(WaitIdle(renderer));
  EXPECT_TRUE(gate.finished.load());
  EXPECT_TRUE(renderer.TaskQueue().Queued().empty());
}

TEST_F(RendererTest, RenderAnswersNoDataUntilInitHasRunThenItsResult) {
  EXPECT_EQ(renderer.Render(0), kErrRenderNotReady);
  BlockWorker();
  EXPECT_EQ(renderer.Init({}), 0u);
  // Init has returned 0, but its task still waits behind the gate, so Render must go on answering
  // that it is not ready.
  EXPECT_EQ(renderer.Render(0), kErrRenderNotReady);
  gate.Open();
  ASSERT_TRUE(WaitIdle(renderer));
  // The engine exists now; with no model loaded every frame says so.
  for (uint32_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(renderer.Render(frame % 2), kErrRenderNoModel);
  }
  // A second Init runs again and publishes again.
  EXPECT_EQ(renderer.Init({}), 0u);
  ASSERT_TRUE(WaitIdle(renderer));
  EXPECT_EQ(renderer.Render(0), kErrRenderNoModel);
}

TEST_F(RendererTest, LoadModelDropsQueuedLoadsOfTheSameTypeOnly) {
  BlockWorker();
  ASSERT_EQ(renderer.LoadModel("1", "a.gltf"), 0u);
  ASSERT_EQ(renderer.LoadModel("2", "x.gltf"), 0u);
  ASSERT_EQ(renderer.LoadModel("1", "b.gltf"), 0u);
  ASSERT_EQ(renderer.LoadModel("1", "c.gltf"), 0u);
  // The queue of loads goes from a, to a x, to x b, to x c. The surviving load of type "1" stands
  // where it was last submitted, which is behind "2".
  EXPECT_EQ(ModelTaskNames(renderer), (std::vector<std::string>{"2", "1"}));
  // Every submission keeps its "end", dropped or not: gate + four loads.
  EXPECT_EQ(CountKind(renderer, Kind::kEnd), 5u);
  gate.Open();
  ASSERT_TRUE(WaitIdle(renderer));

  const AvatarSimpleRenderer::ModelMap pending = renderer.PendingModels();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending.at("1")->path, "c.gltf");
  EXPECT_EQ(pending.at("2")->path, "x.gltf");
  for (const auto& [type, param] : pending) {
    SCOPED_TRACE(type);
    EXPECT_EQ(param->name, type);
    // loaded is 1 although the load failed. It says that the worker has dealt with the record, and
    // loadError says how it went.
    EXPECT_EQ(param->loaded.load(), 1);
    // No initialisation has created an engine context to load into.
    EXPECT_EQ(param->loadError, kErrLoadNoContext);
  }
}

// Queued loads are dropped by kind and name together. Matching the name alone would let a model
// type "init" delete the pending initialisation, and a type "end" delete the markers that IsIdle
// depends on.
TEST_F(RendererTest, ModelTypesSpelledInitOrEndLeaveInitialisationAndMarkersAlone) {
  BlockWorker();
  ASSERT_EQ(renderer.Init({}), 0u);
  ASSERT_EQ(renderer.LoadModel("init", "p.gltf"), 0u);
  ASSERT_EQ(renderer.LoadModel("end", "q.gltf"), 0u);
  ASSERT_EQ(renderer.LoadModel("init", "p2.gltf"), 0u);
  ASSERT_EQ(renderer.LoadModel("end", "q2.gltf"), 0u);
  EXPECT_EQ(CountKind(renderer, Kind::kInit), 1u);
  EXPECT_EQ(CountKind(renderer, Kind::kEnd), 6u);  // gate, init and four loads
  EXPECT_EQ(ModelTaskNames(renderer), (std::vector<std::string>{"init", "end"}));
  // Init was queued ahead of the loads, so they run with an engine context and get as far as
  // opening their files.
  gate.Open();
  ASSERT_TRUE(WaitIdle(renderer));
  const AvatarSimpleRenderer::ModelMap pending = renderer.PendingModels();
  EXPECT_EQ(pending.at("init")->path, "p2.gltf");
  EXPECT_EQ(pending.at("end")->path, "q2.gltf");
  // Neither file exists: the first model in type order reports its load failure.
  EXPECT_EQ(renderer.Render(0), kErrGltfReadFile);
}

TEST_F(RendererTest, EmptyNullOrZeroPathQueuesARemoval) {
  ASSERT_EQ(renderer.LoadModel("1", ""), 0u);
  ASSERT_EQ(renderer.LoadModel("2", "0"), 0u);
  ASSERT_EQ(renderer.LoadModel("3", nullptr), 0u);
  // The path is a real one, so this queues a load and not a removal, and the load fails for lack
  // of a context. The three removals above need none and finish with code 0.
  ASSERT_EQ(renderer.LoadModel(nullptr, "x.gltf"), 0u);
  ASSERT_TRUE(WaitIdle(renderer));
  const AvatarSimpleRenderer::ModelMap pending = renderer.PendingModels();
  for (const char* type : {"1", "2", "3"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(pending.count(type), 1u);
    EXPECT_EQ(pending.at(type)->path, "");
    EXPECT_EQ(pending.at(type)->loaded.load(), 1);
    EXPECT_EQ(pending.at(type)->loadError, 0u);
  }
  // A null type is the type "".
  ASSERT_EQ(pending.count(""), 1u);
  EXPECT_EQ(pending.at("")->loadError, kErrLoadNoContext);
}

TEST_F(RendererTest, ResetDropsQueuedLoadsKeepsInitAndWaitsForTheRunningTask) {
  BlockWorker();
  ASSERT_EQ(renderer.LoadModel("1", "a.gltf"), 0u);
  ASSERT_EQ(renderer.Init({}), 0u);
  ASSERT_EQ(renderer.LoadModel("2", "b.gltf"), 0u);

  // Atomic because the test thread reads it while the host thread is still running. The plain bool
  // below is read only after the join, which orders the two accesses.
  std::atomic<bool> resetReturned{false};
  bool gateFinishedWhenResetReturned = false;
  // Reset blocks until the gate opens, so it needs a thread of its own; called from the test
  // thread it would wait for a gate that nobody opens.
  std::thread host([&] {
    renderer.Reset();
    gateFinishedWhenResetReturned = gate.finished.load();
    resetReturned.store(true);
  });
  // Queued work goes at once; Reset itself waits for the gate.
  // EXPECT, not ASSERT: the host thread must be joined whatever happens.
  EXPECT_TRUE(WaitUntil([&] { return ModelTaskNames(renderer).empty(); }));
  // Both loads are gone with their markers, and so is the marker of the running gate. Init and its
  // own marker remain.
  EXPECT_EQ(renderer.TaskQueue().Queued(), (std::vector<QueueEntry>{{Kind::kInit, "init"}, {Kind::kEnd, "end"}}));
  EXPECT_FALSE(resetReturned.load());
  gate.Open();
  host.join();
  EXPECT_TRUE(gateFinishedWhenResetReturned);

  ASSERT_TRUE(WaitIdle(renderer));
  // The answer is "no model" and not "not ready", which shows that the Init kept by Reset has run.
  EXPECT_EQ(renderer.Render(0), kErrRenderNoModel);
  EXPECT_TRUE(renderer.PendingModels().empty());
}

TEST_F(RendererTest, ResetDiscardsLoadedModels) {
  ASSERT_EQ(renderer.LoadModel("1", "a.gltf"), 0u);
  ASSERT_EQ(renderer.LoadModel("2", ""), 0u);
  ASSERT_TRUE(WaitIdle(renderer));
  // A failed load and a removal both leave a record, so there are two for Reset to discard.
  ASSERT_EQ(renderer.PendingModels().size(), 2u);
  renderer.Reset();
  EXPECT_TRUE(renderer.PendingModels().empty());
  EXPECT_TRUE(renderer.IsIdle());
}

// Guards g_reports, so RecordReport can be called from whichever thread sends the report.
std::mutex g_reportMutex;
std::vector<std::string> g_reports;

void RecordReport(const char* text) {
  std::lock_guard<std::mutex> lock(g_reportMutex);
  g_reports.emplace_back(text);
}

TEST_F(RendererTest, ResetSendsItsReportOnlyToACallback) {
  {
    // The braces release the lock before the calls below. RecordReport takes the same mutex, so a
    // report sent by Reset while it is held here would deadlock.
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_reports.clear();
  }
  renderer.Reset();  // no Init yet: no callback, nothing to call
  // The callback is null here, so this Init followed by Reset must add nothing to the list.
  ASSERT_EQ(renderer.Init({16, 16, nullptr}), 0u);
  renderer.Reset();
  // Reset follows without waiting for the worker, and its report still arrives: Init stores the
  // callback on the calling thread.
  ASSERT_EQ(renderer.Init({16, 16, &RecordReport}), 0u);
  renderer.Reset();
  renderer.SetAudioOnly(true);
  renderer.Reset();
  std::lock_guard<std::mutex> lock(g_reportMutex);
  // Four resets give two reports. The first ran without an Init and the second with a null
  // callback. A model of -1 stands in the place of an index, and the mode follows SetAudioOnly.
  EXPECT_EQ(g_reports,
            (std::vector<std::string>{"3DAvatarMode=Video&3DAvatarModel=-1", "3DAvatarMode=Audio&3DAvatarModel=-1"}));
}

TEST(RendererLifetime, DestroyingRunsNoQueuedTaskAndWaitsForTheRunningOne) {
  Gate gate;
  std::atomic<bool> queuedTaskRan{false};
  auto renderer = std::make_unique<AvatarSimpleRenderer>();
  Submit(*renderer, Kind::kModel, "gate", gate.Task());
  gate.entered.wait();
  Submit(*renderer, Kind::kModel, "flag", [&] { queuedTaskRan.store(true); });
  ASSERT_EQ(renderer->Init({}), 0u);
  ASSERT_EQ(renderer->LoadModel("1", "a.gltf"), 0u);

  std::atomic<bool> destroyed{false};
  bool gateFinishedWhenDestroyed = false;
  // The queue is still there while the destructor waits for the worker.
  SerialTaskQueue& queue = renderer->TaskQueue();
  std::thread host([&] {
    renderer.reset();
    gateFinishedWhenDestroyed = gate.finished.load();
    destroyed.store(true);
  });
  // The gate opens only once the destructor has stopped the queue, so the
  // queued task would run only if stopping let it.
  for (int i = 0; i < 10000 && !queue.Stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(queue.Stopping());
  // Gives a destructor that does not wait time to return and be caught by the next check. A
  // correct one is still blocked by the gate, so the delay cannot fail it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed.load());
  gate.Open();
  host.join();
  EXPECT_TRUE(gateFinishedWhenDestroyed);
  // The flag task was queued before the stop and dropped by it. It would have run if the
  // destructor had drained the queue.
  EXPECT_FALSE(queuedTaskRan.load());
}

TEST(RendererTaskBody, ExceptionsBecomeCodes) {
  struct Case {
    const char* what;
    std::function<uint32_t()> body;
    uint32_t expected;
  };
  // The throwing bodies need a written return type: a lambda that only throws returns void, which
  // does not convert to a function returning uint32_t. The thrown int is no std::exception and so
  // reaches the most general handler.
  const Case cases[] = {
      {"returns", [] { return 7u; }, 7u},
      {"bad_alloc", []() -> uint32_t { throw std::bad_alloc(); }, kErrLoadTaskNoMem},
      {"runtime_error", []() -> uint32_t { throw std::runtime_error("x"); }, kErrLoadTaskUnknown},
      {"int", []() -> uint32_t { throw 3; }, kErrLoadTaskUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AvatarSimpleRenderer::CodeOfTaskBody(kErrLoadTaskNoMem, kErrLoadTaskUnknown, c.body), c.expected);
  }
}

// An exception that leaves a thread's function ends the process. The Init behind the two throwing
// tasks shows that the worker outlives both and goes on with the queue.
TEST_F(RendererTest, ATaskThatThrowsDoesNotEndTheWorker) {
  Submit(renderer, Kind::kModel, "throws", [] { throw std::runtime_error("task failed"); });
  Submit(renderer, Kind::kModel, "no memory", [] { throw std::bad_alloc(); });
  ASSERT_EQ(renderer.Init({}), 0u);
  ASSERT_TRUE(WaitIdle(renderer));
  EXPECT_EQ(renderer.Render(0), kErrRenderNoModel);
}

TEST_F(RendererTest, InitRecordsTheSizeAndTheRecord) {
  const ISimpleRenderer::InitInfo info{640, 360, &RecordReport};
  ASSERT_EQ(renderer.Init(info), 0u);
  // Read with no wait after Init, so the size has to be recorded by the call itself and not by its
  // task.
  EXPECT_EQ(Access::View(renderer).requestedWidth, 640u);
  EXPECT_EQ(Access::View(renderer).requestedHeight, 360u);
  EXPECT_EQ(Access::Info(renderer).width, 640u);
  EXPECT_EQ(Access::Info(renderer).report, &RecordReport);
  EXPECT_EQ(renderer.SetSize(320, 240), 0u);
  EXPECT_EQ(Access::View(renderer).requestedWidth, 320u);
  EXPECT_EQ(Access::View(renderer).requestedHeight, 240u);
  // The size the host asked for at Init stays the current one until Render adopts the new one.
  EXPECT_EQ(Access::Info(renderer).width, 640u);
}

TEST_F(RendererTest, SettersStoreTheirValues) {
  EXPECT_EQ(Access::BlendshapeMode(renderer), 0u);
  EXPECT_FALSE(Access::AudioOnly(renderer));
  EXPECT_EQ(Access::ThumbnailMode(renderer), 0u);
  // No wait is needed between setting and reading, since the setters store their values on the
  // calling thread.
  renderer.SetBlendshapeMode(1);
  renderer.SetAudioOnly(true);
  renderer.SetThumbnailMode(2);
  renderer.SetBackgroundColor(10, 20, 30);  // no context: no effect, nothing to check but no harm
  EXPECT_EQ(Access::BlendshapeMode(renderer), 1u);
  EXPECT_TRUE(Access::AudioOnly(renderer));
  EXPECT_EQ(Access::ThumbnailMode(renderer), 2u);
  renderer.SetAudioOnly(false);
  EXPECT_FALSE(Access::AudioOnly(renderer));
}

// A record with a distinct value in every float, so a field copied from the
// wrong place shows.
ISimpleRenderer::TrackingData DistinctRecord() {
  ISimpleRenderer::TrackingData data;
  // Clears the padding and the integer fields as well, so the record has no indeterminate bytes.
  std::memset(&data, 0, sizeof(data));
  data.rotation = 90;
  float* floats = data.eyeMatrix;  // eyeMatrix .. weights are consecutive floats
  // Seven 4 x 4 matrices take 112 floats and the weights 100 more, so the values run from 1 to
  // 212. This relies on the field order of the record: a field added in between would shift the
  // values and need a new count.
  for (int i = 0; i < 16 * 7 + 100; ++i) floats[i] = static_cast<float>(i + 1);
  data.weightCount = 100;
  for (uint32_t i = 0; i < 10; ++i) data.animationCommands[i] = i % 5;
  return data;
}

// Compares bytes, with no tolerance, because a copied matrix must be identical to its source.
bool SameMatrix(const Mat4& m, const float* expected) { return std::memcmp(m.m, expected, sizeof(m.m)) == 0; }

TEST_F(RendererTest, TrackingDataIsCopiedFieldByField) {
  const AvatarViewState& vs = Access::View(renderer);
  EXPECT_EQ(vs.rotation, 0u);
  EXPECT_TRUE(SameMatrix(vs.cameraView, Mat4::Identity().m));
  EXPECT_TRUE(SameMatrix(vs.leftEye, Mat4::Identity().m));
  EXPECT_TRUE(vs.headPose.empty());
  EXPECT_TRUE(vs.channelWeights.empty());
  EXPECT_TRUE(vs.animationCommands.empty());

  ISimpleRenderer::TrackingData data = DistinctRecord();
  renderer.SetTrackingData(&data);
  // Keeps the values for the checks before the record is overwritten. Had the renderer stored a
  // pointer to the record, the fields would now show the 0xFF pattern.
  const ISimpleRenderer::TrackingData sent = data;
  std::memset(&data, 0xFF, sizeof(data));  // the host reuses its record

  EXPECT_EQ(vs.rotation, 90u);
  EXPECT_TRUE(SameMatrix(vs.leftEye, sent.eyeMatrix));
  // Both eyes take the same matrix, as the record carries only one.
  EXPECT_TRUE(SameMatrix(vs.rightEye, sent.eyeMatrix));
  EXPECT_TRUE(SameMatrix(vs.cameraView, sent.cameraViewMatrix));
  ASSERT_EQ(vs.headPose.size(), 2u);
  // In this map key 1 holds the neck pose and key 2 the spine pose.
  EXPECT_TRUE(SameMatrix(vs.headPose.at(1), sent.neckPoseMatrix));
  EXPECT_TRUE(SameMatrix(vs.headPose.at(2), sent.spinePoseMatrix));
  EXPECT_EQ(vs.channelWeights, std::vector<float>(sent.weights, sent.weights + 100));
  EXPECT_EQ(vs.animationCommands, std::vector<uint32_t>(sent.animationCommands, sent.animationCommands + 10));

  renderer.SetTrackingData(nullptr);  // changes nothing
  EXPECT_EQ(vs.rotation, 90u);
  EXPECT_EQ(vs.channelWeights.size(), 100u);
}

TEST_F(RendererTest, WeightCountIsClampedToTheArray) {
  struct Case {
    int32_t count;
    size_t copied;
  };
  // Counts are limited to the range 0 to 100: 101 and INT32_MAX copy 100 weights, -1 and INT32_MIN
  // copy none.
  const Case cases[] = {{0, 0},     {1, 1},     {52, 52}, {66, 66},       {100, 100},
                        {101, 100}, {150, 100}, {-1, 0},  {INT32_MIN, 0}, {INT32_MAX, 100}};
  ISimpleRenderer::TrackingData data = DistinctRecord();
  const AvatarViewState& vs = Access::View(renderer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    data.weightCount = c.count;
    renderer.SetTrackingData(&data);
    // The size must match exactly, so the weights are replaced on each call and not appended:
    // after the 100 copied for 150, a count of -1 leaves the vector empty.
    EXPECT_EQ(vs.channelWeights, std::vector<float>(data.weights, data.weights + c.copied));
    EXPECT_EQ(vs.animationCommands.size(), 10u);
  }
}

TEST_F(RendererTest, GetOutputBufferRejectsNullOutPointers) {
  PlaneView view;
  uint32_t x = 7, y = 9;
  struct Case {
    PlaneView* view;
    uint32_t* x;
    uint32_t* y;
  };
  const Case cases[] = {{nullptr, &x, &y}, {&view, nullptr, &y}, {&view, &x, nullptr}, {nullptr, nullptr, nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(renderer.GetOutputBuffer(c.view, c.x, c.y), kErrOutputNullArg);
  }
  // A rejected call leaves the other outputs alone, even those whose pointers were valid.
  EXPECT_EQ(x, 7u);
  EXPECT_EQ(y, 9u);
}

TEST_F(RendererTest, GetOutputBufferBeforeAnyFrameHasNoData) {
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    renderer.SetThumbnailMode(mode);
    PlaneView view;
    // A pointer that is not null, so the check below can tell a cleared plane from one never
    // written.
    view.planes[0] = reinterpret_cast<uint8_t*>(&view);  // must be overwritten
    uint32_t x = 5, y = 5;
    // Unlike a call with a null argument, this one writes its outputs: planes, width and both
    // coordinates are zeroed along with the error code.
    EXPECT_EQ(renderer.GetOutputBuffer(&view, &x, &y), kErrOutputNoData);
    for (uint8_t* plane : view.planes) EXPECT_EQ(plane, nullptr);
    EXPECT_EQ(view.width, 0u);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
  }
}

TEST_F(RendererTest, OperationsThatNeedTheEngineAnswerWithCodes) {
  // A request needs no engine: it only records state and queues work.
  EXPECT_EQ(renderer.LoadModelFromJson(nullptr), 0u);
  EXPECT_EQ(renderer.LoadModelFromJson("{\"model\": []}"), 0u);
  EXPECT_EQ(renderer.ResetPose(), 0u);
}

TEST_F(RendererTest, CompressForwardsToTheCompressor) {
  uint8_t* out = nullptr;
  uint32_t outLength = 0;
  const uint8_t source[64] = {1, 2, 3};
  EXPECT_EQ(renderer.Compress(nullptr, &outLength, source, sizeof(source)), kErrCompressInvalidArg);
  EXPECT_EQ(renderer.Compress(&out, &outLength, nullptr, 4), kErrCompressInvalidArg);
  EXPECT_EQ(renderer.Compress(&out, &outLength, source, 0), kErrCompressInvalidArg);
  ASSERT_EQ(renderer.Compress(&out, &outLength, source, sizeof(source)), 0u);
  ASSERT_NE(out, nullptr);
  EXPECT_GT(outLength, 2u);
  EXPECT_EQ(out[0], 0x78);  // zlib header
  // The output buffer belongs to the caller, who releases it with free.
  std::free(out);
}

}  // namespace
}  // namespace brx
