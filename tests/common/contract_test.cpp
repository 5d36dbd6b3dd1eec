#include "common/contract.h"

#include <gtest/gtest.h>

namespace {

using common::contract::ContractViolationPolicy;

TEST(ContractDeathTest, FailedCheckLogsAndTerminates) {
    EXPECT_DEATH(CONTRACT_EXPECTS(1 + 1 == 3, "arithmetic is broken"),
                 "Contract violation\\. arithmetic is broken\n.*contract_test\\.cpp:[0-9]+ \"1 \\+ 1 == 3\"");
}

}  // namespace
