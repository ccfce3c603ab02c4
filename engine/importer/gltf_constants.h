#pragma once

// The numbers of glTF 2.0's enumerations that the importer reads, and the
// accessor type ids it records. Model builders in tests and samples write
// the same values, so they take them from here too.

#include <cstdint>

namespace brx::gltf {

// Accessor "componentType".
inline constexpr uint32_t kByte = 5120;
inline constexpr uint32_t kUnsignedByte = 5121;
inline constexpr uint32_t kShort = 5122;
inline constexpr uint32_t kUnsignedShort = 5123;
inline constexpr uint32_t kUnsignedInt = 5125;
inline constexpr uint32_t kFloat = 5126;
// The component types form one run; 5124 (a 32-bit signed int) lies inside
// it although glTF 2.0 does not list it.
inline constexpr uint32_t kFirstComponentType = kByte;
inline constexpr uint32_t kLastComponentType = kFloat;

// Primitive "mode".
inline constexpr uint32_t kPoints = 0;
inline constexpr uint32_t kLines = 1;
inline constexpr uint32_t kLineLoop = 2;
inline constexpr uint32_t kLineStrip = 3;
inline constexpr uint32_t kTriangles = 4;
inline constexpr uint32_t kTriangleStrip = 5;
inline constexpr uint32_t kTriangleFan = 6;

// Buffer view "target".
inline constexpr uint32_t kArrayBuffer = 34962;
inline constexpr uint32_t kElementArrayBuffer = 34963;

// Sampler "magFilter" / "minFilter" and "wrapS" / "wrapT".
inline constexpr uint32_t kNearest = 9728;
inline constexpr uint32_t kLinear = 9729;
inline constexpr uint32_t kNearestMipmapNearest = 9984;
inline constexpr uint32_t kLinearMipmapNearest = 9985;
inline constexpr uint32_t kNearestMipmapLinear = 9986;
inline constexpr uint32_t kLinearMipmapLinear = 9987;
inline constexpr uint32_t kClampToEdge = 33071;
inline constexpr uint32_t kMirroredRepeat = 33648;
inline constexpr uint32_t kRepeat = 10497;

// The loader's ids of the accessor "type" keywords (AccessorTypeMap); 0 is
// a keyword it does not know.
inline constexpr uint32_t kTypeUnknown = 0;
inline constexpr uint32_t kScalar = 1;
inline constexpr uint32_t kVec2 = 2;
inline constexpr uint32_t kVec3 = 3;
inline constexpr uint32_t kVec4 = 4;
inline constexpr uint32_t kMat2 = 5;
inline constexpr uint32_t kMat3 = 6;
inline constexpr uint32_t kMat4 = 7;

}  // namespace brx::gltf
