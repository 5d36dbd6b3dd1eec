/*
 * Builds fixed native or Python inputs, runs them through the conversions in read_conversions.h
 * and returns what comes out as Python objects. Most functions go one way, from native data to a
 * dict. One makes the round trip from dict to Read and back, and one joins a caller's list. They
 * share only constants and a dataset builder, so calls may come in any order.
 */
#include "bindings/test_helpers.h"

#include "bindings/read_conversions.h"

#include <numeric>
#include <string>
#include <vector>

namespace py = pybind11;
using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::Metadata;

namespace apps::test_helpers {

namespace {

constexpr std::uint64_t FIXED_READ_TAG = 4294967286;
// Exceeds 32 bits (the largest such value is 4294967295), so unsigned long must be 64 bits wide
// here.
constexpr unsigned long FIXED_DURATION = 12000450138;

// raw_data holding 0 to 999, owned by the raw-signal owner, and the sequence "ACGTCGTGTT".
Read::Datasets fixed_datasets() {
    Read::Datasets datasets;
    std::vector<short> samples(1000);
    std::iota(samples.begin(), samples.end(), static_cast<short>(0));
    datasets.emplace(dataset::raw_data, make_raw_data_set(std::move(samples)));
    DataSetData sequence;
    sequence.own(std::string("ACGTCGTGTT"));
    datasets.emplace(dataset::sequence, std::move(sequence));
    return datasets;
}

}  // namespace

py::dict test_metadata_to_dict() {
    Metadata metadata;
    metadata.insert("read_id", std::string("Test read-id"));
    metadata.insert("channel", 4);
    metadata.insert("daq_scaling", 2.7f);
    metadata.insert("duration", FIXED_DURATION);
    return config_details_to_dict(metadata);
}

py::dict test_config_details_to_dict() {
    Metadata metadata;
    metadata.insert("config_name", std::string("test_config_filename.cfg"));
    metadata.insert("model_type", std::string("test_model_type"));
    metadata.insert("model_version_id", std::string("test_model_version_id"));
    metadata.insert("model_stride", 1ul);
    metadata.insert("duplex", false);
    return config_details_to_dict(metadata);
}

py::dict test_dict_to_readholder() {
    py::dict read_dict;
    read_dict["read_tag"] = py::int_(FIXED_READ_TAG);
    read_dict["read_id"] = py::str("test_read");
    read_dict["daq_offset"] = py::float_(1.5);
    // 1.5, 2.5 and 5.5 are exact in binary, so even narrowing to float would not change them.
    read_dict["daq_scaling"] = py::float_(2.5);
    read_dict["sampling_rate"] = py::float_(5.5);
    read_dict["start_time"] = py::int_(6);
    py::array_t<std::int16_t> samples(100);
    auto* first = samples.mutable_data();
    std::iota(first, first + 100, static_cast<std::int16_t>(0));
    read_dict["raw_data"] = samples;

    Read read;
    // A refused dict shows up as an empty result, not as an exception.
    if (!dict_to_readholder(read_dict, &read)) {
        return py::dict();
    }
    return readholder_to_dict(read);
}

py::dict test_readholder_to_dict() {
    Read read;
    read.set_read_tag(FIXED_READ_TAG);
    read.set_priority(Read::Priority::MEDIUM_PRIORITY);
    // Bound by reference: with a plain auto the inserts would fill a copy.
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", std::string("Test read-id"));
    metadata.insert("channel", 4);
    metadata.insert("daq_offset", 1.8f);
    metadata.insert("daq_scaling", 2.7f);
    metadata.insert("duration", FIXED_DURATION);
    read.get_datasets() = fixed_datasets();
    return readholder_to_dict(read);
}

py::dict test_datasets_to_dict() { return datasets_to_dict(fixed_datasets()); }

py::tuple test_str_list_concat(const py::list& items) {
    std::string text;
    // Converted in its own statement because argument evaluation order is unspecified: inside
    // make_tuple, text could be read before it is filled.
    const bool ok = str_list_to_std_string(items, text);
    return py::make_tuple(ok, text);
}

}  // namespace apps::test_helpers
