#include "xnet/xnet.h"

#include <gtest/gtest.h>
TEST(Placeholder, X) {}
