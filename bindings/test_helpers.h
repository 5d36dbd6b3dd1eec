#pragma once

// Module-level functions through which Python tests run the read and metadata
// conversions on fixed native inputs, without a server.

#include <pybind11/pybind11.h>

namespace apps::test_helpers {

pybind11::dict test_metadata_to_dict();
pybind11::dict test_config_details_to_dict();
pybind11::dict test_dict_to_readholder();
pybind11::dict test_readholder_to_dict();
pybind11::dict test_datasets_to_dict();
pybind11::tuple test_str_list_concat(const pybind11::list& items);

}  // namespace apps::test_helpers
