#pragma once

// Style rules: a mesh a model's "style" entries list shows while at least
// one entry listing it has every requirement met by the active models.

#include "engine/wrapper/avatar_simple_renderer.h"

namespace brx {

// Gathers the meshes the style entries list into config.styleMeshes (once
// each, ascending) and sizes config.styleMeshShown to match. Allocates; done
// once per bound configuration.
void GatherStyleMeshes(AvatarConfig& config);

// Evaluates every style entry of `config` against `models` into
// config.styleMeshShown, gathering the meshes first when that has not been
// done. Once gathered it allocates nothing.
void EvaluateStyleRules(AvatarConfig& config, const AvatarSimpleRenderer::ModelMap& models);

}  // namespace brx
