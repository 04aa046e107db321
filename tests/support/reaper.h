// Every test program is a child subreaper that kills its remaining
// descendants when it exits (see reaper.cpp).
#pragma once

#include <cstddef>

namespace orvane::testsupport {

// Kills every process descended from this one, the re-parented ones
// included, and reaps them; returns how many were signalled.
int KillDescendants();
// How many children of this process are still running (a subreaper's
// children include the orphaned descendants).
size_t LiveChildren();

}  // namespace orvane::testsupport
