/*
 * Computes randomised, doubling pauses between connection attempts; next_ carries the base from
 * one call to the next.
 */
#include <algorithm>

#include "internal/broadcast/broadcast.h"

namespace orvane::broadcast {

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max,
                 std::chrono::milliseconds stableAfter)
    : first_(std::max(std::chrono::milliseconds(1), std::min(first, max))),
      max_(std::max(first_, max)),
      stableAfter_(stableAfter),
      next_(first_),
      rng_(std::random_device{}()) {}

std::chrono::milliseconds Backoff::After(std::chrono::steady_clock::duration lasted) {
  if (lasted > stableAfter_) next_ = first_;
  const std::chrono::milliseconds base = next_;
  next_ = std::min(max_, next_ * 2);
  // Added after the cap, so a pause can exceed max_: a base of 30000 ms gives 30000 to 36000.
  std::uniform_int_distribution<int64_t> extra(0, base.count() / kJitterDivisor);
  return base + std::chrono::milliseconds(extra(rng_));
}

}  // namespace orvane::broadcast
