// Checks of descriptions and recorded arguments that need no GPU.

#include "platform/vk_validation.h"

#include <algorithm>

namespace mtl::vk {

// *layers is written before the later checks run, so callers should read it only when the returned
// error is empty. The zero checks come first, and the level count at the end relies on every
// extent being at least 1.
Error CheckTextureDescriptor(const TextureDescriptor& desc, bool sampleCountSupported, uint32_t* layers) {
  if (desc.width == 0 || desc.height == 0 || desc.depth == 0 || desc.mipmapLevelCount == 0 || desc.arrayLength == 0 ||
      desc.sampleCount == 0)
    return {ErrorCode::InvalidArgument, "texture with a zero dimension"};
  *layers = static_cast<uint32_t>(desc.arrayLength);
  const bool multisample = desc.textureType == TextureType::Type2DMultisample ||
                           desc.textureType == TextureType::Type2DMultisampleArray;
  // The test works both ways: a Type2D with 4 samples fails, and so does a Type2DMultisample with
  // 1.
  if (multisample != (desc.sampleCount > 1))
    return {ErrorCode::InvalidArgument, "sample count and texture type disagree"};
  switch (desc.textureType) {
    case TextureType::Type1D:
    case TextureType::Type1DArray:
      if (desc.height != 1) return {ErrorCode::InvalidArgument, "1D texture with a height"};
      break;
    case TextureType::Type2D:
    case TextureType::Type2DMultisample:
      if (*layers != 1) return {ErrorCode::InvalidArgument, "2D texture with more than one slice"};
      break;
    case TextureType::Type2DArray:
    case TextureType::Type2DMultisampleArray: break;
    // arrayLength counts whole cubes, not faces, so the factor of 6 is applied here. A TypeCube
    // yields 6 layers, and a TypeCubeArray with arrayLength 3 yields 18.
    case TextureType::TypeCube:
    case TextureType::TypeCubeArray:
      if (desc.width != desc.height) return {ErrorCode::InvalidArgument, "cube texture faces must be square"};
      if (desc.textureType == TextureType::TypeCube && *layers != 1)
        return {ErrorCode::InvalidArgument, "cube texture with an array length"};
      *layers *= 6;
      break;
    case TextureType::Type3D:
      if (*layers != 1) return {ErrorCode::InvalidArgument, "3D texture with an array length"};
      break;
    default: return {ErrorCode::InvalidArgument, "unknown texture type"};
  }
  if (desc.textureType != TextureType::Type3D && desc.depth != 1)
    return {ErrorCode::InvalidArgument, "depth must be 1 unless the texture is 3D"};
  if (multisample && (desc.mipmapLevelCount != 1 || !sampleCountSupported))
    return {ErrorCode::InvalidArgument, "unsupported multisample texture"};
  // A full chain halves the largest extent, rounding down, until it reaches 1. For 300 x 64 the
  // steps are 300, 150, 75, 37, 18, 9, 4, 2, 1, so up to 9 levels are accepted. Depth can take
  // part for every type because it has already been held to 1 outside 3D.
  uint64_t maxDim = std::max({desc.width, desc.height, desc.depth});
  uint64_t maxLevels = 1;
  while (maxDim > 1) {
    maxDim >>= 1;
    ++maxLevels;
  }
  if (desc.mipmapLevelCount > maxLevels) return {ErrorCode::InvalidArgument, "too many mipmap levels"};
  return {};
}

Error CheckTextureOnBuffer(const TextureDescriptor& desc, uint64_t bytesPerPixel, bool isDepth, uint64_t offset,
                           uint64_t bytesPerRow, uint64_t bufferLength) {
  if (desc.textureType != TextureType::Type2D || desc.mipmapLevelCount != 1 || isDepth)
    return {ErrorCode::InvalidArgument, "a texture on a buffer is 2D, single-level and not depth"};
  // bytesPerPixel is used as a divisor and must not be zero. With 100 texels of 4 bytes, a pitch
  // of 400 passes, while 402 fails because rows must start on a whole texel. The last row is
  // charged its full pitch too, padding included.
  if (bytesPerRow < desc.width * bytesPerPixel || bytesPerRow % bytesPerPixel != 0 || offset % 16 != 0 ||
      offset + bytesPerRow * desc.height > bufferLength)
    return {ErrorCode::InvalidArgument, "texture does not fit the buffer"};
  return {};
}

Error CheckCpuRegion(const Region& region, Size level, uint64_t bytesPerPixel, uint64_t bytesPerRow,
                     uint64_t bytesPerImage) {
  // A region may end exactly on the level's edge, but an empty one is an error rather than a
  // no-op.
  if (region.size.width == 0 || region.size.height == 0 || region.size.depth == 0 ||
      region.origin.x + region.size.width > level.width || region.origin.y + region.size.height > level.height ||
      region.origin.z + region.size.depth > level.depth)
    return {ErrorCode::InvalidArgument, "region outside the texture"};
  if (bytesPerRow < region.size.width * bytesPerPixel) return {ErrorCode::InvalidArgument, "bytesPerRow too small"};
  // bytesPerImage matters only when a second slice has to be located, so callers with a depth of 1
  // may pass 0.
  if (region.size.depth > 1 && bytesPerImage < bytesPerRow * region.size.height)
    return {ErrorCode::InvalidArgument, "bytesPerImage too small"};
  return {};
}

// The order of the checks matters: each index is tested before it is used to look into the
// attribute or layout array.
Error CheckVertexInput(const VertexAttribute& in, const VertexDescriptor& vertex, uint64_t maxStride) {
  if (in.attributeIndex >= kMaxVertexAttributes) return {ErrorCode::InvalidArgument, "vertex input location"};
  const auto& a = vertex.attributes[in.attributeIndex];
  if (a.format == VertexFormat::Invalid)
    return {ErrorCode::InvalidArgument,
            "vertex input '" + in.name + "' (location " + std::to_string(in.attributeIndex) + ") has no attribute"};
  if (a.bufferIndex >= kMaxVertexBufferIndex) return {ErrorCode::InvalidArgument, "vertex buffer index"};
  const auto& layout = vertex.layouts[a.bufferIndex];
  // With the Constant step function the buffer position doesn't advance, so a stride of 0 is
  // meaningful only there.
  if (layout.stride == 0 && layout.stepFunction != VertexStepFunction::Constant)
    return {ErrorCode::InvalidArgument, "vertex buffer " + std::to_string(a.bufferIndex) + " has no stride"};
  if (layout.stride > maxStride) return {ErrorCode::InvalidArgument, "vertex stride beyond the device limit"};
  return {};
}

// alignment is a divisor, so it must be nonzero. Offset 0 passes for every alignment.
std::string CheckBindingOffset(uint64_t offset, uint64_t alignment) {
  if (offset % alignment != 0)
    return "buffer offset " + std::to_string(offset) + " is not a multiple of " + std::to_string(alignment);
  return {};
}

std::string CheckIndexedDraw(uint64_t indexCount, IndexType type, uint64_t offset, uint64_t bufferLength) {
  // Any type other than UInt32 is measured as 2 bytes. Six such indices from offset 4 need a
  // buffer of at least 4 + 6 * 2 = 16 bytes.
  const uint64_t size = type == IndexType::UInt32 ? 4 : 2;
  if (offset % size != 0) return "index buffer offset not aligned to the index size";
  if (offset + indexCount * size > bufferLength) return "indexed draw reads past the index buffer";
  return {};
}

std::string CheckDispatch(Size groups, Size threads, Size local, const uint32_t maxGroupCount[3]) {
  // This comes before the empty-dispatch exit, so a mismatched local size is reported even when no
  // group would run.
  if (threads.width != local.width || threads.height != local.height || threads.depth != local.depth)
    return "threads per thread group (" + std::to_string(threads.width) + ", " + std::to_string(threads.height) + ", " +
           std::to_string(threads.depth) + ") differ from the kernel's local size (" + std::to_string(local.width) +
           ", " + std::to_string(local.height) + ", " + std::to_string(local.depth) + ")";
  // Leaving here skips the limit test, so a dispatch with one zero dimension passes however large
  // the other two are.
  if (groups.width == 0 || groups.height == 0 || groups.depth == 0) return {};
  if (groups.width > maxGroupCount[0] || groups.height > maxGroupCount[1] || groups.depth > maxGroupCount[2])
    return "thread-group count beyond the device limit";
  return {};
}

std::string CheckBufferCopy(uint64_t srcOffset, uint64_t srcLength, uint64_t dstOffset, uint64_t dstLength,
                            uint64_t size) {
  // Both ranges may end exactly at the end of their buffer.
  if (srcOffset + size > srcLength || dstOffset + size > dstLength) return "buffer copy outside the buffers";
  return {};
}

std::string CheckBufferFill(uint64_t offset, uint64_t length, uint64_t bufferLength) {
  if (offset + length > bufferLength) return "fill outside the buffer";
  // Vulkan's buffer fill writes whole 32-bit words, which is why both the start and the length
  // must be multiples of 4.
  if (offset % 4 || length % 4) return "fill offset and length must be multiples of 4 here";
  return {};
}

}  // namespace mtl::vk
