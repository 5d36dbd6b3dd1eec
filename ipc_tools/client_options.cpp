/*
 * Fills two containers from the same series of calls, so that code walking the keys in order finds
 * a registered type for each one.
 */
#include "ipc_tools/client_options.h"

#include <cstdint>
#include <typeinfo>

namespace client_options {

template <typename T>
void RegisteredClientOptions::register_option(const std::string& key) {
    types.emplace(key, std::type_index(typeid(T)));
    // The list takes a repeated key again, while emplace above keeps the first type, so each key
    // must be registered once.
    order.push_back(key);
}

RegisteredClientOptions::RegisteredClientOptions() {
    register_option<std::string>("barcode_kits");
    register_option<bool>("require_barcodes_both_ends");
    register_option<bool>("enable_trim_barcodes");
    register_option<bool>("trim_adapters");
    register_option<bool>("trim_primers");
    register_option<std::string>("align_ref");
    register_option<std::string>("bed_file");
    register_option<std::string>("minimap_opt_string");
    register_option<bool>("move_enabled");
    register_option<std::string>("barcode_list");
    register_option<bool>("pair_by_channel");
    register_option<std::uint64_t>("chunk_size");
    register_option<bool>("estimate_poly_a");
    register_option<std::string>("poly_a_config");
}

}  // namespace client_options
