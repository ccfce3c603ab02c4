#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/rendering/render_types.h"

namespace brx {

class BitmapBuffer;
class Context;

class Texture {
 public:
  Texture(Context* owner, const TextureDesc& desc) : owner_(owner), desc_(desc) {}
  virtual ~Texture() = default;

  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // `data` holds one entry per (slice, level), slice-major; null for none.
  virtual uint32_t Init(const ResourceData* data, uint32_t count) = 0;
  // One bitmap per mip level, level i = entry i; null entries are skipped.
  virtual uint32_t Update(const std::vector<std::shared_ptr<BitmapBuffer>>& levels) = 0;
  // box: null for the whole level 0, else left, right, top, bottom.
  virtual uint32_t Read(std::shared_ptr<BitmapBuffer>& out, const uint32_t* box) = 0;
  virtual uint32_t Reserved3() { return 0; }

  Context* GetOwner() const { return owner_; }
  const TextureDesc& GetDesc() const { return desc_; }

 protected:
  Context* owner_;
  TextureDesc desc_;
};

}  // namespace brx
