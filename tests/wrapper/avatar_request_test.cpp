// test-labels: threads
//
// JSON requests without an engine: what each member changes in the request
// state, which parts are loaded or removed, the usage texts, texture
// decoding on the worker, pose-preset and "ecTF" files, and hostile text.
// Model loads without an engine still pass through the worker, so the state
// each one hands over (its path, or none for a removal) tells what was asked.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "engine/importer/ectf_loader.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/file.h"
#include "engine/util/pixel_format.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/human_json_reader.h"
#include "samples/common/gltf_builder.h"
#include "tests/support/scratch_dir.h"

namespace brx {

// Sends JSON request texts to a renderer that never gets an Init and checks what they leave
// behind: stored entries, colours, effects, presets, view fields and report texts. The fixture's
// Send passes a text to LoadModelFromJson and then polls until the worker is idle, so later reads
// of pending models and decoded images see finished work. The texture test has to look in between,
// so it calls LoadModelFromJson directly and holds the worker with latches. The access struct
// writes the report callback straight into the stored init record, because Init, the usual way in,
// would also create an engine. Reports collect in one global list that SetUp empties.
struct AvatarSimpleRendererTestAccess {
  using R = AvatarSimpleRenderer;
  static AvatarViewState& View(R& r) { return r.viewState; }
  static uint8_t BuildAvatar(R& r) { return r.buildAvatar.load(); }
  static void SetReport(R& r, ReportCallback cb) { r.initInfo.report = cb; }
};

namespace {

using Access = AvatarSimpleRendererTestAccess;
using Kind = WorkerTask::Kind;

// Queues a task of the test's own with its "end" marker.
void Submit(AvatarSimpleRenderer& r, std::function<void()> run) {
  // The kind is kTexture because a model load drops queued kModel tasks of its own type, and the
  // name "gate" keeps these tasks apart from texture tasks named after a part type.
  r.TaskQueue().Append(WorkerTask{Kind::kTexture, "gate", std::move(run)});
}

// Global because the callback receives nothing but the text, which leaves no way to hand it a
// fixture.
std::vector<std::string> g_reports;
// Copies the characters, so the caller's buffer need not outlive the call.
void Report(const char* text) { g_reports.emplace_back(text); }

class Requests : public ::testing::Test {
 protected:
  void SetUp() override { g_reports.clear(); }
  // Runs before the members are destroyed. Work still pending after the deadline becomes a test
  // failure here instead of going unnoticed.
  void TearDown() override { EXPECT_TRUE(WaitIdle()); }

  // Polls every millisecond and gives up after 20 seconds, so a stuck worker fails a test instead
  // of hanging the run. The steady clock keeps the deadline independent of changes to the system
  // time.
  bool WaitIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!r_.IsIdle()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Returns the code of the call itself. What goes wrong later on the worker does not show in it:
  // a model load without an engine still gives 0 here. The wait is an EXPECT because the ASSERT
  // macros cannot be used in a function that returns a value.
  uint32_t Send(const std::string& json) {
    const uint32_t code = r_.LoadModelFromJson(json.c_str());
    EXPECT_TRUE(WaitIdle());
    return code;
  }
  // Gives null for a type that no model task has handled. Tests compare the returned pointers: the
  // same pointer means no new load or removal ran for the type, a different one means the worker
  // handed over a new record. Holding the old pointer also keeps its memory in use, so a new
  // record cannot turn up at the same address and look unchanged.
  std::shared_ptr<AvatarSimpleRenderer::AvatarParam> PendingOf(const std::string& type) {
    auto pending = r_.PendingModels();
    auto it = pending.find(type);
    return it == pending.end() ? nullptr : it->second;
  }

  // Declared before r_ and so destroyed after it. The renderer's destructor waits for the running
  // task, so dir_ outlives any task still reading a file from it.
  brx::test_support::ScratchDir dir_{"brx_request_"};
  AvatarSimpleRenderer r_;
};

// A 2 x 3 PNG of 0x7f in every sample: RGBA, or 8-bit gray.
std::string TinyPng(bool gray = false) {
  // PNG stores its integers with the most significant byte first.
  auto be32 = [](std::string& out, uint32_t v) {
    for (int s : {24, 16, 8, 0}) out += static_cast<char>((v >> s) & 0xFF);
  };
  // The length field counts the data only, while the checksum covers the type and the data. For
  // the empty IEND chunk the length is 0 and the checksum is taken over the four type letters.
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    be32(out,
         static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string header;
  be32(header, 2);
  be32(header, 3);
  // Bit depth 8, colour type 0 for gray or 6 for RGBA, then compression, filter and interlace
  // method, all 0. The explicit length 5 is needed because the literals contain zero bytes, where
  // a plain conversion to a string would stop.
  header += gray ? std::string("\x08\x00\x00\x00\x00", 5) : std::string("\x08\x06\x00\x00\x00", 5);
  std::string raw;
  // Each row starts with a filter byte of 0, meaning unfiltered. Two pixels then take 2 bytes in
  // gray or 8 in RGBA, so the three rows make 9 or 27 bytes.
  for (int row = 0; row < 3; ++row) raw += std::string(1, '\0') + std::string(gray ? 2 : 8, '\x7f');
  // This is only an upper bound. compress replaces size with the length it really wrote, and the
  // resize cuts off the unused tail, which would otherwise end up inside the IDAT chunk.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

std::string Entry(const std::string& type, const std::string& index, const std::string& dataType,
                  const std::string& path) {
  // Values are pasted in without JSON escaping, so they must not contain quotes or backslashes. In
  // these tests data_type "0" is a model, "1" a texture, "2" a pose preset and "3" an "ecTF" file.
  return R"({"type": ")" + type + R"(", "index": ")" + index + R"(", "data_type": ")" + dataType + R"(", "path": ")" +
         path + R"("})";
}

TEST_F(Requests, HostileTextNeverFailsOrCrashes) {
  // The brackets are never closed. A parser that recursed once per level could run out of stack at
  // this depth.
  std::string deep(200000, '[');
  std::string huge = R"({"model": [)";
  // The types k0 to k19999 are all different, so each entry must be stored under its own key for
  // the count below to come out.
  for (int i = 0; i < 20000; ++i) huge += (i ? "," : "") + Entry("k" + std::to_string(i), "1", "9", "");
  huge += "]}";
  // First come texts that are no object or do not parse, then one behind a UTF-8 byte order mark,
  // then single members of the wrong type. The value 1e300 is a valid JSON number but fits neither
  // a float nor a 32-bit integer, so it tests the conversion of colour channels.
  const char* texts[] = {"",
                         "null",
                         "[]",
                         "42",
                         "\"text\"",
                         "{",
                         "{\"a\": }",
                         "\xEF\xBB\xBF{}",
                         R"({"active": 5})",
                         R"({"active": {"type": 4}})",
                         R"({"modelIndex": 7})",
                         R"({"attribute": 3})",
                         R"({"attribute": {"controller": [1]}})",
                         R"({"attribute": {"controller": {"a": "x", "b": null, "c": {}}}})",
                         R"({"colorReplacing": 5})",
                         R"({"colorReplacing": [5, null]})",
                         R"({"colorReplacing": [{"destinationColor": [1e300, -1e300, 3.7]}]})",
                         R"({"effect": "x"})",
                         R"({"effect": [1, [], null]})",
                         R"({"model": [1, null, "x", [], {"type": 5, "index": [], "data_type": {}}]})",
                         R"({"model": [{"type": "t", "index": "1", "data_type": "00", "path": "p"}]})"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Send(text), 0u);
  }
  // Called directly because Send takes a std::string, which must not be built from a null pointer.
  EXPECT_EQ(r_.LoadModelFromJson(nullptr), 0u);
  EXPECT_EQ(Send(deep), 0u);
  EXPECT_EQ(Send(huge), 0u);
  // Exactly 20000 also shows that a "model" array replaces the stored set: the type "t" from the
  // last of the short texts is gone.
  EXPECT_EQ(r_.Requests().Entries().size(), 20000u);
  // Wrong types count as absent, so the odd entries above were stored under "".
  EXPECT_EQ(Send(R"({"model": []})"), 0u);
  EXPECT_TRUE(r_.Requests().Entries().empty());
  // The last request had no "attribute", which leaves no controller values.
  EXPECT_TRUE(r_.Requests().ControllerValues().empty());
}

// Calls the readers directly because LoadModelFromJson does not pass the colour codes on: a
// malformed "colorReplacing" still gives 0 there.
TEST_F(Requests, ReadersReportTheirCodes) {
  rapidjson::Document doc;
  doc.Parse(R"({"a": {"type": "x"}, "b": [{"type": "1", "destinationColor": [1, 2]}],
                "c": [{"type": "1", "destinationColor": [1, 2, "3"]}], "d": [{"type": "1"}]})");
  std::vector<HumanJson> entries;
  std::vector<ColorRequest> colors;
  EXPECT_EQ(ParseHumanJsonArray(doc["a"], &entries), kRequestNotArray);
  EXPECT_EQ(ParseColorRequestArray(doc["a"], &colors), kRequestNotArray);
  EXPECT_EQ(ParseColorRequestArray(doc["b"], &colors), kRequestBadColor);
  EXPECT_EQ(ParseColorRequestArray(doc["c"], &colors), kRequestBadColor);
  // Makes the count below depend on "d" alone, whatever the failed reads left in the vector.
  colors.clear();
  // A missing destinationColor is accepted and reads as zero, unlike one that is present with two
  // numbers or with a string among them.
  EXPECT_EQ(ParseColorRequestArray(doc["d"], &colors), 0);
  ASSERT_EQ(colors.size(), 1u);
  EXPECT_EQ(colors[0].destinationColor[0], 0);
  std::string type;
  ParseActiveEntry(doc["a"], &type);
  EXPECT_EQ(type, "x");
}

// A wrong type for "model" fails the whole request, while "effect" and "colorReplacing" of a wrong
// type are passed over with code 0. A null counts as present, so it fails just like an object.
TEST_F(Requests, ModelNotAnArrayFailsWithItsCodeAndSendsNoReport) {
  Access::SetReport(r_, Report);
  for (const char* text : {R"({"modelIndex": "3", "model": {}})", R"({"modelIndex": "3", "model": null})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Send(text), kErrRequestModelNotArray);
  }
  // Pins the composed value, made of an error kind, a source id and the number 381, so that a
  // change to any of the three shows up here.
  EXPECT_EQ(kErrRequestModelNotArray, MakeError(BRX_ERR_INVALID_DATA, src::kWrapperAvatarSimpleRenderer, 381));
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(Requests, ActiveSelectsTheCameraAndIgnoresTheRest) {
  // The "model" object would fail a normal request with kErrRequestModelNotArray. The result 0
  // shows that nothing beyond "active" is looked at.
  EXPECT_EQ(Send(R"({"active": {"type": "4"}, "modelIndex": "9", "model": {}, "effect": []})"), 0u);
  EXPECT_EQ(Access::View(r_).activeType, "4");
  EXPECT_EQ(Access::View(r_).modelIndex, "");
  EXPECT_TRUE(r_.Requests().Effects().empty());
  // An "active" object without a type leaves the selected camera at "4" but still keeps
  // "modelIndex" from being applied.
  EXPECT_EQ(Send(R"({"active": {}, "modelIndex": "9"})"), 0u);
  EXPECT_EQ(Access::View(r_).activeType, "4");
  EXPECT_EQ(Access::View(r_).modelIndex, "");
  EXPECT_EQ(Send(R"({"active": {"type": "5"}})"), 0u);
  EXPECT_EQ(Access::View(r_).activeType, "5");
  // Present but not an object: still a camera request, one without a type.
  EXPECT_EQ(Send(R"({"active": null, "modelIndex": "9"})"), 0u);
  EXPECT_EQ(Access::View(r_).modelIndex, "");
}

TEST_F(Requests, ModelIndexSetsBuildModeAndResetsTheViewsOnlyWhenItChanges) {
  // A reference to the live state, so each check below sees what the latest request did.
  AvatarViewState& vs = Access::View(r_);
  // The requests here only ever raise this flag, so the test lowers it before each step that has
  // to show whether it was raised again.
  vs.modelIndexChanged = 0;
  EXPECT_EQ(Send(R"({"modelIndex": "11_0"})"), 0u);
  // In this test "11_0" turns the build flag on and "12" turns it off again.
  EXPECT_EQ(Access::BuildAvatar(r_), 1);
  EXPECT_EQ(vs.modelIndex, "11_0");
  EXPECT_EQ(vs.modelIndexChanged, 1);
  vs.modelIndexChanged = 0;
  // Neither value is the one a reset gives (-1 for progress, 0.05 for step), so the checks can
  // tell views left alone from views that were reset.
  vs.horizontalPreset.progress = 0.5f;
  vs.verticalPreset.step = 0.5f;
  EXPECT_EQ(Send(R"({"modelIndex": "11_0"})"), 0u);
  EXPECT_EQ(vs.modelIndexChanged, 0);
  EXPECT_EQ(vs.horizontalPreset.progress, 0.5f);
  EXPECT_EQ(Send(R"({"modelIndex": "12"})"), 0u);
  EXPECT_EQ(Access::BuildAvatar(r_), 0);
  EXPECT_EQ(vs.modelIndexChanged, 1);
  EXPECT_EQ(vs.horizontalPreset.progress, -1.0f);
  EXPECT_EQ(vs.verticalPreset.step, 0.05f);
  // Absent: nothing changes.
  EXPECT_EQ(Send(R"({"modelIndex": 11})"), 0u);
  EXPECT_EQ(vs.modelIndex, "12");
}

TEST_F(Requests, ControllerValuesFollowEachRequest) {
  // The key "a" appears twice and the later value 2 wins. The string under "c" is skipped without
  // failing the request.
  EXPECT_EQ(Send(R"({"attribute": {"controller": {"a": 0.5, "b": -1, "c": "x", "a": 2}}})"), 0u);
  const std::map<std::string, float> expected{{"a", 2.0f}, {"b", -1.0f}};
  EXPECT_EQ(r_.Requests().ControllerValues(), expected);
  // An "attribute" without "controller" clears the values too; they are not carried over from the
  // request before.
  EXPECT_EQ(Send(R"({"attribute": {}})"), 0u);
  EXPECT_TRUE(r_.Requests().ControllerValues().empty());
}

// Each step sends a whole "model" array and compares record pointers from before and after. Only
// the index and data_type of an entry are compared with the stored ones, which is why a changed
// path alone loads nothing.
TEST_F(Requests, PartsAreLoadedOnlyWhenTheirIndexOrKindChanges) {
  const std::string two = R"({"model": [)" + Entry("1", "a", "0", "p1") + "," + Entry("2", "b", "0", "p2") + "]}";
  ASSERT_EQ(Send(two), 0u);
  auto one = PendingOf("1"), second = PendingOf("2");
  // Fatal, because the lines below dereference both pointers.
  ASSERT_TRUE(one && second);
  EXPECT_EQ(one->path, "p1");
  EXPECT_EQ(second->path, "p2");

  ASSERT_EQ(Send(two), 0u);  // the same request applies nothing
  EXPECT_EQ(PendingOf("1"), one);
  EXPECT_EQ(PendingOf("2"), second);

  // A new path under the same index is not loaded; a new index is.
  ASSERT_EQ(Send(R"({"model": [)" + Entry("1", "a", "0", "other") + "," + Entry("2", "c", "0", "p3") + "]}"), 0u);
  EXPECT_EQ(PendingOf("1"), one);
  ASSERT_NE(PendingOf("2"), second);
  EXPECT_EQ(PendingOf("2")->path, "p3");

  // An empty index removes the part and empties its path.
  ASSERT_EQ(Send(R"({"model": [)" + Entry("1", "a", "0", "p1") + "," + Entry("2", "", "0", "p3") + "]}"), 0u);
  EXPECT_EQ(PendingOf("2")->path, "");
  // The request did carry the path "p3". The stored entry drops it because the empty index means
  // there is no part.
  EXPECT_EQ(r_.Requests().Entries().at("2").path, "");

  // Another kind under the same type removes the model, then adds the texture.
  second = PendingOf("2");
  ASSERT_EQ(Send(R"({"model": [)" + Entry("1", "a", "0", "p1") + "," + Entry("2", "", "1", "tex") + "]}"), 0u);
  // The index is empty before and after, so the change of data_type from "0" to "1" is the only
  // thing that can have caused this second removal.
  ASSERT_NE(PendingOf("2"), second);
  EXPECT_EQ(PendingOf("2")->path, "");
  EXPECT_EQ(r_.Requests().Entries().at("2").dataType, "1");

  // Without "model" the parts stay; a type missing from "model" is removed.
  one = PendingOf("1");
  ASSERT_EQ(Send(R"({"modelIndex": "x"})"), 0u);
  EXPECT_EQ(PendingOf("1"), one);
  ASSERT_EQ(Send(R"({"model": [)" + Entry("2", "", "1", "tex") + "]}"), 0u);
  ASSERT_NE(PendingOf("1"), one);
  EXPECT_EQ(PendingOf("1")->path, "");
  // A type left out of the array loses its stored entry altogether, while a type sent with an
  // empty index keeps one.
  EXPECT_FALSE(r_.Requests().Entries().count("1"));
  ASSERT_EQ(Send(R"({"model": []})"), 0u);
  EXPECT_TRUE(r_.Requests().Entries().empty());
}

TEST_F(Requests, ColourRequestsKeepChangedUntilTheFrameClearsIt) {
  // Both entries name type "9", so the later colour 255, 0, -1 replaces the first and one request
  // remains.
  ASSERT_EQ(Send(R"({"colorReplacing": [{"type": "9", "destinationColor": [1, 2, 3]},
                                         {"type": "9", "destinationColor": [255, 0, -1]}]})"),
            0u);
  // The reference stays valid over the requests below, which update this same map.
  auto& colors = r_.Requests().Colors();
  ASSERT_EQ(colors.size(), 1u);
  EXPECT_EQ(colors.at("9").destinationColor[2], -1);
  EXPECT_EQ(colors.at("9").changed, 1);
  const char* same = R"({"colorReplacing": [{"type": "9", "destinationColor": [255, 0, -1]}]})";
  ASSERT_EQ(Send(same), 0u);
  // An identical colour leaves the flag as it is, in either state. If it lowered the flag, a
  // colour repeated before the next frame would never be drawn.
  EXPECT_EQ(colors.at("9").changed, 1);  // not drawn yet
  colors.at("9").changed = 0;            // as the frame code does once drawn
  ASSERT_EQ(Send(same), 0u);
  EXPECT_EQ(colors.at("9").changed, 0);
  // An unreadable member keeps the previous requests; an absent one clears them.
  ASSERT_EQ(Send(R"({"colorReplacing": [{"type": "8", "destinationColor": [1, 2]}]})"), 0u);
  // The two-number colour spoils the whole member, so "8" is not added and "9" is not removed.
  ASSERT_EQ(colors.size(), 1u);
  EXPECT_TRUE(colors.count("9"));
  ASSERT_EQ(Send("{}"), 0u);
  EXPECT_TRUE(colors.empty());
}

TEST_F(Requests, EffectEntriesAreReplacedKeptOrCleared) {
  // Two entries of one type leave one effect, the later. The object sent next is no array and
  // keeps it, while a request without "effect" removes it.
  ASSERT_EQ(Send(R"({"effect": [{"type": "7", "index": "x"}, {"type": "7", "index": "y"}]})"), 0u);
  auto& effects = r_.Requests().Effects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects.at("7").index, "y");
  ASSERT_EQ(Send(R"({"effect": {}})"), 0u);
  EXPECT_EQ(effects.size(), 1u);
  ASSERT_EQ(Send("{}"), 0u);
  EXPECT_TRUE(effects.empty());
}

TEST_F(Requests, UsageTexts) {
  const std::string twoModels = Entry("1", "a", "9", "") + "," + Entry("2", "b", "9", "");
  const std::string color = R"("colorReplacing": [{"type": "9", "destinationColor": [255, 0, 10]},
                                                 {"type": "3", "destinationColor": [-1, 1, 2]}])";
  struct Case {
    std::string request;
    bool audio;
    std::vector<std::string> expected;
  };
  // The frame is "3DAvatarMode=Video&" with 19 characters and "3DAvatarModel=" with 14, together
  // 33. With 478 more the text has 511 characters. One more makes 512, and then the callback is
  // still called but receives an empty text.
  const std::string longIndex478(478, 'i');
  // Several models are written as type_index_ pairs, then a bar, then type and three channels for
  // each colour in request order, so "9" comes before "3". A channel of -1 is printed as an
  // unsigned 32-bit number, 4294967295. A lone model gives the shorter 3DAvatarModel form, which
  // needs no colours.
  const std::vector<Case> cases = {
      {R"({"modelIndex": "3", "model": [)" + twoModels + "], " + color + "}",
       false,
       {"3DAvatarMode=Video&3DHumanAvatar=1_a_2_b_|9_255_0_10_3_4294967295_1_2_"}},
      {R"({"modelIndex": "3", "model": [)" + twoModels + "], " + color + "}",
       true,
       {"3DAvatarMode=Audio&3DHumanAvatar=1_a_2_b_|9_255_0_10_3_4294967295_1_2_"}},
      {R"({"modelIndex": "11_0", "model": [)" + twoModels + "], " + color + "}", false, {}},
      {R"({"modelIndex": "3", "model": [)" + twoModels + "]}", false, {}},
      {R"({"model": [)" + twoModels + "], " + color + "}", false, {}},
      {R"({"modelIndex": "3", "model": []})", false, {}},
      {R"({"modelIndex": "11_0", "model": [)" + Entry("1", "7", "9", "") + "]}",
       false,
       {"3DAvatarMode=Video&3DAvatarModel=7"}},
      // 33 characters of frame and 478 of index make 511: still sent.
      {R"({"modelIndex": "3", "model": [)" + Entry("1", longIndex478, "9", "") + "]}",
       false,
       {"3DAvatarMode=Video&3DAvatarModel=" + longIndex478}},
      {R"({"modelIndex": "3", "model": [)" + Entry("1", longIndex478 + "i", "9", "") + "]}", false, {""}},
  };
  Access::SetReport(r_, Report);
  // The cases share one renderer, so state carries over. The request without "modelIndex" reports
  // nothing although "3" is still stored, and the audio case reports although it repeats the
  // request before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    g_reports.clear();
    r_.SetAudioOnly(c.audio);
    EXPECT_EQ(Send(c.request), 0u);
    EXPECT_EQ(g_reports, c.expected);
  }
}

TEST_F(Requests, TexturesDecodeOnTheWorkerAndOnlyTheCurrentEntryTakesItsImage) {
  const std::string png = dir_.Write("t.png", TinyPng());
  // Two pairs of latches, one for each gate task: "entered" tells the test that the worker has
  // arrived, "opened" lets the worker go on.
  std::latch entered(1), opened(1), entered2(1), opened2(1);
  Submit(r_, [&] {
    entered.count_down();
    opened.wait();
  });
  entered.wait();
  // Not through Send, which would wait for an idle worker while the gate holds it.
  ASSERT_EQ(r_.LoadModelFromJson(("{\"model\": [" + Entry("5", "a", "1", png) + "]}").c_str()), 0u);
  // This gate lies between the two texture tasks. The worker's order is gate, texture "a", second
  // gate, texture "b", so the test can stop it right after the outdated texture.
  Submit(r_, [&] {
    entered2.count_down();
    opened2.wait();
  });
  ASSERT_EQ(r_.LoadModelFromJson(("{\"model\": [" + Entry("5", "b", "1", "/no/such.png") + "]}").c_str()), 0u);
  // A model load of the type does not cancel the queued textures.
  ASSERT_EQ(r_.LoadModel("5", ""), 0u);
  size_t textureTasks = 0;
  // Comparing the name leaves out the second gate, which is queued as kTexture as well.
  for (const auto& [kind, name] : r_.TaskQueue().Queued()) textureTasks += kind == Kind::kTexture && name == "5";
  EXPECT_EQ(textureTasks, 2u);
  // Belongs to index "b", the latest entry. The task for "a" decodes a valid file, but its image
  // must not land here.
  auto current = r_.Requests().TextureSnapshot().at("5");
  opened.count_down();
  entered2.wait();  // the first texture task has run
  EXPECT_FALSE(current->ready.load());
  EXPECT_EQ(current->image, nullptr);
  opened2.count_down();
  ASSERT_TRUE(WaitIdle());
  // ready means that the decoding has ended, not that it worked. A reader has to test image for
  // null as well.
  EXPECT_TRUE(current->ready.load());
  EXPECT_EQ(current->image, nullptr);  // the file does not exist

  ASSERT_EQ(Send("{\"model\": [" + Entry("5", "c", "1", png) + "]}"), 0u);
  auto decoded = r_.Requests().TextureSnapshot().at("5");
  EXPECT_TRUE(decoded->ready.load(std::memory_order_acquire));
  ASSERT_NE(decoded->image, nullptr);
  EXPECT_EQ(decoded->image->width, 2u);
  // A gray image is gray in every channel of the texture it becomes.
  const std::string grayPng = dir_.Write("g.png", TinyPng(true));
  ASSERT_EQ(Send("{\"model\": [" + Entry("5", "d", "1", grayPng) + "]}"), 0u);
  auto gray = r_.Requests().TextureSnapshot().at("5");
  ASSERT_NE(gray->image, nullptr);
  ASSERT_EQ(gray->image->format, uint32_t{PIXEL_FORMAT_RGBA8_UNORM});
  // The single sample 0x7f is repeated in red, green and blue, and alpha is 255 because the gray
  // file has none.
  EXPECT_EQ((std::vector<uint8_t>(gray->image->data, gray->image->data + 4)),
            (std::vector<uint8_t>{0x7f, 0x7f, 0x7f, 255}));
  // An empty index drops the texture even though the path still names a readable file.
  ASSERT_EQ(Send("{\"model\": [" + Entry("5", "", "1", png) + "]}"), 0u);
  EXPECT_TRUE(r_.Requests().TextureSnapshot().empty());
}

// These two kinds are read on the calling thread, before LoadModelFromJson returns, which is how a
// read failure can be the code of the request itself.
TEST_F(Requests, PosePresetAndEctfFilesAreReadAtOnce) {
  const std::string preset = dir_.Write("p.json", R"({"joints": [{"name": "Neck", "translation": [0, 1, 0]}],
                                                 "blendshapes": [{"targetName": "jawOpen", "weight": 0.5}]})");
  ASSERT_EQ(Send(R"({"model": [)" + Entry("5", "a", "2", preset) + "]}"), 0u);
  auto& presets = r_.Requests().PosePresets();
  ASSERT_EQ(presets.count("5"), 1u);
  EXPECT_EQ(presets.at("5").presetIndex, "a");
  ASSERT_EQ(presets.at("5").joints.size(), 1u);
  EXPECT_EQ(presets.at("5").joints[0].name, "Neck");
  ASSERT_EQ(presets.at("5").blendshapes.size(), 1u);
  EXPECT_EQ(presets.at("5").blendshapes[0].weight, 0.5f);

  // A file that is no preset object gives an empty preset of the new index.
  ASSERT_EQ(Send(R"({"model": [)" + Entry("5", "b", "2", dir_.Write("bad.json", "[1, 2")) + "]}"), 0u);
  EXPECT_TRUE(presets.at("5").joints.empty());
  EXPECT_EQ(presets.at("5").presetIndex, "b");

  // A missing file fails the request and the rest is not applied; the
  // earlier preset stays in force and its entry stays the stored one.
  ASSERT_EQ(Send(R"({"colorReplacing": [{"type": "1", "destinationColor": [1, 2, 3]}]})"), 0u);
  EXPECT_EQ(Send(R"({"model": [)" + Entry("5", "c", "2", "/no/such.json") + "]}"), kErrFileNotFound);
  EXPECT_EQ(r_.Requests().Entries().at("5").index, "b");
  EXPECT_EQ(presets.at("5").presetIndex, "b");
  // This is how the test sees that the rest was not applied: the failed request has no
  // "colorReplacing", and a successful one without it would have cleared the colour.
  EXPECT_EQ(r_.Requests().Colors().size(), 1u);
  // The path "0" asks for removal, so no file of that name is opened and the request succeeds.
  ASSERT_EQ(Send(R"({"model": [)" + Entry("5", "d", "2", "0") + "]}"), 0u);
  EXPECT_FALSE(presets.count("5"));

  // "ecTF": the loader's failure is returned and nothing is stored.
  ECTFLoader probe;
  // Takes the expected code from the loader itself, so the test checks that it is passed on
  // unchanged.
  const uint32_t missing = probe.LoadFromFile("/no/such.ectf");
  ASSERT_NE(missing, 0u);
  EXPECT_EQ(Send(R"({"model": [)" + Entry("6", "a", "3", "/no/such.ectf") + "]}"), missing);
  EXPECT_TRUE(r_.Requests().EctfLoaders().empty());
  std::string json = R"({"shapeConfig": [{"appliedResourceType": "0", "meshIndex": [0], "primitiveIndex": [0],
      "scheme": [{"index": "0", "blendshapes": [{"targetName": "pp", "weight": 0.3}]}]}]})";
  // Rounds the length up to a multiple of four, for example 61 to 64, and fills with spaces, which
  // JSON allows after the value.
  json.resize((json.size() + 3) / 4 * 4, ' ');
  const std::vector<uint8_t> bytes = sample::MakeContainer(kEctfMagic, json, nullptr);
  // Built from iterators, so zero bytes in the container do not cut the string short.
  const std::string container(bytes.begin(), bytes.end());
  ASSERT_EQ(Send(R"({"model": [)" + Entry("6", "b", "3", dir_.Write("s.ectf", container)) + "]}"), 0u);
  ASSERT_EQ(r_.Requests().EctfLoaders().count("6"), 1u);
  ASSERT_EQ(r_.Requests().EctfLoaders().at("6")->shapeConfigs.size(), 1u);
  EXPECT_TRUE(r_.Requests().EctfLoaders().at("6")->shapeConfigs[0].valid);
  ASSERT_EQ(Send(R"({"model": [)" + Entry("6", "c", "3", "0") + "]}"), 0u);
  EXPECT_TRUE(r_.Requests().EctfLoaders().empty());
}

// Texts the renderer reads on the host thread stop at 64 MiB. Sparse files
// claim their size without using the disk.
TEST_F(Requests, TextsLargerThan64MiBAreRefusedWithTheirCode) {
  // Writes the head and then extends the file to the given size. The added bytes read as zeros.
  auto sparse = [&](const std::string& name, const std::string& head, uint64_t size) {
    const std::string path = dir_.Write(name, head);
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  };
  // 64 << 20 is 67108864 bytes. The tests use this size and the size one byte above it, so they
  // pin which side of the limit is accepted.
  const uint64_t limit = uint64_t{64} << 20;
  ISimpleRenderer& host = r_;
  Access::SetReport(r_, Report);

  ASSERT_EQ(
      Send(R"({"model": [)" + Entry("5", "a", "2", dir_.Write("p.json", R"({"joints": [{"name": "Neck"}]})")) + "]}"),
      0u);
  EXPECT_EQ(Send(R"({"model": [)" + Entry("5", "b", "2", sparse("big.json", "{}", limit + 1)) + "]}"),
            kErrFileTooLarge);
  EXPECT_EQ(r_.Requests().PosePresets().at("5").presetIndex, "a");  // the earlier preset stays
  ASSERT_EQ(Send(R"({"model": [)" + Entry("5", "c", "2", sparse("edge.json", "{}", limit)) + "]}"), 0u);
  EXPECT_EQ(r_.Requests().PosePresets().at("5").presetIndex, "c");

  EXPECT_EQ(Send(R"({"model": [)" + Entry("6", "a", "3", sparse("big.ectf", "ecTF", limit + 1)) + "]}"),
            kErrFileTooLarge);
  EXPECT_TRUE(r_.Requests().EctfLoaders().empty());

  // The request text itself, through the host interface.
  g_reports.clear();
  std::string text = R"({"modelIndex": "big"})";
  // Trailing spaces keep the text valid JSON, so its length is the only reason left to refuse it.
  text.resize(limit + 1, ' ');
  EXPECT_EQ(host.LoadModelFromJson(text.c_str()), kErrRequestTooLarge);
  EXPECT_TRUE(Access::View(r_).modelIndex.empty());
  EXPECT_TRUE(g_reports.empty());
  // One space less puts the same text exactly at the limit, and now it is applied.
  text.resize(limit);
  EXPECT_EQ(host.LoadModelFromJson(text.c_str()), 0u);
  EXPECT_EQ(Access::View(r_).modelIndex, "big");
  EXPECT_STREQ(ErrorKindName(ErrorKindOf(kErrRequestTooLarge)), "BRX_ERR_NOT_SUPPORT");
}

TEST_F(Requests, AFailedEntryIsNotStoredSoTheSameEntryIsTriedAgain) {
  constexpr uint32_t kUnreadablePreset = MakeError(BRX_ERR_INVALID_DATA, src::kWrapperAvatarSimpleRenderer, 4500);
  const std::string good = dir_.Write("good.json", R"({"joints": [{"name": "Neck", "translation": [0, 2, 0]}]})");
  ASSERT_EQ(Send(R"({"model": [)" + Entry("5", "a", "2", good) + "]}"), 0u);
  auto& presets = r_.Requests().PosePresets();
  auto& entries = r_.Requests().Entries();

  // Only a path for now. The file is written after the loop, which makes the same entry fail first
  // and succeed later.
  const std::string later = (dir_ / "later.json").string();
  const struct {
    const char* name;
    std::string path;
    uint32_t code;
  } failures[] = {
      {"missing file", later, kErrFileNotFound},
      // A preset object whose joints do not read is refused whole.
      {"joints not an array", dir_.Write("joints.json", R"({"joints": 5, "blendshapes": []})"), kUnreadablePreset},
      {"blendshapes not an array", dir_.Write("shapes.json", R"({"blendshapes": {"weight": 1}})"), kUnreadablePreset},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    const std::string request = R"({"model": [)" + Entry("5", "b", "2", f.path) + "]}";
    EXPECT_EQ(Send(request), f.code);
    // The stored index must stay "a". If "b" were stored despite the failure, the repeated request
    // would look unchanged, load nothing and return 0.
    EXPECT_EQ(entries.at("5").index, "a");
    ASSERT_EQ(presets.count("5"), 1u);
    EXPECT_EQ(presets.at("5").presetIndex, "a");
    EXPECT_EQ(presets.at("5").joints.size(), 1u);
    // The same request again is tried again, and fails the same way.
    EXPECT_EQ(Send(request), f.code);
  }
  // Once the file is there, the very same entry is applied.
  std::ofstream(later, std::ios::binary) << R"({"joints": [{"name": "Jaw"}, {"name": "Head"}]})";
  // The stream above is a temporary, destroyed at the end of its statement, so the file is flushed
  // and closed before this request reads it.
  ASSERT_EQ(Send(R"({"model": [)" + Entry("5", "b", "2", later) + "]}"), 0u);
  EXPECT_EQ(entries.at("5").index, "b");
  EXPECT_EQ(presets.at("5").presetIndex, "b");
  EXPECT_EQ(presets.at("5").joints.size(), 2u);

  // An "ecTF" entry that fails while it replaces a part of another kind:
  // the earlier part is gone, and nothing is stored for the type, so any
  // later entry of it is applied.
  EXPECT_NE(Send(R"({"model": [)" + Entry("5", "b", "3", "/no/such.ectf") + "]}"), 0u);
  // A failure within the same kind kept the old preset. Here the kind changes from "2" to "3", and
  // the old part is removed before the new file is tried.
  EXPECT_FALSE(presets.count("5"));
  EXPECT_FALSE(entries.count("5"));
  EXPECT_TRUE(r_.Requests().EctfLoaders().empty());
  ASSERT_EQ(Send(R"({"model": [)" + Entry("5", "b", "2", later) + "]}"), 0u);
  EXPECT_EQ(presets.at("5").presetIndex, "b");
}

TEST_F(Requests, ResetForgetsTheRequestState) {
  const std::string preset = dir_.Write("p.json", R"({"joints": []})");
  ASSERT_EQ(Send(R"({"modelIndex": "3", "model": [)" + Entry("5", "a", "2", preset) + "," +
                 Entry("6", "a", "1", "/no/such.png") + R"(],
                 "colorReplacing": [{"type": "1", "destinationColor": [1, 2, 3]}]})"),
            0u);
  // Sent on its own because a request with "active" ignores its other members.
  ASSERT_EQ(Send(R"({"active": {"type": "4"}})"), 0u);
  // Put in by hand, which spares the test a valid container file.
  r_.Requests().EctfLoaders()["7"] = std::make_shared<ECTFLoader>();
  r_.Reset();
  // Checked without a wait, because Reset has finished its work when it returns.
  EXPECT_TRUE(r_.Requests().Entries().empty());
  EXPECT_TRUE(r_.Requests().PosePresets().empty());
  EXPECT_TRUE(r_.Requests().TextureSnapshot().empty());
  EXPECT_TRUE(r_.Requests().Colors().empty());
  EXPECT_TRUE(r_.Requests().EctfLoaders().empty());
  EXPECT_EQ(Access::View(r_).activeType, "");
  EXPECT_EQ(Access::View(r_).modelIndex, "");
}

}  // namespace
}  // namespace brx
