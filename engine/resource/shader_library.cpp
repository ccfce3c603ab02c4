/*
 * Builds the tables of shader texts from one ShaderDef per shader. The constructor of Library
 * walks BuildShaderDefs, runs each combination of a shader's predefine values through its layout
 * function, and writes both the GLSL source and the reflect text from the resulting
 * PermutationLayout. A meta text per shader lists the switches and their candidate values. The
 * texts are owned by string maps inside one static Library, and the public tables hold pointers
 * into them, so all texts must be in place before the tables are filled and must not change
 * afterwards. The getters only hand out references to that one object.
 */
#include "engine/resource/shader_library.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/effect/technique.h"
#include "engine/resource/shader_sources.h"

namespace brx {
namespace {

// Reflected resource types of the reflect texts.
constexpr int kResConstantBuffer = 0;
constexpr int kResTexture = 1;
constexpr int kResSampler = 2;
// Structured buffers count in the same slot sequence as constant buffers: MeshVSLayout numbers
// both kinds with one counter.
constexpr int kResStructuredBuffer = 4;
// Storage images share the numbering of sampled textures, which is why RGBAToAI420CS has its
// destination at texture slot 0 and its source at 1.
constexpr int kResRWTexture = 6;

// One resource entry of the reflect text. Bindings are counted separately for buffers, textures
// and samplers, so a constant buffer, a texture and a sampler may all have binding 0 in the same
// shader.
struct ResourceDecl {
  int type;
  std::string name;
  unsigned binding;
  unsigned size;  // constant buffers only; 0 = no "size" member
};

// One entry of the reflect text's inputs or outputs. Two entries may carry the same location,
// either because their values are packed into one vector or because one of them is a system value
// such as SV_POSITION, which takes no location in the GLSL.
struct VaryingDecl {
  std::string semantic;
  unsigned index;
  unsigned location;
};

// What one permutation declares: the reflect text is written from it and the
// source gets its derived defines from it, so the two describe one shader.
struct PermutationLayout {
  // Written into the source in this order, after the permutation's own values. A name used here
  // must not also be a predefine with another value, since GLSL rejects such a redefinition.
  std::vector<std::pair<std::string, std::string>> defines;
  std::vector<ResourceDecl> resources;
  std::vector<VaryingDecl> inputs;
  std::vector<VaryingDecl> outputs;
  // Set for the compute shader alone; without it ReflectText leaves out the block_size member.
  bool hasBlockSize = false;
  unsigned blockSize[3] = {0, 0, 0};
};

using Values = std::map<std::string, std::string>;
using LayoutFn = std::function<PermutationLayout(const Values&)>;

using DeclList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The full description of one shader, from which its meta text and the texts of all its
// permutations follow. The name is the key of the meta table and the start of each permutation
// name, so two definitions with one name would overwrite each other's texts.
struct ShaderDef {
  const char* name;
  const char* stage;  // "vs", "ps" or "cs"
  // The order counts: it is the order of the list passed to BuildPredefineKey, and so part of how
  // permutation names are formed. Adding a switch with two values doubles the number of source and
  // reflect texts.
  DeclList predefines;
  const char* body;
  // Called once per combination, with a value for each entry of predefines.
  LayoutFn layout;
  // Switches fixed when a variant's shader is built, without a permutation
  // of their own: their values become #define lines of the source text.
  DeclList specializations = {};
};

// A name that is not in the map gives 0, just like any value other than "1". A misspelt switch
// therefore raises no error but turns the feature off.
uint32_t Flag(const Values& v, const char* name) {
  auto it = v.find(name);
  return it != v.end() && it->second == "1" ? 1u : 0u;
}

// Layout of the quad vertex shaders. With hasTexcoordInput the coordinate is a vertex attribute at
// location 1; without it the shader derives the coordinate from the position. SV_POSITION stands
// for gl_Position, so its 0 does not collide with TEXCOORD, the real output at location 0.
PermutationLayout FullScreenVS(bool hasTexcoordInput) {
  PermutationLayout l;
  l.inputs.push_back({"POSITION", 0, 0});
  if (hasTexcoordInput) l.inputs.push_back({"TEXCOORD", 0, 1});
  l.outputs = {{"SV_POSITION", 0, 0}, {"TEXCOORD", 0, 0}};
  return l;
}

// Layout of the pixel shaders with a single colour output. Pass texcoordInput as false for a body
// that declares no in_var_TEXCOORD0, as ColorSpaceCvt_ColorPS does, so that the reflect text lists
// no input the source lacks.
PermutationLayout PixelLayout(std::vector<ResourceDecl> resources, bool texcoordInput) {
  PermutationLayout l;
  l.resources = std::move(resources);
  if (texcoordInput) l.inputs.push_back({"TEXCOORD", 0, 0});
  l.outputs.push_back({"SV_Target", 0, 0});
  return l;
}

// What the mesh vertex shader hands the forward pixel shader: the world
// position at location 0 and the normal at 1, each with one component of the
// texture coordinate in w (so both TEXCOORD and POSITION are listed at 0),
// then the tangent at 2 when the material has a normal map.
void AddSurfaceVaryings(std::vector<VaryingDecl>& list, uint32_t tangent) {
  // MeshVSLayout uses this list for its outputs and ForwardPSLayout for its inputs, which keeps
  // the two stages in step. A new varying has to be added here and in both GLSL bodies.
  list.push_back({"POSITION", 0, 0});
  list.push_back({"TEXCOORD", 0, 0});
  list.push_back({"NORMAL", 0, 1});
  if (tangent) list.push_back({"TANGENT", 0, 2});
}

// Numbers attributes and buffers without gaps, so a number depends on the switches set before it.
// With JOINT_BIND_SIZE 4, HAS_MATERIAL_NORMAL 1 and MORPH_TYPE 1 the attributes are position 0,
// texture coordinate 1, normal 2, tangent 3, weights 4 and indices 5; the buffers are morph_input
// 0, morph_weights 1, MORPH_SIZE 2, joints 3, modelInfo 4 and morph_list 5. With all switches at
// 0, modelInfo is at slot 0.
PermutationLayout MeshVSLayout(const Values& v) {
  PermutationLayout l;
  // Unlike Flag, this throws when the switch is missing or not a number. The tables are built
  // during static initialisation, where an escaping exception ends the program.
  const int joints = std::stoi(v.at("JOINT_BIND_SIZE"));
  const uint32_t normal = Flag(v, "HAS_MATERIAL_NORMAL");
  const uint32_t morph = Flag(v, "MORPH_TYPE");

  unsigned loc = 0;
  // Takes the next location and records it twice, as a reflect entry and as the #define the GLSL
  // body uses in its layout qualifier. Calling order alone decides the numbers.
  auto input = [&](const char* semantic, unsigned index, const char* define) {
    l.inputs.push_back({semantic, index, loc});
    l.defines.emplace_back(define, std::to_string(loc));
    ++loc;
  };
  input("POSITION", 0, "POSITION_LOC");
  input("TEXCOORD", 0, "TEXCOORD_LOC");
  input("NORMAL", 0, "NORMAL_LOC");
  if (normal) input("TANGENT", 0, "TANGENT_LOC");
  // Eight influences take this pair as well as the next one; the second pair extends the first and
  // does not replace it.
  if (joints >= 4) {
    input("BLENDWEIGHT", 0, "BLENDWEIGHT0_LOC");
    input("BLENDINDEX", 0, "BLENDINDEX0_LOC");
  }
  if (joints == 8) {
    input("BLENDWEIGHT", 1, "BLENDWEIGHT1_LOC");
    input("BLENDINDEX", 1, "BLENDINDEX1_LOC");
  }
  // The vertex index is a system value without a vertex attribute; it is
  // listed after the attributes.
  if (morph) l.inputs.push_back({"SV_VertexID", 0, loc});

  unsigned slot = 0;
  // The same scheme for buffers: one counter gives the reflect entry and the _SLOT define the same
  // number.
  auto buffer = [&](int type, const char* name, unsigned size, const char* define) {
    l.resources.push_back({type, name, slot, size});
    l.defines.emplace_back(define, std::to_string(slot));
    ++slot;
  };
  // Sizes follow the std140 blocks in the GLSL: 200 vec4 weights are 200 * 16 = 3200 bytes, and
  // MORPH_SIZE is one uint of 4 bytes. Change an array length there and the number here has to
  // follow.
  if (morph) {
    buffer(kResStructuredBuffer, "morph_input", 0, "MORPH_INPUT_SLOT");
    buffer(kResConstantBuffer, "morph_weights", 3200, "MORPH_WEIGHTS_SLOT");
    buffer(kResConstantBuffer, "MORPH_SIZE", 4, "MORPH_SIZE_SLOT");
  }
  // 600 matrices of 64 bytes give 38400. The GLSL compares joint indices with the same 600.
  if (joints >= 4) buffer(kResConstantBuffer, "joints", 38400, "JOINTS_SLOT");
  // Four matrices of 64 bytes each.
  buffer(kResConstantBuffer, "modelInfo", 256, "MODEL_SLOT");
  // Placed last, so that it shifts no other buffer's slot.
  if (morph) buffer(kResStructuredBuffer, "morph_list", 0, "MORPH_LIST_SLOT");

  l.outputs.push_back({"SV_POSITION", 0, 0});
  AddSurfaceVaryings(l.outputs, normal);
  return l;
}

// The three constant buffers have fixed slots, while textures are packed: a texture that is absent
// leaves no hole. With albedo and occlusion but no normal map, albedo gets slot 0 and occlusion
// slot 1, where it would be 2 with the normal map present.
PermutationLayout ForwardPSLayout(const Values& v) {
  PermutationLayout l;
  const uint32_t lightMode = Flag(v, "LIGHT_MODE");
  const uint32_t normal = Flag(v, "HAS_MATERIAL_NORMAL");
  // The sizes are those of the std140 blocks: seven 16-byte rows make 112, six light records of 64
  // bytes make 384, and two rows plus a matrix make 32 + 64 = 96.
  l.resources.push_back({kResConstantBuffer, "materialInfo", 0, 112});
  l.resources.push_back({kResConstantBuffer, "lightInfo", 1, 384});
  l.resources.push_back({kResConstantBuffer, "cameraInfo", 2, 96});

  struct TextureSwitch {
    const char* name;
    const char* has;
    const char* slot;
    bool present;
  };
  // The array order is the slot order. Two entries need more than their own switch: the
  // metallic-roughness texture is read only in LIGHT_MODE 1, and the normal mask only scales a
  // normal map. So LIGHT_MODE 0 with HAS_MATERIAL_METALLIC_ROUGHNESS 1 still yields
  // HAS_METALLIC_ROUGHNESS_TEX 0 and no binding.
  const TextureSwitch textures[] = {
      {"albedoTex", "HAS_ALBEDO_TEX", "ALBEDO_TEX_SLOT", Flag(v, "HAS_MATERIAL_ALBEDO") == 1},
      {"normalTex", "HAS_NORMAL_TEX", "NORMAL_TEX_SLOT", normal == 1},
      {"occlusionTex", "HAS_OCCLUSION_TEX", "OCCLUSION_TEX_SLOT", Flag(v, "HAS_MATERIAL_OCCLUSION") == 1},
      {"metallicRoughnessTex", "HAS_METALLIC_ROUGHNESS_TEX", "METALLIC_ROUGHNESS_TEX_SLOT",
       lightMode == 1 && Flag(v, "HAS_MATERIAL_METALLIC_ROUGHNESS") == 1},
      {"normalMaskTex", "HAS_NORMAL_MASK_TEX", "NORMAL_MASK_TEX_SLOT",
       normal == 1 && Flag(v, "HAS_MATERIAL_NORMAL_MASK") == 1},
  };
  unsigned slot = 0;
  for (const TextureSwitch& t : textures) {
    // Written for absent textures too, because the body tests the value with #if and not whether
    // the name is defined. The slot define exists only for a texture that is present.
    l.defines.emplace_back(t.has, t.present ? "1" : "0");
    if (!t.present) continue;
    l.resources.push_back({kResTexture, t.name, slot, 0});
    l.defines.emplace_back(t.slot, std::to_string(slot));
    ++slot;
  }
  // Here slot equals the number of textures. The one sampler serves them all and is declared only
  // when there is something to sample, in the reflect text as in the source.
  l.defines.emplace_back("HAS_ANY_TEX", slot > 0 ? "1" : "0");
  if (slot > 0) l.resources.push_back({kResSampler, "linear_sampler", 0, 0});

  AddSurfaceVaryings(l.inputs, normal);
  l.outputs.push_back({"SV_Target", 0, 0});
  return l;
}

// The kind of each of the six light records (-1 none, 0 ambient,
// 1 directional, 2 spot, 3 point); a record whose switch is not given has
// its kind read from the light block. Then whether the occlusion and
// metallic-roughness slots hold one texture.
DeclList ForwardPSSpecializations() {
  // Specializations reach only the meta text; ForEachCombination does not walk them. As predefines
  // they would multiply the 64 permutations by 5^6 * 2 = 31250, giving two million texts.
  DeclList list;
  for (int i = 0; i < 6; ++i) list.push_back({"LIGHT_TYPE_" + std::to_string(i), {"-1", "0", "1", "2", "3"}});
  list.push_back({"OCCLUSION_IN_METALLIC_ROUGHNESS", {"0", "1"}});
  return list;
}

// Returns the definitions by value; Library needs them only while it builds its texts. The bodies
// are constant character arrays, initialised before any dynamic initialisation runs, so reading
// them during static initialisation does not depend on the order of the source files.
std::vector<ShaderDef> BuildShaderDefs() {
  const std::vector<std::string> zeroOne = {"0", "1"};
  // 48 bytes is the std140 size of the GlobalParams block shared by the three ColorSpaceCvt
  // shaders. The lambdas below capture this vector by value because they are called after this
  // function has returned and its locals are gone.
  const std::vector<ResourceDecl> spriteParams = {{kResConstantBuffer, "GlobalParams", 0, 48}};
  std::vector<ShaderDef> defs;
  defs.push_back({"Sprite2DVS", "vs", {}, shaderlib::kSprite2DVS, [](const Values&) { return FullScreenVS(true); }});
  defs.push_back(
      {"Sprite2D_VFlipVS", "vs", {}, shaderlib::kSprite2DVFlipVS, [](const Values&) { return FullScreenVS(true); }});
  // Has the same body text as PostProcessVS, hence the same layout without a texture coordinate
  // attribute.
  defs.push_back(
      {"Sprite2D_NDCVS", "vs", {}, shaderlib::kSprite2DNdcVS, [](const Values&) { return FullScreenVS(false); }});
  // The body reads one plane from the red channel of each texture: 0 is alpha, 1 is Y, 2 is U and
  // 3 is V. The loop index serves as both the name suffix and the binding.
  defs.push_back({"ColorSpaceCvt_AI420PS", "ps", {}, shaderlib::kColorSpaceCvtAi420PS, [spriteParams](const Values&) {
                    auto r = spriteParams;
                    for (unsigned i = 0; i < 4; ++i) r.push_back({kResTexture, "Texture" + std::to_string(i), i, 0});
                    r.push_back({kResSampler, "linear_sampler", 0, 0});
                    return PixelLayout(r, true);
                  }});
  // Draws one colour from the parameter block, so there is no texture, no sampler and no texture
  // coordinate input.
  defs.push_back({"ColorSpaceCvt_ColorPS", "ps", {}, shaderlib::kColorSpaceCvtColorPS, [spriteParams](const Values&) {
                    return PixelLayout(spriteParams, false);
                  }});
  defs.push_back({"ColorSpaceCvt_RGBAPS", "ps", {}, shaderlib::kColorSpaceCvtRgbaPS, [spriteParams](const Values&) {
                    auto r = spriteParams;
                    r.push_back({kResTexture, "Texture0", 0, 0});
                    r.push_back({kResSampler, "linear_sampler", 0, 0});
                    return PixelLayout(r, true);
                  }});
  // Two vec3 colours, each padded to 16 bytes, make the 32. Besides the picture, the body takes
  // its reference colour from texel (0, 0) of inputImage, and a red value of 0 in texel (0, 1)
  // switches it to a flat fill with dstColor.
  defs.push_back({"ColorReplacePS", "ps", {}, shaderlib::kColorReplacePS, [](const Values&) {
                    return PixelLayout({{kResConstantBuffer, "GlobalParams", 0, 32},
                                        {kResTexture, "inputImage", 0, 0},
                                        {kResSampler, "linear_sampler", 0, 0}},
                                       true);
                  }});
  defs.push_back({"CopyPS", "ps", {}, shaderlib::kCopyPS, [](const Values&) {
                    return PixelLayout({{kResTexture, "src_tex", 0, 0}, {kResSampler, "point_sampler", 0, 0}}, true);
                  }});
  // Six switches with two values each give 2^6 = 64 permutations, the bulk of the source and
  // reflect tables.
  defs.push_back({"ForwardRenderingCommonPS",
                  "ps",
                  {{"LIGHT_MODE", zeroOne},
                   {"HAS_MATERIAL_ALBEDO", zeroOne},
                   {"HAS_MATERIAL_NORMAL", zeroOne},
                   {"HAS_MATERIAL_METALLIC_ROUGHNESS", zeroOne},
                   {"HAS_MATERIAL_NORMAL_MASK", zeroOne},
                   {"HAS_MATERIAL_OCCLUSION", zeroOne}},
                  shaderlib::kForwardRenderingCommonPS,
                  ForwardPSLayout,
                  ForwardPSSpecializations()});
  // 3 * 2 * 2 = 12 permutations. MeshVSLayout parses JOINT_BIND_SIZE as a number, so its
  // candidates have to stay decimal integers.
  defs.push_back({"MeshRenderingVS",
                  "vs",
                  {{"JOINT_BIND_SIZE", {"0", "4", "8"}}, {"HAS_MATERIAL_NORMAL", zeroOne}, {"MORPH_TYPE", zeroOne}},
                  shaderlib::kMeshRenderingVS,
                  MeshVSLayout,
                  // Whether the program may draw point primitives (and so
                  // writes their size).
                  {{"POINT_PRIMITIVES", zeroOne}}});
  defs.push_back(
      {"PostProcessVS", "vs", {}, shaderlib::kPostProcessVS, [](const Values&) { return FullScreenVS(false); }});
  defs.push_back({"RGBAToAI420CS",
                  "cs",
                  {{"RGB_TO_SRGB", zeroOne}},
                  shaderlib::kRgbaToAi420CS,
                  [](const Values&) {
                    PermutationLayout l;
                    // The rectangle is four uints, 16 bytes. The two images have slots 0 and 1
                    // because they draw on one texture numbering.
                    l.resources = {{kResConstantBuffer, "copy_rect", 0, 16},
                                   {kResRWTexture, "dst_ai420", 0, 0},
                                   {kResTexture, "src_rgba", 1, 0}};
                    l.hasBlockSize = true;
                    // Has to equal local_size in the GLSL body, which spells the numbers out
                    // itself. A thread converts 8 x 2 pixels, so a group covers 64 x 16: a 1920 x
                    // 1080 rectangle needs 30 x 68 groups, and threads beyond the edge return
                    // without writing.
                    l.blockSize[0] = 8;
                    l.blockSize[1] = 8;
                    l.blockSize[2] = 1;
                    return l;
                  },
                  // Whether the source is read through a linear view of sRGB texels.
                  {{"SOURCE_SRGB_BYTES", zeroOne}}});
  defs.push_back({"ToneMappingPS", "ps", {}, shaderlib::kToneMappingPS, [](const Values&) {
                    return PixelLayout({{kResTexture, "src_rgba", 0, 0}, {kResSampler, "linear_sampler", 0, 0}}, true);
                  }});
  return defs;
}

// Adds quotes without escaping anything, so the strings passed in must hold no quote, backslash or
// control character.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Returns an array member with a leading comma, ready to follow an earlier member, or nothing at
// all for an empty list. A reader of the meta text thus finds the member missing, not empty.
std::string DeclText(const char* member, const DeclList& decls) {
  if (decls.empty()) return std::string();
  std::string t = std::string(",\"") + member + "\":[";
  for (size_t i = 0; i < decls.size(); ++i) {
    if (i) t += ",";
    t += "{\"name\":" + Quote(decls[i].first) + ",\"candidate_values\":[";
    for (size_t j = 0; j < decls[i].second.size(); ++j) {
      if (j) t += ",";
      t += Quote(decls[i].second[j]);
    }
    t += "]}";
  }
  return t + "]";
}

// The stage comes first and is always written, which makes the leading commas of both DeclText
// results valid.
std::string MetaText(const ShaderDef& def) {
  return "{\"meta\":{\"stage\":" + Quote(def.stage) + DeclText("predefines", def.predefines) +
         DeclText("specializations", def.specializations) + "}}";
}

// Starts with a comma as DeclText does, but writes an empty array for an empty list; ReflectText
// therefore checks for emptiness before calling.
std::string VaryingsText(const char* member, const std::vector<VaryingDecl>& list) {
  std::string t = std::string(",\"") + member + "\":[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) t += ",";
    t += "{\"semantic\":" + Quote(list[i].semantic) + ",\"semantic_index\":" + std::to_string(list[i].index) +
         ",\"location\":" + std::to_string(list[i].location) + "}";
  }
  return t + "]";
}

// Members with nothing to say are left out altogether: resources, inputs and outputs when empty,
// block_size when not set. The three members at the start are always present, so whatever follows
// can begin with a comma.
std::string ReflectText(const ShaderDef& def, const PermutationLayout& l) {
  std::string t = "{\"reflect\":{\"code_type\":0,\"stage\":" + Quote(def.stage) + ",\"entry_point\":\"main\"";
  if (!l.resources.empty()) {
    t += ",\"resources\":[";
    for (size_t i = 0; i < l.resources.size(); ++i) {
      const ResourceDecl& r = l.resources[i];
      if (i) t += ",";
      t += "{\"type\":" + std::to_string(r.type) + ",\"name\":" + Quote(r.name) +
           ",\"binding\":" + std::to_string(r.binding) + ",\"bindCount\":1";
      // Chosen by type, so the 0 that textures, samplers and structured buffers carry as size
      // never reaches the text.
      if (r.type == kResConstantBuffer) t += ",\"size\":" + std::to_string(r.size);
      t += "}";
    }
    t += "]";
  }
  if (!l.inputs.empty()) t += VaryingsText("inputs", l.inputs);
  if (!l.outputs.empty()) t += VaryingsText("outputs", l.outputs);
  if (l.hasBlockSize) {
    t += ",\"block_size\":[" + std::to_string(l.blockSize[0]) + "," + std::to_string(l.blockSize[1]) + "," +
         std::to_string(l.blockSize[2]) + "]";
  }
  return t + "}}";
}

// Puts the header before the body. #version has to come first in GLSL, and the defines must
// precede the body that tests them. Specialization switches get no line here, so a body that uses
// them supplies its own default through #ifndef.
std::string SourceText(const ShaderDef& def, const Values& values, const PermutationLayout& l) {
  const std::string stage = def.stage == std::string("vs")   ? "vertex"
                            : def.stage == std::string("ps") ? "fragment"
                                                             : "compute";
  std::string t = "#version 450\n#pragma shader_stage(" + stage + ")\n";
  // Values is a sorted map, so these lines come in name order and not in declaration order.
  for (const auto& [name, value] : values) t += "#define " + name + " " + value + "\n";
  for (const auto& [name, value] : l.defines) t += "#define " + name + " " + value + "\n";
  return t + def.body;
}

// Every combination of the candidate values, the first declaration varying
// slowest.
void ForEachCombination(const ShaderDef& def, const std::function<void(const PredefineList&)>& fn) {
  // Serves as a stack: each level of the recursion appends its value, goes one level deeper and
  // takes the value off again. fn receives this very list, which changes after the call, so a
  // callback that wants to keep it has to copy it.
  PredefineList current;
  // A std::function, because the lambda has to call itself through a named variable captured by
  // reference.
  std::function<void(size_t)> rec = [&](size_t i) {
    if (i == def.predefines.size()) {
      fn(current);
      return;
    }
    for (const std::string& value : def.predefines[i].second) {
      current.emplace_back(def.predefines[i].first, value);
      rec(i + 1);
      current.pop_back();
    }
  };
  // With no predefines this reaches the end at once and calls fn a single time with an empty list,
  // which gives such shaders their one permutation.
  rec(0);
}

// Owns the texts and the tables that refer to them. A copy would carry tables that still point
// into the original's strings, so the object is handed out by const reference only.
struct Library {
  // Storage of every text; the tables point into it. std::map nodes never
  // move, so the pointers stay valid.
  std::map<std::string, std::string> metaTexts, sourceTexts, reflectTexts;
  ShaderTextTable meta, source, reflect;

  Library() {
    for (const ShaderDef& def : BuildShaderDefs()) {
      metaTexts[def.name] = MetaText(def);
      ForEachCombination(def, [&](const PredefineList& list) {
        // The map is for lookup by name. The name key is built from the list instead, which still
        // has the declaration order that the map loses.
        Values values(list.begin(), list.end());
        const std::string name = def.name + BuildPredefineKey(list);
        // One layout object feeds both texts below; computing it separately for each would allow
        // the two to drift apart.
        const PermutationLayout layout = def.layout(values);
        sourceTexts[name] = SourceText(def, values, layout);
        reflectTexts[name] = ReflectText(def, layout);
      });
    }
    // Stores the address and length of each finished string. It runs after the loop because
    // assigning to a text later could move its characters and leave the table with a stale
    // pointer.
    auto index = [](const std::map<std::string, std::string>& texts, ShaderTextTable& table) {
      for (const auto& [name, text] : texts) table[name] = ShaderText{text.data(), text.size()};
    };
    index(metaTexts, meta);
    index(sourceTexts, source);
    index(reflectTexts, reflect);
  }
};

// The function-local static is built on the first call, by whichever initialiser or thread comes
// first, and C++ makes concurrent first calls wait. Code that asks for a table from another file's
// static initialiser therefore gets a complete library too.
const Library& GetLibrary() {
  static const Library library;
  return library;
}

// Built during static initialisation, so the tables are complete before any
// thread can ask for them.
[[maybe_unused]] const Library& kLibraryAtLoad = GetLibrary();

}  // namespace

// The three getters return references into the static object, so callers may keep them, and the
// text pointers inside, until static objects are destroyed at exit.
const ShaderTextTable& GetShaderMetaTable() { return GetLibrary().meta; }
const ShaderTextTable& GetShaderSourceTable() { return GetLibrary().source; }
const ShaderTextTable& GetShaderReflectTable() { return GetLibrary().reflect; }

}  // namespace brx
