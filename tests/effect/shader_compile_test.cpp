// test-labels: gpu
// Every permutation of the library compiles, and what the compiler reflects
// from its SPIR-V is exactly what its reflect text declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/resource/resource_mgr.h"
#include "engine/resource/shader_library.h"
#include "platform/mtl.h"
#include "tests/support/gpu_test_guard.h"

namespace brx {
namespace {

// Walks the table of shader sources, compiles each one on the system device and compares the
// resulting function with the reflect text stored under the same name. ClassOf translates the
// numeric resource types of that text into the argument kinds the compiler reports. One device is
// created for the suite and shared through a static member. The environment has to be registered
// before the tests run, hence the initialiser at namespace scope, and googletest owns it from then
// on.
const auto* const kValidationWatch = ::testing::AddGlobalTestEnvironment(new test_support::ValidationWatchEnvironment);

// Types 1 and 6 both fall to the default and come out as Texture; the test tells them apart by
// isStorage. An unknown number also becomes Texture, so a new buffer type needs a case here.
mtl::ArgumentType ClassOf(uint8_t reflectedType) {
  switch (reflectedType) {
    case 0:
    case 4:
    case 5: return mtl::ArgumentType::Buffer;
    case 2: return mtl::ArgumentType::Sampler;
    default: return mtl::ArgumentType::Texture;
  }
}

class ShaderCompile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { device_ = mtl::CreateSystemDefaultDevice(); }
  static void TearDownTestSuite() { device_.reset(); }
  static mtl::DevicePtr device_;
};
mtl::DevicePtr ShaderCompile::device_;

TEST_F(ShaderCompile, EveryPermutationMatchesItsReflectText) {
  if (!device_) BRX_GPU_UNAVAILABLE("no Vulkan 1.3 device");
  size_t checked = 0;
  for (const auto& [name, sourceText] : GetShaderSourceTable()) {
    SCOPED_TRACE(name);
    // A source without a reflect entry throws here instead of being compared with an empty text.
    const ShaderText& reflectText = GetShaderReflectTable().at(name);
    ShaderReflection reflect;
    ASSERT_EQ(shadercompiler::ReflectJsonReader(reflectText.data, reflectText.size).Read(reflect), 0);

    mtl::CompileOptions options;
    mtl::Error error;
    mtl::LibraryPtr library =
        device_->newLibraryWithSource(std::string(sourceText.data, sourceText.size), options, &error);
    ASSERT_TRUE(library) << error.message;
    // The compiled function carries a trailing 0 that the reflect text lacks: entry point X is
    // looked up as X0.
    mtl::FunctionPtr function = library->newFunctionWithName(reflect.entryPoint + "0");
    ASSERT_TRUE(function);
    const mtl::FunctionType expectedType = reflect.stage == "vs"   ? mtl::FunctionType::Vertex
                                           : reflect.stage == "ps" ? mtl::FunctionType::Fragment
                                                                   : mtl::FunctionType::Kernel;
    EXPECT_EQ(function->functionType(), expectedType);

    std::vector<mtl::Argument> args = function->arguments();
    // Equal counts, together with the lookup by name below, also catch an argument the reflect
    // text doesn't declare.
    ASSERT_EQ(args.size(), reflect.resources.size());
    for (const ShaderReflectResource& r : reflect.resources) {
      SCOPED_TRACE(r.name);
      auto it = std::find_if(args.begin(), args.end(), [&](const mtl::Argument& a) { return a.name == r.name; });
      ASSERT_NE(it, args.end());
      EXPECT_EQ(it->type, ClassOf(r.type));
      EXPECT_EQ(it->index, r.binding);
      if (r.type == 0) {
        EXPECT_EQ(it->bufferDataSize, r.size);
        EXPECT_FALSE(it->isStorage);
      }
      if (r.type == 4 || r.type == 6) {
        EXPECT_TRUE(it->isStorage);
      }
      if (r.type == 1) {
        EXPECT_FALSE(it->isStorage);
      }
    }

    if (expectedType == mtl::FunctionType::Vertex) {
      std::vector<ShaderReflectVarying> inputs;
      for (const auto& in : reflect.inputs) {
        // SV_ semantics are system values, not fed from a vertex buffer, so they have no attribute
        // to match.
        if (in.semantic.rfind("SV_", 0) != 0) inputs.push_back(in);
      }
      std::vector<mtl::VertexAttribute> attrs = function->vertexAttributes();
      ASSERT_EQ(attrs.size(), inputs.size());
      for (const auto& in : inputs) {
        // TEXCOORD with index 0 becomes in_var_TEXCOORD0, while POSITION, NORMAL and TANGENT drop
        // the index: in_var_POSITION.
        const std::string expectedName =
            "in_var_" + in.semantic +
            ((in.semantic == "POSITION" || in.semantic == "NORMAL" || in.semantic == "TANGENT")
                 ? std::string()
                 : std::to_string(in.semanticIndex));
        auto it = std::find_if(attrs.begin(), attrs.end(),
                               [&](const mtl::VertexAttribute& a) { return a.name == expectedName; });
        ASSERT_NE(it, attrs.end()) << expectedName;
        EXPECT_EQ(it->attributeIndex, in.location) << expectedName;
      }
    }
    if (expectedType == mtl::FunctionType::Kernel) {
      const mtl::Size size = function->threadgroupSize();
      EXPECT_EQ(size.width, reflect.blockSize[0]);
      EXPECT_EQ(size.height, reflect.blockSize[1]);
      EXPECT_EQ(size.depth, reflect.blockSize[2]);
    }
    ++checked;
  }
  // Keeps an empty or shortened table from passing unnoticed; adding or removing a permutation
  // means changing this number.
  EXPECT_EQ(checked, 88u);
}

}  // namespace
}  // namespace brx
