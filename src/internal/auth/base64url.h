// URL-safe base64 as OAuth and JWTs use it.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvane::auth {

// Unpadded URL-safe base64 ("-" and "_", no "=").
std::string EncodeBase64URL(std::string_view bytes);

// Strict padded URL-safe base64: the length must be a multiple of four and
// "=" may only end the text.
errors::Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace orvane::auth
