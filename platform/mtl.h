#pragma once

// mtl: the GPU platform layer of the engine.
//
// A small API with the shape of the macOS GPU API the device back end was
// designed around (devices, command queues, command buffers, render / compute /
// blit encoders, buffers, textures, samplers, depth-stencil states, render and
// compute pipeline states with reflection, libraries compiled from source with
// macros, functions looked up by name), implemented on Vulkan 1.3. No Vulkan,
// shaderc or SPIRV-Cross type appears in this header.
//
// Ownership: every object is handed out as a std::shared_ptr and keeps its
// Device alive, so the engine may release objects in any order. A committed
// command buffer keeps every object that was recorded into it alive until the
// GPU has finished with it, so a buffer or texture may be dropped (or replaced)
// while a frame is in flight.
//
// Threads: creating objects (buffers with data, textures and their uploads,
// samplers, states, libraries, pipelines) is safe from any thread. A command
// buffer and its encoders belong to the thread that records them.
//
// Enumerations carry the numeric values of the macOS API, so tables written
// against it translate one to one.
//
// Conventions the layer guarantees on top of Vulkan: clip-space y points up,
// framebuffer and texture origins are top-left, depth runs 0 to 1, the winding
// given by setFrontFacingWinding is judged as seen on the framebuffer image,
// and hazards between encoders of a command buffer are resolved by the layer.
//
// Binding model: per shader stage, buffers, textures and samplers each have
// their own index space. GLSL sources declare their resources with the macros
// BRX_BUFFER(i), BRX_TEXTURE(i) and BRX_SAMPLER(i) (for example
// `layout(BRX_BUFFER(0), std140) uniform materialInfo {...};`,
// `layout(BRX_TEXTURE(1)) uniform texture2D albedo;`,
// `layout(BRX_TEXTURE(0), rgba8) uniform writeonly image2D outImage;`), which
// the layer defines for the stage being compiled; see BindingNumber(). Vertex
// streams are bound with setVertexBuffer at index kVertexBufferBaseIndex + n;
// a vertex descriptor names them by that index.
//
// Calls Linux has no equivalent for (GPU capture, pixel-buffer import,
// presenting to a drawable layer) return an Error with ErrorCode::NotSupported.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mtl {

// ---------------------------------------------------------------------------
// Errors

enum class ErrorCode : uint32_t {
  None = 0,
  NotSupported = 1,     // no equivalent on this platform / device
  InvalidArgument = 2,  // a descriptor or argument the device cannot honour
  CompileFailed = 3,    // shader source did not compile, entry point missing
  OutOfMemory = 4,
  DeviceLost = 5,
  InvalidState = 6,  // call made in the wrong state (encoder already open...)
  Internal = 7,      // any other failure reported by the driver
};

struct Error {
  ErrorCode code = ErrorCode::None;
  std::string message;
  explicit operator bool() const { return code != ErrorCode::None; }
};

// ---------------------------------------------------------------------------
// Value types

struct Origin {
  uint64_t x = 0, y = 0, z = 0;
};
struct Size {
  uint64_t width = 0, height = 0, depth = 0;
};
struct Region {
  Origin origin;
  Size size;
  static Region Make2D(uint64_t x, uint64_t y, uint64_t w, uint64_t h) { return {{x, y, 0}, {w, h, 1}}; }
  static Region Make3D(uint64_t x, uint64_t y, uint64_t z, uint64_t w, uint64_t h, uint64_t d) {
    return {{x, y, z}, {w, h, d}};
  }
};
struct Viewport {
  double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 1;
};
struct ScissorRect {
  uint64_t x = 0, y = 0, width = 0, height = 0;
};
struct ClearColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
};

// ---------------------------------------------------------------------------
// Enumerations (numeric values of the macOS API)

enum class PixelFormat : uint32_t {
  Invalid = 0,
  A8Unorm = 1,
  R8Unorm = 10,
  R8Snorm = 12,
  R8Uint = 13,
  R8Sint = 14,
  R16Unorm = 20,
  R16Snorm = 22,
  R16Uint = 23,
  R16Sint = 24,
  R16Float = 25,
  RG8Unorm = 30,
  RG8Snorm = 32,
  RG8Uint = 33,
  RG8Sint = 34,
  R32Uint = 53,
  R32Sint = 54,
  R32Float = 55,
  RG16Unorm = 60,
  RG16Snorm = 62,
  RG16Uint = 63,
  RG16Sint = 64,
  RG16Float = 65,
  RGBA8Unorm = 70,
  RGBA8Unorm_sRGB = 71,
  RGBA8Snorm = 72,
  RGBA8Uint = 73,
  RGBA8Sint = 74,
  BGRA8Unorm = 80,
  BGRA8Unorm_sRGB = 81,
  RGB10A2Unorm = 90,
  RG32Uint = 103,
  RG32Sint = 104,
  RG32Float = 105,
  RGBA16Unorm = 110,
  RGBA16Snorm = 112,
  RGBA16Uint = 113,
  RGBA16Sint = 114,
  RGBA16Float = 115,
  RGBA32Uint = 123,
  RGBA32Sint = 124,
  RGBA32Float = 125,
  GBGR422 = 240,  // no Vulkan equivalent without a conversion object: NotSupported
  BGRG422 = 241,  // same
  Depth16Unorm = 250,
  Depth32Float = 252,
  Stencil8 = 253,
  Depth24Unorm_Stencil8 = 255,
  Depth32Float_Stencil8 = 260,
};

enum class VertexFormat : uint32_t {
  Invalid = 0,
  UChar2 = 1,
  UChar3 = 2,
  UChar4 = 3,
  Char2 = 4,
  Char3 = 5,
  Char4 = 6,
  UChar2Normalized = 7,
  UChar3Normalized = 8,
  UChar4Normalized = 9,
  Char2Normalized = 10,
  Char3Normalized = 11,
  Char4Normalized = 12,
  UShort2 = 13,
  UShort3 = 14,
  UShort4 = 15,
  Short2 = 16,
  Short3 = 17,
  Short4 = 18,
  UShort2Normalized = 19,
  UShort3Normalized = 20,
  UShort4Normalized = 21,
  Short2Normalized = 22,
  Short3Normalized = 23,
  Short4Normalized = 24,
  Half2 = 25,
  Half3 = 26,
  Half4 = 27,
  Float = 28,
  Float2 = 29,
  Float3 = 30,
  Float4 = 31,
  Int = 32,
  Int2 = 33,
  Int3 = 34,
  Int4 = 35,
  UInt = 36,
  UInt2 = 37,
  UInt3 = 38,
  UInt4 = 39,
  Int1010102Normalized = 40,
  UInt1010102Normalized = 41,
  UChar4Normalized_BGRA = 42,
  UChar = 45,
  Char = 46,
  UCharNormalized = 47,
  CharNormalized = 48,
  UShort = 49,
  Short = 50,
  UShortNormalized = 51,
  ShortNormalized = 52,
  Half = 53,
};

enum class VertexStepFunction : uint32_t { Constant = 0, PerVertex = 1, PerInstance = 2 };

enum class CompareFunction : uint32_t {
  Never = 0,
  Less = 1,
  Equal = 2,
  LessEqual = 3,
  Greater = 4,
  NotEqual = 5,
  GreaterEqual = 6,
  Always = 7,
};

enum class SamplerMinMagFilter : uint32_t { Nearest = 0, Linear = 1 };
enum class SamplerMipFilter : uint32_t { NotMipmapped = 0, Nearest = 1, Linear = 2 };
enum class SamplerAddressMode : uint32_t {
  ClampToEdge = 0,
  MirrorClampToEdge = 1,
  Repeat = 2,
  MirrorRepeat = 3,
  ClampToZero = 4,
  ClampToBorderColor = 5,
};
enum class SamplerBorderColor : uint32_t { TransparentBlack = 0, OpaqueBlack = 1, OpaqueWhite = 2 };

enum class BlendFactor : uint32_t {
  Zero = 0,
  One = 1,
  SourceColor = 2,
  OneMinusSourceColor = 3,
  SourceAlpha = 4,
  OneMinusSourceAlpha = 5,
  DestinationColor = 6,
  OneMinusDestinationColor = 7,
  DestinationAlpha = 8,
  OneMinusDestinationAlpha = 9,
  SourceAlphaSaturated = 10,
  BlendColor = 11,
  OneMinusBlendColor = 12,
  BlendAlpha = 13,
  OneMinusBlendAlpha = 14,
  Source1Color = 15,
  OneMinusSource1Color = 16,
  Source1Alpha = 17,
  OneMinusSource1Alpha = 18,
};
enum class BlendOperation : uint32_t { Add = 0, Subtract = 1, ReverseSubtract = 2, Min = 3, Max = 4 };

// Bit set: Red 0x8, Green 0x4, Blue 0x2, Alpha 0x1.
using ColorWriteMask = uint32_t;
inline constexpr ColorWriteMask kColorWriteMaskNone = 0;
inline constexpr ColorWriteMask kColorWriteMaskRed = 0x8;
inline constexpr ColorWriteMask kColorWriteMaskGreen = 0x4;
inline constexpr ColorWriteMask kColorWriteMaskBlue = 0x2;
inline constexpr ColorWriteMask kColorWriteMaskAlpha = 0x1;
inline constexpr ColorWriteMask kColorWriteMaskAll = 0xF;

enum class CullMode : uint32_t { None = 0, Front = 1, Back = 2 };
enum class Winding : uint32_t { Clockwise = 0, CounterClockwise = 1 };
enum class PrimitiveType : uint32_t { Point = 0, Line = 1, LineStrip = 2, Triangle = 3, TriangleStrip = 4 };
enum class IndexType : uint32_t { UInt16 = 0, UInt32 = 1 };

enum class LoadAction : uint32_t { DontCare = 0, Load = 1, Clear = 2 };
enum class StoreAction : uint32_t {
  DontCare = 0,
  Store = 1,
  MultisampleResolve = 2,
  StoreAndMultisampleResolve = 3,
  Unknown = 4,
};

enum class TextureType : uint32_t {
  Type1D = 0,
  Type1DArray = 1,
  Type2D = 2,
  Type2DArray = 3,
  Type2DMultisample = 4,
  TypeCube = 5,
  TypeCubeArray = 6,
  Type3D = 7,
  Type2DMultisampleArray = 8,
};

enum class StorageMode : uint32_t { Shared = 0, Managed = 1, Private = 2, Memoryless = 3 };

// Bit set.
using TextureUsage = uint32_t;
inline constexpr TextureUsage kTextureUsageUnknown = 0;
inline constexpr TextureUsage kTextureUsageShaderRead = 0x1;
inline constexpr TextureUsage kTextureUsageShaderWrite = 0x2;
inline constexpr TextureUsage kTextureUsageRenderTarget = 0x4;
inline constexpr TextureUsage kTextureUsagePixelFormatView = 0x10;

// Resource options: the storage mode sits in bits 4 to 7, as on macOS.
using ResourceOptions = uint32_t;
inline constexpr ResourceOptions kResourceStorageModeShared = 0u << 4;
inline constexpr ResourceOptions kResourceStorageModeManaged = 1u << 4;
inline constexpr ResourceOptions kResourceStorageModePrivate = 2u << 4;
inline StorageMode StorageModeOf(ResourceOptions o) { return static_cast<StorageMode>((o >> 4) & 0xF); }

enum class CommandBufferStatus : uint32_t {
  NotEnqueued = 0,
  Enqueued = 1,
  Committed = 2,
  Scheduled = 3,
  Completed = 4,
  Error = 5,
};

enum class FunctionType : uint32_t { Vertex = 1, Fragment = 2, Kernel = 3 };

// Bit set for the pipeline-state creation calls.
using PipelineOption = uint32_t;
inline constexpr PipelineOption kPipelineOptionNone = 0;
inline constexpr PipelineOption kPipelineOptionArgumentInfo = 1;
inline constexpr PipelineOption kPipelineOptionBufferTypeInfo = 2;

enum class GPUFamily : int64_t { Apple1 = 1001, Mac1 = 2001, Mac2 = 2002, Common1 = 3001 };

enum class ArgumentType : uint32_t { Buffer = 0, ThreadgroupMemory = 1, Texture = 2, Sampler = 3 };
enum class ArgumentAccess : uint32_t { ReadOnly = 0, ReadWrite = 1, WriteOnly = 2 };

// ---------------------------------------------------------------------------
// Binding model

enum class ShaderStage : uint32_t { Unknown = 0, Vertex = 1, Fragment = 2, Compute = 3 };

// Per-stage index spaces. Vertex streams use buffer indices from
// kVertexBufferBaseIndex upwards (kVertexBufferBaseIndex + stream number).
inline constexpr uint32_t kMaxBufferIndex = 16;   // buffer indices 0..15 reach shaders
inline constexpr uint32_t kMaxTextureIndex = 16;  // texture indices 0..15
inline constexpr uint32_t kMaxSamplerIndex = 8;   // sampler indices 0..7
inline constexpr uint32_t kVertexBufferBaseIndex = 16;
inline constexpr uint32_t kMaxVertexBufferIndex = 31;  // setVertexBuffer accepts 0..30
inline constexpr uint32_t kMaxVertexAttributes = 31;
inline constexpr uint32_t kMaxColorAttachments = 8;

// The one mapping from (stage, class, index) to the Vulkan binding number that
// GLSL declares through BRX_BUFFER / BRX_TEXTURE / BRX_SAMPLER. Returns -1 when
// the index is out of its space or the class has no bindings (threadgroup
// memory). Vertex: buffers 0-15, textures 16-31, samplers 32-39; fragment:
// buffers 40-55, textures 56-71, samplers 72-79; compute: as vertex.
int BindingNumber(ShaderStage stage, ArgumentType cls, uint32_t index);
// Inverse of BindingNumber for one stage; false when the number belongs to no
// index space of that stage.
bool DecodeBindingNumber(ShaderStage stage, uint32_t binding, ArgumentType* cls, uint32_t* index);

// ---------------------------------------------------------------------------
// Descriptors

struct TextureDescriptor {
  TextureType textureType = TextureType::Type2D;
  PixelFormat pixelFormat = PixelFormat::RGBA8Unorm;
  uint64_t width = 1, height = 1, depth = 1;
  uint64_t mipmapLevelCount = 1;
  uint64_t sampleCount = 1;
  uint64_t arrayLength = 1;
  StorageMode storageMode = StorageMode::Managed;
  TextureUsage usage = kTextureUsageShaderRead;
  ResourceOptions resourceOptions() const { return static_cast<uint32_t>(storageMode) << 4; }

  static TextureDescriptor Texture2D(PixelFormat format, uint64_t w, uint64_t h, bool mipmapped);
};

struct SamplerDescriptor {
  SamplerMinMagFilter minFilter = SamplerMinMagFilter::Nearest;
  SamplerMinMagFilter magFilter = SamplerMinMagFilter::Nearest;
  SamplerMipFilter mipFilter = SamplerMipFilter::NotMipmapped;
  SamplerAddressMode sAddressMode = SamplerAddressMode::ClampToEdge;
  SamplerAddressMode tAddressMode = SamplerAddressMode::ClampToEdge;
  SamplerAddressMode rAddressMode = SamplerAddressMode::ClampToEdge;
  SamplerBorderColor borderColor = SamplerBorderColor::TransparentBlack;
  CompareFunction compareFunction = CompareFunction::Never;  // Never: no comparison sampler
  uint64_t maxAnisotropy = 1;
  float lodMinClamp = 0.0f;
  float lodMaxClamp = 3.4028235e38f;
  bool normalizedCoordinates = true;
  std::string label;
};

struct DepthStencilDescriptor {
  CompareFunction depthCompareFunction = CompareFunction::Always;
  bool depthWriteEnabled = false;
  std::string label;
};

struct VertexAttributeDescriptor {
  VertexFormat format = VertexFormat::Invalid;  // Invalid: attribute not set
  uint64_t offset = 0;
  uint64_t bufferIndex = 0;
};
struct VertexBufferLayoutDescriptor {
  uint64_t stride = 0;  // 0: layout not set
  VertexStepFunction stepFunction = VertexStepFunction::PerVertex;
  uint64_t stepRate = 1;
};
// attributes[a] feeds the vertex shader input at location a; layouts[i]
// describes the buffer bound at vertex-buffer index i (streams use 16 + n).
struct VertexDescriptor {
  std::array<VertexAttributeDescriptor, kMaxVertexAttributes> attributes{};
  std::array<VertexBufferLayoutDescriptor, kMaxVertexBufferIndex> layouts{};
  void reset() { *this = VertexDescriptor{}; }
};

struct RenderPipelineColorAttachmentDescriptor {
  PixelFormat pixelFormat = PixelFormat::Invalid;
  bool blendingEnabled = false;
  BlendFactor sourceRGBBlendFactor = BlendFactor::One;
  BlendFactor destinationRGBBlendFactor = BlendFactor::Zero;
  BlendOperation rgbBlendOperation = BlendOperation::Add;
  BlendFactor sourceAlphaBlendFactor = BlendFactor::One;
  BlendFactor destinationAlphaBlendFactor = BlendFactor::Zero;
  BlendOperation alphaBlendOperation = BlendOperation::Add;
  ColorWriteMask writeMask = kColorWriteMaskAll;
};

class Function;
using FunctionPtr = std::shared_ptr<Function>;

struct RenderPipelineDescriptor {
  std::string label;
  FunctionPtr vertexFunction;
  FunctionPtr fragmentFunction;  // may be empty: depth-only pipeline
  VertexDescriptor vertexDescriptor;
  bool hasVertexDescriptor = true;  // false: the vertex shader takes no stage inputs
  std::array<RenderPipelineColorAttachmentDescriptor, kMaxColorAttachments> colorAttachments{};
  PixelFormat depthAttachmentPixelFormat = PixelFormat::Invalid;
  PixelFormat stencilAttachmentPixelFormat = PixelFormat::Invalid;
  uint64_t rasterSampleCount = 1;
  bool alphaToCoverageEnabled = false;
  bool rasterizationEnabled = true;
  void reset() { *this = RenderPipelineDescriptor{}; }
};

class Texture;
using TexturePtr = std::shared_ptr<Texture>;

struct RenderPassColorAttachmentDescriptor {
  TexturePtr texture;  // empty: slot unused
  uint64_t level = 0, slice = 0, depthPlane = 0;
  LoadAction loadAction = LoadAction::DontCare;
  StoreAction storeAction = StoreAction::Store;
  ClearColor clearColor{0, 0, 0, 1};
  TexturePtr resolveTexture;  // used by the resolve store actions
  uint64_t resolveLevel = 0, resolveSlice = 0;
};
struct RenderPassDepthAttachmentDescriptor {
  TexturePtr texture;
  uint64_t level = 0, slice = 0;
  LoadAction loadAction = LoadAction::DontCare;
  StoreAction storeAction = StoreAction::DontCare;
  double clearDepth = 1.0;
  TexturePtr resolveTexture;  // sample 0 is taken when resolving depth
  uint64_t resolveLevel = 0, resolveSlice = 0;
};
struct RenderPassDescriptor {
  std::array<RenderPassColorAttachmentDescriptor, kMaxColorAttachments> colorAttachments{};
  RenderPassDepthAttachmentDescriptor depthAttachment;
  // Used only when no attachment is set.
  uint64_t renderTargetWidth = 0, renderTargetHeight = 0;
  // Where the pass's draws fall, when known (width or height 0: anywhere).
  // A multisampled pass whose attachments are all cleared and then either
  // resolved or dropped runs only over this rectangle; its resolve textures
  // are cleared in full first, so the pass leaves the same result as over
  // the whole target. Draws are clipped to it. Other passes ignore it.
  ScissorRect contentBounds;
};

struct CompileOptions {
  // name -> value text; each becomes `#define name value`.
  std::map<std::string, std::string> preprocessorMacros;
  bool fastMathEnabled = true;
  // Vertex stage: the position output is declared invariant.
  bool preserveInvariance = false;
  // Unknown: taken from the source's `#pragma shader_stage(vertex|fragment|compute)`.
  ShaderStage stage = ShaderStage::Unknown;
};

// ---------------------------------------------------------------------------
// Reflection

struct VertexAttribute {
  std::string name;                                    // e.g. "in_var_TEXCOORD0"
  uint64_t attributeIndex;                             // the input's location
  VertexFormat attributeType = VertexFormat::Invalid;  // the shader's declared type as the closest vertex format
  bool active = true;
};

struct Argument {
  std::string name;  // uniform/storage block, texture, image or sampler name
  ArgumentType type = ArgumentType::Buffer;
  ArgumentAccess access = ArgumentAccess::ReadOnly;
  uint64_t index = 0;  // index within the stage's space of its class
  bool active = true;
  uint64_t bufferDataSize = 0;                    // declared block size in bytes (buffers)
  bool isStorage = false;                         // storage buffer or storage image (written by shaders)
  TextureType textureType = TextureType::Type2D;  // textures
};

struct RenderPipelineReflection {
  std::vector<Argument> vertexArguments;
  std::vector<Argument> fragmentArguments;
};
struct ComputePipelineReflection {
  std::vector<Argument> arguments;
};

// ---------------------------------------------------------------------------
// Objects

class Device;
class CommandQueue;
class CommandBuffer;
class RenderCommandEncoder;
class ComputeCommandEncoder;
class BlitCommandEncoder;
class Buffer;
class SamplerState;
class DepthStencilState;
class RenderPipelineState;
class ComputePipelineState;
class Library;
class Drawable;
class MetalLayer;
struct PixelBuffer;  // CoreVideo pixel buffer; never exists on this platform

using DevicePtr = std::shared_ptr<Device>;
using CommandQueuePtr = std::shared_ptr<CommandQueue>;
using CommandBufferPtr = std::shared_ptr<CommandBuffer>;
using RenderCommandEncoderPtr = std::shared_ptr<RenderCommandEncoder>;
using ComputeCommandEncoderPtr = std::shared_ptr<ComputeCommandEncoder>;
using BlitCommandEncoderPtr = std::shared_ptr<BlitCommandEncoder>;
using BufferPtr = std::shared_ptr<Buffer>;
using SamplerStatePtr = std::shared_ptr<SamplerState>;
using DepthStencilStatePtr = std::shared_ptr<DepthStencilState>;
using RenderPipelineStatePtr = std::shared_ptr<RenderPipelineState>;
using ComputePipelineStatePtr = std::shared_ptr<ComputePipelineState>;
using LibraryPtr = std::shared_ptr<Library>;
using DrawablePtr = std::shared_ptr<Drawable>;
using MetalLayerPtr = std::shared_ptr<MetalLayer>;
using PixelBufferRef = PixelBuffer*;

// Capabilities of one pixel format on one device.
struct PixelFormatSupport {
  bool supported = false;     // usable as a sampled texture
  bool filter = false;        // linear filtering
  bool shaderWrite = false;   // storage image
  bool renderTarget = false;  // colour or depth attachment
  bool msaa = false;          // 4-sample attachment
  bool blend = false;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual uint64_t registryID() const = 0;
  // True when the device is a CPU implementation (a software rasteriser)
  // rather than a GPU.
  virtual bool isCpuDevice() const = 0;
  // The side in pixels of the square screen tiles the device's rasteriser
  // hands whole to one of its threads (a software rasteriser's bins), so
  // that a tile full of small triangles holds up the rest of a pass; 0 when
  // the device does not work that way or it is not known.
  virtual uint32_t rasterTileSize() const = 0;

  virtual bool supportsTextureSampleCount(uint64_t count) const = 0;
  virtual bool supportsFamily(GPUFamily family) const = 0;
  virtual uint64_t minimumLinearTextureAlignmentForPixelFormat(PixelFormat format) const = 0;
  virtual Size maxThreadsPerThreadgroup() const = 0;
  virtual PixelFormatSupport pixelFormatSupport(PixelFormat format) const = 0;

  virtual CommandQueuePtr newCommandQueue() = 0;

  // Buffers live in CPU-visible memory mapped for their whole life.
  // A length of 0 fails (null).
  virtual BufferPtr newBufferWithLength(uint64_t length, ResourceOptions options) = 0;
  virtual BufferPtr newBufferWithBytes(const void* bytes, uint64_t length, ResourceOptions options) = 0;

  // Null with *error set when the descriptor cannot be honoured (format,
  // usage, type and sample count combination).
  virtual TexturePtr newTextureWithDescriptor(const TextureDescriptor& desc, Error* error = nullptr) = 0;
  // The same texture with `bytes` (rows bytesPerRow apart, images
  // bytesPerImage apart) as the whole of its only level and slice: what
  // newTextureWithDescriptor and a replaceRegion of the whole texture give,
  // in one upload that does not clear the texture first. Null with *error
  // when the texture has more than one level or slice, no CPU access, or
  // either step would fail.
  virtual TexturePtr newTextureWithBytes(const TextureDescriptor& desc, const void* bytes, uint64_t bytesPerRow,
                                         uint64_t bytesPerImage, Error* error = nullptr) = 0;
  virtual SamplerStatePtr newSamplerStateWithDescriptor(const SamplerDescriptor& desc) = 0;
  virtual DepthStencilStatePtr newDepthStencilStateWithDescriptor(const DepthStencilDescriptor& desc) = 0;

  // GLSL 4.50 source; see CompileOptions. On failure null, with the compiler's
  // messages in error->message.
  virtual LibraryPtr newLibraryWithSource(const std::string& source, const CompileOptions& options,
                                          Error* error = nullptr) = 0;

  virtual RenderPipelineStatePtr newRenderPipelineStateWithDescriptor(const RenderPipelineDescriptor& desc,
                                                                      PipelineOption options,
                                                                      RenderPipelineReflection* reflection,
                                                                      Error* error = nullptr) = 0;
  virtual ComputePipelineStatePtr newComputePipelineStateWithFunction(const FunctionPtr& function,
                                                                      PipelineOption options,
                                                                      ComputePipelineReflection* reflection,
                                                                      Error* error = nullptr) = 0;

  // One texture per plane of a CoreVideo pixel buffer: NotSupported here.
  virtual std::vector<TexturePtr> newTexturesFromPixelBuffer(PixelBufferRef buffer,
                                                             const std::vector<PixelFormat>& formats,
                                                             Error* error = nullptr) = 0;
};

// Every device of the machine (one per Vulkan physical device), in the
// order the driver lists them. The same physical device yields the same
// Device object while anyone holds it.
std::vector<DevicePtr> CopyAllDevices();
// The preferred device (discrete, else integrated, else any); null when the
// machine has none or Vulkan 1.3 is not available.
DevicePtr CreateSystemDefaultDevice();

class CommandQueue {
 public:
  virtual ~CommandQueue() = default;
  virtual DevicePtr device() const = 0;
  virtual void setLabel(const std::string& label) = 0;
  virtual std::string label() const = 0;
  // Null when the driver cannot provide one.
  virtual CommandBufferPtr commandBuffer() = 0;
};

using CommandBufferHandler = std::function<void(CommandBuffer&)>;

class CommandBuffer {
 public:
  virtual ~CommandBuffer() = default;
  virtual DevicePtr device() const = 0;
  virtual void setLabel(const std::string& label) = 0;
  virtual std::string label() const = 0;

  // Handlers must be added before commit. The scheduled handler runs when the
  // work has been submitted; the completed handler once the GPU has finished,
  // on whichever thread first observes completion (waitUntilCompleted, status,
  // a later commit on the same queue, or the queue's release).
  virtual void addScheduledHandler(CommandBufferHandler handler) = 0;
  virtual void addCompletedHandler(CommandBufferHandler handler) = 0;

  // Only one encoder is open at a time: a new encoder while another is open
  // ends the open one first. Null after commit.
  virtual RenderCommandEncoderPtr renderCommandEncoderWithDescriptor(const RenderPassDescriptor& desc) = 0;
  virtual ComputeCommandEncoderPtr computeCommandEncoder() = 0;
  virtual BlitCommandEncoderPtr blitCommandEncoder() = 0;

  // No window-system presentation here: records nothing, returns NotSupported.
  virtual Error presentDrawable(const DrawablePtr& drawable) = 0;

  // Ends any open encoder and submits. A command buffer commits once.
  virtual void commit() = 0;
  virtual void waitUntilScheduled() = 0;
  // Returns at once when the buffer was never committed.
  virtual void waitUntilCompleted() = 0;

  virtual CommandBufferStatus status() const = 0;
  // Set when status() is Error: a recording fault (draw without pipeline,
  // mismatched thread-group size...), a failed submit or a lost device.
  virtual Error error() const = 0;

  // Host clock readings in seconds (steady clock): commit, submission done,
  // and first observation of completion. 0 until known.
  virtual double kernelStartTime() const = 0;
  virtual double kernelEndTime() const = 0;
  virtual double GPUStartTime() const = 0;
  virtual double GPUEndTime() const = 0;
};

class CommandEncoder {
 public:
  virtual ~CommandEncoder() = default;
  virtual DevicePtr device() const = 0;
  virtual void setLabel(const std::string& label) = 0;
  virtual std::string label() const = 0;
  virtual void pushDebugGroup(const std::string& name) = 0;
  virtual void popDebugGroup() = 0;
  virtual void insertDebugSignpost(const std::string& name) = 0;
  virtual void endEncoding() = 0;
};

// Bindings persist across draws until replaced; a slot a pipeline reads that
// nobody set reads zeros (buffer, texture) or a default sampler.
class RenderCommandEncoder : public CommandEncoder {
 public:
  virtual void setRenderPipelineState(const RenderPipelineStatePtr& state) = 0;
  virtual void setDepthStencilState(const DepthStencilStatePtr& state) = 0;
  virtual void setViewport(const Viewport& viewport) = 0;
  virtual void setScissorRect(const ScissorRect& rect) = 0;
  virtual void setCullMode(CullMode mode) = 0;
  virtual void setFrontFacingWinding(Winding winding) = 0;
  virtual void setBlendColor(float red, float green, float blue, float alpha) = 0;

  // index < kMaxBufferIndex: shader buffer; kVertexBufferBaseIndex + n: vertex stream n.
  virtual void setVertexBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t index) = 0;
  virtual void setVertexBufferOffset(uint64_t offset, uint64_t index) = 0;
  // Copies the bytes (up to 4 KiB) into memory owned by the command buffer.
  virtual void setVertexBytes(const void* bytes, uint64_t length, uint64_t index) = 0;
  virtual void setFragmentBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t index) = 0;
  virtual void setFragmentBytes(const void* bytes, uint64_t length, uint64_t index) = 0;
  virtual void setVertexTexture(const TexturePtr& texture, uint64_t index) = 0;
  virtual void setFragmentTexture(const TexturePtr& texture, uint64_t index) = 0;
  virtual void setVertexSamplerState(const SamplerStatePtr& sampler, uint64_t index) = 0;
  virtual void setFragmentSamplerState(const SamplerStatePtr& sampler, uint64_t index) = 0;

  virtual void drawPrimitives(PrimitiveType type, uint64_t vertexStart, uint64_t vertexCount,
                              uint64_t instanceCount = 1) = 0;
  virtual void drawIndexedPrimitives(PrimitiveType type, uint64_t indexCount, IndexType indexType,
                                     const BufferPtr& indexBuffer, uint64_t indexBufferOffset,
                                     uint64_t instanceCount = 1) = 0;
};

class ComputeCommandEncoder : public CommandEncoder {
 public:
  virtual void setComputePipelineState(const ComputePipelineStatePtr& state) = 0;
  virtual void setBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t index) = 0;
  virtual void setBytes(const void* bytes, uint64_t length, uint64_t index) = 0;
  virtual void setTexture(const TexturePtr& texture, uint64_t index) = 0;
  virtual void setSamplerState(const SamplerStatePtr& sampler, uint64_t index) = 0;
  // threadsPerThreadgroup must equal the kernel's local size (see
  // ComputePipelineState::threadgroupSize); otherwise the command buffer
  // completes with an error.
  virtual void dispatchThreadgroups(Size threadgroupsPerGrid, Size threadsPerThreadgroup) = 0;
};

class BlitCommandEncoder : public CommandEncoder {
 public:
  // Makes GPU writes of a managed texture visible to getBytes after the
  // command buffer completed.
  virtual void synchronizeTexture(const TexturePtr& texture, uint64_t slice, uint64_t level) = 0;
  virtual void synchronizeResource(const TexturePtr& texture) = 0;
  // Whole texture: same size, format, levels and slices.
  virtual void copyFromTexture(const TexturePtr& source, const TexturePtr& destination) = 0;
  virtual void copyFromTexture(const TexturePtr& source, uint64_t sourceSlice, uint64_t sourceLevel,
                               Origin sourceOrigin, Size sourceSize, const TexturePtr& destination,
                               uint64_t destinationSlice, uint64_t destinationLevel, Origin destinationOrigin) = 0;
  virtual void copyFromBuffer(const BufferPtr& source, uint64_t sourceOffset, const BufferPtr& destination,
                              uint64_t destinationOffset, uint64_t size) = 0;
  virtual void fillBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t length, uint8_t value) = 0;
  virtual void generateMipmapsForTexture(const TexturePtr& texture) = 0;
};

class Resource {
 public:
  virtual ~Resource() = default;
  virtual DevicePtr device() const = 0;
  virtual void setLabel(const std::string& label) = 0;
  virtual std::string label() const = 0;
  virtual StorageMode storageMode() const = 0;
};

class Buffer : public Resource {
 public:
  virtual uint64_t length() const = 0;
  // CPU address of the whole buffer, valid while the buffer lives.
  virtual void* contents() = 0;
  // Memory is coherent; kept for the shape of the API.
  virtual void didModifyRange(uint64_t offset, uint64_t length) = 0;
  // A texture whose texels live in this buffer (rows of bytesPerRow bytes
  // from offset): the buffer's contents show the texture after each command
  // buffer that used it completed, without a synchronise. 2D, one level, one
  // sample, non-depth formats only; null with *error otherwise.
  virtual TexturePtr newTextureWithDescriptor(const TextureDescriptor& desc, uint64_t offset, uint64_t bytesPerRow,
                                              Error* error = nullptr) = 0;
};

class Texture : public Resource {
 public:
  virtual TextureType textureType() const = 0;
  virtual PixelFormat pixelFormat() const = 0;
  virtual uint64_t width() const = 0;
  virtual uint64_t height() const = 0;
  virtual uint64_t depth() const = 0;
  virtual uint64_t mipmapLevelCount() const = 0;
  virtual uint64_t sampleCount() const = 0;
  virtual uint64_t arrayLength() const = 0;
  virtual TextureUsage usage() const = 0;
  virtual bool framebufferOnly() const = 0;
  // The buffer this texture was made on (Buffer::newTextureWithDescriptor), else null.
  virtual BufferPtr buffer() const = 0;
  virtual uint64_t bufferOffset() const = 0;
  virtual uint64_t bufferBytesPerRow() const = 0;

  // CPU upload into one level / slice; the GPU sees it in every command buffer
  // committed afterwards. Not for private, memoryless or multisample textures.
  virtual Error replaceRegion(const Region& region, uint64_t level, uint64_t slice, const void* bytes,
                              uint64_t bytesPerRow, uint64_t bytesPerImage) = 0;
  Error replaceRegion(const Region& region, uint64_t level, const void* bytes, uint64_t bytesPerRow) {
    return replaceRegion(region, level, 0, bytes, bytesPerRow, 0);
  }
  // CPU read of the texture's CPU copy: CPU uploads, plus GPU writes up to the
  // last completed synchronise (managed) or command buffer (shared, or made on
  // a buffer). Not for private, memoryless or multisample textures.
  virtual Error getBytes(void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, const Region& region,
                         uint64_t level, uint64_t slice) = 0;
  Error getBytes(void* bytes, uint64_t bytesPerRow, const Region& region, uint64_t level) {
    return getBytes(bytes, bytesPerRow, 0, region, level, 0);
  }

  // A texture on this one's texels that shaders, passes and copies see in
  // `format`, a colour format of the same size: the sRGB and the linear form
  // of a format view each other on any texture, any other format needs
  // kTextureUsagePixelFormatView at creation. CPU uploads and reads of the
  // view are the parent's. Null, with *error, for another size, a depth or
  // stencil format on either side, or a layout the texture was not made for.
  virtual TexturePtr newTextureViewWithPixelFormat(PixelFormat format, Error* error = nullptr) = 0;
  // The texture a view was made from (its first parent for a view of a
  // view), else null.
  virtual TexturePtr parentTexture() const = 0;
};

class SamplerState {
 public:
  virtual ~SamplerState() = default;
  virtual DevicePtr device() const = 0;
  virtual std::string label() const = 0;
};

class DepthStencilState {
 public:
  virtual ~DepthStencilState() = default;
  virtual DevicePtr device() const = 0;
  virtual std::string label() const = 0;
};

class Function {
 public:
  virtual ~Function() = default;
  virtual DevicePtr device() const = 0;
  virtual std::string name() const = 0;  // entry point + "0"
  virtual FunctionType functionType() const = 0;
  // Vertex functions: the stage inputs, ordered by location.
  virtual std::vector<VertexAttribute> vertexAttributes() const = 0;
  // Kernel functions: the local size declared by the shader.
  virtual Size threadgroupSize() const = 0;
  // The resources the function declares, as pipeline reflection reports them.
  virtual std::vector<Argument> arguments() const = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  virtual DevicePtr device() const = 0;
  virtual void setLabel(const std::string& label) = 0;
  virtual std::string label() const = 0;
  // Each entry point is exposed as its name followed by "0" ("main" -> "main0").
  virtual std::vector<std::string> functionNames() const = 0;
  // Null when the library has no function of that name.
  virtual FunctionPtr newFunctionWithName(const std::string& name) = 0;
};

class RenderPipelineState {
 public:
  virtual ~RenderPipelineState() = default;
  virtual DevicePtr device() const = 0;
  virtual std::string label() const = 0;
  virtual uint64_t sampleCount() const = 0;
};

class ComputePipelineState {
 public:
  virtual ~ComputePipelineState() = default;
  virtual DevicePtr device() const = 0;
  virtual std::string label() const = 0;
  virtual uint64_t maxTotalThreadsPerThreadgroup() const = 0;
  virtual uint64_t threadExecutionWidth() const = 0;
  // The kernel's local size; dispatchThreadgroups must pass exactly this.
  virtual Size threadgroupSize() const = 0;
};

// A drawable layer: there is no window system to present to here, so none can
// be created. The type exists so that code written against layers compiles.
class Drawable {
 public:
  virtual ~Drawable() = default;
  virtual TexturePtr texture() const = 0;
};

class MetalLayer {
 public:
  virtual ~MetalLayer() = default;
  // Always null with NotSupported.
  static MetalLayerPtr Create(Error* error = nullptr);
  virtual void setDevice(const DevicePtr& device) = 0;
  virtual void setPixelFormat(PixelFormat format) = 0;
  virtual void setFramebufferOnly(bool value) = 0;
  virtual Size drawableSize() const = 0;
  virtual DrawablePtr nextDrawable() = 0;
};

// GPU frame capture: there is no capture tool to hand frames to.
class CaptureManager {
 public:
  static CaptureManager& sharedCaptureManager();
  // Always false with NotSupported.
  bool startCaptureWithDevice(const DevicePtr& device, Error* error = nullptr);
  void stopCapture();
  bool isCapturing() const { return false; }
};

// ---------------------------------------------------------------------------
// System

struct OperatingSystemVersion {
  int64_t majorVersion = 0, minorVersion = 0, patchVersion = 0;
};
// The version the newer code paths are gated on: reported as 12.0.0 so that
// every path that needs "10.15 or later" or "11 or later" is taken.
OperatingSystemVersion ProcessOperatingSystemVersion();
bool IsOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);

// Bytes per pixel of a colour or depth format (0 for Invalid and the
// 4:2:2 formats, which have no per-pixel size).
uint32_t PixelFormatBytesPerPixel(PixelFormat format);
bool IsDepthFormat(PixelFormat format);

// Validation messages the Vulkan validation layer reported (warnings and
// errors of the validation type) since the process started. Zero when the
// layer is not active. Tests check them.
struct ValidationCounts {
  uint64_t errors = 0;
  uint64_t warnings = 0;
};
ValidationCounts GetValidationCounts();
// The most recent messages (at most 32), oldest first.
std::vector<std::string> GetRecentValidationMessages();
// True when the validation layer is loaded into the instance.
bool IsValidationLayerActive();

}  // namespace mtl
