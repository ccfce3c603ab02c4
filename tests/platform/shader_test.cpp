// test-labels: gpu
// Libraries from GLSL source: entry-point naming, macros, reflection of
// vertex inputs and arguments, the binding-number mapping, and vertex
// descriptors (stream indices, large attribute offsets).

#include <set>

#include "tests/platform/gpu_fixture.h"

using namespace brxtest;

namespace {

// Turns small GLSL sources into functions and pipelines, then compares what reflection, error
// codes and pixels report with values worked out by hand. The binding-number test is pure
// arithmetic on stage, class and index and uses no fixture; the others share the fixture's device.
// They call newLibraryWithSource directly where they expect a failure or look at the library
// itself, and go through Compile where a ready function is enough. Only the last test encodes a
// draw, so it alone shows that a vertex descriptor feeds the shader the right bytes.
class ShaderTest : public GpuTest {};

TEST(BindingNumbers, EachStageClassAndIndexHasItsOwnNumber) {
  const mtl::ShaderStage stages[] = {mtl::ShaderStage::Vertex, mtl::ShaderStage::Fragment};
  const mtl::ArgumentType classes[] = {mtl::ArgumentType::Buffer, mtl::ArgumentType::Texture,
                                       mtl::ArgumentType::Sampler};
  // One set spans both stages, so a vertex number that is also a fragment number fails here, not
  // just a clash within one stage.
  std::set<int> seen;
  for (auto stage : stages) {
    for (auto cls : classes) {
      // Textures share the buffers' limit; samplers have their own.
      uint32_t count = cls == mtl::ArgumentType::Sampler ? mtl::kMaxSamplerIndex : mtl::kMaxBufferIndex;
      for (uint32_t i = 0; i < count; ++i) {
        int n = mtl::BindingNumber(stage, cls, i);
        // This has to stop the test on a negative number, because the decode below casts n to
        // unsigned and -1 would become a huge binding.
        ASSERT_GE(n, 0);
        EXPECT_TRUE(seen.insert(n).second) << "binding " << n << " used twice";
        mtl::ArgumentType back;
        uint32_t index;
        // Decoding needs the stage as well as the number, and must give back exactly the class and
        // index that went in.
        ASSERT_TRUE(mtl::DecodeBindingNumber(stage, static_cast<uint32_t>(n), &back, &index));
        EXPECT_EQ(back, cls);
        EXPECT_EQ(index, i);
      }
      // count is the first index past the valid range, so it must be refused with -1 instead of
      // running into the next class's numbers.
      EXPECT_EQ(mtl::BindingNumber(stage, cls, count), -1);
    }
  }
  // Fixed values pin the layout itself, since the loop would accept any numbering that is unique
  // and reversible. Changing one of these means the numbers given to shaders have moved.
  EXPECT_EQ(mtl::BindingNumber(mtl::ShaderStage::Vertex, mtl::ArgumentType::Buffer, 0), 0);
  EXPECT_EQ(mtl::BindingNumber(mtl::ShaderStage::Fragment, mtl::ArgumentType::Sampler, 7), 79);
  EXPECT_EQ(mtl::BindingNumber(mtl::ShaderStage::Compute, mtl::ArgumentType::Texture, 1), 17);
  // Threadgroup memory has no binding number, even at index 0.
  EXPECT_EQ(mtl::BindingNumber(mtl::ShaderStage::Vertex, mtl::ArgumentType::ThreadgroupMemory, 0), -1);
  mtl::ArgumentType cls;
  uint32_t index;
  // A number that is not the vertex stage's own is reported as false; the outputs are not looked
  // at then.
  EXPECT_FALSE(mtl::DecodeBindingNumber(mtl::ShaderStage::Vertex, 45, &cls, &index));
}

TEST_F(ShaderTest, EntryPointIsExposedWithTheZeroSuffixAndInputsAreReflected) {
  // main reads all four attributes and the uniform block, so the counts below do not depend on how
  // unused inputs are treated.
  const char* vs = R"(#version 450
#pragma shader_stage(vertex)
layout(location = 0) in vec3 in_var_POSITION;
layout(location = 1) in vec2 in_var_TEXCOORD0;
layout(location = 2) in vec3 in_var_NORMAL;
layout(location = 3) in uvec4 in_var_BLENDINDEX0;
layout(BRX_BUFFER(2), std140) uniform modelInfo { mat4 world; };
void main() { gl_Position = world * vec4(in_var_POSITION + in_var_NORMAL * float(in_var_BLENDINDEX0.x), in_var_TEXCOORD0.x); }
)";
  mtl::Error e;
  auto lib = device->newLibraryWithSource(vs, {}, &e);
  ASSERT_TRUE(lib) << e.message;
  ASSERT_EQ(lib->functionNames(), std::vector<std::string>{"main0"});
  // The name written in the source must not be found; callers have to ask for main0.
  EXPECT_EQ(lib->newFunctionWithName("main"), nullptr);
  auto fn = lib->newFunctionWithName("main0");
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->functionType(), mtl::FunctionType::Vertex);
  auto inputs = fn->vertexAttributes();
  ASSERT_EQ(inputs.size(), 4u);
  const char* names[] = {"in_var_POSITION", "in_var_TEXCOORD0", "in_var_NORMAL", "in_var_BLENDINDEX0"};
  const mtl::VertexFormat types[] = {mtl::VertexFormat::Float3, mtl::VertexFormat::Float2, mtl::VertexFormat::Float3,
                                     mtl::VertexFormat::UInt4};
  // Location, position in the list and expected name all run from 0 to 3 together, so this also
  // fixes the order of the reflected inputs.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(inputs[i].name, names[i]);
    EXPECT_EQ(inputs[i].attributeIndex, i);
    EXPECT_EQ(inputs[i].attributeType, types[i]);
  }
  auto args = fn->arguments();
  ASSERT_EQ(args.size(), 1u);
  // The argument carries the block's name, not that of its member world.
  EXPECT_EQ(args[0].name, "modelInfo");
  EXPECT_EQ(args[0].type, mtl::ArgumentType::Buffer);
  EXPECT_EQ(args[0].index, 2u);
  // A std140 mat4 is four columns of 16 bytes, which makes 64.
  EXPECT_EQ(args[0].bufferDataSize, 64u);
  EXPECT_FALSE(args[0].isStorage);
}

TEST_F(ShaderTest, PipelineReflectionListsEachStagesArguments) {
  const char* fs = R"(#version 450
#pragma shader_stage(fragment)
layout(BRX_BUFFER(0), std140) uniform materialInfo { vec4 baseColor; vec4 factors[3]; };
layout(BRX_TEXTURE(3)) uniform texture2D albedo;
layout(BRX_TEXTURE(4)) uniform textureCube env;
layout(BRX_SAMPLER(1)) uniform sampler linearSampler;
layout(location = 0) out vec4 color;
void main() {
  color = baseColor * texture(sampler2D(albedo, linearSampler), vec2(0.5)) +
          texture(samplerCube(env, linearSampler), vec3(1.0)) + factors[2];
}
)";
  mtl::RenderPipelineDescriptor pd;
  pd.vertexFunction = Compile(kPos3VS);
  pd.fragmentFunction = Compile(fs);
  pd.vertexDescriptor = Float3Stream();
  pd.colorAttachments[0].pixelFormat = mtl::PixelFormat::RGBA8Unorm;
  mtl::RenderPipelineReflection refl;
  mtl::Error e;
  auto pso = device->newRenderPipelineStateWithDescriptor(
      pd, mtl::kPipelineOptionArgumentInfo | mtl::kPipelineOptionBufferTypeInfo, &refl, &e);
  ASSERT_TRUE(pso) << e.message;
  // kPos3VS contributes no arguments, so anything listed here would have leaked over from the
  // fragment stage.
  EXPECT_TRUE(refl.vertexArguments.empty());
  // One buffer, two textures and one sampler: linearSampler is paired with both textures but is
  // listed once.
  ASSERT_EQ(refl.fragmentArguments.size(), 4u);
  // Looks up by name so that the test does not rely on the order of the arguments. The result
  // points into refl, or is null when the name is missing, hence the assertion before each use.
  auto find = [&](const std::string& name) -> const mtl::Argument* {
    for (auto& a : refl.fragmentArguments)
      if (a.name == name) return &a;
    return nullptr;
  };
  const mtl::Argument* material = find("materialInfo");
  ASSERT_TRUE(material);
  EXPECT_EQ(material->type, mtl::ArgumentType::Buffer);
  EXPECT_EQ(material->index, 0u);
  // baseColor takes 16 bytes and the three factors 16 each, so 16 + 3 * 16 = 64.
  EXPECT_EQ(material->bufferDataSize, 64u);
  const mtl::Argument* albedo = find("albedo");
  ASSERT_TRUE(albedo);
  EXPECT_EQ(albedo->type, mtl::ArgumentType::Texture);
  EXPECT_EQ(albedo->index, 3u);
  EXPECT_EQ(albedo->textureType, mtl::TextureType::Type2D);
  const mtl::Argument* env = find("env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->textureType, mtl::TextureType::TypeCube);
  const mtl::Argument* sampler = find("linearSampler");
  ASSERT_TRUE(sampler);
  EXPECT_EQ(sampler->type, mtl::ArgumentType::Sampler);
  EXPECT_EQ(sampler->index, 1u);
}

TEST_F(ShaderTest, MacrosSelectThePermutation) {
  const char* fs = R"(#version 450
#pragma shader_stage(fragment)
layout(location = 0) out vec4 color;
#if HAS_IBL
layout(BRX_TEXTURE(5)) uniform texture2D irradiance;
layout(BRX_SAMPLER(0)) uniform sampler samp;
#endif
void main() {
#if HAS_IBL
  color = texture(sampler2D(irradiance, samp), vec2(0.5)) * float(LEVEL);
#else
  color = vec4(float(LEVEL));
#endif
}
)";
  mtl::CompileOptions on, off;
  on.preprocessorMacros = {{"HAS_IBL", "1"}, {"LEVEL", "2"}};
  // HAS_IBL is defined as 0 instead of being left out, so the #if tests a real value. LEVEL is
  // needed by both branches.
  off.preprocessorMacros = {{"HAS_IBL", "0"}, {"LEVEL", "3"}};
  auto withIbl = Compile(fs, on), without = Compile(fs, off);
  ASSERT_TRUE(withIbl && without);
  // The texture and the sampler exist only inside the HAS_IBL branch, so the argument count shows
  // which branch was compiled: 2 with it, none without.
  EXPECT_EQ(withIbl->arguments().size(), 2u);
  EXPECT_TRUE(without->arguments().empty());
  // A macro the source needs but nobody defined is a compile error.
  mtl::Error e;
  EXPECT_EQ(device->newLibraryWithSource(fs, {}, &e), nullptr);
  EXPECT_EQ(e.code, mtl::ErrorCode::CompileFailed);
}

TEST_F(ShaderTest, BadSourcesFailWithTheCompilersMessage) {
  struct Case {
    const char* name;
    std::string source;
    mtl::ShaderStage stage;
    const char* expect;  // substring of the message
  };
  const Case cases[] = {
      {"empty", "", mtl::ShaderStage::Unknown, "empty"},
      {"no stage", "#version 450\nvoid main() {}\n", mtl::ShaderStage::Unknown, "stage"},
      {"syntax", "#version 450\n#pragma shader_stage(fragment)\nvoid main() { oops }\n", mtl::ShaderStage::Unknown,
       "oops"},
      {"binding outside the scheme",
       "#version 450\n#pragma shader_stage(fragment)\nlayout(binding = 3) uniform texture2D t;\n"
       "layout(BRX_SAMPLER(0)) uniform sampler s;\nlayout(location = 0) out vec4 c;\n"
       "void main() { c = texture(sampler2D(t, s), vec2(0.5)); }\n",
       mtl::ShaderStage::Unknown, "BRX_TEXTURE"},
      {"push constants",
       "#version 450\n#pragma shader_stage(vertex)\nlayout(push_constant) uniform P { vec4 v; };\n"
       "void main() { gl_Position = v; }\n",
       mtl::ShaderStage::Unknown, "push constants"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mtl::CompileOptions o;
    o.stage = c.stage;
    mtl::Error e;
    EXPECT_EQ(device->newLibraryWithSource(c.source, o, &e), nullptr);
    EXPECT_EQ(e.code, mtl::ErrorCode::CompileFailed);
    // Only a fragment of the message is compared, so its wording may change as long as it still
    // names the cause.
    EXPECT_NE(e.message.find(c.expect), std::string::npos) << e.message;
  }
  // The stage may come from the options instead of a pragma.
  mtl::CompileOptions o;
  o.stage = mtl::ShaderStage::Compute;
  o.preserveInvariance = true;
  auto fn =
      Compile("#version 450\nlayout(local_size_x = 2, local_size_y = 3, local_size_z = 4) in;\nvoid main() {}\n", o);
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->functionType(), mtl::FunctionType::Kernel);
  // The three sizes differ, so swapped axes would show up.
  EXPECT_EQ(fn->threadgroupSize().width, 2u);
  EXPECT_EQ(fn->threadgroupSize().height, 3u);
  EXPECT_EQ(fn->threadgroupSize().depth, 4u);
  mtl::CompileOptions inv;
  inv.preserveInvariance = true;
  EXPECT_TRUE(Compile(kPos3VS, inv));
}

TEST_F(ShaderTest, VertexDescriptorMustFeedEveryInput) {
  const char* vs = R"(#version 450
#pragma shader_stage(vertex)
layout(location = 0) in vec3 in_var_POSITION;
layout(location = 1) in vec4 in_var_COLOR0;
layout(location = 0) out vec4 color;
void main() { gl_Position = vec4(in_var_POSITION, 1.0); color = in_var_COLOR0; }
)";
  // The same descriptor is completed step by step across three attempts. It has no fragment
  // function, and the last attempt must still succeed.
  mtl::RenderPipelineDescriptor pd;
  pd.vertexFunction = Compile(vs);
  pd.vertexDescriptor = Float3Stream();
  pd.colorAttachments[0].pixelFormat = mtl::PixelFormat::RGBA8Unorm;
  mtl::Error e;
  EXPECT_EQ(device->newRenderPipelineStateWithDescriptor(pd, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e.code, mtl::ErrorCode::InvalidArgument);
  // Float3Stream supplies only location 0, and the message must name the input left without data.
  EXPECT_NE(e.message.find("in_var_COLOR0"), std::string::npos) << e.message;
  pd.vertexDescriptor.attributes[1] = {mtl::VertexFormat::Float4, 0, 17};
  EXPECT_EQ(device->newRenderPipelineStateWithDescriptor(pd, 0, nullptr, &e), nullptr) << "stream 17 has no stride";
  // One Float4 per vertex is 4 * 4 = 16 bytes; with this stride the second input is fully
  // described.
  pd.vertexDescriptor.layouts[17].stride = 16;
  EXPECT_TRUE(device->newRenderPipelineStateWithDescriptor(pd, 0, nullptr, &e)) << e.message;
}

TEST_F(ShaderTest, SecondStreamAndLargeAttributeOffsetsFeedTheRightInputs) {
  const char* vs = R"(#version 450
#pragma shader_stage(vertex)
layout(location = 0) in vec3 in_var_POSITION;
layout(location = 1) in vec4 in_var_COLOR0;
layout(location = 2) in vec4 in_var_TEXCOORD0;
layout(location = 0) out vec4 color;
void main() { gl_Position = vec4(in_var_POSITION, 1.0); color = in_var_COLOR0 + in_var_TEXCOORD0; }
)";
  const char* fs = R"(#version 450
#pragma shader_stage(fragment)
layout(location = 0) in vec4 color;
layout(location = 0) out vec4 outColor;
void main() { outColor = color; }
)";
  // Stream 0: positions (padded to 16 bytes) at offset 0 and a colour 8 KiB
  // further into the same buffer, beyond the attribute offset Vulkan
  // guarantees; stream 1: a second buffer.
  const uint64_t colorOffset = 8192;
  const float pos[] = {-1, -1, 0, 3, -1, 0, -1, 3, 0};
  // Sized in floats: 8192 / 4 = 2048 up to the colours, plus three vertices of four floats, 2060
  // in all.
  std::vector<float> padded(colorOffset / 4 + 3 * 4, 0.0f);
  for (size_t v = 0; v < 3; ++v) {
    // Copies three floats and leaves the fourth as padding, which gives positions the same 16-byte
    // step as the colours sharing their stream.
    std::memcpy(&padded[v * 4], &pos[v * 3], 12);
    float* c = &padded[colorOffset / 4 + v * 4];
    // Red with full alpha. If the large offset were lost, the shader would read position values
    // here instead.
    c[0] = 1.0f, c[3] = 1.0f;
  }
  const float blue[] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  mtl::VertexDescriptor vd;
  // The fields are format, byte offset and buffer index; stream 0 sits at buffer index 16 and
  // stream 1 at 17, matching the setVertexBuffer calls below.
  vd.attributes[0] = {mtl::VertexFormat::Float3, 0, 16};
  vd.attributes[1] = {mtl::VertexFormat::Float4, colorOffset, 16};
  vd.attributes[2] = {mtl::VertexFormat::Float4, 0, 17};
  vd.layouts[16].stride = 16;
  vd.layouts[17].stride = 16;
  auto pso = MakePipeline(device, Compile(vs), Compile(fs), vd);
  ASSERT_TRUE(pso);
  auto target = Target(4, 4);
  auto cb = queue->commandBuffer();
  auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target, {0, 0, 0, 0}));
  enc->setRenderPipelineState(pso);
  enc->setVertexBuffer(device->newBufferWithBytes(padded.data(), padded.size() * 4, 0), 0, 16);
  enc->setVertexBuffer(device->newBufferWithBytes(blue, sizeof(blue), 0), 0, 17);
  enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  // Red (1, 0, 0, 1) plus blue (0, 0, 1, 0) gives (1, 0, 1, 1). The oversized triangle covers the
  // whole target, so no pixel may keep the clear colour.
  ExpectEveryPixel(target, {255, 0, 255, 255});
}

}  // namespace
