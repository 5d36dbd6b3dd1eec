#pragma once

// The forms of server address that apps::Trellum and the server queries
// accept. Internal: not installed.

#include <optional>
#include <string>

namespace apps {

// Empty when `address` has one of the accepted forms: "host:port" (the host
// a host name of ASCII letters, digits, hyphens, underscores and dots, an
// optional dot at its end, an IPv4 address, or an IPv6 address in brackets,
// "[::1]:5555", with an optional zone
// "[fe80::1%eth0]"), a port alone, or an endpoint "tcp://host:port",
// "ipc://<path>" or "inproc://<name>". Otherwise the text of the error, which
// names the address and the forms accepted.
std::optional<std::string> malformed_address(const std::string& address);

}  // namespace apps
