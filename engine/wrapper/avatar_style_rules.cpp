/*
 * Turns a model's style entries into one shown flag per listed mesh. The evaluation gathers the
 * sorted mesh list if that is still to be done, clears the flags, then raises the flag of each
 * mesh listed by an entry whose requirements all hold. The two arrays run in parallel, so a mesh's
 * position in the sorted list is also the position of its flag.
 */
#include "engine/wrapper/avatar_style_rules.h"

#include <algorithm>

namespace brx {

namespace {

bool StyleRequirementMet(const AvatarSimpleRenderer::ModelMap& models, const std::string& type, int32_t style) {
  auto it = models.find(type);
  const bool active = it != models.end();
  // Style 0 asks only that the type is in the map and -1 that it is not; other values need a model
  // whose own configuration lists that style.
  if (style == 0) return active;
  if (style == -1) return !active;
  if (!active || !it->second) return false;
  for (const StyleConfig& s : it->second->config.style) {
    if (static_cast<int64_t>(s.styleIndex) == style) return true;
  }
  return false;
}

}  // namespace

void GatherStyleMeshes(AvatarConfig& config) {
  std::vector<uint32_t> meshes;
  for (const StyleConfig& s : config.style) meshes.insert(meshes.end(), s.meshIndex.begin(), s.meshIndex.end());
  std::sort(meshes.begin(), meshes.end());
  meshes.erase(std::unique(meshes.begin(), meshes.end()), meshes.end());
  config.styleMeshShown.assign(meshes.size(), 0);
  config.styleMeshes = std::move(meshes);
  config.styleMeshesGathered = true;
}

void EvaluateStyleRules(AvatarConfig& config, const AvatarSimpleRenderer::ModelMap& models) {
  if (!config.styleMeshesGathered) GatherStyleMeshes(config);
  std::fill(config.styleMeshShown.begin(), config.styleMeshShown.end(), 0);
  for (const StyleConfig& s : config.style) {
    bool ok = true;
    // The lists are paired by position; the binding refuses models where
    // their lengths differ.
    const size_t n = std::min(s.requiredResourceType.size(), s.requiredStyleIndex.size());
    // An entry without requirements skips this loop and shows its meshes.
    for (size_t r = 0; r < n && ok; ++r) {
      ok = StyleRequirementMet(models, s.requiredResourceType[r], s.requiredStyleIndex[r]);
    }
    if (!ok) continue;
    for (uint32_t m : s.meshIndex) {
      auto at = std::lower_bound(config.styleMeshes.begin(), config.styleMeshes.end(), m);
      if (at != config.styleMeshes.end() && *at == m) {
        config.styleMeshShown[static_cast<size_t>(at - config.styleMeshes.begin())] = 1;
      }
    }
  }
}

}  // namespace brx
