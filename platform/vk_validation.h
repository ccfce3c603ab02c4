#pragma once

// Internal to the platform layer: the checks of descriptions and recorded
// arguments that need no GPU. Each is a pure function of the values it is
// given (device limits and capabilities come in as plain numbers), so the
// creation and recording paths stay short and every rule is testable without
// a device. Creation checks give the error to return; recording checks give
// the reason the command buffer fails with, empty when the call is valid.

#include <string>

#include "platform/mtl.h"

namespace mtl::vk {

// A texture description's shape: dimensions, sample count against the type,
// array length and depth for the type, mipmap levels. `sampleCountSupported`
// says whether the device can make textures of desc.sampleCount samples. On
// success *layers is the number of Vulkan array layers (six per cube).
Error CheckTextureDescriptor(const TextureDescriptor& desc, bool sampleCountSupported, uint32_t* layers);

// A texture made on a buffer: 2D, single-level, not depth, and its rows fit
// the buffer from `offset` on.
Error CheckTextureOnBuffer(const TextureDescriptor& desc, uint64_t bytesPerPixel, bool isDepth, uint64_t offset,
                           uint64_t bytesPerRow, uint64_t bufferLength);

// A CPU upload or read-back of `region` of a level of `level` texels: the
// region lies inside the level and the caller's pitches hold one row and one
// image of it.
Error CheckCpuRegion(const Region& region, Size level, uint64_t bytesPerPixel, uint64_t bytesPerRow,
                     uint64_t bytesPerImage);

// One vertex input of a render pipeline against the pipeline's vertex
// descriptor: it has an attribute, a buffer index in range and a usable
// stride for that buffer.
Error CheckVertexInput(const VertexAttribute& input, const VertexDescriptor& vertex, uint64_t maxStride);

// A buffer bound at `offset` for a descriptor that needs offsets in
// multiples of `alignment`.
std::string CheckBindingOffset(uint64_t offset, uint64_t alignment);

// An indexed draw reading `indexCount` indices from `offset` of an index
// buffer of `bufferLength` bytes.
std::string CheckIndexedDraw(uint64_t indexCount, IndexType type, uint64_t offset, uint64_t bufferLength);

// A dispatch of `groups` thread groups of `threads` against the kernel's
// local size and the device's group-count limit. A dispatch with an empty
// dimension is valid (and draws nothing) once its thread count matches.
std::string CheckDispatch(Size groups, Size threads, Size localSize, const uint32_t maxGroupCount[3]);

// Blits between and into buffers.
std::string CheckBufferCopy(uint64_t srcOffset, uint64_t srcLength, uint64_t dstOffset, uint64_t dstLength,
                            uint64_t size);
std::string CheckBufferFill(uint64_t offset, uint64_t length, uint64_t bufferLength);

}  // namespace mtl::vk
