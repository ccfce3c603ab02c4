// The C entry points of libbrx.so. Nothing may escape them: a host written in
// another language cannot catch a C++ exception.

#include "engine/wrapper/brx_simple_renderer.h"

#include <malloc.h>

#include "engine/wrapper/avatar_simple_renderer.h"

extern "C" BRX_API brx::ISimpleRenderer* CreateSimpleRenderer(int32_t type) {
  if (type != 0) return nullptr;
  try {
    return new brx::AvatarSimpleRenderer();
  } catch (...) {
    // No memory, or no thread could be started.
    return nullptr;
  }
}

extern "C" BRX_API void DestroySimpleRenderer(brx::ISimpleRenderer** renderer) {
  if (!renderer || !*renderer) return;
  delete *renderer;
  *renderer = nullptr;
  // What the renderer freed goes back to the system, not only to the
  // allocator: the host's process carries on without it.
  malloc_trim(0);
}
