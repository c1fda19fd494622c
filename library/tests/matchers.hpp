#pragma once

// The gmock matchers the library's tests use, among the tests' own helpers: the one
// `using namespace testing;` of a test brings in both.

#include <gmock/gmock.h>

namespace kestu::library::testing {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

}  // namespace kestu::library::testing
