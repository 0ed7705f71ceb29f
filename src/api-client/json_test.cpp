#include <gtest/gtest.h>
TEST(Placeholderjson_test, X) {}
