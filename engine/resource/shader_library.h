#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace brx {

// A text of the built-in shader library: first byte and length. Texts are
// not NUL-terminated as far as their users know.
struct ShaderText {
  const char* data = nullptr;
  size_t size = 0;
};

using ShaderTextTable = std::map<std::string, ShaderText>;

// The three read-only tables of the library, built once on first use and
// immutable afterwards: meta texts by shader base name (13), source and
// reflect texts by permutation name (88 each, the same names).
const ShaderTextTable& GetShaderMetaTable();
const ShaderTextTable& GetShaderSourceTable();
const ShaderTextTable& GetShaderReflectTable();

}  // namespace brx
