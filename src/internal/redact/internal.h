// Package-private pieces of the redactor, visible to its tests.
#pragma once

#include <string_view>
#include <vector>

#include "internal/redact/redact.h"

namespace orvane::redact {

// One credential format. full finds it, its first group being the part that
// is hidden; open (ending at the end of the text, first group the body so
// far) finds the format's prefix with an unfinished body, which a stream must
// hold back until it knows how the body ends.
struct Pattern {
  std::string_view name;
  std::string_view full;
  std::string_view open;
};

const std::vector<Pattern>& BuiltinPatterns();
// Spans sorted by start, overlapping and touching ones made one.
std::vector<Span> Merge(std::vector<Span> spans);
// The PEM key block: handled apart, since its body spans lines and may span
// many frames.
extern const Pattern kPrivateKeyBlock;
// The characters a value of the assignment patterns may hold.
extern const std::string_view kSecretNamePattern;

}  // namespace orvane::redact
