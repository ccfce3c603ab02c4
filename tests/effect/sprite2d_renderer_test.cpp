// test-labels: gpu
// The sprite renderer picks a technique by the item's plane set while its
// pass is open, and draws the scene manager's image components.
#include "engine/effect/sprite2d_renderer.h"

#include <gtest/gtest.h>

#include "engine/components/component.h"
#include "engine/effect/effect.h"
#include "engine/scene_manager/scene_manager.h"
#include "engine/util/error_code.h"
#include "tests/effect/effect_gpu_fixture.h"

namespace brx {
namespace {

using testing::EffectGpuTest;

// Stands in for an image component and records what the sprite renderer answers when asked for a
// program. The test puts one sprite per plane set into the scene manager's list and renders a
// frame; Draw then runs inside the sprite pass and stores the result code, the chosen variant and
// a call count. The test reads those fields back once the frame has ended.
class TestSprite : public Component, public Sprite2DItem {
 public:
  TestSprite(Context* context, std::vector<std::shared_ptr<Texture>> planes, bool hasPlanes)
      : Component(context, "TestSprite", 0x7F), planes_(std::move(planes)), hasPlanes_(hasPlanes) {}
  uint32_t Draw() override {
    selected = nullptr;
    result = context_->GetSprite2DRenderer()->SelectProgram(this, &selected);
    ++draws;
    return result;
  }
  // Null means there is no plane set, which is refused; an empty vector is a valid set and selects
  // the plain colour technique.
  const std::vector<std::shared_ptr<Texture>>* GetPlanes() const override { return hasPlanes_ ? &planes_ : nullptr; }

  TechniqueVariant* selected = nullptr;
  // Starts at a value other than 0, so a sprite that was never drawn can't pass for a success.
  uint32_t result = 0xFFFFFFFFu;
  int draws = 0;

 private:
  std::vector<std::shared_ptr<Texture>> planes_;
  bool hasPlanes_;
};

TEST_F(EffectGpuTest, SpriteTechniqueFollowsThePlaneSet) {
  auto target = MakeTarget(4, 4);
  rc_->SetScreenFrameBuffer(MakeFrameBuffer(target));
  auto rgba = MakeTexture(1, 1, PIXEL_FORMAT_RGBA8_UNORM, "\0\0\0\0", USAGE_SHADER_READ);
  auto r8 = MakeTexture(1, 1, PIXEL_FORMAT_R8_UNORM, "\0", USAGE_SHADER_READ);
  const uint32_t kNoProgram = MakeError(BRX_ERR_NOT_SUPPORT, src::kEffectSprite2dRenderer, 75);
  Effect* effect = context_->GetEffect();
  struct Row {
    const char* name;
    std::vector<std::shared_ptr<Texture>> planes;
    bool hasPlanes;
    uint32_t result;
    const char* technique;
  };
  // The count of planes alone doesn't decide: one RGBA8 plane is accepted and one R8 plane is
  // refused, so the format matters too.
  const Row rows[] = {
      {"colour", {}, true, 0, "Color"},
      {"rgba", {rgba}, true, 0, "RGBA"},
      {"a420", {r8, r8, r8, r8}, true, 0, "AI420"},
      {"nv12", {r8, r8}, true, kNoProgram, nullptr},
      {"single r8", {r8}, true, kNoProgram, nullptr},
      {"no plane set", {}, false, kNoProgram, nullptr},
  };
  std::vector<std::shared_ptr<TestSprite>> sprites;
  for (const Row& row : rows) {
    sprites.push_back(std::make_shared<TestSprite>(context_.get(), row.planes, row.hasPlanes));
    context_->GetSceneManager()->GetImageComponents().push_back(sprites.back());
  }
  ASSERT_EQ(context_->BeginFrame(), 0u);
  ASSERT_EQ(context_->Render(), 0u);
  ASSERT_EQ(context_->EndFrame(), 0u);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    // A refused sprite neither stops the ones after it nor is drawn again.
    EXPECT_EQ(sprites[i]->draws, 1);
    EXPECT_EQ(sprites[i]->result, rows[i].result);
    if (rows[i].technique) {
      EXPECT_EQ(sprites[i]->selected, effect->FindTechnique(rows[i].technique)->GetDefaultVariant());
    }
  }
  // Outside the sprite pass nothing is selected.
  TechniqueVariant* out = nullptr;
  // The same sprite got the Color technique during the frame, so only the closed pass can explain
  // the refusal.
  EXPECT_EQ(context_->GetSprite2DRenderer()->SelectProgram(sprites[0].get(), &out), kNoProgram);
  EXPECT_EQ(out, nullptr);
  // The list shares ownership of the sprites and would keep them alive past this test body.
  context_->GetSceneManager()->GetImageComponents().clear();
}

}  // namespace
}  // namespace brx
