// Package-private: the opening handshake with its time limit as a parameter,
// so tests can check the limit without waiting the full time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "websocket/websocket.h"

namespace orvane::websocket {

// The dial, TLS set-up and the reply together must finish within this.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

// With allow_tls false the host is always dialled over plain TCP (Connect).
// reader_bytes is the buffer of the reader that reads the reply (1 reads
// nothing past it).
errors::Result<Connection> handshake(std::string_view host, std::string_view path, std::string_view protocol,
                                     bool allow_tls, std::chrono::milliseconds timeout, size_t reader_bytes);

// Padded base64, for the handshake's keys: the layer's own, so a terminal
// server needs no libcrypto to answer an upgrade.
std::string base64(const uint8_t* in, size_t n);

// OpenSSL's oldest queued error as text (the queue is cleared), or none when
// it holds nothing: an orderly close looks like that to the caller.
std::string sslErrorText(const char* none);

}  // namespace orvane::websocket
