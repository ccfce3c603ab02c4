// Samplers and depth-stencil states.

#include <algorithm>

#include "platform/vk_internal.h"

namespace mtl::vk {

namespace {
// MirrorClampToEdge exists in Vulkan only where the device supports it, so without `mirrorClamp`
// it falls back to a plain edge clamp. ClampToZero and ClampToBorderColor map to the same border
// mode; what tells them apart is the border colour the caller picks afterwards.
VkSamplerAddressMode ToVkAddress(SamplerAddressMode m, bool mirrorClamp) {
  switch (m) {
    case SamplerAddressMode::MirrorClampToEdge:
      return mirrorClamp ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case SamplerAddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case SamplerAddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case SamplerAddressMode::ClampToZero:
    case SamplerAddressMode::ClampToBorderColor: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  }
}
}  // namespace

// Returns null both when Vulkan refuses the sampler and when allocating the wrapper throws.
SamplerStatePtr DeviceImpl::newSamplerStateWithDescriptor(const SamplerDescriptor& d) {
  VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sci.magFilter = d.magFilter == SamplerMinMagFilter::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sci.minFilter = d.minFilter == SamplerMinMagFilter::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sci.mipmapMode = d.mipFilter == SamplerMipFilter::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                           : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sci.addressModeU = ToVkAddress(d.sAddressMode, mirrorClamp_);
  sci.addressModeV = ToVkAddress(d.tAddressMode, mirrorClamp_);
  sci.addressModeW = ToVkAddress(d.rAddressMode, mirrorClamp_);
  // A sampler address mode of ClampToZero reads transparent black outside.
  auto border = [](SamplerBorderColor c) {
    switch (c) {
      case SamplerBorderColor::OpaqueBlack: return VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
      case SamplerBorderColor::OpaqueWhite: return VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
      default: return VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    }
  };
  // A Vulkan sampler has one border colour for all three axes, so ClampToZero on any axis decides
  // it. With s at ClampToZero and t at ClampToBorderColor with OpaqueWhite, both axes read
  // transparent black.
  const bool zero = d.sAddressMode == SamplerAddressMode::ClampToZero ||
                    d.tAddressMode == SamplerAddressMode::ClampToZero ||
                    d.rAddressMode == SamplerAddressMode::ClampToZero;
  sci.borderColor = zero ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK : border(d.borderColor);
  // Vulkan rejects a value above the device limit, so the request is capped: 16 asked for on a
  // device limited to 8 gives 8.
  if (anisotropy_ && d.maxAnisotropy > 1) {
    sci.anisotropyEnable = VK_TRUE;
    sci.maxAnisotropy = std::min<float>(static_cast<float>(d.maxAnisotropy), props_.limits.maxSamplerAnisotropy);
  }
  // The compare function only matters to depth-comparison sampling, which
  // the engine's shaders do not use; a compare-enabled Vulkan sampler may not
  // be used with ordinary sampling, so comparison stays off.
  sci.compareEnable = VK_FALSE;
  sci.minLod = std::max(0.0f, d.lodMinClamp);
  // Vulkan has no "no mipmaps" mode. A maximum of 0.25 with nearest mip selection still rounds to
  // level 0, yet leaves the LOD able to rise above zero, so that minFilter applies when the
  // texture is shrunk. A maximum of 0 would always select magFilter.
  sci.maxLod = d.mipFilter == SamplerMipFilter::NotMipmapped ? 0.25f : std::min(d.lodMaxClamp, VK_LOD_CLAMP_NONE);
  // Vulkan requires maxLod >= minLod. A descriptor with a minimum of 3 and a maximum of 1 ends up
  // pinned to level 3.
  if (sci.maxLod < sci.minLod) sci.maxLod = sci.minLod;
  sci.unnormalizedCoordinates = d.normalizedCoordinates ? VK_FALSE : VK_TRUE;
  // Vulkan allows unnormalised coordinates only with equal filters, nearest mip selection, zero
  // LODs and no anisotropy. This block overrides the values set above, so it has to stay after
  // them.
  if (sci.unnormalizedCoordinates) {
    sci.minLod = sci.maxLod = 0;
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.anisotropyEnable = VK_FALSE;
    sci.minFilter = sci.magFilter;
  }
  VkSampler s = VK_NULL_HANDLE;
  if (vkCreateSampler(device_, &sci, nullptr, &s) != VK_SUCCESS) return nullptr;
  // Until a SamplerImpl exists nothing owns `s`, so the handler destroys the handle itself before
  // returning null.
  try {
    return std::make_shared<SamplerImpl>(shared_from_this(), s, d.label);
  } catch (const std::exception&) {
    vkDestroySampler(device_, s, nullptr);
    return nullptr;
  }
}

// The body runs before the members are torn down, so `device_` is still usable for this call.
SamplerImpl::~SamplerImpl() { vkDestroySampler(device_->vk(), sampler_, nullptr); }

// Makes no Vulkan call itself; a thrown exception becomes a null result, as for samplers.
DepthStencilStatePtr DeviceImpl::newDepthStencilStateWithDescriptor(const DepthStencilDescriptor& desc) {
  try {
    return std::make_shared<DepthStencilImpl>(shared_from_this(), desc);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace mtl::vk
