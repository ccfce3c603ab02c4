/*
 * Holds one process-wide table of function pointers through which scene objects reach their engine
 * context. SetContextLink fills it, and the queries ending in Of call their entry with the given
 * context or, if the entry is null, return a fixed default. The base Update of components is
 * defined here too and only reports 0.
 */
#include "engine/components/context_link.h"

#include "engine/components/component.h"

namespace brx {

namespace {
// Being local to the function, the table is built on first use, so it is ready even for calls made
// during static initialisation.
ContextLink& LinkStorage() {
  static ContextLink link;
  return link;
}
}  // namespace

uint32_t Component::Update(float /*dt*/) { return 0; }

void SetContextLink(const ContextLink& link) { LinkStorage() = link; }

const ContextLink& GetContextLink() { return LinkStorage(); }

SceneManager* SceneManagerOf(Context* context) {
  const ContextLink& link = LinkStorage();
  return link.sceneManager ? link.sceneManager(context) : nullptr;
}

RenderContext* RenderContextOf(Context* context) {
  const ContextLink& link = LinkStorage();
  return link.renderContext ? link.renderContext(context) : nullptr;
}

uint32_t LightModeOf(Context* context) {
  const ContextLink& link = LinkStorage();
  return link.lightMode ? link.lightMode(context) : 0;
}

bool OcclusionEnabledOf(Context* context) {
  const ContextLink& link = LinkStorage();
  return link.occlusionEnabled ? link.occlusionEnabled(context) : false;
}

uint32_t ForwardPassStateOf(Context* context) {
  const ContextLink& link = LinkStorage();
  return link.forwardPassState ? link.forwardPassState(context) : 0;
}

VertexPath VertexPathOf(Context* context) {
  const ContextLink& link = LinkStorage();
  return link.vertexPath ? link.vertexPath(context) : VERTEX_PATH_GPU;
}

}  // namespace brx
