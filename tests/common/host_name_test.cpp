// The host name, with its stand-in when the system has none.
#include "common/host_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

TEST(Hostname, FallsBackToShopComputer) {
  EXPECT_EQ(hostnameFrom(std::nullopt), "Shop computer");
  EXPECT_EQ(hostnameFrom(std::string()), "Shop computer");
  EXPECT_EQ(hostnameFrom(std::string(" bench-pc ")), " bench-pc ");
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(hostname(), name[0] != '\0' ? std::string(name) : "Shop computer");
}
