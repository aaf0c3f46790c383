#include <gtest/gtest.h>

// The service suite exists before its first component; this keeps the binary
// non-empty so ctest discovery never fails on it.
TEST(ServiceLibrary, Links)
{
    SUCCEED();
}
