#pragma once

// The texts of the connection handshake. The CONNECT request carries
// "<config_name>:" followed by key-value pairs (">key=value", nothing escaped):
// timeout_interval, client_name and each registered client option present in
// the options. The CONNECTED reply carries the pairs client_uid,
// server_version and minimap_version.
//
// Since nothing is escaped, the writer refuses a value that would add or change
// pairs when read back: a client name or option value holding ">", or a
// configuration name holding ":>".

#include "common/trace.h"
#include "data_library/data_wrappers/metadata.h"

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace ipc_tools {

namespace connection_string {

inline constexpr const char KEY_CONNECTION_CLIENT_TIMEOUT[] = "timeout_interval";
inline constexpr const char KEY_CLIENT_NAME[] = "client_name";
inline constexpr const char KEY_CONNECTED_CLIENT_UID[] = "client_uid";
inline constexpr const char KEY_CONNECTED_SERVER_VERSION[] = "server_version";
inline constexpr const char KEY_CONNECTED_SERVER_MINIMAP_VERSION[] = "minimap_version";

// ">" + key + "=" + value.
template <typename T>
std::string create_kvp(const std::string& key, const T& value) {
    std::ostringstream pair;
    pair << '>' << key << '=' << value;
    return pair.str();
}

// The pairs of a text made of ">key=value" items (the last of equal keys
// wins); an empty map for the empty text; nothing when the text is not made of
// such items (no leading ">", no "=", an empty item or an empty key).
std::optional<std::map<std::string, std::string>> get_kvps(const std::string& text);

}  // namespace connection_string

// What the client tells the server at CONNECT.
class ConnectionInfo : private common::diagnostics::tracing::TraceDomain<ConnectionInfo> {
public:
    std::string config_name;
    std::string client_name;
    // The kits the caller asked for; the text takes barcode_kits from options.
    std::string barcode_kits;
    std::string align_ref;
    std::string minimap_opt_string;
    std::string bed_file;
    // Not part of the text: it travels as the CONNECT message's value.
    int priority{2};
    // Parameters; only the registered client options reach the text.
    quarl::data_wrappers::v2::Metadata options;
    // The client's connection time-out in milliseconds.
    std::uint32_t timeout_interval{0};

    // Makes align_ref and bed_file canonical (in place), then writes the
    // CONNECT text. Throws std::runtime_error when a path cannot be made
    // canonical, and when config_name holds ":>" or client_name or an option's
    // text form holds ">" (naming the key).
    std::string build_connection_string();

    // The server side: reads a CONNECT text back, with the option values
    // converted to their registered types. Nothing, with the reason in
    // `error`, when the pairs cannot be read.
    static std::optional<ConnectionInfo> parse(const std::string& text, std::string& error);
};

// What the server answers at CONNECTED.
class ConnectedInfo : private common::diagnostics::tracing::TraceDomain<ConnectedInfo> {
public:
    std::string server_version;
    std::string minimap_version;
    // Filled by the client engine from the server's state report; never sent.
    std::string devices;
    // The connection id the client sends with its later requests.
    std::string client_uid;

    // Nothing when client_uid, server_version or minimap_version is missing
    // or the text cannot be read; further pairs are ignored.
    static std::optional<ConnectedInfo> parse(const std::string& text);

    // The server side: the CONNECTED text (devices is not written).
    std::string create_message_string() const;
};

}  // namespace ipc_tools
