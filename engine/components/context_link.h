#pragma once

#include <cstdint>
#include <memory>

namespace brx {

class Context;
class Mesh;
class MeshComponent;
class RenderBuffer;
class RenderContext;
class SceneManager;
class TechniqueVariant;
class Texture;

// Where a frame's morph targets and skinning are applied: in the vertex
// program, or on the CPU into a vertex buffer that the plain vertex program
// draws.
enum VertexPath : uint8_t {
  VERTEX_PATH_GPU = 0,
  VERTEX_PATH_CPU = 1,
};

// What scene objects need from the engine context they were created for and
// from the effect system they draw through. Scene objects keep only a raw
// Context pointer, so these queries are the one place where the scene meets
// the context's parts. The engine installs the functions once, before it
// creates its first context, and never changes them while scene objects
// exist. Until then (and in tests that run the scene without an engine) a
// missing function answers "absent": no scene manager, no render context,
// light mode 0, occlusion off, the GPU vertex path, pass state 0, no image-based lighting and no
// technique variant to draw with.
struct ContextLink {
  SceneManager* (*sceneManager)(Context*) = nullptr;
  RenderContext* (*renderContext)(Context*) = nullptr;
  // The init record's light mode (an atomic of the context, read once per use).
  uint32_t (*lightMode)(Context*) = nullptr;
  // The init record's occlusion flag.
  bool (*occlusionEnabled)(Context*) = nullptr;
  // The context's vertex path setting.
  VertexPath (*vertexPath)(Context*) = nullptr;
  // The forward-shading renderer's pass state: 1 while it draws its scene pass.
  uint32_t (*forwardPassState)(Context*) = nullptr;
  // The forward renderer's SelectProgram for one mesh of a component.
  uint32_t (*selectVariant)(Context*, MeshComponent*, const std::shared_ptr<Mesh>&, TechniqueVariant** out) = nullptr;
  // The context's image-based-lighting textures; any of them may be empty.
  void (*iblTextures)(Context*, std::shared_ptr<Texture>* irradiance, std::shared_ptr<Texture>* prefilter,
                      std::shared_ptr<Texture>* brdfLut) = nullptr;
  // Parameter binding by name into a variant; names the variant lacks are skipped.
  bool (*variantHasParameter)(TechniqueVariant*, const char* name) = nullptr;
  void (*variantSetBuffer)(TechniqueVariant*, const char* name, const std::shared_ptr<RenderBuffer>&) = nullptr;
  void (*variantSetTexture)(TechniqueVariant*, const char* name, const std::shared_ptr<Texture>&) = nullptr;
  // The variant's Draw of one mesh.
  uint32_t (*variantDraw)(TechniqueVariant*, const std::shared_ptr<Mesh>&) = nullptr;
};

void SetContextLink(const ContextLink& link);
const ContextLink& GetContextLink();

SceneManager* SceneManagerOf(Context* context);
RenderContext* RenderContextOf(Context* context);
uint32_t LightModeOf(Context* context);
bool OcclusionEnabledOf(Context* context);
uint32_t ForwardPassStateOf(Context* context);
VertexPath VertexPathOf(Context* context);

}  // namespace brx
