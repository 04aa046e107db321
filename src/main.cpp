#include "cmd/execute.h"

#include "config/config.h"

int main(int argc, char** argv) {
  // The environment is read here, before any thread can start.
  (void)orvane::config::Current();
  return orvane::cmd::Execute(argc, argv);
}
