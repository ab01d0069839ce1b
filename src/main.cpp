// Entry point of quorvel-bridge.
#include <cstdio>

int main() {
  std::fputs("Pairing and bridging are not available in this build.\n", stderr);
  return 1;
}
