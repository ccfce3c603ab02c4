// test-labels: gpu
// Techniques, variants and their parameters on a live Context.
#include "engine/effect/technique.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/components/mesh_component.h"
#include "engine/effect/color_space_convert.h"
#include "engine/effect/forward_shading_renderer.h"
#include "engine/rendering/program.h"
#include "engine/rendering/render_state.h"
#include "engine/rendering/sampler.h"
#include "engine/rendering/shader.h"
#include "engine/resource/resource_mgr.h"
#include "engine/util/error_code.h"
#include "tests/effect/effect_gpu_fixture.h"

namespace brx {
namespace {

using testing::EffectGpuTest;

// Exercises techniques from lookup to pixels. A technique turns switch values and a render state
// description into a variant, and the same request gives the same variant again; a short code can
// stand for the list of values. Specialization values refine a variant without changing its shader
// permutation. A variant's parameters come from shader reflection and are set by name before a
// draw. Some tests open a frame and a render pass to check the chosen pipeline or the pixels,
// while the draw order test sorts its items without a frame.
TEST_F(EffectGpuTest, VariantsAreKeyedByDeclaredSwitchesAndDescription) {
  Effect* effect = context_->GetEffect();
  Technique* forward = effect->FindTechnique("ForwardRenderingCommon");
  ASSERT_NE(forward, nullptr);
  // This technique declares switches, and with no values for them there is no permutation to pick.
  // The failed lookup leaves the variant count at 0.
  EXPECT_EQ(forward->GetDefaultVariant(), nullptr);
  EXPECT_EQ(forward->GetVariantCount(), 0u);
  EXPECT_EQ(forward->GetPredefineUnion().size(), 8u);  // 3 vertex + 6 pixel, HAS_MATERIAL_NORMAL once

  Technique* tone = effect->FindTechnique("ToneMapping");
  TechniqueVariant* toneVariant = tone->GetDefaultVariant();
  ASSERT_NE(toneVariant, nullptr);
  // With no switches in play the key is just the technique name, an underscore and the hash of the
  // description, so two descriptions give two keys.
  EXPECT_EQ(toneVariant->GetKey(), "ToneMapping_" + std::to_string(HashRenderStateDesc(GetNoDepthRenderStateDesc())));
  EXPECT_EQ(tone->GetDefaultVariant(), toneVariant);

  PredefineList list = {{"MORPH_TYPE", "1"},
                        {"JOINT_BIND_SIZE", "8"},
                        {"LIGHT_MODE", "1"},
                        {"HAS_MATERIAL_NORMAL", "0"},
                        {"HAS_MATERIAL_ALBEDO", "1"},
                        {"HAS_MATERIAL_METALLIC_ROUGHNESS", "0"},
                        {"HAS_MATERIAL_NORMAL_MASK", "0"},
                        {"HAS_MATERIAL_OCCLUSION", "0"}};
  TechniqueVariant* a = forward->GetVariant(list);
  ASSERT_NE(a, nullptr);
  // The resource name is the shader name plus a suffix that identifies the permutation; it changes
  // if the switch values that reach the vertex shader change.
  EXPECT_EQ(a->GetShaderResources()[SHADER_STAGE_VS]->name, "MeshRenderingVS_a16fb53de78");
  // An undeclared switch and a different order give the same variant.
  PredefineList withIbl(list.rbegin(), list.rend());
  withIbl.emplace_back("HAS_IBL", "1");
  EXPECT_EQ(forward->GetVariant(withIbl), a);
  // Another description: another variant over the same shader objects.
  RenderStateDesc other = GetNoDepthRenderStateDesc();
  // Only the description differs from the request for a, so the shaders can be shared and just the
  // variant is new.
  TechniqueVariant* b = forward->GetVariantWithRenderState(list, other);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->GetProgram()->GetShader(SHADER_STAGE_VS), a->GetProgram()->GetShader(SHADER_STAGE_VS));
  EXPECT_EQ(b->GetProgram()->GetShader(SHADER_STAGE_PS), a->GetProgram()->GetShader(SHADER_STAGE_PS));
  // A value without a permutation, or a missing switch: null, nothing cached.
  const size_t count = forward->GetVariantCount();
  // The count was taken after a and b were made, so it moves only if one of the refused lists
  // below is cached. Entry 1 is JOINT_BIND_SIZE: first it gets a value without a permutation, then
  // it is erased.
  PredefineList bad = list;
  bad[1].second = "6";
  EXPECT_EQ(forward->GetVariant(bad), nullptr);
  bad.erase(bad.begin() + 1);
  EXPECT_EQ(forward->GetVariant(bad), nullptr);
  EXPECT_EQ(forward->GetVariantCount(), count);

  TechniqueVariant* cs = effect->GetTechniqueVariant("RGBAToAI420", {{"RGB_TO_SRGB", "1"}});
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->GetShaderResources()[SHADER_STAGE_CS]->name, "RGBAToAI420CS_9e3779ea");
  uint32_t x, y, z;
  cs->GetProgram()->GetShader(SHADER_STAGE_CS)->GetThreadGroupSize(x, y, z);
  // Folds three checks into one: a group of 8 x 8 x 1 gives 800 + 80 + 1 = 881.
  EXPECT_EQ(x * 100 + y * 10 + z, 881u);

  // A technique whose shader has no meta text is not registered.
  effect->CreateTechnique("Broken", nullptr, "NoSuchVS", "CopyPS", nullptr);
  EXPECT_EQ(effect->FindTechnique("Broken"), nullptr);
  Technique broken(context_.get());
  broken.SetStageShaderName(SHADER_STAGE_PS, "NoSuchPS");
  // Loading the meta text directly shows the error code, which CreateTechnique above doesn't hand
  // back; there the failure shows only as a missing name.
  EXPECT_EQ(broken.LoadShaderMeta(), MakeError(BRX_ERR_INVALID_ARG, src::kEffectTechnique, 30));
  // A registered name is replaced by a later registration of that name.
  effect->CreateTechnique("Copy", nullptr, "PostProcessVS", "CopyPS", nullptr);
  Technique* copyTechnique = effect->FindTechnique("Copy");
  ASSERT_NE(copyTechnique, nullptr);
  ASSERT_NE(copyTechnique->GetDefaultVariant(), nullptr);
  // Finding a parameter proves that the replacement was reflected as well as registered.
  EXPECT_NE(copyTechnique->GetDefaultVariant()->FindParameter("point_sampler"), nullptr);

  ResourceMgr* rm = context_->GetResourceMgr();
  // A shader with switches is stored under its suffixed permutation names, as with
  // MeshRenderingVS_a16fb53de78 above, so the bare name finds nothing. CopyPS is found by its bare
  // name, and the second lookup returns the same object.
  EXPECT_EQ(rm->GetShaderResource("MeshRenderingVS"), nullptr);
  auto copy = rm->GetShaderResource("CopyPS");
  ASSERT_TRUE(copy);
  EXPECT_EQ(rm->GetShaderResource("CopyPS"), copy);
}

// A code stands for a list: a lookup by code hands out what the list would,
// makes the list only the first time, and follows the technique's
// description when it changes.
TEST_F(EffectGpuTest, VariantsFoundByCodeAreTheListsVariants) {
  Technique* forward = context_->GetEffect()->FindTechnique("ForwardRenderingCommon");
  ASSERT_NE(forward, nullptr);
  // Only the albedo switch varies, so the two lists differ in a single value and must still lead
  // to two variants.
  auto list = [](const char* albedo) {
    return PredefineList{{"MORPH_TYPE", "1"},
                         {"JOINT_BIND_SIZE", "8"},
                         {"LIGHT_MODE", "1"},
                         {"HAS_MATERIAL_NORMAL", "0"},
                         {"HAS_MATERIAL_ALBEDO", albedo},
                         {"HAS_MATERIAL_METALLIC_ROUGHNESS", "0"},
                         {"HAS_MATERIAL_NORMAL_MASK", "0"},
                         {"HAS_MATERIAL_OCCLUSION", "0"}};
  };
  int made = 0;
  // The callback runs only when the code isn't known yet, and made counts those runs. The first
  // half of the key stays at 7, so the second half alone tells the entries apart.
  auto byCode = [&](uint64_t code, const char* albedo) {
    return forward->GetVariantByCode({7, code}, [&] {
      ++made;
      return list(albedo);
    });
  };
  TechniqueVariant* textured = byCode(1, "1");
  ASSERT_NE(textured, nullptr);
  // The lookup by list finds the variant that the code created; both ways share one set of
  // variants.
  EXPECT_EQ(textured, forward->GetVariant(list("1")));
  TechniqueVariant* plain = byCode(2, "0");
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(plain, textured);
  EXPECT_EQ(plain, forward->GetVariant(list("0")));
  EXPECT_EQ(byCode(1, "1"), textured);
  EXPECT_EQ(byCode(2, "0"), plain);
  // Four lookups by code but two lists built: the repeated codes 1 and 2 were answered without
  // calling back.
  EXPECT_EQ(made, 2);

  // This has to be a copy. The accessor returns a reference that the next line writes through, and
  // a reference kept here would change with it.
  const RenderStateDesc original = forward->GetRenderStateDesc();
  forward->GetRenderStateDesc() = GetNoDepthRenderStateDesc();
  TechniqueVariant* noDepth = byCode(1, "1");
  EXPECT_NE(noDepth, textured);
  EXPECT_EQ(noDepth, forward->GetVariant(list("1")));
  // The new description makes the remembered answer for code 1 unusable, so the list is built once
  // more.
  EXPECT_EQ(made, 3);
  forward->GetRenderStateDesc() = original;
  EXPECT_EQ(byCode(1, "1"), textured);
  // A list without a variant is not remembered: it is made again.
  PredefineList bad = list("1");
  // Entry 1 is JOINT_BIND_SIZE, and 6 has no permutation.
  bad[1].second = "6";
  EXPECT_EQ(forward->GetVariantByCode({7, 3},
                                      [&] {
                                        ++made;
                                        return bad;
                                      }),
            nullptr);
  EXPECT_EQ(forward->GetVariantByCode({7, 3},
                                      [&] {
                                        ++made;
                                        return bad;
                                      }),
            nullptr);
  // Up from 3 by the two failed lookups alone. Going back to the original description added
  // nothing, so the entry for code 1 under that description had been kept.
  EXPECT_EQ(made, 5);
}

// The mesh program's switches for an unskinned, unmorphed mesh whose
// material has no textures.
PredefineList PlainMeshSwitches() {
  // The eight switches must all be present, even when off, because a list that lacks one finds no
  // variant. Specialization values are left out, and callers append them.
  return {{"MORPH_TYPE", "0"},
          {"JOINT_BIND_SIZE", "0"},
          {"LIGHT_MODE", "0"},
          {"HAS_MATERIAL_NORMAL", "0"},
          {"HAS_MATERIAL_ALBEDO", "0"},
          {"HAS_MATERIAL_METALLIC_ROUGHNESS", "0"},
          {"HAS_MATERIAL_NORMAL_MASK", "0"},
          {"HAS_MATERIAL_OCCLUSION", "0"}};
}

TEST_F(EffectGpuTest, LightKindsBuildTheirOwnPixelShaderOverTheSamePermutation) {
  Effect* effect = context_->GetEffect();
  Technique* forward = effect->FindTechnique("ForwardRenderingCommon");
  ASSERT_NE(forward, nullptr);
  // The vertex shader's switch first, then the pixel shader's.
  ASSERT_EQ(forward->GetSpecializationUnion().size(), 8u);
  EXPECT_EQ(forward->GetSpecializationUnion()[0].name, "POINT_PRIMITIVES");
  EXPECT_EQ(forward->GetSpecializationUnion()[1].name, "LIGHT_TYPE_0");
  EXPECT_EQ(forward->GetSpecializationUnion()[7].name, "OCCLUSION_IN_METALLIC_ROUGHNESS");
  const PredefineList base = PlainMeshSwitches();
  // Kinds are numbered by position: {"0", "1", "-1", ...} appends LIGHT_TYPE_0=0, LIGHT_TYPE_1=1,
  // LIGHT_TYPE_2=-1 and so on. A shorter list leaves the remaining kinds unset.
  auto withKinds = [&](const std::vector<std::string>& kinds) {
    PredefineList list = base;
    for (size_t i = 0; i < kinds.size(); ++i) list.emplace_back("LIGHT_TYPE_" + std::to_string(i), kinds[i]);
    return list;
  };
  TechniqueVariant* generic = forward->GetVariant(base);
  TechniqueVariant* two = forward->GetVariant(withKinds({"0", "1", "-1", "-1", "-1", "-1"}));
  TechniqueVariant* spot = forward->GetVariant(withKinds({"0", "2", "-1", "-1", "-1", "-1"}));
  ASSERT_NE(generic, nullptr);
  ASSERT_NE(two, nullptr);
  ASSERT_NE(spot, nullptr);
  EXPECT_NE(two, generic);
  EXPECT_NE(two, spot);
  EXPECT_EQ(forward->GetVariant(withKinds({"0", "1", "-1", "-1", "-1", "-1"})), two);
  // The same permutation and parameters; the vertex shader is shared, the
  // pixel shader is built with the kinds.
  EXPECT_EQ(two->GetShaderResources()[SHADER_STAGE_PS], generic->GetShaderResources()[SHADER_STAGE_PS]);
  EXPECT_EQ(two->GetParameters().size(), generic->GetParameters().size());
  EXPECT_EQ(two->GetProgram()->GetShader(SHADER_STAGE_VS), generic->GetProgram()->GetShader(SHADER_STAGE_VS));
  EXPECT_NE(two->GetProgram()->GetShader(SHADER_STAGE_PS), generic->GetProgram()->GetShader(SHADER_STAGE_PS));
  // Specializations are added to the key behind semicolons, so a variant without them has no
  // semicolon, and two variants of one permutation still get separate keys.
  EXPECT_EQ(generic->GetKey().find(';'), std::string::npos);
  EXPECT_NE(two->GetKey().find(";LIGHT_TYPE_1=1"), std::string::npos);
  // A kind that is not a candidate value never reaches the source text.
  const size_t count = forward->GetVariantCount();
  // One bad value refuses the whole request. Both lists set LIGHT_TYPE_0 alone; the second value
  // starts with a valid 0 but goes on after a newline, so the comparison has to cover the whole
  // string.
  EXPECT_EQ(forward->GetVariant(withKinds({"4"})), nullptr);
  EXPECT_EQ(forward->GetVariant(withKinds({"0\n#error"})), nullptr);
  EXPECT_EQ(forward->GetVariantCount(), count);

  PredefineList out;
  const std::vector<PredefineDecl> decls = {{"A", {"0", "1"}}, {"B", {"x"}}};
  // Undeclared C is dropped, the first of the two values for A wins, and the output follows the
  // order of the declarations, giving A=1, B=x although B came first.
  EXPECT_TRUE(FilterSpecializations(decls, {{"B", "x"}, {"C", "7"}, {"A", "1"}, {"A", "0"}}, out));
  EXPECT_EQ(out, (PredefineList{{"A", "1"}, {"B", "x"}}));
  // Having nothing to keep is a success, and the output is cleared first: the two entries of the
  // previous call are gone.
  EXPECT_TRUE(FilterSpecializations(decls, {{"C", "7"}}, out));
  EXPECT_TRUE(out.empty());
  // A=1 is valid, but the bad value for B fails the call and no partial result is left in the
  // output.
  EXPECT_FALSE(FilterSpecializations(decls, {{"A", "1"}, {"B", "y"}}, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(EffectGpuTest, MaskedMaterialsUseTheOpaquePipelineAndBlendedOnesTheBlendedOne) {
  context_->SetPerMaterialPipeline(true);
  Technique* forward = context_->GetEffect()->FindTechnique("ForwardRenderingCommon");
  ASSERT_NE(forward, nullptr);
  // One variant serves the three rows, so a difference in the resulting state can come only from
  // the mesh's material.
  TechniqueVariant* v = forward->GetVariant(PlainMeshSwitches());
  ASSERT_NE(v, nullptr);
  auto target = MakeTarget(2, 2);
  auto fb = MakeFrameBuffer(target);
  struct Row {
    uint8_t alphaMode;
    bool blended;
  };
  for (const Row row : {Row{0, false}, Row{1, false}, Row{2, true}}) {
    SCOPED_TRACE(static_cast<int>(row.alphaMode));
    std::vector<testing::SkinnedVertex> vertices(4);
    auto mesh = MakeQuadMesh(vertices);
    auto material = std::make_shared<Material>();
    material->alphaMode = row.alphaMode;
    mesh->SetMaterial(material);
    ASSERT_EQ(context_->BeginFrame(), 0u);
    RenderPassInfo info;
    info.name = "alpha modes";
    info.frameBuffer = fb;
    rc_->BeginRenderPass(info);
    // The draw needs the open pass. It leaves the state it used on the mesh, where the checks
    // below read it after the frame has ended.
    v->Draw(mesh);
    rc_->EndRenderPass();
    ASSERT_EQ(context_->EndFrame(), 0u);
    ASSERT_TRUE(mesh->GetCurrentRenderState());
    const RenderStateDesc& d = mesh->GetCurrentRenderState()->GetDesc();
    // Alpha modes 0 and 1 write depth and don't blend; mode 2 does the reverse.
    EXPECT_EQ(d.blend.renderTargets[0].blendEnable, row.blended ? 1 : 0);
    EXPECT_EQ(d.depthStencil.depthWrite, row.blended ? 0 : 1);
  }
}

TEST_F(EffectGpuTest, ParametersFromReflection) {
  Technique* forward = context_->GetEffect()->FindTechnique("ForwardRenderingCommon");
  PredefineList none = {{"MORPH_TYPE", "1"},
                        {"JOINT_BIND_SIZE", "4"},
                        {"LIGHT_MODE", "0"},
                        {"HAS_MATERIAL_NORMAL", "0"},
                        {"HAS_MATERIAL_ALBEDO", "0"},
                        {"HAS_MATERIAL_METALLIC_ROUGHNESS", "1"},  // no texture in light mode 0
                        {"HAS_MATERIAL_NORMAL_MASK", "1"},         // no texture without normals
                        {"HAS_MATERIAL_OCCLUSION", "0"}};
  TechniqueVariant* v = forward->GetVariant(none);
  ASSERT_NE(v, nullptr);
  struct Row {
    const char* name;
    uint32_t type;
    uint32_t vs, ps;
  };
  // Binding numbers are counted per stage: the vertex shader uses 0 to 5 and the pixel shader
  // starts again at 0. A parameter that a stage doesn't use has kUnusedBinding there.
  const Row rows[] = {{"morph_input", EFFECT_PARAM_BUFFER, 0, kUnusedBinding},
                      {"morph_weights", EFFECT_PARAM_CONSTANT_BUFFER, 1, kUnusedBinding},
                      {"MORPH_SIZE", EFFECT_PARAM_CONSTANT_BUFFER, 2, kUnusedBinding},
                      {"joints", EFFECT_PARAM_CONSTANT_BUFFER, 3, kUnusedBinding},
                      {"modelInfo", EFFECT_PARAM_CONSTANT_BUFFER, 4, kUnusedBinding},
                      {"morph_list", EFFECT_PARAM_BUFFER, 5, kUnusedBinding},
                      {"materialInfo", EFFECT_PARAM_CONSTANT_BUFFER, kUnusedBinding, 0},
                      {"lightInfo", EFFECT_PARAM_CONSTANT_BUFFER, kUnusedBinding, 1},
                      {"cameraInfo", EFFECT_PARAM_CONSTANT_BUFFER, kUnusedBinding, 2}};
  // The nine rows have to be the complete set, since the loop below looks up only the names it
  // knows and would miss an extra parameter.
  EXPECT_EQ(v->GetParameters().size(), std::size(rows));  // no textures, no sampler
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EffectParameter* p = v->FindParameter(row.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, row.type);
    EXPECT_EQ(p->binding[SHADER_STAGE_VS], row.vs);
    EXPECT_EQ(p->binding[SHADER_STAGE_PS], row.ps);
    EXPECT_EQ(p->binding[SHADER_STAGE_CS], kUnusedBinding);
    ASSERT_TRUE(p->variable);
    EXPECT_EQ(p->variable->GetSize(), 16u);
    EXPECT_EQ(p->variable->GetCount(), 1u);
  }
  TechniqueVariant* cs = context_->GetEffect()->GetTechniqueVariant("RGBAToAI420", {{"RGB_TO_SRGB", "0"}});
  EXPECT_EQ(cs->FindParameter("dst_ai420")->type, EFFECT_PARAM_RW_TEXTURE);
  EXPECT_EQ(cs->FindParameter("src_rgba")->binding[SHADER_STAGE_CS], 1u);

  // Values of another type are ignored by a holder; unknown names by the variant.
  auto buffer = MakeConstant("\0\0\0\0", 4);
  // modelInfo is a constant buffer, so its holder drops the texture, and reading a texture back
  // leaves the pointer empty.
  v->SetTexture("modelInfo", MakeTexture(1, 1, PIXEL_FORMAT_RGBA8_UNORM, "\0\0\0\0", USAGE_SHADER_READ));
  std::shared_ptr<Texture> tex;
  v->FindParameter("modelInfo")->variable->GetTexture(tex);
  EXPECT_FALSE(tex);
  v->SetBuffer("noSuchParameter", buffer);
  EXPECT_EQ(v->FindParameter("noSuchParameter"), nullptr);

  // Samplers are resolved by name on first bind and then kept.
  TechniqueVariant* rgba = context_->GetEffect()->GetTechniqueVariant("RGBA", EmptyPredefineList());
  EffectParameter* sampler = rgba->FindParameter("linear_sampler");
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->type, EFFECT_PARAM_SAMPLER);
  std::shared_ptr<Sampler> s1, s2;
  // Before the first bind the holder has no sampler, so s1 stays empty.
  sampler->variable->GetSampler(s1);
  EXPECT_FALSE(s1);
  rgba->BindParameters();
  sampler->variable->GetSampler(s1);
  ASSERT_TRUE(s1);
  // The sampler comes from the render context, which returns the same object for the same
  // description; comparing pointers is therefore enough.
  EXPECT_EQ(s1, rc_->GetSampler(GetSamplerDescByName("linear_sampler")));
  rgba->BindParameters();
  // Read into a second variable, so that a bind that replaced the sampler would show up as a
  // difference from s1.
  sampler->variable->GetSampler(s2);
  EXPECT_EQ(s2, s1);
}

// A texture parameter nobody set reads the zero stand-in, never what an
// earlier draw of another variant left bound at the same slot.
TEST_F(EffectGpuTest, UnsetParametersBindZerosNotLeftovers) {
  auto target = MakeTarget(2, 2);
  auto fb = MakeFrameBuffer(target);
  auto red = MakeTexture(1, 1, PIXEL_FORMAT_RGBA8_UNORM, "\xff\x00\x00\xff", USAGE_SHADER_READ);
  Sprite2DGlobalParams params;
  params.alpha = 1.0f;
  auto block = MakeConstant(&params, sizeof(params));
  TechniqueVariant* first = context_->GetEffect()->GetTechniqueVariant("RGBA", EmptyPredefineList());
  TechniqueVariant* second = context_->GetEffect()->GetTechniqueVariant("RGBA_NDC", EmptyPredefineList());
  ASSERT_TRUE(first && second);
  first->SetBuffer("GlobalParams", block);
  first->SetTexture("Texture0", red);
  // second gets its constant block but no Texture0, which is the unset parameter under test.
  second->SetBuffer("GlobalParams", block);
  auto quad1 = CreateScreenQuadMesh(rc_, nullptr);
  // The second quad covers only the right column, so the left one keeps the result of the first
  // draw for comparison.
  const std::vector<float> right = BuildScreenQuadVertices(0.5f, 1, 0, 1);
  auto quad2 = CreateScreenQuadMesh(rc_, &right);
  ASSERT_EQ(context_->BeginFrame(), 0u);
  RenderPassInfo info;
  info.name = "leftovers";
  info.frameBuffer = fb;
  rc_->BeginRenderPass(info);
  EXPECT_EQ(first->Draw(quad1), 0u);
  // Must follow the first draw in the same pass: that draw has just bound the red texture, which
  // is what would show up here if the slot were left as it was.
  EXPECT_EQ(second->Draw(quad2), 0u);
  rc_->EndRenderPass();
  // Comes after the end of the pass and before the end of the frame; the bytes are read only once
  // the frame is over.
  ASSERT_EQ(rc_->SynchronizeTexture(target), 0u);
  ASSERT_EQ(context_->EndFrame(), 0u);
  std::vector<uint8_t> px = ReadBytes(target);
  // 2 x 2 pixels of 4 bytes. A row takes 8 bytes, so y * 8 is the left pixel of row y and y * 8 +
  // 4 the right one.
  ASSERT_EQ(px.size(), 16u);
  // Left column: red from the first draw; right column: zeros.
  for (size_t y = 0; y < 2; ++y) {
    EXPECT_EQ(px[y * 8 + 0], 255);
    EXPECT_EQ(px[y * 8 + 3], 255);
    for (size_t c = 0; c < 4; ++c) EXPECT_EQ(px[y * 8 + 4 + c], 0) << c;
  }
}

TEST_F(EffectGpuTest, DrawOrderOpaqueNearFirstThenBlendedFarFirst) {
  auto component = std::make_shared<MeshComponent>(context_.get());
  const float distances[] = {5, 1, NAN, 3, 2, 4, 1};
  const bool blended[] = {false, false, false, true, true, false, false};
  for (size_t i = 0; i < std::size(distances); ++i) {
    auto mesh = rc_->CreateMesh();
    const float d = distances[i];
    // The box runs from d - 1 to d + 1, so its centre lies at distance d from the origin; a NaN
    // distance gives a NaN centre.
    mesh->SetBoundingBox(AABBox(Vec3(d - 1, 0, 0), Vec3(d + 1, 0, 0)));
    if (blended[i]) {
      auto material = std::make_shared<Material>();
      material->alphaMode = 2;
      mesh->SetMaterial(material);
    }
    component->GetMeshes().push_back(mesh);
  }
  std::vector<DrawItem> items;
  // An item refers to its component by raw pointer, so the component must outlive the list.
  for (uint32_t i = 0; i < std::size(distances); ++i) items.push_back({component.get(), i});
  const Vec3 origin(0, 0, 0);
  // The stable sort keeps meshes 1 and 6, both at distance 1, in their given order. It needs a
  // consistent ordering, which a bare less-than on distances would not give once NaN is among
  // them.
  std::stable_sort(items.begin(), items.end(), [&](const DrawItem& a, const DrawItem& b) {
    return ForwardShadingRenderer::CompareDrawOrder(a, b, origin);
  });
  std::vector<uint32_t> order;
  for (const DrawItem& it : items) order.push_back(it.meshIndex);
  // Opaque by distance (equal distances keep their order, NaN last), then
  // blended farthest first.
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 6, 5, 0, 2, 3, 4}));
}

}  // namespace
}  // namespace brx
