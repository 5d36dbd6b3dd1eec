#pragma once

// The client options that the connection handshake may carry, in registration
// order, with the value type each is registered under. Built afresh wherever it
// is needed; the Python module builds its own copy of this table.

#include <list>
#include <map>
#include <string>
#include <typeindex>

namespace client_options {

class RegisteredClientOptions {
public:
    // The fourteen options, from barcode_kits to poly_a_config.
    RegisteredClientOptions();

    // Option key -> the type its value is registered under.
    std::map<std::string, std::type_index> types;
    // Option keys in registration order.
    std::list<std::string> order;

private:
    template <typename T>
    void register_option(const std::string& key);
};

}  // namespace client_options
