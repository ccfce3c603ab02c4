// Runs the eyelid service with the n-th allocation failing, for every n up to
// the number of allocations a whole transfer makes: no exception may escape,
// the failing call reports a code, and the service works again afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "deformation_transfer/eye_dt_service.h"
#include "tests/deformation_transfer/dt_test_meshes.h"
#include "tests/support/allocation_hook.h"

namespace {

// -1: no failure armed; otherwise the number of allocations still allowed.
long gAllowed = -1;
bool gFailed = false;

void FailTheArmedAllocation() {
  if (gAllowed == 0) {
    gAllowed = -1;
    gFailed = true;
    throw std::bad_alloc();
  }
  if (gAllowed > 0) --gAllowed;
}

// Installed before any test runs: a static of this file.
const bool kHookInstalled = (brx::test_support::gAllocationHook = FailTheArmedAllocation, true);

}  // namespace

namespace {

struct Codes {
  int init = -1, target = -1, constraints = -1, transfer = -1;
};

class AllocationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grid_ = dt_test::MakeGrid(5, 3);
    for (uint32_t i = 0; i < 15; ++i) info_.vertexIndices.push_back(i);
    info_.triangles = grid_.triangles;
    deformed_ = grid_.points;
    for (uint32_t v : {11u, 12u, 13u}) deformed_[3 * v + 1] -= 0.3f;
    brx::DTConstraintSpec laplacian;
    laplacian.type = "laplacian";
    laplacian.weight = 1.0f;
    brx::DTConstraintSpec curve;
    curve.type = "eyeLidPoint";
    curve.weight = 10.0f;
    curve.cornersIndices = {10, 14};
    curve.curveIndices = {11, 12, 13};
    group_ = {laplacian, curve};
  }

  Codes Run(dt::EyeDTService& s, Eigen::MatrixXf& out) const {
    Codes c;
    c.init = s.Init(info_, grid_.points);
    c.target = s.SetTarget(grid_.points);
    c.constraints = s.SetConstraints(group_);
    c.transfer = s.Transfer(deformed_, out);
    return c;
  }

  dt_test::Grid grid_;
  brx::SubMeshInfo info_;
  Eigen::VectorXf deformed_;
  std::vector<brx::DTConstraintSpec> group_;
};

TEST_F(AllocationFailureTest, EveryFailureBecomesACode) {
  dt::EyeDTService reference;
  Eigen::MatrixXf expected;
  const Codes ok = Run(reference, expected);
  ASSERT_EQ(ok.init + ok.target + ok.constraints + ok.transfer, 0);

  int failures = 0;
  for (long n = 0; n < 100000; ++n) {
    SCOPED_TRACE(n);
    dt::EyeDTService s;
    Eigen::MatrixXf out;
    Codes c;
    gFailed = false;
    gAllowed = n;
    EXPECT_NO_THROW(c = Run(s, out));
    gAllowed = -1;
    if (!gFailed) break;
    ++failures;
    // Some call saw the failure and said so.
    EXPECT_NE(c.init + c.target + c.constraints + c.transfer, 0);
    if (c.transfer != 0) {
      EXPECT_EQ(out.size(), 0);
    }
    // And the service recovers once memory is back.
    Eigen::MatrixXf again;
    const Codes retry = Run(s, again);
    ASSERT_EQ(retry.init + retry.target + retry.constraints + retry.transfer, 0);
    EXPECT_LT((again - expected).cwiseAbs().maxCoeff(), 1e-5f);
  }
  EXPECT_GT(failures, 10);
}

}  // namespace
