// Tables and process-wide services of the platform layer: format and
// enumeration translation, the binding-number mapping, the Vulkan instance
// with its validation-message counter, and the calls this platform has no
// equivalent for.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "platform/vk_internal.h"

#if defined(__SANITIZE_THREAD__)
// This branch serves compilers that predefine __SANITIZE_THREAD__, as GCC does under
// -fsanitize=thread.
#define BRX_PLATFORM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang reports the sanitizer through __has_feature instead. The test is nested rather than joined
// with &&, because a preprocessor without __has_feature would fail to parse the call even where
// defined() is false.
#define BRX_PLATFORM_TSAN 1
#endif
#endif
#if defined(BRX_PLATFORM_TSAN)
// Thread-sanitizer builds only: lavapipe signals fences and compiles shaders
// on threads of its own and races with itself there (a fence's lock is freed
// while its queue thread still holds it). Those reports are the driver's, not
// the engine's, whichever test or program links the layer.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  // The sanitizer runtime calls this hook itself, so nothing in the program has to. Each line is
  // one suppression of the form kind:pattern, and the newlines separate the entries.
  return "race:libvulkan_lvp.so\nmutex:libvulkan_lvp.so\ndeadlock:libvulkan_lvp.so\nrace:libLLVM-15.so.1\n";
}
#endif

namespace mtl {

// Fixed binding numbers; GLSL reaches them through BRX_BUFFER / BRX_TEXTURE /
// BRX_SAMPLER, which the library compiler defines from the same bases.
namespace {
// First binding number of each argument class within one stage; an argument's number is its class
// base plus its index.
struct StageBases {
  uint32_t buffer, texture, sampler;
};
// Vertex and compute share one set of bases, while fragment starts at 40 so that it can sit beside
// vertex in the same set of numbers. Any other stage returns false and leaves *out unwritten, so
// callers must test the result before reading it.
bool BasesFor(ShaderStage stage, StageBases* out) {
  switch (stage) {
    case ShaderStage::Vertex:
    case ShaderStage::Compute: *out = {0, 16, 32}; return true;
    case ShaderStage::Fragment: *out = {40, 56, 72}; return true;
    default: return false;
  }
}
}  // namespace

// Gives -1 for a stage without bases, for an unknown class and for an index at or past its class
// limit. Fragment texture 3 becomes 56 + 3 = 59, and the same index for vertex or compute becomes
// 16 + 3 = 19, provided the limit is above 3.
int BindingNumber(ShaderStage stage, ArgumentType cls, uint32_t index) {
  StageBases b;
  if (!BasesFor(stage, &b)) return -1;
  switch (cls) {
    // The limit keeps one class from running into the next: an unchecked vertex buffer index of 16
    // would produce 16, which is the number of vertex texture 0.
    case ArgumentType::Buffer: return index < kMaxBufferIndex ? static_cast<int>(b.buffer + index) : -1;
    case ArgumentType::Texture: return index < kMaxTextureIndex ? static_cast<int>(b.texture + index) : -1;
    case ArgumentType::Sampler: return index < kMaxSamplerIndex ? static_cast<int>(b.sampler + index) : -1;
    default: return -1;
  }
}

// Inverse of BindingNumber for the same stage. The stage must be supplied because the number alone
// does not tell vertex from compute. Fragment binding 56 falls past the buffers, as long as their
// limit is 16 or less, and decodes to texture index 0.
bool DecodeBindingNumber(ShaderStage stage, uint32_t binding, ArgumentType* cls, uint32_t* index) {
  StageBases b;
  if (!BasesFor(stage, &b)) return false;
  if (binding >= b.buffer && binding < b.buffer + kMaxBufferIndex) {
    *cls = ArgumentType::Buffer;
    *index = binding - b.buffer;
  } else if (binding >= b.texture && binding < b.texture + kMaxTextureIndex) {
    *cls = ArgumentType::Texture;
    *index = binding - b.texture;
  } else if (binding >= b.sampler && binding < b.sampler + kMaxSamplerIndex) {
    *cls = ArgumentType::Sampler;
    *index = binding - b.sampler;
  } else {
    // The number lies below the stage's first base, in a gap between two classes or past the last
    // sampler; *cls and *index keep their old values.
    return false;
  }
  return true;
}

// Fills in only format, size and, when asked, the level count; the remaining fields keep the
// descriptor's defaults.
TextureDescriptor TextureDescriptor::Texture2D(PixelFormat format, uint64_t w, uint64_t h, bool mipmapped) {
  TextureDescriptor d;
  d.pixelFormat = format;
  d.width = w;
  d.height = h;
  if (mipmapped) {
    uint64_t levels = 1;
    // Counts how often the larger side can be halved, rounding down, before it reaches 1, plus the
    // base level. A 5 x 3 texture goes 5, 2, 1 and gets 3 levels; 1024 x 16 gets 11. A size of
    // zero or one skips the loop and gets 1.
    for (uint64_t m = std::max(w, h); m > 1; m >>= 1) ++levels;
    d.mipmapLevelCount = levels;
  }
  return d;
}

// A fixed answer, not a query of the host, so version checks give the same result on every
// machine.
OperatingSystemVersion ProcessOperatingSystemVersion() { return {12, 0, 0}; }

// Compares field by field, and a later field counts only when the earlier ones are equal. Against
// the fixed 12.0.0, a request for 11.7.3 is met by the major number alone, while 12.0.1 fails on
// the patch number.
bool IsOperatingSystemAtLeastVersion(const OperatingSystemVersion& v) {
  OperatingSystemVersion cur = ProcessOperatingSystemVersion();
  if (cur.majorVersion != v.majorVersion) return cur.majorVersion > v.majorVersion;
  if (cur.minorVersion != v.minorVersion) return cur.minorVersion > v.minorVersion;
  return cur.patchVersion >= v.patchVersion;
}

// Gives 0 for a format that LookupFormat does not know, so a caller that divides by the result has
// to rule that out first.
uint32_t PixelFormatBytesPerPixel(PixelFormat format) { return vk::LookupFormat(format).bytesPerPixel; }

// True for stencil-only formats as well, despite the name: Stencil8 has no depth aspect but passes
// through its stencil bit. Unknown formats carry the color aspect and give false.
bool IsDepthFormat(PixelFormat format) {
  return (vk::LookupFormat(format).aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) != 0;
}

// Always returns null; callers have to treat a missing layer as a normal outcome here. The error
// pointer is optional.
MetalLayerPtr MetalLayer::Create(Error* error) {
  if (error) *error = {ErrorCode::NotSupported, "no drawable layer: there is no window system to present to"};
  return nullptr;
}

// The function-local static is built on first use, and the language makes that first use
// thread-safe.
CaptureManager& CaptureManager::sharedCaptureManager() {
  static CaptureManager manager;
  return manager;
}

// Ignores the device and always reports failure, so a capture never begins.
bool CaptureManager::startCaptureWithDevice(const DevicePtr&, Error* error) {
  if (error) *error = {ErrorCode::NotSupported, "GPU frame capture is not available on this platform"};
  return false;
}

// Does nothing, since startCaptureWithDevice never starts a capture that would need ending.
void CaptureManager::stopCapture() {}

namespace vk {

// The steady clock does not jump when the system time is changed, but its starting point is
// arbitrary. Only the difference of two results has a meaning, not a single value as a time of
// day.
double NowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Single source for format facts: Vulkan format, bytes per pixel, image aspects, and a last field
// that is true for formats read as integers. PixelFormatBytesPerPixel and IsDepthFormat both read
// it, so a new format needs just one row here. The table does not ask whether the device supports
// the format.
FormatInfo LookupFormat(PixelFormat f) {
  constexpr VkImageAspectFlags D = VK_IMAGE_ASPECT_DEPTH_BIT;
  constexpr VkImageAspectFlags S = VK_IMAGE_ASPECT_STENCIL_BIT;
  constexpr VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT;
  switch (f) {
    // Stored in the red channel, so the row is identical to R8Unorm and the Vulkan format alone
    // cannot tell the two apart. Nothing in this entry moves the value to alpha.
    case PixelFormat::A8Unorm: return {VK_FORMAT_R8_UNORM, 1, C, false};
    case PixelFormat::R8Unorm: return {VK_FORMAT_R8_UNORM, 1, C, false};
    case PixelFormat::R8Snorm: return {VK_FORMAT_R8_SNORM, 1, C, false};
    case PixelFormat::R8Uint: return {VK_FORMAT_R8_UINT, 1, C, true};
    case PixelFormat::R8Sint: return {VK_FORMAT_R8_SINT, 1, C, true};
    case PixelFormat::R16Unorm: return {VK_FORMAT_R16_UNORM, 2, C, false};
    case PixelFormat::R16Snorm: return {VK_FORMAT_R16_SNORM, 2, C, false};
    case PixelFormat::R16Uint: return {VK_FORMAT_R16_UINT, 2, C, true};
    case PixelFormat::R16Sint: return {VK_FORMAT_R16_SINT, 2, C, true};
    case PixelFormat::R16Float: return {VK_FORMAT_R16_SFLOAT, 2, C, false};
    case PixelFormat::RG8Unorm: return {VK_FORMAT_R8G8_UNORM, 2, C, false};
    case PixelFormat::RG8Snorm: return {VK_FORMAT_R8G8_SNORM, 2, C, false};
    case PixelFormat::RG8Uint: return {VK_FORMAT_R8G8_UINT, 2, C, true};
    case PixelFormat::RG8Sint: return {VK_FORMAT_R8G8_SINT, 2, C, true};
    case PixelFormat::R32Uint: return {VK_FORMAT_R32_UINT, 4, C, true};
    case PixelFormat::R32Sint: return {VK_FORMAT_R32_SINT, 4, C, true};
    case PixelFormat::R32Float: return {VK_FORMAT_R32_SFLOAT, 4, C, false};
    case PixelFormat::RG16Unorm: return {VK_FORMAT_R16G16_UNORM, 4, C, false};
    case PixelFormat::RG16Snorm: return {VK_FORMAT_R16G16_SNORM, 4, C, false};
    case PixelFormat::RG16Uint: return {VK_FORMAT_R16G16_UINT, 4, C, true};
    case PixelFormat::RG16Sint: return {VK_FORMAT_R16G16_SINT, 4, C, true};
    case PixelFormat::RG16Float: return {VK_FORMAT_R16G16_SFLOAT, 4, C, false};
    case PixelFormat::RGBA8Unorm: return {VK_FORMAT_R8G8B8A8_UNORM, 4, C, false};
    case PixelFormat::RGBA8Unorm_sRGB: return {VK_FORMAT_R8G8B8A8_SRGB, 4, C, false};
    case PixelFormat::RGBA8Snorm: return {VK_FORMAT_R8G8B8A8_SNORM, 4, C, false};
    case PixelFormat::RGBA8Uint: return {VK_FORMAT_R8G8B8A8_UINT, 4, C, true};
    case PixelFormat::RGBA8Sint: return {VK_FORMAT_R8G8B8A8_SINT, 4, C, true};
    case PixelFormat::BGRA8Unorm: return {VK_FORMAT_B8G8R8A8_UNORM, 4, C, false};
    case PixelFormat::BGRA8Unorm_sRGB: return {VK_FORMAT_B8G8R8A8_SRGB, 4, C, false};
    // Vulkan names packed formats from the highest bit down, so A2B10G10R10 has red in the lowest
    // ten bits and alpha in the top two. The reversed letters are therefore not a channel swap.
    case PixelFormat::RGB10A2Unorm: return {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, C, false};
    case PixelFormat::RG32Uint: return {VK_FORMAT_R32G32_UINT, 8, C, true};
    case PixelFormat::RG32Sint: return {VK_FORMAT_R32G32_SINT, 8, C, true};
    case PixelFormat::RG32Float: return {VK_FORMAT_R32G32_SFLOAT, 8, C, false};
    case PixelFormat::RGBA16Unorm: return {VK_FORMAT_R16G16B16A16_UNORM, 8, C, false};
    case PixelFormat::RGBA16Snorm: return {VK_FORMAT_R16G16B16A16_SNORM, 8, C, false};
    case PixelFormat::RGBA16Uint: return {VK_FORMAT_R16G16B16A16_UINT, 8, C, true};
    case PixelFormat::RGBA16Sint: return {VK_FORMAT_R16G16B16A16_SINT, 8, C, true};
    case PixelFormat::RGBA16Float: return {VK_FORMAT_R16G16B16A16_SFLOAT, 8, C, false};
    case PixelFormat::RGBA32Uint: return {VK_FORMAT_R32G32B32A32_UINT, 16, C, true};
    case PixelFormat::RGBA32Sint: return {VK_FORMAT_R32G32B32A32_SINT, 16, C, true};
    case PixelFormat::RGBA32Float: return {VK_FORMAT_R32G32B32A32_SFLOAT, 16, C, false};
    case PixelFormat::Depth16Unorm: return {VK_FORMAT_D16_UNORM, 2, D, false};
    case PixelFormat::Depth32Float: return {VK_FORMAT_D32_SFLOAT, 4, D, false};
    // Stencil values are integers, hence true here; the combined depth-stencil rows below use
    // false.
    case PixelFormat::Stencil8: return {VK_FORMAT_S8_UINT, 1, S, true};
    // Vulkan does not oblige a device to support this format, so finding it in the table does not
    // mean an image can be made with it.
    case PixelFormat::Depth24Unorm_Stencil8: return {VK_FORMAT_D24_UNORM_S8_UINT, 4, D | S, false};
    // Counted as 8 bytes per pixel, not the 5 that 32 depth bits and 8 stencil bits would add up
    // to.
    case PixelFormat::Depth32Float_Stencil8: return {VK_FORMAT_D32_SFLOAT_S8_UINT, 8, D | S, false};
    // Unknown formats come back as VK_FORMAT_UNDEFINED with 0 bytes; either value can be tested to
    // detect them.
    default: return {VK_FORMAT_UNDEFINED, 0, C, false};
  }
}

// Unnormalized integer formats map to UINT or SINT, which the shader must read through integer
// inputs; the Normalized ones map to UNORM or SNORM and arrive as floats. An unlisted format
// yields VK_FORMAT_UNDEFINED, which the caller has to catch before building a pipeline.
VkFormat LookupVertexFormat(VertexFormat f) {
  switch (f) {
    case VertexFormat::UChar2: return VK_FORMAT_R8G8_UINT;
    case VertexFormat::UChar3: return VK_FORMAT_R8G8B8_UINT;
    case VertexFormat::UChar4: return VK_FORMAT_R8G8B8A8_UINT;
    case VertexFormat::Char2: return VK_FORMAT_R8G8_SINT;
    case VertexFormat::Char3: return VK_FORMAT_R8G8B8_SINT;
    case VertexFormat::Char4: return VK_FORMAT_R8G8B8A8_SINT;
    case VertexFormat::UChar2Normalized: return VK_FORMAT_R8G8_UNORM;
    case VertexFormat::UChar3Normalized: return VK_FORMAT_R8G8B8_UNORM;
    case VertexFormat::UChar4Normalized: return VK_FORMAT_R8G8B8A8_UNORM;
    case VertexFormat::Char2Normalized: return VK_FORMAT_R8G8_SNORM;
    case VertexFormat::Char3Normalized: return VK_FORMAT_R8G8B8_SNORM;
    case VertexFormat::Char4Normalized: return VK_FORMAT_R8G8B8A8_SNORM;
    case VertexFormat::UShort2: return VK_FORMAT_R16G16_UINT;
    case VertexFormat::UShort3: return VK_FORMAT_R16G16B16_UINT;
    case VertexFormat::UShort4: return VK_FORMAT_R16G16B16A16_UINT;
    case VertexFormat::Short2: return VK_FORMAT_R16G16_SINT;
    case VertexFormat::Short3: return VK_FORMAT_R16G16B16_SINT;
    case VertexFormat::Short4: return VK_FORMAT_R16G16B16A16_SINT;
    case VertexFormat::UShort2Normalized: return VK_FORMAT_R16G16_UNORM;
    case VertexFormat::UShort3Normalized: return VK_FORMAT_R16G16B16_UNORM;
    case VertexFormat::UShort4Normalized: return VK_FORMAT_R16G16B16A16_UNORM;
    case VertexFormat::Short2Normalized: return VK_FORMAT_R16G16_SNORM;
    case VertexFormat::Short3Normalized: return VK_FORMAT_R16G16B16_SNORM;
    case VertexFormat::Short4Normalized: return VK_FORMAT_R16G16B16A16_SNORM;
    case VertexFormat::Half2: return VK_FORMAT_R16G16_SFLOAT;
    case VertexFormat::Half3: return VK_FORMAT_R16G16B16_SFLOAT;
    case VertexFormat::Half4: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case VertexFormat::Float: return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::Float2: return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::Float3: return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::Float4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::Int: return VK_FORMAT_R32_SINT;
    case VertexFormat::Int2: return VK_FORMAT_R32G32_SINT;
    case VertexFormat::Int3: return VK_FORMAT_R32G32B32_SINT;
    case VertexFormat::Int4: return VK_FORMAT_R32G32B32A32_SINT;
    case VertexFormat::UInt: return VK_FORMAT_R32_UINT;
    case VertexFormat::UInt2: return VK_FORMAT_R32G32_UINT;
    case VertexFormat::UInt3: return VK_FORMAT_R32G32B32_UINT;
    case VertexFormat::UInt4: return VK_FORMAT_R32G32B32A32_UINT;
    // As with the packed pixel format, the first component is in the lowest ten bits and the
    // fourth in the top two.
    case VertexFormat::Int1010102Normalized: return VK_FORMAT_A2B10G10R10_SNORM_PACK32;
    case VertexFormat::UInt1010102Normalized: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    // The bytes lie in memory as blue, green, red, alpha, and Vulkan reorders them on fetch: the
    // shader's x comes from the third byte, not the first.
    case VertexFormat::UChar4Normalized_BGRA: return VK_FORMAT_B8G8R8A8_UNORM;
    case VertexFormat::UChar: return VK_FORMAT_R8_UINT;
    case VertexFormat::Char: return VK_FORMAT_R8_SINT;
    case VertexFormat::UCharNormalized: return VK_FORMAT_R8_UNORM;
    case VertexFormat::CharNormalized: return VK_FORMAT_R8_SNORM;
    case VertexFormat::UShort: return VK_FORMAT_R16_UINT;
    case VertexFormat::Short: return VK_FORMAT_R16_SINT;
    case VertexFormat::UShortNormalized: return VK_FORMAT_R16_UNORM;
    case VertexFormat::ShortNormalized: return VK_FORMAT_R16_SNORM;
    case VertexFormat::Half: return VK_FORMAT_R16_SFLOAT;
    default: return VK_FORMAT_UNDEFINED;
  }
}

VkCompareOp ToVk(CompareFunction f) {
  switch (f) {
    case CompareFunction::Never: return VK_COMPARE_OP_NEVER;
    case CompareFunction::Less: return VK_COMPARE_OP_LESS;
    case CompareFunction::Equal: return VK_COMPARE_OP_EQUAL;
    case CompareFunction::LessEqual: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case CompareFunction::Greater: return VK_COMPARE_OP_GREATER;
    case CompareFunction::NotEqual: return VK_COMPARE_OP_NOT_EQUAL;
    case CompareFunction::GreaterEqual: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    // Covers the always-pass function and any value not listed, so an unexpected value lets the
    // comparison pass.
    default: return VK_COMPARE_OP_ALWAYS;
  }
}

VkBlendFactor ToVk(BlendFactor f) {
  switch (f) {
    case BlendFactor::Zero: return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::One: return VK_BLEND_FACTOR_ONE;
    case BlendFactor::SourceColor: return VK_BLEND_FACTOR_SRC_COLOR;
    case BlendFactor::OneMinusSourceColor: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SourceAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::OneMinusSourceAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::DestinationColor: return VK_BLEND_FACTOR_DST_COLOR;
    case BlendFactor::OneMinusDestinationColor: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case BlendFactor::DestinationAlpha: return VK_BLEND_FACTOR_DST_ALPHA;
    case BlendFactor::OneMinusDestinationAlpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case BlendFactor::SourceAlphaSaturated: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    // The blend color is what Vulkan calls the blend constants; BlendColor uses its RGB and
    // BlendAlpha its alpha.
    case BlendFactor::BlendColor: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case BlendFactor::OneMinusBlendColor: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case BlendFactor::BlendAlpha: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
    case BlendFactor::OneMinusBlendAlpha: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
    // The Source1 factors read a second color output of the fragment shader, which Vulkan allows
    // only with the dualSrcBlend device feature enabled.
    case BlendFactor::Source1Color: return VK_BLEND_FACTOR_SRC1_COLOR;
    case BlendFactor::OneMinusSource1Color: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
    case BlendFactor::Source1Alpha: return VK_BLEND_FACTOR_SRC1_ALPHA;
    case BlendFactor::OneMinusSource1Alpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    // An unlisted factor drops its term from the blend.
    default: return VK_BLEND_FACTOR_ZERO;
  }
}

VkBlendOp ToVk(BlendOperation op) {
  switch (op) {
    case BlendOperation::Subtract: return VK_BLEND_OP_SUBTRACT;
    case BlendOperation::ReverseSubtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case BlendOperation::Min: return VK_BLEND_OP_MIN;
    case BlendOperation::Max: return VK_BLEND_OP_MAX;
    // Add falls through to here together with unlisted values.
    default: return VK_BLEND_OP_ADD;
  }
}

// Translated bit by bit, so the two masks need not agree on which bit stands for which channel. An
// empty mask yields 0, which turns off color writes.
VkColorComponentFlags ToVkWriteMask(ColorWriteMask m) {
  VkColorComponentFlags f = 0;
  if (m & kColorWriteMaskRed) f |= VK_COLOR_COMPONENT_R_BIT;
  if (m & kColorWriteMaskGreen) f |= VK_COLOR_COMPONENT_G_BIT;
  if (m & kColorWriteMaskBlue) f |= VK_COLOR_COMPONENT_B_BIT;
  if (m & kColorWriteMaskAlpha) f |= VK_COLOR_COMPONENT_A_BIT;
  return f;
}

VkPrimitiveTopology ToVk(PrimitiveType t) {
  switch (t) {
    case PrimitiveType::Point: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case PrimitiveType::Line: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case PrimitiveType::LineStrip: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case PrimitiveType::TriangleStrip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    // Triangle lists and any unlisted type end up here.
    default: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  }
}

VkCullModeFlags ToVk(CullMode m) {
  switch (m) {
    case CullMode::Front: return VK_CULL_MODE_FRONT_BIT;
    case CullMode::Back: return VK_CULL_MODE_BACK_BIT;
    // No culling is the fallback, so an unexpected value draws too much rather than dropping
    // geometry.
    default: return VK_CULL_MODE_NONE;
  }
}

// The viewport is flipped (negative height) so that clip-space y points up
// and row 0 is the top of the image, as the engine expects. Vulkan judges
// winding on the framebuffer image after that flip, which is the image the
// engine reasons about, so the winding maps without inversion.
VkFrontFace ToVk(Winding w) {
  return w == Winding::CounterClockwise ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
}

// ---------------------------------------------------------------------------
// Instance and validation messages

namespace {
// The counters and the flag are atomic because the driver or layer can call back on whichever
// thread made the Vulkan call. They are updated without the message lock and cover the whole
// process, not one device.
std::atomic<uint64_t> g_validationErrors{0};
std::atomic<uint64_t> g_validationWarnings{0};
std::atomic<bool> g_validationActive{false};
std::mutex g_messagesMutex;
// The most recent messages, oldest first; read and written only under g_messagesMutex.
std::deque<std::string> g_messages;

// Counts validation errors and warnings and keeps their text. It is hooked up twice in
// AcquireInstance: through pNext for messages from creating and destroying the instance, and
// through the messenger for the time between. Returning VK_FALSE lets the call that raised the
// message go on.
VKAPI_ATTR VkBool32 VKAPI_CALL OnDebugMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  // The messenger also subscribes to general and performance messages; they are dropped here so
  // that the counts reflect validation alone.
  if (!(types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT)) return VK_FALSE;
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    g_validationErrors.fetch_add(1);
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    g_validationWarnings.fetch_add(1);
  } else {
    return VK_FALSE;
  }
  // Taken only once the message is known to be kept, so filtered messages never wait for the lock.
  std::lock_guard<std::mutex> lock(g_messagesMutex);
  // The counters keep growing while the queue stops at 32: after 40 counted messages they add up
  // to 40, and the queue holds the last 32. A null data pointer or null text is stored as a
  // placeholder, since building a string from null is undefined.
  g_messages.emplace_back(data && data->pMessage ? data->pMessage : "(no message)");
  while (g_messages.size() > 32) g_messages.pop_front();
  return VK_FALSE;
}

// Held for the whole of AcquireInstance, so threads that ask at the same time wait and then share
// one instance.
std::mutex g_instanceMutex;
// Weak, so this lookup does not itself keep the instance alive; g_processInstance does that.
std::weak_ptr<Instance> g_instance;
}  // namespace

// The messenger is a child of the instance and must go first. Its destroy function belongs to an
// extension, so it is looked up through the instance, which therefore still has to be valid. Both
// handles are tested, which lets a half-built object from a failed AcquireInstance be dropped.
Instance::~Instance() {
  if (messenger) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  if (instance) vkDestroyInstance(instance, nullptr);
}

// Never released (see AcquireInstance); a global so that leak checks see it reachable.
std::shared_ptr<Instance>* g_processInstance = nullptr;

// Returns the shared instance, creating it on the first successful call. Null means the loader is
// older than Vulkan 1.3 or creation failed; a failure is not remembered, so the next call tries
// again.
std::shared_ptr<Instance> AcquireInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (auto existing = g_instance.lock()) return existing;
  uint32_t version = 0;
  // Checks the loader's version, not a device's; a physical device can still report a lower one.
  if (vkEnumerateInstanceVersion(&version) != VK_SUCCESS || version < VK_API_VERSION_1_3) return nullptr;

  auto inst = std::make_shared<Instance>();
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "brx";
  app.pEngineName = "brx";
  // Version 1.3 makes synchronization2 part of the core API, which the layer's barriers rely on
  // when they call vkCmdPipelineBarrier2 without an extension suffix.
  app.apiVersion = VK_API_VERSION_1_3;
  VkDebugUtilsMessengerCreateInfoEXT messengerInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                  VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messengerInfo.pfnUserCallback = OnDebugMessage;
  // The debug messenger is asked for outright (every loader of this API
  // version has it): listing the instance's extensions first would make the
  // loader open and ask every installed driver once more. Without it the
  // instance is made plain.
  const char* debugUtils = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  ci.enabledExtensionCount = 1;
  ci.ppEnabledExtensionNames = &debugUtils;
  // Messages raised while the instance itself is created and destroyed.
  ci.pNext = &messengerInfo;
  VkResult created = vkCreateInstance(&ci, nullptr, &inst->instance);
  // Set from the first attempt, before the retry below, so an instance made without the extension
  // keeps false here and skips the function lookups.
  inst->debugUtils = created == VK_SUCCESS;
  // Only a missing extension is worth a retry; other failures would not be cured by dropping it.
  if (created == VK_ERROR_EXTENSION_NOT_PRESENT) {
    ci.enabledExtensionCount = 0;
    ci.ppEnabledExtensionNames = nullptr;
    // The messenger description in the chain belongs to the extension, so it has to go along with
    // it.
    ci.pNext = nullptr;
    created = vkCreateInstance(&ci, nullptr, &inst->instance);
  }
  if (created != VK_SUCCESS) {
    // inst is destroyed on return, and the null handle makes its destructor skip
    // vkDestroyInstance.
    inst->instance = VK_NULL_HANDLE;
    return nullptr;
  }
  if (inst->debugUtils) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(inst->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) create(inst->instance, &messengerInfo, nullptr, &inst->messenger);
    inst->cmdBeginLabel = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(inst->instance, "vkCmdBeginDebugUtilsLabelEXT"));
    inst->cmdEndLabel = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(inst->instance, "vkCmdEndDebugUtilsLabelEXT"));
    inst->cmdInsertLabel = reinterpret_cast<PFN_vkCmdInsertDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(inst->instance, "vkCmdInsertDebugUtilsLabelEXT"));
    inst->setObjectName = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetInstanceProcAddr(inst->instance, "vkSetDebugUtilsObjectNameEXT"));
    // The label functions are kept all together or not at all, so testing one pointer is enough
    // and a begin is never recorded without a matching end being available. setObjectName is
    // independent and stays as found.
    if (!inst->cmdBeginLabel || !inst->cmdEndLabel || !inst->cmdInsertLabel) {
      inst->cmdBeginLabel = nullptr;
      inst->cmdEndLabel = nullptr;
      inst->cmdInsertLabel = nullptr;
    }
  }
  // Published only after setup is complete, so a later caller never receives an instance with its
  // function pointers still missing.
  g_instance = inst;
  // The instance stays for the life of the process: recreating it per device
  // is slow, and destroying it unloads the driver, after which leak reports
  // can no longer name the driver's own allocations.
  g_processInstance = new std::shared_ptr<Instance>(inst);
  return inst;
}

// Needs a physical device, so the flag can only be set after an instance exists and a device has
// been chosen. It is only ever raised, never cleared, and covers the whole process.
void NoteActiveLayers(VkPhysicalDevice physical) {
  // The loader lists the layers active on the instance as device layers.
  uint32_t count = 0;
  // First call of the usual pair: a null array asks for the count, and the second call fills the
  // sized vector. With no layers the vector is empty and the loop does nothing.
  vkEnumerateDeviceLayerProperties(physical, &count, nullptr);
  std::vector<VkLayerProperties> layers(count);
  vkEnumerateDeviceLayerProperties(physical, &count, layers.data());
  for (auto& l : layers) {
    if (std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0) g_validationActive = true;
  }
}

}  // namespace vk

// The two counters are loaded one after the other, so a message arriving in between may show in
// one and not the other.
ValidationCounts GetValidationCounts() { return {vk::g_validationErrors.load(), vk::g_validationWarnings.load()}; }

// Returns a copy made under the lock, oldest first and at most 32 entries, so the caller can keep
// it while new messages arrive.
std::vector<std::string> GetRecentValidationMessages() {
  std::lock_guard<std::mutex> lock(vk::g_messagesMutex);
  return {vk::g_messages.begin(), vk::g_messages.end()};
}

// False until NoteActiveLayers has seen the validation layer. A zero from GetValidationCounts says
// something about correctness only when this is true.
bool IsValidationLayerActive() { return vk::g_validationActive.load(); }

}  // namespace mtl
