// One DNS-over-TCP exchange through a SOCKS5 CONNECT, as the proxy asks its
// upstreams, and the reading of one DNS-over-TCP frame. The daemon's check
// of the tunnel's whole path asks the same way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace talvoro::dnsproxy {

// Reads one DNS-over-TCP frame. nullopt when the stream ends cleanly before
// the frame starts or right after its length bytes.
base::Result<std::optional<std::string>> readFrame(const base::Context& ctx, int fd);

// Connects to the SOCKS5 server at socksHost:socksPort, asks it to CONNECT
// to server:port, sends `query` as one frame and returns the answer, which
// must be a response to the query. Every wait ends with `ctx`.
base::Result<std::string> exchangeThroughSocks(const base::Context& ctx, const std::string& socksHost,
                                               uint16_t socksPort, const std::array<uint8_t, 4>& server,
                                               uint16_t port, std::string_view query);

}  // namespace talvoro::dnsproxy
