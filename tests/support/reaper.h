// Every test program is a child subreaper that kills its remaining
// descendants when it exits (see reaper.cpp).
#pragma once

namespace orvane::testsupport {

// Kills every process descended from this one, the re-parented ones
// included, and reaps them; returns how many were signalled.
int KillDescendants();

}  // namespace orvane::testsupport
