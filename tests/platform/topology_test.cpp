// test-labels: gpu
// Every primitive type draws through the same pipeline state.

#include "tests/platform/gpu_fixture.h"

using namespace brxtest;

namespace {

// Each test here draws into a small target through a pipeline built for one vertex shader, waits
// for the command buffer, and judges the result on the CPU. The first draws four primitive types
// with one pipeline state and reads the pixels back, so the type is chosen by the draw call alone.
// The second expects a failure that appears only in the finished command buffer's status, after
// the pipeline itself was created successfully.
class TopologyTest : public GpuTest {};

TEST_F(TopologyTest, EachPrimitiveTypeCoversItsPixels) {
  const char* vs = R"(#version 450
#pragma shader_stage(vertex)
layout(location = 0) in vec3 in_var_POSITION;
void main() { gl_Position = vec4(in_var_POSITION, 1.0); gl_PointSize = 1.0; }
)";
  auto pso = MakePipeline(device, Compile(vs), Compile(kColorFS), Float3Stream());
  ASSERT_TRUE(pso);
  // Pixel centres of an 8 x 8 target: x = -1 + (2i + 1) / 8.
  auto centre = [](int i) { return -1.0f + static_cast<float>(2 * i + 1) / 8.0f; };
  struct Case {
    const char* name;
    mtl::PrimitiveType type;
    std::vector<float> vertices;
    std::vector<std::pair<int, int>> covered;  // (x, y) image pixels that must be lit
  };
  // centre(7) is -1 + 15/8 = 0.875, near the top of clip space, because image rows count downwards
  // while clip y points up. Its negative therefore lands in row 7.
  const float y0 = centre(7);  // clip y of image row 0
  // The first point has x = centre(1) = -1 + 3/8 = -0.625, which is the middle of column 1. Aiming
  // at pixel centres keeps rasterisation rounding out of the expected result.
  const std::vector<Case> cases = {
      {"points", mtl::PrimitiveType::Point, {centre(1), y0, 0, centre(6), -y0, 0}, {{1, 0}, {6, 7}}},
      {"lines", mtl::PrimitiveType::Line, {-1, y0, 0, 1, y0, 0}, {{0, 0}, {3, 0}, {7, 0}}},
      {"line strip", mtl::PrimitiveType::LineStrip, {-1, y0, 0, 1, y0, 0, 1, -1, 0}, {{2, 0}, {7, 4}}},
      {"triangle strip",
       mtl::PrimitiveType::TriangleStrip,
       {-1, -1, 0, -1, 1, 0, 1, -1, 0, 1, 1, 0},
       {{0, 0}, {7, 7}, {4, 4}}},
  };
  auto color = device->newBufferWithBytes(std::vector<float>{1, 1, 1, 1}.data(), 16, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = Target(8, 8);
    auto cb = queue->commandBuffer();
    auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
    enc->setRenderPipelineState(pso);
    enc->setFragmentBuffer(color, 0, 0);
    enc->setVertexBuffer(device->newBufferWithBytes(c.vertices.data(), c.vertices.size() * 4, 0), 0, 16);
    // Three floats make one vertex, so the two points pass 6 / 3 = 2 and the triangle strip 12 / 3
    // = 4.
    enc->drawPrimitives(c.type, 0, c.vertices.size() / 3);
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
    auto px = ReadBack(target);
    for (auto [x, y] : c.covered) EXPECT_EQ(px[static_cast<size_t>(y * 8 + x)].r, 255) << "pixel " << x << "," << y;
    int lit = 0;
    for (auto& p : px) lit += p.r == 255;
    // Only points get an exact count: two points of size 1 light two pixels. The other types are
    // checked just at their listed pixels.
    if (c.type == mtl::PrimitiveType::Point) {
      EXPECT_EQ(lit, 2);
    }
  }
}

TEST_F(TopologyTest, PointsWithoutAPointSizeFailTheCommandBuffer) {
  auto pso = MakePipeline(device, Compile(kPos3VS), Compile(kColorFS), Float3Stream());
  ASSERT_TRUE(pso);
  const float v[] = {0, 0, 0};
  auto cb = queue->commandBuffer();
  auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(Target(4, 4)));
  enc->setRenderPipelineState(pso);
  enc->setVertexBytes(v, sizeof(v), 16);
  enc->drawPrimitives(mtl::PrimitiveType::Point, 0, 1);
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Error);
  EXPECT_NE(cb->error().message.find("gl_PointSize"), std::string::npos) << cb->error().message;
}

}  // namespace
