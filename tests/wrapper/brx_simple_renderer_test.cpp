// The host calls the renderer through its virtual table and fills the two
// records byte for byte, so both are checked here at the binary level.

#include "engine/wrapper/brx_simple_renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace brx {
namespace {

std::vector<std::string> g_calls;

// Every override only records its name and never touches its arguments, so a
// call through the wrong slot records the wrong name instead of crashing.
class Recorder : public ISimpleRenderer {
 public:
  ~Recorder() override { g_calls.push_back("~ISimpleRenderer"); }
  uint32_t Init(const InitInfo&) override { return Note("Init"); }
  uint32_t SetSize(uint32_t, uint32_t) override { return Note("SetSize"); }
  uint32_t LoadModel(const char*, const char*) override { return Note("LoadModel"); }
  uint32_t LoadModelFromJson(const char*) override { return Note("LoadModelFromJson"); }
  void Reset() override { Note("Reset"); }
  void SetTrackingData(const TrackingData*) override { Note("SetTrackingData"); }
  void SetBackgroundColor(uint8_t, uint8_t, uint8_t) override { Note("SetBackgroundColor"); }
  void SetBlendshapeMode(uint32_t) override { Note("SetBlendshapeMode"); }
  void SetAudioOnly(bool) override { Note("SetAudioOnly"); }
  void SetThumbnailMode(uint32_t) override { Note("SetThumbnailMode"); }
  bool IsIdle() override { return Note("IsIdle") != 0; }
  uint32_t Render(uint32_t) override { return Note("Render"); }
  uint32_t GetOutputBuffer(PlaneView*, uint32_t*, uint32_t*) override { return Note("GetOutputBuffer"); }
  uint32_t ResetPose() override { return Note("ResetPose"); }
  uint32_t Compress(uint8_t**, uint32_t*, const uint8_t*, uint32_t) override { return Note("Compress"); }

 private:
  static uint32_t Note(const char* name) {
    g_calls.push_back(name);
    return 1;
  }
};

using Slot = void*;

// The entry at `index` of the object's virtual table, as a host sees it.
Slot VirtualSlot(ISimpleRenderer* object, size_t index) {
  Slot* table = nullptr;
  std::memcpy(&table, static_cast<const void*>(object), sizeof(table));
  return table[index];
}

template <typename Fn>
Fn As(Slot slot) {
  Fn fn;
  static_assert(sizeof(fn) == sizeof(slot));
  std::memcpy(&fn, &slot, sizeof(fn));
  return fn;
}

struct SlotCase {
  size_t slot;
  const char* name;
  void (*call)(Slot slot, ISimpleRenderer* self);
};

using R = ISimpleRenderer;

const SlotCase kSlots[] = {
    {2, "Init", [](Slot s, R* p) { As<uint32_t (*)(R*, const R::InitInfo&)>(s)(p, R::InitInfo{}); }},
    {3, "SetSize", [](Slot s, R* p) { As<uint32_t (*)(R*, uint32_t, uint32_t)>(s)(p, 1, 2); }},
    {4, "LoadModel", [](Slot s, R* p) { As<uint32_t (*)(R*, const char*, const char*)>(s)(p, "1", "m"); }},
    {5, "LoadModelFromJson", [](Slot s, R* p) { As<uint32_t (*)(R*, const char*)>(s)(p, "{}"); }},
    {6, "Reset", [](Slot s, R* p) { As<void (*)(R*)>(s)(p); }},
    {7, "SetTrackingData", [](Slot s, R* p) { As<void (*)(R*, const R::TrackingData*)>(s)(p, nullptr); }},
    {8, "SetBackgroundColor", [](Slot s, R* p) { As<void (*)(R*, uint8_t, uint8_t, uint8_t)>(s)(p, 1, 2, 3); }},
    {9, "SetBlendshapeMode", [](Slot s, R* p) { As<void (*)(R*, uint32_t)>(s)(p, 1); }},
    {10, "SetAudioOnly", [](Slot s, R* p) { As<void (*)(R*, bool)>(s)(p, true); }},
    {11, "SetThumbnailMode", [](Slot s, R* p) { As<void (*)(R*, uint32_t)>(s)(p, 1); }},
    {12, "IsIdle", [](Slot s, R* p) { As<bool (*)(R*)>(s)(p); }},
    {13, "Render", [](Slot s, R* p) { As<uint32_t (*)(R*, uint32_t)>(s)(p, 0); }},
    {14, "GetOutputBuffer",
     [](Slot s, R* p) { As<uint32_t (*)(R*, PlaneView*, uint32_t*, uint32_t*)>(s)(p, nullptr, nullptr, nullptr); }},
    {15, "ResetPose", [](Slot s, R* p) { As<uint32_t (*)(R*)>(s)(p); }},
    {16, "Compress",
     [](Slot s, R* p) {
       As<uint32_t (*)(R*, uint8_t**, uint32_t*, const uint8_t*, uint32_t)>(s)(p, nullptr, nullptr, nullptr, 0);
     }},
};

TEST(SimpleRendererInterface, EveryOperationSitsInItsSlot) {
  Recorder recorder;
  for (const SlotCase& c : kSlots) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(c.slot) + " " + c.name);
    g_calls.clear();
    c.call(VirtualSlot(&recorder, c.slot), &recorder);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], c.name);
  }
  g_calls.clear();
}

TEST(SimpleRendererInterface, SlotZeroDestroysAndSlotOneAlsoFrees) {
  // Slot 0 destroys without freeing: run it on an object in our own storage.
  alignas(Recorder) unsigned char storage[sizeof(Recorder)];
  Recorder* inPlace = new (storage) Recorder;
  g_calls.clear();
  As<void (*)(R*)>(VirtualSlot(inPlace, 0))(inPlace);
  EXPECT_EQ(g_calls, std::vector<std::string>{"~ISimpleRenderer"});

  // Slot 1 is what DestroySimpleRenderer uses; the allocator checks of the
  // sanitizer builds catch it when it frees the wrong way or not at all.
  R* onHeap = new Recorder;
  g_calls.clear();
  As<void (*)(R*)>(VirtualSlot(onHeap, 1))(onHeap);
  EXPECT_EQ(g_calls, std::vector<std::string>{"~ISimpleRenderer"});
  g_calls.clear();
}

TEST(SimpleRendererInterface, InitInfoBytesAsTheHostWritesThem) {
  unsigned char bytes[16] = {};
  const uint32_t width = 640, height = 360;
  ReportCallback report = [](const char*) {};
  std::memcpy(bytes + 0, &width, 4);
  std::memcpy(bytes + 4, &height, 4);
  std::memcpy(bytes + 8, &report, 8);
  ISimpleRenderer::InitInfo info;
  static_assert(sizeof(info) == sizeof(bytes));
  std::memcpy(&info, bytes, sizeof(bytes));
  EXPECT_EQ(info.width, 640u);
  EXPECT_EQ(info.height, 360u);
  EXPECT_EQ(info.report, report);
}

TEST(SimpleRendererInterface, TrackingDataBytesAsTheHostWritesThem) {
  // Each field gets a marker at the byte offset the host uses for it.
  struct FieldCase {
    size_t offset;
    float first;  // first float of a matrix or weight array
  };
  const FieldCase matrices[] = {{4, 1.0f},   {68, 2.0f},  {132, 3.0f}, {196, 4.0f},
                                {260, 5.0f}, {324, 6.0f}, {388, 7.0f}, {452, 8.0f}};
  unsigned char bytes[896] = {};
  const uint32_t rotation = 270;
  const int32_t count = 52;
  const uint32_t lastCommand = 4;
  std::memcpy(bytes, &rotation, 4);
  for (const FieldCase& f : matrices) std::memcpy(bytes + f.offset, &f.first, 4);
  std::memcpy(bytes + 852, &count, 4);
  std::memcpy(bytes + 856 + 9 * 4, &lastCommand, 4);

  ISimpleRenderer::TrackingData data;
  static_assert(sizeof(data) == sizeof(bytes));
  std::memcpy(&data, bytes, sizeof(bytes));
  EXPECT_EQ(data.rotation, 270u);
  EXPECT_EQ(data.eyeMatrix[0], 1.0f);
  EXPECT_EQ(data.spareMatrix0[0], 2.0f);
  EXPECT_EQ(data.spareMatrix1[0], 3.0f);
  EXPECT_EQ(data.cameraViewMatrix[0], 4.0f);
  EXPECT_EQ(data.spareMatrix2[0], 5.0f);
  EXPECT_EQ(data.neckPoseMatrix[0], 6.0f);
  EXPECT_EQ(data.spinePoseMatrix[0], 7.0f);
  EXPECT_EQ(data.weights[0], 8.0f);
  EXPECT_EQ(data.weightCount, 52);
  EXPECT_EQ(data.animationCommands[9], 4u);
}

}  // namespace
}  // namespace brx
