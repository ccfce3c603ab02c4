#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/effect/technique.h"
#include "engine/rendering/render_types.h"
#include "engine/util/string_util.h"

namespace brx {

class Context;
class RenderBuffer;
class Shader;
class ShaderResource;
class Texture;

// The registry of the built-in techniques and the cache of compiled shaders
// that all their variants share.
class Effect {
 public:
  explicit Effect(Context* context);
  ~Effect();

  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  // Registers the built-in techniques; a technique whose meta texts cannot
  // be loaded is left out. Always 0.
  uint32_t Init();
  void CreateTechnique(const std::string& name, const RenderStateDesc* preset, const char* vs, const char* ps,
                       const char* cs);
  Technique* FindTechnique(std::string_view name);
  TechniqueVariant* GetTechniqueVariant(const std::string& technique, const PredefineList& predefines);
  // With specialisations the shader is the resource's source with one
  // #define per switch, cached under the resource name and the switches.
  std::shared_ptr<Shader> GetShader(uint8_t stage, const std::shared_ptr<ShaderResource>& resource,
                                    const PredefineList& specializations = EmptyPredefineList());

  // Stand-ins bound where a parameter has no value, so a draw never reads
  // what an earlier draw left in the slot: zeros of the largest block any
  // shader declares, and a 1 x 1 texture of zeros. Null when the render
  // context cannot make them.
  const std::shared_ptr<RenderBuffer>& GetDummyBuffer();
  const std::shared_ptr<Texture>& GetDummyTexture();

  size_t GetShaderCount() const { return shaders_.size(); }

 private:
  Context* context_;  // owns the Effect
  std::unordered_map<std::string, std::shared_ptr<Shader>> shaders_;
  StringKeyMap<std::unique_ptr<Technique>> techniques_;
  std::shared_ptr<RenderBuffer> dummyBuffer_;
  std::shared_ptr<Texture> dummyTexture_;
};

}  // namespace brx
