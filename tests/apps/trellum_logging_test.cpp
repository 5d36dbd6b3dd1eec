// The first client construction sets up logging for the whole process: from
// then on warnings go to standard error in the library's format, and nothing
// reaches standard output through Boost.Log's own default sink. Its own
// executable: the set-up happens once per process.

#include "apps/trellum.h"
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TrellumLoggingTest, FirstConstructionAppliesTheDefaultSetUp) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        apps::Trellum client("127.0.0.1:1", "stand_in_fast");
        ZAV_LOG_WARNING << "after the first construction";
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("after the first construction"), std::string::npos) << out;
    EXPECT_NE(err.find("[zav/warning] "), std::string::npos) << err;
    EXPECT_NE(err.find(": after the first construction"), std::string::npos) << err;
}

}  // namespace
