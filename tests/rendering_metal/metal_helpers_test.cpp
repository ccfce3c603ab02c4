/*
 * Checks three helpers without creating a render context: the choice of a device from a list of
 * names, the parsing of vertex input names into a semantic and a set number, and the translation
 * of engine sampler descriptions into Metal ones. The tests share no state and call the helpers
 * directly, so a failure here points at the mapping itself rather than at a frame or a pass.
 */
#include <gtest/gtest.h>

#include "engine/rendering_metal/metal_render_context.h"
#include "engine/rendering_metal/metal_shader.h"
#include "engine/rendering_metal/metal_texture.h"

namespace brx {
namespace {

TEST(DeviceSelectionTest, IndexThenAppleThenIntel) {
  // An index inside the list wins over the names: 1 picks the second entry although the first is
  // an Apple device.
  EXPECT_EQ(1, SelectDeviceIndex({"Apple M1", "AMD Radeon"}, 1));
  EXPECT_EQ(1, SelectDeviceIndex({"Intel Iris", "Apple M1"}, -1));
  EXPECT_EQ(1, SelectDeviceIndex({"Intel Iris", "Apple M1"}, 2));  // out of range: by name
  EXPECT_EQ(0, SelectDeviceIndex({"Intel Iris", "llvmpipe"}, -1));
  EXPECT_EQ(-1, SelectDeviceIndex({"llvmpipe (LLVM 15.0.6, 256 bits)"}, -1));
  // An empty list gives -1 even for index 0, the same result as a list holding just a software
  // renderer.
  EXPECT_EQ(-1, SelectDeviceIndex({}, 0));
}

TEST(VertexSemanticTest, WordsAndSetNumbers) {
  struct Case {
    const char* name;
    bool ok;
    uint8_t semantic;
    uint32_t index;
  } cases[] = {
      {"in_var_POSITION", true, VERTEX_SEMANTIC_POSITION, 0},
      {"in_var_TEXCOORD", true, VERTEX_SEMANTIC_TEXCOORD, 0},
      {"in_var_TEXCOORD1", true, VERTEX_SEMANTIC_TEXCOORD, 1},
      {"in_var_NORMAL", true, VERTEX_SEMANTIC_NORMAL, 0},
      {"in_var_BLENDINDEX12", true, VERTEX_SEMANTIC_BLENDINDEX, 1},
      {"in_var_BLENDWEIGHT0", true, VERTEX_SEMANTIC_BLENDWEIGHT, 0},
      {"in_var_TANGENT", true, VERTEX_SEMANTIC_TANGENT, 0},
      {"in_var_COLOR3", true, VERTEX_SEMANTIC_COLOR, 3},
      {"in_var_INSTANCE", true, VERTEX_SEMANTIC_INSTANCE, 0},
      // A non-digit after the word is not a set number.
      {"in_var_TEXCOORD_A", true, VERTEX_SEMANTIC_TEXCOORD, 0},
      {"in_var_NORMALx", true, VERTEX_SEMANTIC_NORMAL, 0},
      {"in_var_FOO", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t semantic = 0;
    // No case expects 99, so a name without digits must make the parser write 0 itself.
    // BLENDINDEX12 expects 1: the first digit alone is the set number.
    uint32_t index = 99;
    ASSERT_EQ(c.ok, ParseVertexInputSemantic(c.name, &semantic, &index));
    if (!c.ok) continue;
    EXPECT_EQ(c.semantic, semantic);
    EXPECT_EQ(c.index, index);
  }
}

TEST(SamplerTranslationTest, FiltersAddressAndCompare) {
  mtl::SamplerDescriptor point = MakeSamplerDescriptor(GetSamplerDescByName("point_sampler"));
  EXPECT_EQ(mtl::SamplerMinMagFilter::Nearest, point.minFilter);
  EXPECT_EQ(mtl::SamplerMipFilter::Nearest, point.mipFilter);
  EXPECT_EQ(mtl::SamplerAddressMode::ClampToEdge, point.sAddressMode);
  // This preset clamps along s but repeats along r, so the axes have to be translated one by one.
  EXPECT_EQ(mtl::SamplerAddressMode::Repeat, point.rAddressMode);
  EXPECT_EQ(mtl::CompareFunction::Always, point.compareFunction);
  SamplerDesc d;
  d.filter = FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT;
  mtl::SamplerDescriptor s = MakeSamplerDescriptor(d);
  EXPECT_EQ(mtl::SamplerMinMagFilter::Nearest, s.minFilter);
  EXPECT_EQ(mtl::SamplerMinMagFilter::Linear, s.magFilter);
  EXPECT_EQ(mtl::SamplerMipFilter::Nearest, s.mipFilter);
  EXPECT_EQ(mtl::CompareFunction::Never, s.compareFunction);
  d.filter = 9;  // no filter at all: nearest without mipmaps
  s = MakeSamplerDescriptor(d);
  EXPECT_EQ(mtl::SamplerMinMagFilter::Nearest, s.magFilter);
  EXPECT_EQ(mtl::SamplerMipFilter::NotMipmapped, s.mipFilter);
  d = SamplerDesc();
  d.filter = FILTER_ANISOTROPIC;
  s = MakeSamplerDescriptor(d);
  EXPECT_EQ(mtl::SamplerMinMagFilter::Linear, s.minFilter);
  EXPECT_EQ(mtl::SamplerMipFilter::Linear, s.mipFilter);
}

}  // namespace
}  // namespace brx
