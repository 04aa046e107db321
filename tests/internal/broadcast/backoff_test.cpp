#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "internal/broadcast/broadcast.h"

namespace orvane::broadcast {
namespace {

using std::chrono::milliseconds;

struct Case {
  const char* name;
  milliseconds first, max;
  // How long each attempt lasted, and the pause expected before jitter.
  std::vector<std::pair<milliseconds, milliseconds>> steps;
};

// The pause doubles from the first to the cap; an attempt that held past the
// stable time starts the doubling over; the jitter only lengthens, by at most
// a fifth.
TEST(Backoff, Table) {
  const milliseconds stable{60000};
  const milliseconds quick{5};
  const std::vector<Case> cases = {
      {"doubles from 2 s to 30 s and stays there", milliseconds(2000), milliseconds(30000),
       {{quick, milliseconds(2000)},
        {quick, milliseconds(4000)},
        {quick, milliseconds(8000)},
        {quick, milliseconds(16000)},
        {quick, milliseconds(30000)},
        {quick, milliseconds(30000)},
        {quick, milliseconds(30000)}}},
      {"a connection of over a minute starts over", milliseconds(2000), milliseconds(30000),
       {{quick, milliseconds(2000)},
        {quick, milliseconds(4000)},
        {quick, milliseconds(8000)},
        {milliseconds(61000), milliseconds(2000)},
        {quick, milliseconds(4000)},
        {milliseconds(60000), milliseconds(8000)}}},
      {"a cap below the first pause shortens it too", milliseconds(2000), milliseconds(50),
       {{quick, milliseconds(50)}, {quick, milliseconds(50)}}},
  };
  for (const auto& c : cases) {
    Backoff b(c.first, c.max, stable);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto [lasted, want] = c.steps[i];
      const milliseconds got = b.After(lasted);
      EXPECT_GE(got, want) << c.name << ", step " << i;
      EXPECT_LE(got, want + want / Backoff::kJitterDivisor) << c.name << ", step " << i;
    }
  }
}

// Two relays that lost the server together do not come back in step.
TEST(Backoff, JitterSpreadsTheRetries) {
  std::vector<milliseconds> pauses;
  for (int i = 0; i < 8; ++i) pauses.push_back(Backoff(milliseconds(2000), milliseconds(30000), milliseconds(60000)).After(milliseconds(1)));
  bool differ = false;
  for (const auto& p : pauses) differ = differ || p != pauses.front();
  EXPECT_TRUE(differ);
}

}  // namespace
}  // namespace orvane::broadcast
