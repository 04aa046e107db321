/*
 * Builds the key chip from two independently styled pieces with nothing between them; the shorter
 * overload looks up the current profile at each call.
 */
#include "internal/styles/styles.h"

namespace orvane::styles {

std::string RenderFKeyEntry(std::string_view key, std::string_view action) {
  return RenderFKeyEntry(key, action, termstyle::CurrentProfile());
}

std::string RenderFKeyEntry(std::string_view key, std::string_view action,
                            termstyle::Profile profile) {
  return FKeyLabel.Render(key, profile) + FKeyAction.Render(action, profile);
}

}  // namespace orvane::styles
