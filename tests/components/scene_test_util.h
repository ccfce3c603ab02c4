/*
 * Lets component tests run a real SceneManager with no graphics device. The link installed by
 * SceneTest casts the opaque context and variant pointers back to TestEngine and FakeVariant, so a
 * test steers the code under test by setting fields on the engine. What that code did is then read
 * from the variant's maps and counters and from the bytes kept by the buffers. The casts hold only
 * for pointers made by AsContext and AsVariant.
 */
#pragma once

// Scene tests run without an engine context: a TestEngine stands in for it,
// reached through the context link like the real context would be.

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/context_link.h"
#include "engine/math/mat4.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/scene_manager/scene_manager.h"
#include "tests/support/idle_render_context.h"

namespace brx::test {

// Records the bytes of every upload.
class RecordingBuffer : public RenderBuffer {
 public:
  RecordingBuffer(uint32_t size, uint32_t usage) : RenderBuffer(nullptr, size, usage), bytes(size, 0) {}
  uint32_t Init(const ResourceData* data) override { return Update(data); }
  uint32_t Update(const ResourceData* data) override {
    // An upload without data succeeds and changes nothing, so updates counts real copies only.
    // Init comes through here too, so a buffer created with data starts at 1.
    if (!data || !data->data) return 0;
    // Clamped to the buffer: 100 bytes sent to a 64-byte buffer store the first 64. A shorter
    // upload leaves the old bytes behind it in place.
    const uint32_t n = data->size < size_ ? data->size : size_;
    std::memcpy(bytes.data(), data->data, n);
    ++updates;
    return 0;
  }
  // Reports success without filling anything; tests read bytes directly.
  uint32_t Read(std::shared_ptr<Buffer>&, int32_t, int32_t) override { return 0; }
  std::vector<uint8_t> bytes;
  int updates = 0;
};

// Each buffer factory goes through Make and yields a RecordingBuffer, while the other factories
// overridden here return null, so code run against this context has to cope with missing shaders,
// textures and views.
class FakeRenderContext : public test_support::IdleRenderContext {
 public:
  std::shared_ptr<Shader> CreateShader(uint8_t, const std::string&, const std::string&, const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<Texture> CreateTexture(const TextureDesc*, const ResourceData*, uint32_t) override { return nullptr; }
  std::shared_ptr<RenderBuffer> CreateBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderBuffer> CreateConstantBuffer(uint32_t s, uint32_t u) override {
    // Only constant buffers are counted, which lets a test tell a reused buffer from a newly
    // created one.
    ++constantBuffers;
    return Make(s, u, nullptr);
  }
  std::shared_ptr<RenderBuffer> CreateStructuredBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderBuffer> CreateReadWriteBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderBuffer> CreateMorphTargetBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderBuffer> CreateVertexBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderBuffer> CreateIndexBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderView> CreateRenderViewOfLevel(std::shared_ptr<Texture>, uint32_t) override { return nullptr; }
  std::shared_ptr<RenderView> CreateRenderView(std::shared_ptr<Texture>) override { return nullptr; }
  std::shared_ptr<FrameBuffer> CreateFrameBuffer() override { return nullptr; }
  std::shared_ptr<Program> CreateProgram() override { return nullptr; }
  std::shared_ptr<Sampler> CreateSampler(const SamplerDesc&) override { return nullptr; }
  std::shared_ptr<RenderState> CreateRenderState(const RenderStateDesc&) override { return nullptr; }

  int constantBuffers = 0;

 private:
  std::shared_ptr<RenderBuffer> Make(uint32_t size, uint32_t usage, const ResourceData* data) {
    auto buffer = std::make_shared<RecordingBuffer>(size, usage);
    if (data) buffer->Init(data);
    return buffer;
  }
};

// What a technique variant received during one draw.
struct FakeVariant {
  // Filled in by the test: the names for which variantHasParameter answers true.
  std::set<std::string> parameters;
  std::map<std::string, std::shared_ptr<RenderBuffer>> buffers;
  std::map<std::string, std::shared_ptr<Texture>> textures;
  int draws = 0;
};

// Holds plain pointers and owns nothing. The link reads the fields on each call, so a test can
// change them between two calls.
struct TestEngine {
  SceneManager* scene = nullptr;
  RenderContext* render = nullptr;
  uint32_t lightMode = 0;
  uint32_t passState = 0;
  bool occlusion = false;
  FakeVariant* variant = nullptr;
  uint32_t selectError = 0;
};

// The result is only a handle to be cast back by Engine. Using it as a real Context would read a
// TestEngine as something it is not.
inline Context* AsContext(TestEngine* engine) { return reinterpret_cast<Context*>(engine); }
inline TestEngine* Engine(Context* context) { return reinterpret_cast<TestEngine*>(context); }
inline TechniqueVariant* AsVariant(FakeVariant* v) { return reinterpret_cast<TechniqueVariant*>(v); }
inline FakeVariant* Variant(TechniqueVariant* v) { return reinterpret_cast<FakeVariant*>(v); }

inline void InstallTestLink() {
  ContextLink link;
  // A null context gives null, 0 or false in these lookups, which is how tests reach the case of a
  // missing scene manager.
  link.sceneManager = [](Context* c) -> SceneManager* { return c ? Engine(c)->scene : nullptr; };
  link.renderContext = [](Context* c) -> RenderContext* { return c ? Engine(c)->render : nullptr; };
  link.lightMode = [](Context* c) -> uint32_t { return c ? Engine(c)->lightMode : 0; };
  link.occlusionEnabled = [](Context* c) -> bool { return c && Engine(c)->occlusion; };
  link.forwardPassState = [](Context* c) -> uint32_t { return c ? Engine(c)->passState : 0; };
  link.selectVariant = [](Context* c, MeshComponent*, const std::shared_ptr<Mesh>&,
                          TechniqueVariant** out) -> uint32_t {
    // Succeeds without writing *out, and so does not write it on a forced error either; the caller
    // has to set *out beforehand.
    if (!c) return 0;
    if (Engine(c)->selectError) return Engine(c)->selectError;
    *out = AsVariant(Engine(c)->variant);
    return 0;
  };
  link.variantHasParameter = [](TechniqueVariant* v, const char* name) -> bool {
    return Variant(v)->parameters.count(name) != 0;
  };
  link.variantSetBuffer = [](TechniqueVariant* v, const char* name, const std::shared_ptr<RenderBuffer>& b) {
    // Setting a name again replaces the earlier buffer, so the map shows the last value for each
    // name.
    Variant(v)->buffers[name] = b;
  };
  link.variantSetTexture = [](TechniqueVariant* v, const char* name, const std::shared_ptr<Texture>& t) {
    Variant(v)->textures[name] = t;
  };
  link.variantDraw = [](TechniqueVariant* v, const std::shared_ptr<Mesh>&) -> uint32_t {
    ++Variant(v)->draws;
    return 0;
  };
  // The callbacks capture nothing and reach their state only through the pointer they are given,
  // so the link is not tied to one fixture.
  SetContextLink(link);
}

// A test engine with its scene manager, installed for the test's lifetime.
class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTestLink();
    // The link must be in place before the scene manager is built with this context. engine.scene
    // is set only afterwards, so a lookup made during construction gets null.
    scene = std::make_unique<SceneManager>(ctx());
    engine.scene = scene.get();
  }
  // Runs before the members are destroyed, so a lookup during the scene manager's destruction gets
  // null. The scene is declared after the engine and is therefore destroyed first, while the
  // engine still exists.
  void TearDown() override { engine.scene = nullptr; }
  Context* ctx() { return AsContext(&engine); }

  TestEngine engine;
  std::unique_ptr<SceneManager> scene;
};

inline void ExpectMatNear(const Mat4& a, const Mat4& b, float tol = 1e-4f) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << "element " << i;
}

inline void ExpectVecNear(const Vec3& a, const Vec3& b, float tol = 1e-4f) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

// The translation sits in the last row, so points are row vectors multiplied from the left.
inline Mat4 Translation(float x, float y, float z) { return Mat4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1); }

// A quaternion of angle radians about a unit axis.
inline Quat AxisAngle(const Vec3& axis, float angle) {
  // A quaternion carries half the angle: 90 degrees about z gives (0, 0, 0.7071, 0.7071). An axis
  // that is not of unit length would give a quaternion that is not of unit length either.
  const float s = std::sin(angle * 0.5f);
  return Quat(axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f));
}

}  // namespace brx::test
