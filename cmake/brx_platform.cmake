# The platform layer is the only module that talks to Vulkan, shaderc and
# SPIRV-Cross. Debian's libshaderc.so does not link, so shaderc is taken from
# its combined static archive plus glslang's and SPIRV-Tools' static libraries.
find_file(BRX_SHADERC_COMBINED libshaderc_combined.a PATHS /usr/lib/x86_64-linux-gnu /usr/lib REQUIRED)
target_link_libraries(${name} PRIVATE PkgConfig::VULKAN PkgConfig::SPIRV_CROSS
  ${BRX_SHADERC_COMBINED}
  glslang MachineIndependent OSDependent GenericCodeGen OGLCompiler SPIRV HLSL SPIRV-Tools-opt SPIRV-Tools
  Threads::Threads)
# Vulkan structures are written as {sType} with the remaining members zeroed.
target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
