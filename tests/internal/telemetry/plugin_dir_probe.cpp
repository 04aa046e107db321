// Prints PluginDir() of its own executable, for the tests that copy and link it.
#include <cstdio>

#include "internal/telemetry/telemetry.h"

int main() {
  std::fputs(orvane::telemetry::PluginDir().c_str(), stdout);
  return 0;
}
