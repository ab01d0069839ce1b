// Prints the facts that the manual pages and the hints state in words, as the code holds them,
// one "name value" line each, for facts_test.sh to hold those texts to.
#include <cstdio>

#include "assistant/find.h"
#include "printers/lan_allowlist.h"
#include "service/supervisor.h"

int main() {
  std::printf("first-backoff %lld\n", static_cast<long long>(kFirstBackoff.count()));
  std::printf("longest-backoff %lld\n", static_cast<long long>(kLongestBackoff.count()));
  std::printf("find-default-seconds %d\n", kDefaultFindSeconds);
  std::printf("find-most-seconds %d\n", kMostFindSeconds);
  for (const AddressBlock& block : kShopNetworks) {
    std::printf("shop-network %s\n", blockText(block).c_str());
  }
  return 0;
}
