#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/rendering/render_types.h"

namespace brx {

class RenderBuffer;
class Sampler;
class Texture;

enum EffectParameterType : uint32_t {
  EFFECT_PARAM_CONSTANT_BUFFER = 1,
  EFFECT_PARAM_BUFFER = 2,
  EFFECT_PARAM_RW_BUFFER = 3,
  EFFECT_PARAM_TEXTURE = 4,
  EFFECT_PARAM_RW_TEXTURE = 5,
  EFFECT_PARAM_SAMPLER = 6,
  EFFECT_PARAM_TEXTURE_SAMPLER = 7,
};

// Parameter type of a reflected resource type 0..6; 0 for any other.
uint32_t EffectParameterTypeOf(uint32_t reflectedType);

inline constexpr uint32_t kUnusedBinding = 0xFFFFFFFFu;

// The value holder of a parameter. The base setters ignore values of a type
// the holder does not store; the base getters leave their argument as it is.
class EffectVariable {
 public:
  virtual ~EffectVariable() = default;
  virtual const void* GetData() const = 0;
  virtual uint32_t GetSize() const { return 16; }
  virtual uint32_t GetCount() const { return 1; }
  virtual EffectVariable& SetTexture(const std::shared_ptr<Texture>&) { return *this; }
  virtual void GetTexture(std::shared_ptr<Texture>&) const {}
  virtual EffectVariable& SetSampler(const std::shared_ptr<Sampler>&) { return *this; }
  virtual void GetSampler(std::shared_ptr<Sampler>&) const {}
  virtual EffectVariable& SetRenderBuffer(const std::shared_ptr<RenderBuffer>&) { return *this; }
  virtual void GetRenderBuffer(std::shared_ptr<RenderBuffer>&) const {}
};

template <typename T>
class EffectVariableConcrete;

template <>
class EffectVariableConcrete<std::shared_ptr<RenderBuffer>> : public EffectVariable {
 public:
  const void* GetData() const override { return &value_; }
  EffectVariable& SetRenderBuffer(const std::shared_ptr<RenderBuffer>& v) override {
    value_ = v;
    return *this;
  }
  void GetRenderBuffer(std::shared_ptr<RenderBuffer>& out) const override { out = value_; }

 private:
  std::shared_ptr<RenderBuffer> value_;
};

template <>
class EffectVariableConcrete<std::shared_ptr<Texture>> : public EffectVariable {
 public:
  const void* GetData() const override { return &value_; }
  EffectVariable& SetTexture(const std::shared_ptr<Texture>& v) override {
    value_ = v;
    return *this;
  }
  void GetTexture(std::shared_ptr<Texture>& out) const override { out = value_; }

 private:
  std::shared_ptr<Texture> value_;
};

template <>
class EffectVariableConcrete<std::shared_ptr<Sampler>> : public EffectVariable {
 public:
  const void* GetData() const override { return &value_; }
  EffectVariable& SetSampler(const std::shared_ptr<Sampler>& v) override {
    value_ = v;
    return *this;
  }
  void GetSampler(std::shared_ptr<Sampler>& out) const override { out = value_; }

 private:
  std::shared_ptr<Sampler> value_;
};

// A reflected shader resource of a technique variant with its binding in
// every stage that uses it and its current value.
struct EffectParameter {
  std::string name;
  std::string fallbackName;
  uint32_t type = 0;
  uint32_t binding[kShaderStageSlotCount] = {kUnusedBinding, kUnusedBinding, kUnusedBinding,
                                             kUnusedBinding, kUnusedBinding, kUnusedBinding};
  std::string textureName;
  std::string samplerName;
  std::shared_ptr<EffectVariable> variable;

  // Gives the parameter a new, empty holder for its type (none for type 7).
  static void CreateVariable(EffectParameter& parameter);
};

}  // namespace brx
