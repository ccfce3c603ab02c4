# Every tests/<folder>/<name>_test.cpp is its own GoogleTest executable
# <folder>_<name>_test, so a half-written test in one folder never stops
# another from building. A line "// test-labels: a b" in the file adds CTest
# labels (threads: also run under ThreadSanitizer; gpu: needs Vulkan and runs
# under the validation layers). A test links the module of its folder; a line
# "// test-links: brx_x brx_y" names other targets instead.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB_RECURSE brx_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
file(GLOB_RECURSE brx_test_support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
# Shared test helpers: tests/support/*.cpp, which may use only brx_util.
if(brx_test_support)
  add_library(brx_test_support STATIC ${brx_test_support})
  target_include_directories(brx_test_support PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(brx_test_support PUBLIC brx_util GTest::gtest)
else()
  add_library(brx_test_support INTERFACE)
  target_include_directories(brx_test_support INTERFACE ${CMAKE_SOURCE_DIR})
  target_link_libraries(brx_test_support INTERFACE brx_util GTest::gtest)
endif()

set(brx_folder_module_util brx_util)
set(brx_folder_module_math brx_math)
set(brx_folder_module_deformation_transfer brx_dt)
set(brx_folder_module_platform brx_platform)
set(brx_folder_module_rendering brx_rendering)
set(brx_folder_module_rendering_metal brx_rendering)
set(brx_folder_module_components brx_scene)
set(brx_folder_module_scene_manager brx_scene)
set(brx_folder_module_effect brx_effect)
set(brx_folder_module_resource brx_effect)
set(brx_folder_module_kernel brx_effect)
set(brx_folder_module_importer brx_importer)
set(brx_folder_module_wrapper brx_wrapper)

function(brx_test_links src dir out)
  file(STRINGS ${src} link_line REGEX "^// test-links:" LIMIT_COUNT 1)
  if(link_line)
    string(REGEX REPLACE "^// test-links:[ ]*" "" links "${link_line}")
    separate_arguments(links)
  else()
    string(REGEX REPLACE "/.*" "" top "${dir}")
    if(DEFINED brx_folder_module_${top})
      set(links ${brx_folder_module_${top}})
    else()
      set(links brx_engine)
    endif()
  endif()
  set(${out} ${links} PARENT_SCOPE)
endfunction()

foreach(src ${brx_test_sources})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(stem ${rel} NAME_WE)
  string(REPLACE "/" "_" prefix "${dir}")
  set(target ${prefix}_${stem})
  add_executable(${target} ${src})
  brx_test_links(${src} "${dir}" links)
  target_link_libraries(${target} PRIVATE brx_test_support ${links} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    BRX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BRX_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    BRX_SHARED_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata")
  file(STRINGS ${src} label_line REGEX "^// test-labels:" LIMIT_COUNT 1)
  set(labels ${dir})
  if(label_line)
    string(REGEX REPLACE "^// test-labels:[ ]*" "" extra "${label_line}")
    separate_arguments(extra)
    list(APPEND labels ${extra})
  endif()
  # LABELS given through gtest_discover_tests' PROPERTIES lose all but the
  # first list element, so the labels are set on the discovered list instead.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_TESTS)
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file} "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endforeach()

# A GPU test on a machine without a usable Vulkan device fails, unless
# BRX_TEST_ALLOW_NO_GPU=1 outside CI (CI=true) lets it skip. Checked on one
# GPU test executable with a driver list that names no driver.
if(TARGET effect_technique_test)
  set(brx_no_driver "VK_DRIVER_FILES=${CMAKE_BINARY_DIR}/no-such-driver.json"
                    "VK_ICD_FILENAMES=${CMAKE_BINARY_DIR}/no-such-driver.json")
  set(brx_no_gpu_failure "no usable GPU device \\(outside CI")
  add_test(NAME NoGpu.GpuTestsFail COMMAND effect_technique_test)
  set_tests_properties(NoGpu.GpuTestsFail PROPERTIES LABELS support
    ENVIRONMENT "${brx_no_driver};BRX_TEST_ALLOW_NO_GPU=;CI="
    PASS_REGULAR_EXPRESSION "${brx_no_gpu_failure}" FAIL_REGULAR_EXPRESSION "SKIPPED")
  add_test(NAME NoGpu.AllowedOutsideCiTheySkip COMMAND effect_technique_test)
  set_tests_properties(NoGpu.AllowedOutsideCiTheySkip PROPERTIES LABELS support
    ENVIRONMENT "${brx_no_driver};BRX_TEST_ALLOW_NO_GPU=1;CI="
    PASS_REGULAR_EXPRESSION "\\[  SKIPPED \\]" FAIL_REGULAR_EXPRESSION "FAILED")
  add_test(NAME NoGpu.InCiTheyFailEvenWhenAllowed COMMAND effect_technique_test)
  set_tests_properties(NoGpu.InCiTheyFailEvenWhenAllowed PROPERTIES LABELS support
    ENVIRONMENT "${brx_no_driver};BRX_TEST_ALLOW_NO_GPU=1;CI=true"
    PASS_REGULAR_EXPRESSION "${brx_no_gpu_failure}" FAIL_REGULAR_EXPRESSION "SKIPPED")
endif()

if(BRX_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB brx_bench_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(src ${brx_bench_sources})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    brx_test_links(${src} "" links)
    target_link_libraries(${stem} PRIVATE brx_test_support ${links} benchmark::benchmark benchmark::benchmark_main)
    target_compile_definitions(${stem} PRIVATE
      BRX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      BRX_SHARED_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata")
  endforeach()
endif()

if(BRX_FUZZ)
  file(GLOB brx_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${brx_fuzz_sources})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    brx_test_links(${src} "" links)
    target_link_libraries(${stem} PRIVATE ${links})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
