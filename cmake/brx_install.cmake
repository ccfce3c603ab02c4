# `cmake --install` puts libbrx.so, the host headers under include/brx/ (in
# their source folders, so a host includes them by the same paths as the
# engine does), a CMake package (find_package(brx) gives brx::brx) and brx.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(brx_public_headers
  engine/wrapper/brx_simple_renderer.h
  engine/util/brx_error_code.h
  engine/util/export.h
  engine/util/plane_view.h)
foreach(header ${brx_public_headers})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brx/${dir})
endforeach()

install(TARGETS brx EXPORT brxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brx)
set(brx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/brx)
install(EXPORT brxTargets NAMESPACE brx:: DESTINATION ${brx_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/brxConfig.cmake.in
  ${CMAKE_BINARY_DIR}/brxConfig.cmake INSTALL_DESTINATION ${brx_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/brxConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/brxConfig.cmake ${CMAKE_BINARY_DIR}/brxConfigVersion.cmake
  DESTINATION ${brx_cmake_dir})

# brx.pc finds the prefix from its own place, so the tree installs anywhere.
file(RELATIVE_PATH brx_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" brx_pc_to_prefix "${brx_pc_to_prefix}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/brx.pc.in ${CMAKE_BINARY_DIR}/brx.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/brx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
