#pragma once

// What every GPU test shares: the answer to a missing Vulkan device, and the
// check that the validation layer stayed silent while a test ran.
//
// A GPU test on a machine without a usable device fails, so that a CI
// machine that lost its device cannot pass by skipping everything. Outside
// CI, BRX_TEST_ALLOW_NO_GPU=1 turns those failures into skips; with CI=true
// they stay failures whatever else is set.
//
// The validation layer is loaded only when the environment asks for it
// (VK_INSTANCE_LAYERS); with BRX_TEST_REQUIRE_CLEAN_VALIDATION=1 a test also
// fails when the layer was asked for but is not loaded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mtl.h"

namespace brx::test_support {

inline bool EnvironmentIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

inline bool RequireCleanValidation() { return EnvironmentIs("BRX_TEST_REQUIRE_CLEAN_VALIDATION", "1"); }

inline bool MaySkipWithoutGpu() { return EnvironmentIs("BRX_TEST_ALLOW_NO_GPU", "1") && !EnvironmentIs("CI", "true"); }

// Validation messages between Start and Check fail the current test (or,
// checked from an environment, the run).
class ValidationWatch {
 public:
  void Start() { before_ = mtl::GetValidationCounts(); }

  // requireLayer: the test made a device, so a layer that was asked for
  // must have loaded into it.
  void Check(bool requireLayer = true) const {
    // A skipped test made no device the layer could have loaded into.
    if (::testing::Test::IsSkipped()) return;
    if (requireLayer && RequireCleanValidation()) {
      EXPECT_TRUE(mtl::IsValidationLayerActive()) << "the validation layer was asked for but is not loaded";
    }
    const mtl::ValidationCounts after = mtl::GetValidationCounts();
    if (after.errors != before_.errors || after.warnings != before_.warnings) {
      std::string all;
      for (const std::string& m : mtl::GetRecentValidationMessages()) all += "\n  " + m;
      ADD_FAILURE() << "the validation layer reported " << (after.errors - before_.errors) << " error(s) and "
                    << (after.warnings - before_.warnings) << " warning(s):" << all;
    }
  }

 private:
  mtl::ValidationCounts before_;
};

// The watch around a whole test executable, for tests without a fixture of
// their own to hold one; not every test of such a file makes a device, so it
// checks the messages only. A file registers it once:
//   const auto* const kWatch = ::testing::AddGlobalTestEnvironment(new ValidationWatchEnvironment);
class ValidationWatchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { watch_.Start(); }
  void TearDown() override { watch_.Check(false); }

 private:
  ValidationWatch watch_;
};

}  // namespace brx::test_support

// Ends the current test (or set-up) for want of a usable GPU device: a
// failure, or a skip where MaySkipWithoutGpu allows it.
#define BRX_GPU_UNAVAILABLE(why)                                                                          \
  do {                                                                                                    \
    if (::brx::test_support::MaySkipWithoutGpu()) {                                                       \
      GTEST_SKIP() << (why);                                                                              \
    }                                                                                                     \
    FAIL() << (why) << " (outside CI, BRX_TEST_ALLOW_NO_GPU=1 skips GPU tests on a machine without one)"; \
  } while (0)
