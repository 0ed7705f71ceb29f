#include <gtest/gtest.h>
TEST(PeerPlaceholder, X) {}
