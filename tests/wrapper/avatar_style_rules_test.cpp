// Style rules against the active models: which listed meshes show, and that
// a frame's evaluation allocates nothing once the meshes are gathered.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/wrapper/avatar_style_rules.h"
#include "tests/support/allocation_hook.h"

namespace {

long gAllocations = 0;
// Touches only a counter, so the hook adds no allocation of its own to the count.
void CountAllocation() { ++gAllocations; }

}  // namespace

namespace brx {
namespace {

using Model = AvatarSimpleRenderer::AvatarParam;

// `types` and `styles` pair up by position: types[i] must meet styles[i]. A positive style must be
// worn by that model, 0 accepts the model in any style, and -1 requires it to be absent.
StyleConfig Style(uint32_t index, std::vector<uint32_t> meshes, std::vector<std::string> types,
                  std::vector<int32_t> styles) {
  StyleConfig s;
  s.styleIndex = index;
  s.meshIndex = std::move(meshes);
  s.requiredResourceType = std::move(types);
  s.requiredStyleIndex = std::move(styles);
  return s;
}

// An empty list gives a model that is present but wears nothing, which still meets a 0 requirement
// and breaks a -1 one.
std::shared_ptr<Model> Wearing(std::vector<uint32_t> styles) {
  auto m = std::make_shared<Model>();
  for (uint32_t s : styles) m->config.style.push_back(Style(s, {}, {}, {}));
  return m;
}

class StyleRules : public ::testing::Test {
 protected:
  StyleRules() {
    // Mesh 7 shows while model "3" wears style 2 or any model "9" is there
    // (listed twice, once by each entry); meshes 2 and 5 only while no model
    // "7" is; mesh 4 needs both "3" present and "7" absent.
    config_.style.push_back(Style(1, {7}, {"3"}, {2}));
    config_.style.push_back(Style(1, {5, 2}, {"7"}, {-1}));
    config_.style.push_back(Style(1, {7, 7}, {"9"}, {0}));
    config_.style.push_back(Style(1, {4}, {"3", "7"}, {0, -1}));
  }

  // The flags run parallel to `config_.styleMeshes`, so the result is in that list's order, not in
  // the order the rules name the meshes.
  std::vector<bool> Shown() {
    EvaluateStyleRules(config_, models_);
    std::vector<bool> out;
    for (uint8_t s : config_.styleMeshShown) out.push_back(s != 0);
    return out;
  }

  AvatarConfig config_;
  AvatarSimpleRenderer::ModelMap models_;
};

TEST_F(StyleRules, ListedMeshesShowWhileOneOfTheirEntriesIsMet) {
  EvaluateStyleRules(config_, models_);
  // The rules name 7, then 5 and 2, then 7 twice, then 4; the gathered list is ascending and holds
  // each mesh once.
  EXPECT_EQ(config_.styleMeshes, (std::vector<uint32_t>{2, 4, 5, 7}));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> active;
    std::vector<bool> shown;  // meshes 2, 4, 5, 7
  };
  // With "3" in styles 1 and 2 plus "7", the -1 requirements fail and hide 2, 4 and 5, while style
  // 2 alone keeps 7 visible.
  const Case cases[] = {
      {"nothing active", {}, {true, false, true, false}},
      {"3 in style 2", {{"3", {2}}}, {true, true, true, true}},
      {"3 in style 1", {{"3", {1}}}, {true, true, true, false}},
      {"3 in style 2 and 7", {{"3", {1, 2}}, {"7", {}}}, {false, false, false, true}},
      {"7 and 9", {{"7", {}}, {"9", {}}}, {false, false, false, true}},
      {"9 only", {{"9", {}}}, {true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the models are replaced; `config_` carries over, so a flag left from the previous case
    // would show up here.
    models_.clear();
    for (const auto& [type, styles] : c.active) models_[type] = Wearing(styles);
    EXPECT_EQ(Shown(), c.shown);
  }
}

TEST_F(StyleRules, AFrameAllocatesNothingOnceTheMeshesAreGathered) {
  models_["3"] = Wearing({2});
  models_["9"] = Wearing({});
  // Gathers the meshes before counting starts, since this first evaluation may allocate.
  EvaluateStyleRules(config_, models_);
  gAllocations = 0;
  test_support::gAllocationHook = CountAllocation;
  for (int frame = 0; frame < 10; ++frame) EvaluateStyleRules(config_, models_);
  // Unhooked before the checks, because `Shown()` builds a vector that would be counted.
  test_support::gAllocationHook = nullptr;
  EXPECT_EQ(gAllocations, 0);
  EXPECT_EQ(Shown(), (std::vector<bool>{true, true, true, true}));
}

}  // namespace
}  // namespace brx
