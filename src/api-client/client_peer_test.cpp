#include <gtest/gtest.h>
TEST(Placeholderclient_peer_test, X) {}
