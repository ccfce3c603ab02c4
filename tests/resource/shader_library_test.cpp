/*
 * Checks that the built-in shader tables agree with each other and with the code that computes
 * their keys. Metadata text is parsed into declared switches, each combination of candidate values
 * is turned into a suffix by BuildPredefineKey, and base name plus suffix must be a key in both
 * the source and the reflection table. Handwritten names and hashes serve as the reference, so a
 * change to the hash, the declarations or the tables shows up as a mismatch. The remaining tests
 * cover switch filtering, the JSON readers' failures and defaults, and how ResourceMgr caches
 * metadata and reports missing shaders.
 */
#include "engine/resource/shader_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/effect/technique.h"
#include "engine/resource/resource_mgr.h"
#include "engine/util/error_code.h"

namespace brx {
namespace {

// Order is irrelevant because the names are compared as a set, but the last two letters matter: a
// later test derives the expected stage from them.
const std::vector<std::string> kMetaNames = {
    "Sprite2DVS",           "Sprite2D_VFlipVS", "Sprite2D_NDCVS", "ColorSpaceCvt_AI420PS",    "ColorSpaceCvt_ColorPS",
    "ColorSpaceCvt_RGBAPS", "ColorReplacePS",   "CopyPS",         "ForwardRenderingCommonPS", "MeshRenderingVS",
    "PostProcessVS",        "RGBAToAI420CS",    "ToneMappingPS"};

// The permutation names the library must hold, written out independently of
// the key function.
std::set<std::string> ExpectedPermutationNames() {
  // Ten shaders declare no predefines and keep their bare names. RGBAToAI420CS has one switch,
  // whose values "0" and "1" give the suffixes ending in e9 and ea.
  std::set<std::string> names = {"Sprite2DVS",
                                 "Sprite2D_VFlipVS",
                                 "Sprite2D_NDCVS",
                                 "ColorSpaceCvt_AI420PS",
                                 "ColorSpaceCvt_ColorPS",
                                 "ColorSpaceCvt_RGBAPS",
                                 "ColorReplacePS",
                                 "CopyPS",
                                 "PostProcessVS",
                                 "ToneMappingPS",
                                 "RGBAToAI420CS_9e3779e9",
                                 "RGBAToAI420CS_9e3779ea"};
  // Twelve suffixes, one for each combination of the three switches that MeshRenderingVS declares.
  for (const char* s : {"a16fb53dc71", "a16fb53dc76", "a16fb53cde2", "a16fb53cde5", "a16fb53d372", "a16fb53d373",
                        "a16fb53cce1", "a16fb53cce0", "a16fb53de7b", "a16fb53de78", "a16fb53cfe8", "a16fb53cfeb"}) {
    names.insert(std::string("MeshRenderingVS_") + s);
  }
  // Sixty-four suffixes for the combinations of the six switches of ForwardRenderingCommonPS.
  // Changing a candidate value or the hash means replacing these literals too.
  for (const char* s :
       {"29b554d5304256eb", "29b554d53042572a", "29b554d530418618", "29b554d530418659", "29b554d531776e8c",
        "29b554d531776ecd", "29b554d53177b95f", "29b554d53177b99e", "29b554d508498d6b", "29b554d508498d28",
        "29b554d508499cfa", "29b554d508499db9", "29b554d5315d4601", "29b554d5315d41c0", "29b554d5315cb1f2",
        "29b554d5315cb1b3", "29b553281bf26339", "29b553281bf263fa", "29b553281bf234ca", "29b553281bf23489",
        "29b5532ede0756a6", "29b5532ede075165", "29b5532ede07a255", "29b5532ede07a216", "29b553281ba65545",
        "29b553281ba65504", "29b553281ba64534", "29b553281ba645f5", "29b5532ede03ce1b", "29b5532ede03c958",
        "29b5532ede0339e8", "29b5532ede033e2b", "29b554d5304256e8", "29b554d530425729", "29b554d53041861b",
        "29b554d53041865a", "29b554d531776e8d", "29b554d531776ecc", "29b554d53177b95e", "29b554d53177b99f",
        "29b554d508498d6a", "29b554d508498d29", "29b554d508499cfb", "29b554d508499db8", "29b554d5315d4600",
        "29b554d5315d41c1", "29b554d5315cb1f3", "29b554d5315cb1b2", "29b553281bf2633e", "29b553281bf263fd",
        "29b553281bf234cd", "29b553281bf2348e", "29b5532ede0756a7", "29b5532ede075164", "29b5532ede07a254",
        "29b5532ede07a217", "29b553281ba65544", "29b553281ba65505", "29b553281ba64535", "29b553281ba645f4",
        "29b5532ede03ce1a", "29b5532ede03c959", "29b5532ede0339e9", "29b5532ede033e2a"}) {
    names.insert(std::string("ForwardRenderingCommonPS_") + s);
  }
  return names;
}

// Drops the texts so that tables with different contents can be compared by name alone, which
// reveals missing and surplus entries alike.
std::set<std::string> Keys(const ShaderTextTable& table) {
  std::set<std::string> keys;
  for (const auto& [name, text] : table) keys.insert(name);
  return keys;
}

TEST(ShaderLibrary, MetaTableHoldsTheThirteenShaders) {
  EXPECT_EQ(Keys(GetShaderMetaTable()), std::set<std::string>(kMetaNames.begin(), kMetaNames.end()));
}

TEST(ShaderLibrary, PermutationNamesRecomputedFromMetaTexts) {
  std::set<std::string> computed;
  for (const auto& [base, text] : GetShaderMetaTable()) {
    SCOPED_TRACE(base);
    std::string stage;
    std::vector<PredefineDecl> decls;
    shadercompiler::MetaJsonReader reader(text.data, text.size);
    ASSERT_EQ(reader.Read(stage, decls), 0);
    EXPECT_TRUE(stage == "vs" || stage == "ps" || stage == "cs");
    // The stage must also match the name's ending: VS means "vs", PS means "ps" and anything else
    // "cs", so CopyPS has to declare "ps".
    EXPECT_EQ(stage, base.substr(base.size() - 2) == "VS" ? "vs" : base.substr(base.size() - 2) == "PS" ? "ps" : "cs");
    PredefineList current;
    // Walks the candidate values depth first, one switch per level. It is a std::function because
    // the lambda calls itself, and name is an init-capture because C++17 does not let a lambda
    // capture the structured binding base directly.
    std::function<void(size_t)> rec = [&, &name = base](size_t i) {
      // One value has been chosen for every switch. A shader without switches gets here on the
      // first call with an empty list, so its key is empty and the bare name is recorded.
      if (i == decls.size()) {
        computed.insert(name + BuildPredefineKey(current));
        return;
      }
      for (const std::string& v : decls[i].candidateValues) {
        current.emplace_back(decls[i].name, v);
        rec(i + 1);
        // Undoes the choice, so the next candidate starts from the same prefix.
        current.pop_back();
      }
    };
    rec(0);
  }
  const std::set<std::string> expected = ExpectedPermutationNames();
  // 10 bare names + 2 + 12 + 64 = 88. A literal entered twice would collapse in the set and lower
  // this count.
  EXPECT_EQ(expected.size(), 88u);
  EXPECT_EQ(computed, expected);
  EXPECT_EQ(Keys(GetShaderSourceTable()), expected);
  EXPECT_EQ(Keys(GetShaderReflectTable()), expected);
}

// Declaration order is compared as a vector because it is not alphabetical: JOINT_BIND_SIZE comes
// before HAS_MATERIAL_NORMAL. FilterPredefines returns switches in this order, while
// BuildPredefineKey hashes them by name.
TEST(ShaderLibrary, DeclaredPredefinesInOrder) {
  struct Row {
    const char* shader;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"MeshRenderingVS", {"JOINT_BIND_SIZE", "HAS_MATERIAL_NORMAL", "MORPH_TYPE"}},
      {"ForwardRenderingCommonPS",
       {"LIGHT_MODE", "HAS_MATERIAL_ALBEDO", "HAS_MATERIAL_NORMAL", "HAS_MATERIAL_METALLIC_ROUGHNESS",
        "HAS_MATERIAL_NORMAL_MASK", "HAS_MATERIAL_OCCLUSION"}},
      {"RGBAToAI420CS", {"RGB_TO_SRGB"}},
      {"CopyPS", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shader);
    const ShaderText& text = GetShaderMetaTable().at(row.shader);
    std::string stage;
    std::vector<PredefineDecl> decls;
    ASSERT_EQ(shadercompiler::MetaJsonReader(text.data, text.size).Read(stage, decls), 0);
    std::vector<std::string> names;
    for (const auto& d : decls) names.push_back(d.name);
    EXPECT_EQ(names, row.names);
  }
}

// Specializations are a second list, filled by the three-argument Read, and do not take part in
// permutation names: RGBAToAI420CS declares SOURCE_SRGB_BYTES here yet has just the two names that
// RGB_TO_SRGB gives it.
TEST(ShaderLibrary, OnlyTheMeshAndConversionShadersDeclareBuildTimeSwitches) {
  using Decls = std::vector<std::pair<std::string, std::vector<std::string>>>;
  const std::vector<std::string> zeroOne = {"0", "1"};
  Decls forward;
  // Adds LIGHT_TYPE_0 to LIGHT_TYPE_5, each with the same five candidates, held as strings.
  for (int i = 0; i < 6; ++i) forward.push_back({"LIGHT_TYPE_" + std::to_string(i), {"-1", "0", "1", "2", "3"}});
  forward.push_back({"OCCLUSION_IN_METALLIC_ROUGHNESS", zeroOne});
  const std::map<std::string, Decls> expected = {{"ForwardRenderingCommonPS", forward},
                                                 {"MeshRenderingVS", {{"POINT_PRIMITIVES", zeroOne}}},
                                                 {"RGBAToAI420CS", {{"SOURCE_SRGB_BYTES", zeroOne}}}};
  for (const auto& [name, text] : GetShaderMetaTable()) {
    SCOPED_TRACE(name);
    std::string stage;
    std::vector<PredefineDecl> decls, specializations;
    ASSERT_EQ(shadercompiler::MetaJsonReader(text.data, text.size).Read(stage, decls, specializations), 0);
    const auto it = expected.find(name);
    Decls got;
    for (const PredefineDecl& d : specializations) got.push_back({d.name, d.candidateValues});
    // A shader absent from the map must yield an empty list, so a specialization added to any
    // other shader fails here.
    EXPECT_EQ(got, it == expected.end() ? Decls{} : it->second);
  }
  // The entry has a name but no candidate values. Read must reject it with -172 and also clear the
  // stale element that the output held beforehand.
  const char* bad = "{\"meta\":{\"stage\":\"ps\",\"specializations\":[{\"name\":\"A\"}]}}";
  std::string stage;
  std::vector<PredefineDecl> decls, specializations = {{"stale", {}}};
  EXPECT_EQ(shadercompiler::MetaJsonReader(bad, strlen(bad)).Read(stage, decls, specializations), -172);
  EXPECT_TRUE(specializations.empty());
}

TEST(ShaderLibrary, EveryReflectTextParses) {
  for (const auto& [name, text] : GetShaderReflectTable()) {
    SCOPED_TRACE(name);
    ShaderReflection r;
    ASSERT_EQ(shadercompiler::ReflectJsonReader(text.data, text.size).Read(r), 0);
    EXPECT_EQ(r.codeType, 0);
    EXPECT_EQ(r.entryPoint, "main");
    // Keys carry a permutation suffix, so the compute shader is recognised by its prefix; rfind
    // with position 0 matches only at the start.
    const bool compute = name.rfind("RGBAToAI420CS", 0) == 0;
    // "VS" is searched for anywhere in the key since the suffix may follow it. The suffixes are
    // lower-case hex and cannot produce a false match.
    EXPECT_EQ(r.stage, compute ? "cs" : name.find("VS") != std::string::npos ? "vs" : "ps");
    // The compute shader has a block of 8 x 8 x 1; the other stages must report zeros.
    EXPECT_EQ(r.blockSize[0], compute ? 8u : 0u);
    EXPECT_EQ(r.blockSize[1], compute ? 8u : 0u);
    EXPECT_EQ(r.blockSize[2], compute ? 1u : 0u);
    for (const auto& res : r.resources) {
      EXPECT_LE(res.type, 6);
      EXPECT_EQ(res.bindCount, 1u);
      EXPECT_TRUE(res.fallbackName.empty());
    }
    // Source and reflection share the same key, and at() throws if the source entry is missing.
    // The 13 characters compared below are exactly the version line with its newline.
    const ShaderText& source = GetShaderSourceTable().at(name);
    EXPECT_EQ(std::string(source.data, 13), "#version 450\n");
  }
}

TEST(BuildPredefineKey, HashesValuesInNameOrder) {
  EXPECT_EQ(BuildPredefineKey({}), "");
  // With a seed of 0 the shifted terms vanish, leaving the character plus the constant: 0x31 +
  // 0x9e3779b9 = 0x9e3779ea. For "0", 0x30 gives 0x9e3779e9.
  EXPECT_EQ(BuildPredefineKey({{"RGB_TO_SRGB", "1"}}), "_9e3779ea");
  EXPECT_EQ(BuildPredefineKey({{"RGB_TO_SRGB", "0"}}), "_9e3779e9");
  // Later pairs of one name replace earlier ones; input order does not matter.
  EXPECT_EQ(BuildPredefineKey({{"RGB_TO_SRGB", "0"}, {"RGB_TO_SRGB", "1"}}), "_9e3779ea");
  // Each character is mixed into the running seed, here three times "0": 0x9e3779e9, then
  // 0x28cd94ab4a, then 0xa16fb53dc71.
  EXPECT_EQ(BuildPredefineKey({{"MORPH_TYPE", "0"}, {"JOINT_BIND_SIZE", "0"}, {"HAS_MATERIAL_NORMAL", "0"}}),
            "_a16fb53dc71");
  // Values are read as signed bytes: a byte above 0x7f sign-extends.
  uint64_t seed = 0;
  // Repeats the mixing step for a value of -1, which wraps to 0x9e3779b8. Reading the byte as 255
  // would give 0x9e377ab8 instead.
  seed ^= static_cast<uint64_t>(-1) + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
  char buf[32];
  snprintf(buf, sizeof buf, "_%llx", static_cast<unsigned long long>(seed));
  EXPECT_EQ(BuildPredefineKey({{"X", "\xff"}}), buf);
}

TEST(FilterPredefines, KeepsDeclaredSwitchesInDeclarationOrder) {
  const std::vector<PredefineDecl> decls = {{"A", {"0", "1"}}, {"B", {"0", "1"}}};
  PredefineList out = {{"junk", "x"}};
  // C is not declared and is dropped, and the junk already in out is replaced. For the repeated A
  // the first value wins, the reverse of BuildPredefineKey, where the last one does.
  EXPECT_TRUE(FilterPredefines(decls, {{"B", "1"}, {"C", "7"}, {"A", "0"}, {"A", "1"}}, out));
  EXPECT_EQ(out, (PredefineList{{"A", "0"}, {"B", "1"}}));
  // Values are not checked against the candidates.
  EXPECT_TRUE(FilterPredefines(decls, {{"A", "9"}, {"B", "9"}}, out));
  // B is declared but not supplied, so the call fails and leaves out empty instead of half filled.
  EXPECT_FALSE(FilterPredefines(decls, {{"A", "0"}}, out));
  EXPECT_TRUE(out.empty());
  // With nothing declared an empty result is a success, so callers have to test the return value,
  // not whether out is empty.
  EXPECT_TRUE(FilterPredefines({}, {{"A", "0"}}, out));
  EXPECT_TRUE(out.empty());
}

TEST(ShaderJsonReaders, FailuresAndDefaults) {
  struct Row {
    const char* text;
    int meta;
  };
  // Text that does not parse gives -77, while valid JSON without a "meta" member, including an
  // array at the root, gives -171. Leaving out "predefines" counts the same as an empty list.
  const Row metaRows[] = {
      {"{\"meta\":{\"stage\":\"ps\"}}", 0},
      {"{\"meta\":{\"stage\":\"ps\",\"predefines\":[]}}", 0},
      {"{not json", -77},
      {"{\"other\":{}}", -171},
      {"[1,2]", -171},
  };
  for (const Row& row : metaRows) {
    SCOPED_TRACE(row.text);
    std::string stage;
    // The stale entry shows that a successful read replaces the list even when the text declares
    // no predefines.
    std::vector<PredefineDecl> decls = {{"stale", {}}};
    EXPECT_EQ(shadercompiler::MetaJsonReader(row.text, strlen(row.text)).Read(stage, decls), row.meta);
    if (row.meta == 0) {
      EXPECT_TRUE(decls.empty());
    }
  }
  // A leading UTF-8 byte order mark must be skipped, not reported as a parse error.
  const char* bom = "\xEF\xBB\xBF{\"meta\":{\"stage\":\"vs\"}}";
  std::string stage;
  std::vector<PredefineDecl> decls;
  EXPECT_EQ(shadercompiler::MetaJsonReader(bom, strlen(bom)).Read(stage, decls), 0);
  EXPECT_EQ(stage, "vs");

  ShaderReflection r;
  // Block size and resources may be left out and then read as zeros and an empty list. The cases
  // below show that "reflect" and "entry_point" are required.
  const char* minimal = "{\"reflect\":{\"code_type\":0,\"stage\":\"ps\",\"entry_point\":\"main\"}}";
  EXPECT_EQ(shadercompiler::ReflectJsonReader(minimal, strlen(minimal)).Read(r), 0);
  EXPECT_EQ(r.blockSize[0] + r.blockSize[1] + r.blockSize[2], 0u);
  EXPECT_TRUE(r.resources.empty());
  EXPECT_EQ(shadercompiler::ReflectJsonReader("{", 1).Read(r), -77);
  const char* noReflect = "{\"x\":1}";
  EXPECT_NE(shadercompiler::ReflectJsonReader(noReflect, strlen(noReflect)).Read(r), 0);
  const char* noEntry = "{\"reflect\":{\"code_type\":0,\"stage\":\"ps\"}}";
  EXPECT_NE(shadercompiler::ReflectJsonReader(noEntry, strlen(noEntry)).Read(r), 0);
  // A negative binding makes the whole read fail.
  const char* badBinding =
      "{\"reflect\":{\"code_type\":0,\"stage\":\"ps\",\"entry_point\":\"main\",\"resources\":[{\"type\":0,"
      "\"name\":\"a\",\"binding\":-1}]}}";
  EXPECT_NE(shadercompiler::ReflectJsonReader(badBinding, strlen(badBinding)).Read(r), 0);
  const char* optional =
      "{\"reflect\":{\"code_type\":1,\"stage\":\"ps\",\"entry_point\":\"f\",\"resources\":[{\"type\":3,"
      "\"name\":\"a\",\"binding\":2,\"texture_name\":\"t\",\"sampler_name\":\"s\",\"fallback_name\":\"g\"}]}}";
  ASSERT_EQ(shadercompiler::ReflectJsonReader(optional, strlen(optional)).Read(r), 0);
  // r has been through the failed reads above, so a count of one shows that no resource from them
  // is left in the list.
  ASSERT_EQ(r.resources.size(), 1u);
  EXPECT_EQ(r.codeType, 1);
  EXPECT_EQ(r.resources[0].textureName, "t");
  EXPECT_EQ(r.resources[0].samplerName, "s");
  EXPECT_EQ(r.resources[0].fallbackName, "g");
  // "size" is not in the text and falls back to 0.
  EXPECT_EQ(r.resources[0].size, 0u);
}

TEST(ResourceMgr, MetaResourcesAreCachedAndMissingNamesFail) {
  ResourceMgr manager(nullptr);
  auto a = manager.GetMetaShaderResource("MeshRenderingVS");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->IsLoaded());
  EXPECT_EQ(a->name, "MeshRenderingVS");
  EXPECT_EQ(a->GetStage(), "vs");
  EXPECT_EQ(a->GetPredefines().size(), 3u);
  // Comparing the pointers proves that the second request returns the cached object, not an equal
  // copy.
  EXPECT_EQ(manager.GetMetaShaderResource("MeshRenderingVS"), a);
  EXPECT_EQ(manager.GetMetaShaderResource("NoSuchShader"), nullptr);
  auto copy = manager.GetMetaShaderResource("CopyPS");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->GetPredefines().empty());

  // The manager reports a failed load only as null, so Load is called directly to see the error
  // code behind it.
  MetaShaderResource direct(&manager);
  EXPECT_EQ(direct.Load("NoSuchShader"), MakeError(BRX_ERR_FILE_NOT_FOUND, src::kResourceMgr, 252));

  // Without a Metal context the library has no texts for the render API.
  EXPECT_EQ(manager.GetShaderResource("CopyPS"), nullptr);
  // Fails with the same file-not-found code as the metadata load, though CopyPS does have
  // metadata: what is missing here is the shader text.
  ShaderResource shader(&manager);
  EXPECT_EQ(shader.Load("CopyPS"), MakeError(BRX_ERR_FILE_NOT_FOUND, src::kResourceMgr, 311));
}

}  // namespace
}  // namespace brx
