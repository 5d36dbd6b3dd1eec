#include "apps/server_address.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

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

// A character that no interface name holds: white space and control
// characters, and those ZeroMQ or an address reads as something else ('@' a
// user, ';' a source address, '%' a zone).
bool never_in_a_zone(unsigned char c) {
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
        if (zone.empty() || std::any_of(zone.begin(), zone.end(), never_in_a_zone)) {
            return false;
        }
    }
    in6_addr parsed{};
    return inet_pton(AF_INET6, inside.substr(0, percent).c_str(), &parsed) == 1;
}

bool is_ascii_letter_or_digit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_label_character(unsigned char c) {
    return is_ascii_letter_or_digit(c) || c == '-' || c == '_';
}

// What the resolver may answer for: labels of 1 to 63 ASCII letters, digits,
// hyphens and underscores (container networks and /etc/hosts name services
// "basecall_server"), neither starting nor ending with a hyphen, joined by
// dots, at most 253 characters in all, with one more dot at the end of a fully
// qualified name ("basecall.example."). The first character is a letter or a
// digit, as ZeroMQ wants it. Anything else (letters outside ASCII, whose name
// goes in its "xn--" form, an empty label, white space or other punctuation)
// no resolver takes, and ZeroMQ would refuse it only at connect, or wait out
// the connection window. An IPv4 address has this form too.
bool is_host_name(const std::string& address_host) {
    constexpr std::size_t MAX_NAME = 253;
    constexpr std::size_t MAX_LABEL = 63;
    const bool fully_qualified = address_host.size() > 1 && address_host.back() == '.';
    const std::string text = fully_qualified ? address_host.substr(0, address_host.size() - 1) : address_host;
    if (text.empty() || text.size() > MAX_NAME || !is_ascii_letter_or_digit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::size_t end = dot == std::string::npos ? text.size() : dot;
        const std::size_t length = end - start;
        if (length == 0 || length > MAX_LABEL || text[start] == '-' || text[end - 1] == '-' ||
            !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                         text.begin() + static_cast<std::ptrdiff_t>(end), is_label_character)) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// A host name or IPv4 address, or an IPv6 address in brackets, before the
// port's ':'. An IPv6 address without brackets cannot be told from its port,
// and '*' is a wildcard to listen on, not a host to connect to.
bool is_host(const std::string& text) {
    if (!text.empty() && text.front() == '[') {
        return is_bracketed_ipv6(text);
    }
    return is_host_name(text);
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
