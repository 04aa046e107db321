// PKCE values of the authorisation-code login (RFC 7636, method S256) and its
// state value; all from the system's cryptographic random source.
#pragma once

#include <string>

#include "errors/errors.h"

namespace orvane::auth {

// 32 random bytes, unpadded URL-safe base64 (43 characters).
errors::Result<std::string> GeneratePKCEVerifier();
// SHA-256 of the verifier text, unpadded URL-safe base64 (43 characters).
std::string GeneratePKCEChallenge(const std::string& verifier);
// 16 random bytes, unpadded URL-safe base64 (22 characters).
errors::Result<std::string> GenerateState();

}  // namespace orvane::auth
