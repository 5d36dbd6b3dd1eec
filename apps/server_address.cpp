#include "apps/server_address.h"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>

namespace apps {

namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// 1 to 65535, in decimal digits only: a server listens on no other port.
bool is_port(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    const unsigned long port = std::stoul(text);
    return port >= 1 && port <= 65535;
}

// A character that no host name, address or interface name holds: white
// space and control characters, and those ZeroMQ or an address reads as
// something else ('@' a user, ';' a source address, '%' a zone, which only
// an IPv6 address in brackets has).
bool never_in_a_host(unsigned char c) {
    return std::isspace(c) != 0 || std::iscntrl(c) != 0 || c == '@' || c == ';' || c == '%' || c == '/' ||
           c == ':' || c == '[' || c == ']';
}

// An IPv6 address in brackets, with an optional zone: an interface's name or
// number ("[fe80::1%eth0]").
bool is_bracketed_ipv6(const std::string& text) {
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') {
        return false;
    }
    const std::string inside = text.substr(1, text.size() - 2);
    const auto percent = inside.find('%');
    if (percent != std::string::npos) {
        const std::string zone = inside.substr(percent + 1);
        if (zone.empty() || std::any_of(zone.begin(), zone.end(), never_in_a_host)) {
            return false;
        }
    }
    in6_addr parsed{};
    return inet_pton(AF_INET6, inside.substr(0, percent).c_str(), &parsed) == 1;
}

// A host name or IPv4 address, or an IPv6 address in brackets, before the
// port's ':'. An IPv6 address without brackets cannot be told from its port,
// and '*' is a wildcard to listen on, not a host to connect to.
bool is_host(const std::string& text) {
    if (!text.empty() && text.front() == '[') {
        return is_bracketed_ipv6(text);
    }
    return !text.empty() && std::none_of(text.begin(), text.end(), [](unsigned char c) {
        return never_in_a_host(c) || c == '*';
    });
}

bool is_host_and_port(const std::string& text) {
    const auto colon = text.rfind(':');
    return colon != std::string::npos && is_host(text.substr(0, colon)) && is_port(text.substr(colon + 1));
}

}  // namespace

std::optional<std::string> malformed_address(const std::string& address) {
    bool well_formed = false;
    if (starts_with(address, "ipc://")) {
        well_formed = address.size() > 6;
    } else if (starts_with(address, "inproc://")) {
        well_formed = address.size() > 9;
    } else if (starts_with(address, "tcp://")) {
        well_formed = is_host_and_port(address.substr(6));
    } else if (address.find(':') != std::string::npos) {
        well_formed = is_host_and_port(address);
    } else {
        well_formed = is_port(address);
    }
    if (well_formed) {
        return std::nullopt;
    }
    return "Malformed server address '" + address +
           "': give \"host:port\" (an IPv6 address in brackets: \"[::1]:port\"), a port alone (the server on "
           "this machine), or an endpoint \"tcp://host:port\", \"ipc://<path>\" or \"inproc://<name>\" (ports 1 "
           "to 65535).";
}

}  // namespace apps
