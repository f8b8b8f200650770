// The service host's entry point.
#include <cstdio>

int main() {
  std::fputs("kavet\n", stdout);
  return 0;
}
