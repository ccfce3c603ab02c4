#pragma once

// A generated full-body avatar with the make-up of the ones hosts load: four
// meshes (the head with the face, mouth, brows and hair; the body with skin
// and outfit; one mesh per eye), a skeleton of 65 joints from the hips
// through the spine, neck and head to the fingers, toes, jaw and a hair
// chain, 69 morph targets on the head (the 52 ARKit face shapes, 15 visemes
// and two eye shapes), twelve generated PNG textures on eight PBR materials,
// an idle clip, and the avatar configuration of both blendshape modes
// ("avatarConfig" and "avatarConfigForARKit") that maps the channels onto
// the morph targets, binds the neck and spine bones and the two eyes, places
// the camera so that the whole body is in view and sets the lights.
//
// The output depends only on the options, byte for byte.

#include <cstdint>
#include <string>
#include <vector>

namespace brx::sample {

struct AvatarOptions {
  // All vertices of all meshes together, roughly; the parts share them in
  // fixed proportions. 13000 is the size of the avatars the renderer is
  // made for; a few hundred make a model that loads in a moment.
  uint32_t vertices = 13000;
  // Width and height of each of the twelve textures.
  uint32_t textureSize = 1024;
};

// Where the generated model keeps what a host drives.
struct AvatarLayout {
  // glTF mesh indices.
  static constexpr uint32_t kHeadMesh = 0;
  static constexpr uint32_t kBodyMesh = 1;
  static constexpr uint32_t kLeftEyeMesh = 2;
  static constexpr uint32_t kRightEyeMesh = 3;
  // glTF node indices of the bones the head pose turns.
  uint32_t neckNode = 0;
  uint32_t spineNode = 0;
  uint32_t headNode = 0;
  uint32_t jointCount = 0;
  uint32_t vertexCount = 0;
  uint32_t textureCount = 0;
  // The head mesh's morph targets in target order.
  std::vector<std::string> morphTargets;
};

// The avatar as GLB bytes; `layout`, when given, receives its facts.
std::vector<uint8_t> MakeAvatar(const AvatarOptions& options = {}, AvatarLayout* layout = nullptr);

// Writes MakeAvatar(options) to `path`.
bool WriteAvatar(const std::string& path, const AvatarOptions& options = {});

}  // namespace brx::sample
