// Writes the generated full-body avatar (samples/common/sample_avatar.h) as
// a GLB file: make_sample_avatar OUTPUT [VERTICES [TEXTURE_SIZE]].
#include <cstdio>
#include <cstdlib>

#include "samples/common/glb_writer.h"
#include "samples/common/sample_avatar.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: make_sample_avatar OUTPUT [VERTICES [TEXTURE_SIZE]]\n");
    return 2;
  }
  brx::sample::AvatarOptions options;
  // Both numbers are optional and positional, so a texture size needs a vertex count before it. An
  // omitted one keeps the default from AvatarOptions, 13000 or 1024.
  if (argc > 2) options.vertices = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (argc > 3) options.textureSize = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  brx::sample::AvatarLayout layout;
  // MakeAvatar is an argument of WriteFile, so it has filled layout before anything is written,
  // and the summary below can read its counts.
  if (!brx::sample::WriteFile(argv[1], brx::sample::MakeAvatar(options, &layout))) {
    std::fprintf(stderr, "make_sample_avatar: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("make_sample_avatar: wrote %s: %u vertices, %u joints, %zu morph targets, %u textures of %ux%u\n",
              argv[1], layout.vertexCount, layout.jointCount, layout.morphTargets.size(), layout.textureCount,
              options.textureSize, options.textureSize);
  return 0;
}
