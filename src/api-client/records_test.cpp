#include <gtest/gtest.h>
TEST(Placeholderrecords_test, X) {}
