// Renders a glTF 2.0 or GLB model through the engine into an image file: a
// camera framing the model's bounding box, the scene's default lights, one
// frame (or N frames across the model's first animation clip), written as an
// RGBA PNG or as raw alpha-plus-I420 planes.
//
//   render_gltf MODEL WIDTHxHEIGHT OUTPUT [--frames N] [--clear R,G,B,A]
//
// OUTPUT ending in ".png" gets RGBA; any other name gets the planes A, Y
// (width x height each), U and V (width/2 x height/2 each), back to back.
// With N frames, "_000", "_001", ... go before the extension.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "samples/common/glb_writer.h"
#include "samples/common/model_frame.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: render_gltf MODEL WIDTHxHEIGHT OUTPUT [--frames N] [--clear R,G,B,A]\n"
               "  MODEL   a glTF 2.0 (.gltf) or binary glTF (.glb) file, optionally zlib-wrapped\n"
               "  OUTPUT  a .png file for RGBA, any other name for raw alpha-plus-I420 planes\n"
               "  --frames N       N frames across the model's first animation clip\n"
               "  --clear R,G,B,A  background colour, each 0 to 1 (default 0,0,0,0)\n");
}

// Reads "640x360" in two steps: the first number must stop at the x, the second at the end of the
// text. The outputs are written only once both have passed.
bool ParseSize(const char* text, uint32_t* w, uint32_t* h) {
  char* end = nullptr;
  // strtoul reports overflow only through errno and never clears it, so an old value would reject
  // good text. One reset covers both calls.
  errno = 0;
  const unsigned long a = std::strtoul(text, &end, 10);
  if (errno || end == text || (*end != 'x' && *end != 'X')) return false;
  const char* second = end + 1;
  const unsigned long b = std::strtoul(second, &end, 10);
  // The upper bound also makes the narrowing casts below lossless, since unsigned long may be
  // wider than 32 bits.
  if (errno || end == second || *end != '\0' || a > 100000 || b > 100000) return false;
  *w = static_cast<uint32_t>(a);
  *h = static_cast<uint32_t>(b);
  return true;
}

// Each pass reads one number and moves p past the comma behind it; the fourth must end the text.
// On failure out may hold the numbers read so far, so the caller must not go on with it.
bool ParseClear(const char* text, float out[4]) {
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    const float v = std::strtof(p, &end);
    // strtof accepts "nan", and NaN fails both comparisons, so the negated form rejects it where v
    // < 0 || v > 1 would let it through.
    if (end == p || !(v >= 0.0f && v <= 1.0f)) return false;
    out[i] = v;
    if (i < 3) {
      if (*end != ',') return false;
      p = end + 1;
    } else if (*end != '\0') {
      return false;
    }
  }
  return true;
}

// With 20 frames, frame 7 of "out/a.png" becomes "out/a_007.png"; a single frame keeps the name as
// given. Three digits are a minimum, so frame 1000 gets "_1000".
std::string FramePath(const std::string& path, uint32_t frame, uint32_t frames) {
  if (frames <= 1) return path;
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), "_%03u", frame);
  const std::filesystem::path p(path);
  return (p.parent_path() / (p.stem().string() + suffix + p.extension().string())).string();
}

bool EndsWithPng(const std::string& path) {
  // Without this check size() - 4 would wrap around for a short name and substr would throw.
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    Usage();
    return 2;
  }
  const std::string model = argv[1];
  const std::string output = argv[3];
  brx::sample::FrameOptions options;
  if (!ParseSize(argv[2], &options.width, &options.height)) {
    std::fprintf(stderr, "render_gltf: the size \"%s\" is not WIDTHxHEIGHT\n", argv[2]);
    return 2;
  }
  uint32_t frames = 1;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that comes last without its value fails this test and ends in the usage text.
    if (arg == "--frames" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(argv[++i], &end, 10);
      // Text without digits leaves end at its start, so it fails the first test, or as an empty
      // string gives 0 and fails the second.
      if (*end != '\0' || n == 0 || n > 10000) {
        std::fprintf(stderr, "render_gltf: --frames takes a count from 1 to 10000\n");
        return 2;
      }
      frames = static_cast<uint32_t>(n);
    } else if (arg == "--clear" && i + 1 < argc) {
      if (!ParseClear(argv[++i], options.clearColor)) {
        std::fprintf(stderr, "render_gltf: --clear takes four numbers from 0 to 1, like 0.1,0.1,0.2,1\n");
        return 2;
      }
    } else {
      Usage();
      return 2;
    }
  }
  const bool png = EndsWithPng(output);

  brx::sample::ModelFrame frame;
  if (frame.Init(options) != 0) {
    std::fprintf(stderr, "render_gltf: %s\n", frame.LastError().c_str());
    return 1;
  }
  if (frame.Load(model) != 0) {
    std::fprintf(stderr, "render_gltf: %s\n", frame.LastError().c_str());
    return 1;
  }
  // This has to follow Load, which brings in the clip. Falling back to one frame also drops the
  // number from the file name and skips the division by frames - 1 below.
  if (frames > 1 && !frame.HasClip()) {
    std::fprintf(stderr, "render_gltf: %s has no animation clip; rendering one frame\n", model.c_str());
    frames = 1;
  }
  const uint32_t w = options.width, h = options.height;
  for (uint32_t f = 0; f < frames; ++f) {
    if (frames > 1) {
      // Both ends of the clip are included: five frames over a clip from 0 to 2 are posed at 0,
      // 0.5, 1, 1.5 and 2.
      frame.PoseAt(frame.ClipStart() +
                   (frame.ClipEnd() - frame.ClipStart()) * static_cast<float>(f) / static_cast<float>(frames - 1));
    }
    // Just one of the two formats is requested, the same one that is read back below.
    if (frame.RenderFrame(png, !png) != 0) {
      std::fprintf(stderr, "render_gltf: frame %u: %s\n", f, frame.LastError().c_str());
      return 1;
    }
    // A draw error is only reported: the frame is still written and the exit status stays as it
    // was.
    if (const uint32_t drawError = frame.DrawError(); drawError != 0) {
      std::fprintf(stderr, "render_gltf: frame %u: a mesh was left out: %s\n", f,
                   brx::sample::ErrorText(drawError).c_str());
    }
    const std::string path = FramePath(output, f, frames);
    std::vector<uint8_t> bytes = png ? brx::sample::EncodePngRgba(frame.Rgba().data(), w, h, w * 4) : frame.Ayuv();
    if (bytes.empty() || !brx::sample::WriteFile(path, bytes)) {
      std::fprintf(stderr, "render_gltf: cannot write %s: %s\n", path.c_str(),
                   bytes.empty() ? "PNG encoding failed" : std::strerror(errno));
      return 1;
    }
    // With an error code absolute does not throw; if it fails, the path is printed as it was
    // built.
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::absolute(path, ec);
    if (png) {
      std::printf("render_gltf: wrote %ux%u RGBA PNG %s\n", w, h, (ec ? path : shown.string()).c_str());
    } else {
      // A and Y take w * h bytes each, U and V a quarter of that each, 2.5 * w * h in sum: 4x2
      // gives 8 + 8 + 2 + 2 = 20.
      std::printf("render_gltf: wrote %ux%u alpha plus I420 planes (A, Y, U, V; %u bytes) %s\n", w, h, w * h * 5 / 2,
                  (ec ? path : shown.string()).c_str());
    }
  }
  return 0;
}
