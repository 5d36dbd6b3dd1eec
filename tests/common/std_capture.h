#pragma once

// Test helper: what an action writes to standard error and standard output.

#include <gtest/gtest.h>

#include <string>

namespace logging_test {

struct Output {
    std::string err;
    std::string out;
};

template <typename Action>
Output capture(Action action) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    action();
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

}  // namespace logging_test
