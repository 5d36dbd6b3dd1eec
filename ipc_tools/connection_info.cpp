/*
 * Writes and reads the two handshake texts. ConnectionInfo builds the request from its members and
 * the registered options; its parse cuts the text at the first ":>" and hands the rest, from the
 * ">" on, to extract_optional_parameters. ConnectedInfo does the same for the reply with three
 * fixed keys. Both parsers rest on get_kvps, which undoes no escaping, so the request's writer
 * checks its texts before adding them. The option table, built afresh on each side, decides which
 * option keys are written or read and how their values are converted.
 */
#include "ipc_tools/connection_info.h"

#include "common/find_exe_path.h"
#include "ipc_tools/client_options.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <stdexcept>
#include <typeindex>
#include <vector>

namespace ipc_tools {

namespace connection_string {

std::optional<std::map<std::string, std::string>> get_kvps(const std::string& text) {
    std::map<std::string, std::string> pairs;
    if (text.empty()) {
        return pairs;
    }
    // The leading ">" guarantees at least two pieces after the split, so begin() + 1 below exists.
    // A lone ">" stops here for want of "=".
    if (text.front() != '>' || text.find('=') == std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(">"));
    // The piece before the first ">" is empty; a ">" closing the text adds no
    // piece.
    auto end = pieces.end();
    if (text.back() == '>') {
        --end;
    }
    for (auto piece = pieces.begin() + 1; piece < end; ++piece) {
        const auto equals = piece->find('=');
        // Adjacent separators leave an empty piece, so ">>a=1" fails here, as does ">=1" with its
        // empty key.
        if (equals == std::string::npos || equals == 0) {
            return std::nullopt;
        }
        // The first "=" divides the piece: ">k=a=b" stores "a=b" under k, and ">k=" stores an
        // empty value.
        pairs[piece->substr(0, equals)] = piece->substr(equals + 1);
    }
    return pairs;
}

}  // namespace connection_string

namespace {

using quarl::data_wrappers::v2::Metadata;

constexpr const char* PAIR_SEPARATOR = ">";
// The ":" ends the configuration name and the ">" already belongs to the first pair, so a reader
// must skip one character, not two.
constexpr const char* OPTIONS_START = ":>";

// A value holding the separator would add or change pairs when the text is
// read back.
void refuse_separator(const std::string& key, const std::string& value, const char* separator) {
    if (value.find(separator) != std::string::npos) {
        throw std::runtime_error("Invalid value for " + key + " in the connection string: it may not contain '" +
                                 separator + "'");
    }
}

template <typename T>
void insert_extracted(Metadata& options, const std::string& key, const std::string& value) {
    // Whether the extraction succeeds is not examined: a value that does not
    // read stores what the extraction leaves (0 for a number that does not read).
    T converted{};
    // Extraction stops at the first character that does not fit, so "12abc" stores 12 for an
    // integer option.
    std::istringstream stream(value);
    stream >> converted;
    options.insert(key, converted);
}

bool extract_optional_parameters(const std::string& options_part, ConnectionInfo& info, std::string& error) {
    // Set before anything can fail, so that each false return has its reason. It stays set on
    // success too: the return value decides, not this text.
    error = "Failed to parse barcoding options in connection string: " + options_part;
    const auto pairs = connection_string::get_kvps(options_part);
    if (!pairs) {
        return false;
    }

    const auto client_name = pairs->find(connection_string::KEY_CLIENT_NAME);
    info.client_name = client_name != pairs->end() ? client_name->second : std::string();

    const auto timeout = pairs->find(connection_string::KEY_CONNECTION_CLIENT_TIMEOUT);
    info.timeout_interval = 0;
    if (timeout != pairs->end()) {
        std::istringstream stream(timeout->second);
        std::uint32_t value = 0;
        // Stricter than the options: a time-out that does not read, such as "abc" or 4294967296
        // (one above the 32-bit range), rejects the whole text. A missing one leaves 0.
        if (!(stream >> value)) {
            return false;
        }
        info.timeout_interval = value;
    }

    const client_options::RegisteredClientOptions registered;
    for (const auto& key : registered.order) {
        // The walk goes over the registered keys, not the received ones, so a pair with an unknown
        // key is ignored without an error.
        const auto pair = pairs->find(key);
        if (pair == pairs->end()) {
            continue;
        }
        const auto type = registered.types.find(key);
        if (type == registered.types.end()) {
            throw std::runtime_error("Unexpected key in connection string.");
        }
        const std::string& value = pair->second;
        // Texts bypass the stream, whose extraction would stop at the first blank and cut a path
        // containing a space.
        if (type->second == std::type_index(typeid(std::string))) {
            info.options.insert(key, value);
        } else if (type->second == std::type_index(typeid(bool))) {
            insert_extracted<bool>(info.options, key, value);
        } else if (type->second == std::type_index(typeid(std::int32_t))) {
            insert_extracted<std::int32_t>(info.options, key, value);
        } else if (type->second == std::type_index(typeid(std::uint32_t))) {
            insert_extracted<std::uint32_t>(info.options, key, value);
        } else if (type->second == std::type_index(typeid(std::int64_t))) {
            insert_extracted<std::int64_t>(info.options, key, value);
        } else if (type->second == std::type_index(typeid(std::uint64_t))) {
            insert_extracted<std::uint64_t>(info.options, key, value);
        } else if (type->second == std::type_index(typeid(float))) {
            insert_extracted<float>(info.options, key, value);
        } else if (type->second == std::type_index(typeid(double))) {
            insert_extracted<double>(info.options, key, value);
        } else {
            // A type registered without a branch above makes the whole parse fail once its key is
            // received, so a new option type needs a branch here.
            return false;
        }
    }

    auto text_option = [&info](const char* key) {
        std::string* value = nullptr;
        return info.options.extract(key, value) && value != nullptr ? *value : std::string();
    };
    // Must follow the loop, which fills the options these members are copied from; an absent
    // option gives an empty member.
    info.barcode_kits = text_option("barcode_kits");
    info.align_ref = text_option("align_ref");
    info.bed_file = text_option("bed_file");
    info.minimap_opt_string = text_option("minimap_opt_string");
    return true;
}

}  // namespace

std::string ConnectionInfo::build_connection_string() {
    align_ref = common::make_canonical_path(align_ref);
    bed_file = common::make_canonical_path(bed_file);

    // A single ">" is allowed in the name, because parse cuts at the first ":>": "a>b" gives
    // "a>b:>timeout_interval=...", cut after "a>b".
    refuse_separator("config_name", config_name, OPTIONS_START);
    refuse_separator(connection_string::KEY_CLIENT_NAME, client_name, PAIR_SEPARATOR);
    std::string text = config_name + ":";
    text += connection_string::create_kvp(connection_string::KEY_CONNECTION_CLIENT_TIMEOUT, timeout_interval);
    text += connection_string::create_kvp(connection_string::KEY_CLIENT_NAME, client_name);

    const client_options::RegisteredClientOptions registered;
    for (const auto& key : registered.order) {
        if (!options.exists(key)) {
            continue;
        }
        const std::string value = options.get_as_string(key);
        refuse_separator(key, value, PAIR_SEPARATOR);
        text += connection_string::create_kvp(key, value);
    }
    return text;
}

std::optional<ConnectionInfo> ConnectionInfo::parse(const std::string& text, std::string& error) {
    auto trace = create_trace("parse");
    trace.message(text);

    ConnectionInfo info;
    const auto options_start = text.find(OPTIONS_START);
    info.config_name = options_start == std::string::npos ? text : text.substr(0, options_start);
    // For "cfg:>client_name=x" the cut is at 3: the name is "cfg" and this part is
    // ">client_name=x". Without ":>" the text is taken whole, and returns below with default
    // values unless it starts with ">".
    const std::string options_part = options_start == std::string::npos ? text : text.substr(options_start + 1);
    if (options_part.empty() || options_part.front() != '>') {
        return info;
    }
    if (!extract_optional_parameters(options_part, info, error)) {
        return std::nullopt;
    }
    return info;
}

std::optional<ConnectedInfo> ConnectedInfo::parse(const std::string& text) {
    auto trace = create_trace("parse");
    trace.message(text);

    const auto pairs = connection_string::get_kvps(text);
    if (!pairs) {
        return std::nullopt;
    }
    const auto client_uid = pairs->find(connection_string::KEY_CONNECTED_CLIENT_UID);
    const auto server_version = pairs->find(connection_string::KEY_CONNECTED_SERVER_VERSION);
    const auto minimap_version = pairs->find(connection_string::KEY_CONNECTED_SERVER_MINIMAP_VERSION);
    // An empty text gets this far with an empty map and is refused here. Only the presence of the
    // keys counts: an empty value passes.
    if (client_uid == pairs->end() || server_version == pairs->end() || minimap_version == pairs->end()) {
        return std::nullopt;
    }
    ConnectedInfo info;
    info.server_version = server_version->second;
    info.minimap_version = minimap_version->second;
    info.client_uid = client_uid->second;
    return info;
}

std::string ConnectedInfo::create_message_string() const {
    auto trace = create_trace("create_message_string");
    std::string text = connection_string::create_kvp(connection_string::KEY_CONNECTED_CLIENT_UID, client_uid);
    text += connection_string::create_kvp(connection_string::KEY_CONNECTED_SERVER_VERSION, server_version);
    text += connection_string::create_kvp(connection_string::KEY_CONNECTED_SERVER_MINIMAP_VERSION, minimap_version);
    trace.message(text);
    return text;
}

}  // namespace ipc_tools
