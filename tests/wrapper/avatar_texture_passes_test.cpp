// test-labels: gpu
//
// The texture passes on their own, on the machine's device: the colour
// replacement draws into a new texture of its input's size whose texels
// follow the replacement formula, the passes are made on first use and let
// go by Release, and the "ecTF" records put a material's own maps back on
// the first frame no container reaches it.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/rendering/mesh.h"
#include "engine/wrapper/avatar_texture_passes.h"
#include "tests/effect/effect_gpu_fixture.h"
#include "tests/wrapper/texture_pass_test_util.h"

namespace brx {
namespace {

using namespace texture_pass_test;

class TexturePassesGpu : public testing::EffectGpuTest {};

TEST_F(TexturePassesGpu, ColourReplacementFollowsTheFormulaAtTheInputsSize) {
  AvatarTexturePasses passes;
  // 3 x 2 texels, the reference colour at (0, 0); the rest differ.
  const uint8_t texels[24] = {200, 100, 50, 255, 50,  150, 220, 255, 10, 240, 30, 255,
                              90,  90,  90, 255, 250, 250, 5,   255, 0,  0,   0,  255};
  std::shared_ptr<Texture> input = MakeTexture(3, 2, PIXEL_FORMAT_RGBA8_UNORM, texels, USAGE_SHADER_READ);
  ASSERT_TRUE(input);
  const Vec3 source(0.01f, 0.01f, 0.01f), destination(0.6f, 0.2f, 0.9f);

  // No pass yet: nothing is drawn and the status is left alone.
  uint32_t status = 12345;
  EXPECT_EQ(passes.DrawInputImagePass(context_.get(), input, source, destination, status), nullptr);
  EXPECT_EQ(status, 12345u);
  EXPECT_EQ(passes.PrepareColorReplace(nullptr), 0u);
  EXPECT_FALSE(passes.HasColorReplace());
  ASSERT_EQ(passes.PrepareColorReplace(context_.get()), 0u);
  ASSERT_TRUE(passes.HasColorReplace());

  ASSERT_EQ(context_->BeginFrame(), 0u);
  status = 12345;
  std::shared_ptr<Texture> out = passes.DrawInputImagePass(context_.get(), input, source, destination, status);
  ASSERT_EQ(context_->EndFrame(), 0u);
  EXPECT_EQ(status, 0u);
  ASSERT_TRUE(out);
  EXPECT_NE(out, input);
  EXPECT_EQ(out->GetDesc().width, 3u);
  EXPECT_EQ(out->GetDesc().height, 2u);

  const std::vector<float> px = ReadBack(context_.get(), out);
  auto colour = [&](int i) {
    return std::array<float, 3>{texels[4 * i] / 255.0f, texels[4 * i + 1] / 255.0f, texels[4 * i + 2] / 255.0f};
  };
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      const std::array<float, 3> e =
          Recolor(colour(static_cast<int>(y * 3 + x)), colour(0), {destination.x, destination.y, destination.z});
      ExpectTexel(px, 3, x, y, {e[0], e[1], e[2], 1.0f}, 4.0f / 255.0f);
    }
  }

  // Without an input there is nothing to recolour.
  EXPECT_EQ(passes.DrawInputImagePass(context_.get(), nullptr, source, destination, status), nullptr);
  passes.Release();
  EXPECT_FALSE(passes.HasColorReplace());
}

TEST_F(TexturePassesGpu, BlendedLayersGoIntoANewTargetOfTheFirstLayersSize) {
  AvatarTexturePasses passes;
  const uint8_t a[32] = {};
  std::shared_ptr<Texture> first = MakeTexture(4, 2, PIXEL_FORMAT_RGBA8_UNORM, a, USAGE_SHADER_READ);
  std::shared_ptr<Texture> second = MakeTexture(2, 2, PIXEL_FORMAT_RGBA8_UNORM, a, USAGE_SHADER_READ);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(passes.BlendLayers(nullptr, {first}), nullptr);
  ASSERT_EQ(context_->BeginFrame(), 0u);
  std::shared_ptr<Texture> one = passes.BlendLayers(context_.get(), {first, second});
  std::shared_ptr<Texture> two = passes.BlendLayers(context_.get(), {second});
  ASSERT_EQ(context_->EndFrame(), 0u);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one, two);
  EXPECT_EQ(one->GetDesc().width, 4u);
  EXPECT_EQ(one->GetDesc().height, 2u);
  EXPECT_EQ(two->GetDesc().width, 2u);
}

TEST(TexturePasses, VariantRecordsPutTheMaterialsOwnValuesBackWhenNoContainerReachesThem) {
  AvatarTexturePasses passes;
  auto kept = std::make_shared<Material>();
  auto left = std::make_shared<Material>();
  for (const auto& m : {kept, left}) {
    m->normalScale = 0.75f;
    m->normalMaskWeights[2] = 0.5f;
  }
  passes.BeginVariantFrame();
  for (const auto& m : {kept, left}) {
    AvatarTexturePasses::VariantMaterialState& state = passes.VariantStateOf(m);
    EXPECT_EQ(state.normalScale, 0.75f);
    m->normalScale = 2.0f;
    m->normalMaskWeights[2] = 0.0f;
  }
  passes.RestoreUnreachedMaterials();
  EXPECT_EQ(passes.VariantMaterials().size(), 2u);
  EXPECT_EQ(left->normalScale, 2.0f);

  // The next frame reaches only `kept`: `left` gets its own values back
  // and its record goes; taking the record again keeps the first values.
  passes.BeginVariantFrame();
  EXPECT_EQ(passes.VariantStateOf(kept).normalScale, 0.75f);
  passes.RestoreUnreachedMaterials();
  EXPECT_EQ(left->normalScale, 0.75f);
  EXPECT_EQ(left->normalMaskWeights[2], 0.5f);
  EXPECT_EQ(kept->normalScale, 2.0f);
  ASSERT_EQ(passes.VariantMaterials().size(), 1u);
  EXPECT_EQ(passes.VariantMaterials().begin()->first, kept.get());

  // A released context takes the records without putting anything back.
  passes.Release();
  EXPECT_TRUE(passes.VariantMaterials().empty());
  EXPECT_EQ(kept->normalScale, 2.0f);
}

}  // namespace
}  // namespace brx
