#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/rendering/render_types.h"

namespace brx {

class Context;

// A predefine a shader may be built with and the values it may take.
struct ShaderPredefineDecl {
  std::string name;
  std::vector<std::string> values;
};

// One stage of one shader permutation: its source, entry point and stage,
// compiled on the device at first use.
class Shader {
 public:
  // Sources above this size are refused: no shader of the library comes near
  // it, and it bounds what a corrupt length can allocate.
  static constexpr int64_t kMaxSourceLength = 104857600;

  Shader(Context* owner, uint8_t stage, const std::string& name, const std::string& entryPoint)
      : owner_(owner), stage_(stage), name_(name), entryPoint_(entryPoint) {}
  virtual ~Shader() = default;

  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  virtual uint32_t Compile() = 0;

  // The source becomes `length` bytes of `text`. A length of 0, a negative
  // one or one above kMaxSourceLength leaves an empty source, which fails to
  // compile; a null text or one overlapping the current source leaves
  // `length` zero bytes.
  void SetSource(const char* text, int64_t length);
  const std::string& GetSource() const { return source_; }

  void SetThreadGroupSize(uint32_t x, uint32_t y, uint32_t z) {
    threadGroup_[0] = x;
    threadGroup_[1] = y;
    threadGroup_[2] = z;
  }
  void GetThreadGroupSize(uint32_t& x, uint32_t& y, uint32_t& z) const {
    x = threadGroup_[0];
    y = threadGroup_[1];
    z = threadGroup_[2];
  }

  Context* GetOwner() const { return owner_; }
  bool IsCompiled() const { return compiled_ != 0; }
  uint8_t GetStage() const { return stage_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetEntryPoint() const { return entryPoint_; }

  // Names of the parameters whose binding index is resolved from the
  // compiled function's arguments (Metal shaders keep the indices).
  std::vector<const std::string*>& GetParameterNames() { return parameterNames_; }
  std::vector<ShaderPredefineDecl>& GetPredefineDecls() { return predefineDecls_; }
  // Macro name -> value text.
  std::map<std::string, std::string>& GetPredefines() { return predefines_; }

  uint8_t GetCodeType() const { return codeType_; }
  void SetCodeType(uint8_t type) { codeType_ = type; }

 protected:
  Context* owner_;
  uint8_t compiled_ = 0;
  uint8_t stage_;
  std::string name_;
  std::string entryPoint_;
  std::string source_;
  std::vector<const std::string*> parameterNames_;
  std::vector<ShaderPredefineDecl> predefineDecls_;
  std::map<std::string, std::string> predefines_;
  uint32_t threadGroup_[3] = {0, 0, 0};
  uint8_t codeType_ = 0;
};

}  // namespace brx
