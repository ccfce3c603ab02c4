// Writes the sample head model (samples/data/head.glb): a textured head on
// a neck, skinned to two joints, with the morph targets "jawOpen" and
// "cheekPuff" and one clip that nods the head and opens the jaw.
//
//   make_sample_head OUTPUT.glb

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "samples/common/glb_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_head OUTPUT.glb\n");
    return 2;
  }
  const std::vector<uint8_t> glb = brx::sample::MakeSampleHead();
  if (glb.empty() || !brx::sample::WriteFile(argv[1], glb)) {
    std::fprintf(stderr, "make_sample_head: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("make_sample_head: wrote %s (%zu bytes)\n", argv[1], glb.size());
  return 0;
}
