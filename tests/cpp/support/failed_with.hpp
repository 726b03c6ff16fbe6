// An assertion on an operation that must fail in one exact way.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"

namespace kelto::test {

// Asserts that `r` failed with exactly this kind and message.
template <class T>
::testing::AssertionResult failed_with(const Result<T>& r, Error::Kind kind, const std::string& message) {
    if (r.has_value()) return ::testing::AssertionFailure() << "succeeded; expected " << message;
    if (r.error().kind() != kind || r.error().message() != message)
        return ::testing::AssertionFailure() << "failed with " << r.error().display() << "; expected " << message;
    return ::testing::AssertionSuccess();
}

}  // namespace kelto::test
