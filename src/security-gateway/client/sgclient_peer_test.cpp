#include <gtest/gtest.h>
TEST(PeerPlaceholderSg, X) {}
