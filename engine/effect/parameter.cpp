/*
 * Turns a technique variant's reflected resources into bindings on the render context. A reflected
 * type number is mapped to a parameter type, which decides the kind of value holder CreateVariable
 * makes. BindParameters then walks the variant's parameters and, for each shader stage with a
 * slot, hands the held buffer, texture or sampler to the context. UnbindTextures walks the same
 * slots to clear textures again, on D3D11 only.
 */
#include "engine/effect/parameter.h"

#include "engine/effect/effect.h"
#include "engine/effect/technique.h"
#include "engine/kernel/context.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/sampler.h"
#include "engine/rendering/texture.h"

namespace brx {
namespace {

constexpr uint32_t kRenderApiD3D11 = 1;
constexpr uint32_t kRenderApiGles = 5;

}  // namespace

uint32_t EffectParameterTypeOf(uint32_t reflectedType) {
  // Indexed by reflected type: 2 gives 6, a sampler, and 4 gives 2, a read-only buffer. The order
  // must match the EffectParameterType values; 7 and above give 0, which no parameter type uses.
  static constexpr uint32_t kTable[7] = {1, 4, 6, 7, 2, 3, 5};
  return reflectedType < 7 ? kTable[reflectedType] : 0;
}

// Replaces the holder, so a value set earlier is dropped from this parameter. The new holder
// starts null, which BindParameters takes as not set.
void EffectParameter::CreateVariable(EffectParameter& p) {
  switch (p.type) {
    case EFFECT_PARAM_CONSTANT_BUFFER:
    case EFFECT_PARAM_BUFFER:
    case EFFECT_PARAM_RW_BUFFER:
      p.variable = std::make_shared<EffectVariableConcrete<std::shared_ptr<RenderBuffer>>>();
      break;
    case EFFECT_PARAM_TEXTURE:
    case EFFECT_PARAM_RW_TEXTURE:
      p.variable = std::make_shared<EffectVariableConcrete<std::shared_ptr<Texture>>>();
      break;
    case EFFECT_PARAM_SAMPLER: p.variable = std::make_shared<EffectVariableConcrete<std::shared_ptr<Sampler>>>(); break;
    default: p.variable.reset(); break;
  }
}

uint32_t TechniqueVariant::BindParameters() {
  RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
  if (!rc) return 0;
  Effect* effect = context_->GetEffect();
  const bool gles = context_->GetRenderApi() == kRenderApiGles;
  for (auto& [name, p] : parameters_) {
    for (uint8_t s = 0; s < kShaderStageSlotCount; ++s) {
      const uint32_t slot = p.binding[s];
      // One parameter can sit at different slots in different stages, so each stage is checked on
      // its own.
      if (slot == kUnusedBinding) continue;
      switch (p.type) {
        case EFFECT_PARAM_CONSTANT_BUFFER:
        case EFFECT_PARAM_BUFFER:
        case EFFECT_PARAM_RW_BUFFER: {
          std::shared_ptr<RenderBuffer> buffer;
          if (p.variable) p.variable->GetRenderBuffer(buffer);
          // A read-only parameter nobody set reads zeros rather than what an
          // earlier draw left bound at its slot. Writable buffers get no
          // stand-in: writes into a shared one would leak between draws.
          if (!buffer && p.type != EFFECT_PARAM_RW_BUFFER && effect) buffer = effect->GetDummyBuffer();
          if (!buffer) break;
          if (p.type == EFFECT_PARAM_CONSTANT_BUFFER) {
            // Constant buffers are bound under fallbackName, the other resources under the
            // parameter's own name.
            rc->SetConstantBuffer(s, slot, buffer.get(), p.fallbackName.c_str());
          } else if (p.type == EFFECT_PARAM_BUFFER) {
            rc->SetBuffer(s, slot, buffer.get(), name.c_str());
          } else {
            rc->SetRWBuffer(s, slot, buffer.get(), name.c_str());
          }
          break;
        }
        default:
          if (gles) {
            // On GLES only texture-sampler parameters bind here. They have no holder, so the
            // texture is taken from the parameter that textureName names; separate texture and
            // sampler parameters are passed over.
            if (p.type != EFFECT_PARAM_TEXTURE_SAMPLER) break;
            EffectParameter* tex = FindParameter(p.textureName);
            std::shared_ptr<Texture> texture;
            if (tex && tex->variable) tex->variable->GetTexture(texture);
            if (texture) rc->SetTexture(s, slot, texture.get(), name.c_str());
            break;
          }
          if (p.type == EFFECT_PARAM_SAMPLER) {
            std::shared_ptr<Sampler> sampler;
            if (p.variable) p.variable->GetSampler(sampler);
            if (!sampler) {
              sampler = rc->GetSampler(GetSamplerDescByName(name));
              // Keeping the sampler derived from the name in the holder spares later binds the
              // lookup.
              if (p.variable) p.variable->SetSampler(sampler);
            }
            if (sampler) rc->SetSampler(s, slot, sampler.get(), name.c_str());
          } else if (p.type == EFFECT_PARAM_TEXTURE || p.type == EFFECT_PARAM_RW_TEXTURE) {
            std::shared_ptr<Texture> texture;
            if (p.variable) p.variable->GetTexture(texture);
            if (!texture && p.type == EFFECT_PARAM_TEXTURE && effect) texture = effect->GetDummyTexture();
            if (!texture) break;
            if (p.type == EFFECT_PARAM_TEXTURE) {
              rc->SetTexture(s, slot, texture.get(), name.c_str());
            } else {
              rc->SetRWTexture(s, slot, texture.get(), name.c_str());
            }
          }
          break;
      }
    }
  }
  return 0;
}

void TechniqueVariant::UnbindTextures() {
  RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
  // D3D11 does not allow a texture to stay bound for reading while it is bound for writing, so
  // slots are emptied before its role changes.
  if (!rc || context_->GetRenderApi() != kRenderApiD3D11) return;
  for (auto& [name, p] : parameters_) {
    if (p.type != EFFECT_PARAM_TEXTURE && p.type != EFFECT_PARAM_RW_TEXTURE) continue;
    for (uint8_t s = 0; s < kShaderStageSlotCount; ++s) {
      if (p.binding[s] == kUnusedBinding) continue;
      if (p.type == EFFECT_PARAM_TEXTURE) {
        rc->SetTexture(s, p.binding[s], nullptr, name.c_str());
      } else {
        rc->SetRWTexture(s, p.binding[s], nullptr, name.c_str());
      }
    }
  }
}

}  // namespace brx
