/*
 * Turns Python read dicts into native reads and finished reads back into Python dicts. On the way
 * in, dict_to_readholder looks up the keys in a table, store_read_value checks and stores the
 * values, and a bit mask tells whether the required ones were all there. On the way out,
 * completed_reads_to_list converts a read in full with readholder_to_dict, falls back to
 * partial_read_dict when that throws, and adds the SAM text last. Samples and arrays are copied in
 * both directions, so neither side depends on the other's memory afterwards. The align results
 * dtype must be registered before an alignment table is converted.
 */
#include "bindings/read_conversions.h"

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeindex>
#include <utility>

namespace py = pybind11;
using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::DataSetType;
using quarl::data_wrappers::v2::MapWrapper;
using quarl::data_wrappers::v2::Metadata;

namespace apps {

namespace {

// The keys of a read dict. The first seven are required.
enum class ReadKey {
    // The numeric values matter: dict_to_readholder uses them as bit positions and as indexes into
    // READ_KEYS. A new optional key belongs after start_time; a new required one must sit among
    // the first, with REQUIRED_KEY_COUNT raised to match.
    read_tag,
    raw_data,
    read_id,
    daq_offset,
    daq_scaling,
    sampling_rate,
    start_time,
    channel,
    mux,
    run_id,
    duration,
    sequencing_kit,
    end_reason,
};
constexpr unsigned REQUIRED_KEY_COUNT = 7;
// Bits 0 to 6 set, which is 127.
constexpr unsigned ALL_REQUIRED_KEYS = (1u << REQUIRED_KEY_COUNT) - 1;

struct ReadKeyName {
    const char* name;
    ReadKey key;
};
// Same order as ReadKey: the message about missing keys takes the name at READ_KEYS[index] for bit
// number index, so a swapped row would name the wrong key.
constexpr std::array<ReadKeyName, 13> READ_KEYS = {{
        {"read_tag", ReadKey::read_tag},
        {"raw_data", ReadKey::raw_data},
        {"read_id", ReadKey::read_id},
        {"daq_offset", ReadKey::daq_offset},
        {"daq_scaling", ReadKey::daq_scaling},
        {"sampling_rate", ReadKey::sampling_rate},
        {"start_time", ReadKey::start_time},
        {"channel", ReadKey::channel},
        {"mux", ReadKey::mux},
        {"run_id", ReadKey::run_id},
        {"duration", ReadKey::duration},
        {"sequencing_kit", ReadKey::sequencing_kit},
        {"end_reason", ReadKey::end_reason},
}};

// Compares the exact text, case included. The pointer refers to the constant table and stays
// valid; null means an unknown key, which the caller skips.
const ReadKeyName* find_read_key(const std::string& name) {
    for (const auto& entry : READ_KEYS) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

// Indexed by the numeric value of the dataset key, so the order is fixed: key 1 is "sequence".
// Keys past the end get no name and are left out of the dict.
constexpr std::array<const char*, 6> DATASET_NAMES = {"raw_data",  "sequence",       "qstring",
                                                      "movement",  "base_mod_probs", "align_results"};

constexpr std::uint64_t ALIGN_RESULTS_SIZE = sizeof(AlignResults);

// The modified-base threshold, in percent, of the SAM records of called reads.
constexpr float SAM_RECORD_THRESHOLD_PERCENT = 5.0f;

// PyLong_Check also accepts subclasses of int, so True passes as 1, while a NumPy integer scalar
// such as np.int64(5) does not pass.
bool is_int(py::handle value) { return PyLong_Check(value.ptr()); }
bool is_float(py::handle value) { return PyFloat_Check(value.ptr()); }
bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }

// The samples of a one-dimensional int16 array in their logical order, also
// for strided and reversed views.
std::vector<short> copy_samples(const py::array& array) {
    // The array must have one dimension, which the caller has checked; shape(0) and strides(0)
    // rely on it.
    const auto count = static_cast<std::size_t>(array.shape(0));
    std::vector<short> samples(count);
    const auto stride = array.strides(0);
    const auto* first = static_cast<const char*>(array.data());
    // Strides count bytes, so a stride of 2 means the samples lie next to each other and one block
    // copy will do.
    if (stride == static_cast<py::ssize_t>(sizeof(short))) {
        if (count != 0) {
            std::memcpy(samples.data(), first, count * sizeof(short));
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            // `first` is the address of logical element 0, which in a reversed view is the highest
            // one: with stride -2, sample 3 is read at first - 6. The index is made signed so that
            // the offset can be negative, and memcpy is used because a view's elements need not be
            // aligned for short.
            std::memcpy(&samples[i], first + static_cast<py::ssize_t>(i) * stride, sizeof(short));
        }
    }
    return samples;
}

// Stores one known key; false when its value is not acceptable, with what
// the value should have been in `reason`.
bool store_read_value(ReadKey key, const std::string& name, py::handle value, interfaces::ReadHolder& read,
                      std::string& reason) {
    auto& metadata = read.metadata;
    switch (key) {
        case ReadKey::read_tag: {
            // The reason is written before the checks in each case, so after a success it still
            // holds a text that means nothing; it counts only when false is returned.
            reason = "read_tag must be an int from 0 to 4294967295";
            if (!is_int(value)) {
                return false;
            }
            // Read as a signed 64-bit value first, so that -1 and 4294967296 reach the range check
            // and are refused with a reason instead of failing in a cast to 32 bits.
            const auto tag = py::cast<std::int64_t>(value);
            if (tag < 0 || tag > std::numeric_limits<std::uint32_t>::max()) {
                return false;
            }
            read.read_tag = static_cast<std::uint64_t>(tag);
            return true;
        }
        case ReadKey::raw_data: {
            reason = "raw_data must be a one-dimensional numpy array of int16";
            // Any ndarray (or subclass) whose dtype is equivalent to int16.
            if (!py::isinstance<py::array_t<std::int16_t, 0>>(value)) {
                return false;
            }
            const auto array = py::reinterpret_borrow<py::array>(value);
            if (array.ndim() != 1) {
                return false;
            }
            // The read gets its own copy of the samples, so Python may change or free the array
            // afterwards.
            read.datasets.emplace(dataset::raw_data, make_raw_data_set(copy_samples(array)));
            return true;
        }
        case ReadKey::read_id: {
            reason = "read_id must be a str that is not empty";
            if (!is_str(value)) {
                return false;
            }
            auto text = py::cast<std::string>(value);
            if (text.empty()) {
                return false;
            }
            metadata.insert(name, text);
            return true;
        }
        case ReadKey::daq_offset:
        case ReadKey::daq_scaling:
        case ReadKey::sampling_rate:
            reason = name + " must be a float";
            if (!is_float(value)) {
                return false;
            }
            // Stored in single precision, so a Python float is rounded to the nearest one: 0.1
            // comes back as 0.10000000149011612.
            metadata.insert(name, static_cast<float>(PyFloat_AsDouble(value.ptr())));
            return true;
        case ReadKey::start_time:
        case ReadKey::duration:
            reason = name + " must be an int";
            if (!is_int(value)) {
                return false;
            }
            // A negative int passes the type check but does not fit unsigned long, so the cast
            // raises instead of returning false.
            metadata.insert(name, py::cast<unsigned long>(value));
            return true;
        case ReadKey::channel:
            reason = "channel must be an int";
            if (!is_int(value)) {
                return false;
            }
            metadata.insert(name, py::cast<int>(value));
            return true;
        case ReadKey::mux:
            reason = "mux must be an int";
            if (!is_int(value)) {
                return false;
            }
            // The signed value's bits: -1 is stored as 4294967295.
            metadata.insert(name, static_cast<unsigned int>(py::cast<int>(value)));
            return true;
        case ReadKey::run_id:
        case ReadKey::sequencing_kit:
        case ReadKey::end_reason:
            reason = name + " must be a str";
            if (!is_str(value)) {
                return false;
            }
            // Unlike read_id, these texts may be empty.
            metadata.insert(name, py::cast<std::string>(value));
            return true;
    }
    reason = "unknown key " + name;
    return false;
}

// T must be the type the key reports. The check turns a mismatch or a null pointer into an
// exception instead of a bad dereference. The result is a reference, so use it while the metadata
// is alive and unchanged.
template <typename T>
const T& stored_value(const Metadata& metadata, const std::string& key) {
    T* value = nullptr;
    if (!metadata.extract(key, value) || value == nullptr) {
        throw std::runtime_error("Metadata value of key '" + key + "' changed type while it was read.");
    }
    return *value;
}

bool needs_sam_record(const Read& read) {
    return read.has_alignment_data() || read.get_datasets().count(dataset::base_mod_probs) != 0;
}

// The SAM lines of a read joined by "\n".
std::string sam_record(const Read& read) {
    std::string joined;
    // A flag rather than a test for an empty `joined`: if the first line is empty, the second must
    // still be preceded by a newline.
    bool first = true;
    for (const auto& line : read.extract_sam_and_bed_lines(SAM_RECORD_THRESHOLD_PERCENT)) {
        if (!first) {
            joined += '\n';
        }
        joined += line.sam_line;
        first = false;
    }
    return joined;
}

// Call it only inside a catch block: the bare throw raises the current exception again to find its
// type, and with none in flight it would end the process. An exception that matches neither
// handler goes on to the caller.
std::string describe_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        return error.what();
    } catch (const std::exception& error) {
        return error.what();
    }
}

// What can be converted of a read whose full conversion failed: the tags and
// priority, then every metadata entry and dataset that converts on its own.
py::dict partial_read_dict(Read& read) {
    py::dict result;
    result["read_tag"] = py::int_(read.get_read_tag());
    result["sub_tag"] = py::int_(read.get_sub_tag());
    result["priority"] = py::cast(read.get_priority());
    py::dict metadata;
    const auto& read_metadata = read.get_metadata();
    for (const auto& key : read_metadata.get_keys()) {
        try {
            // Writes straight into the shared dict, so an entry that throws, such as a text that
            // is not valid UTF-8, leaves those already stored in place. The error is dropped here
            // because completed_reads_to_list has already recorded why the full conversion failed.
            metadata_value_to_object(metadata, read_metadata, key);
        } catch (py::error_already_set&) {
        } catch (const std::exception&) {
        }
    }
    result["metadata"] = metadata;
    py::dict datasets;
    for (const auto& [key, data_set] : read.get_datasets()) {
        // A map with one entry lets datasets_to_dict do the naming and conversion, while a failure
        // costs just this dataset. The copy into it is inside the try because it can throw too.
        Read::Datasets single;
        try {
            single.emplace(key, data_set);
            for (auto item : datasets_to_dict(single)) {
                datasets[item.first] = item.second;
            }
        } catch (py::error_already_set&) {
        } catch (const std::exception&) {
        }
    }
    result["datasets"] = datasets;
    return result;
}

}  // namespace

void register_align_results_dtype() {
    // The member names become the NumPy field names that Python code sees. Until this has run,
    // dtype::of<AlignResults>() in dataset_to_array throws.
    PYBIND11_NUMPY_DTYPE(AlignResults, genome, direction, genome_start, genome_end, strand_start, strand_end,
                         num_events, num_insertions, num_deletions, num_aligned, num_correct, coverage, identity,
                         accuracy, score, bed_hits, mapping_quality, secondary_alignment, supplementary_alignment);
}

DataSetData make_raw_data_set(std::vector<short> samples) {
    DataSetData data_set;
    auto owner = std::make_unique<RawSignalOwner>(std::move(samples));
    data_set.type = DataSetType::int16;
    data_set.element_size = sizeof(short);
    // Count and pointer are taken before the owner is moved away, since `owner` is null after
    // that. The pointer stays valid because the move hands over the heap object without relocating
    // it.
    data_set.count = owner->value.size();
    data_set.data = owner->data_ptr();
    data_set.owner = std::move(owner);
    return data_set;
}

bool dict_to_readholder(const py::dict& read_dict, Read* read, std::string* reason) {
    return dict_to_readholder(read_dict, read->get_readholder(), reason);
}

// Stops at the first bad value in the dict's order. What was stored before it stays in `read`, so
// after false or an exception the read is half filled and must not be used.
bool dict_to_readholder(const py::dict& read_dict, interfaces::ReadHolder& read, std::string* reason) {
    std::string why;
    // Moves the text out, so it is called just once, as the return value. On success `reason` is
    // left untouched.
    const auto refuse = [&why, reason]() {
        if (reason != nullptr) {
            *reason = std::move(why);
        }
        return false;
    };
    if (read_dict.empty()) {
        why = "the read dict is empty";
        return refuse();
    }
    // One bit per required key: a key given twice (a str and a bytes key of
    // the same text) still counts once.
    unsigned required_seen = 0;
    for (const auto& item : read_dict) {
        const auto name = py::cast<std::string>(item.first);
        const auto* known = find_read_key(name);
        if (known == nullptr) {
            continue;
        }
        if (!store_read_value(known->key, name, item.second, read, why)) {
            return refuse();
        }
        const auto index = static_cast<unsigned>(known->key);
        // Optional keys set no bit. read_tag sets bit 0 (1) and start_time bit 6 (64).
        if (index < REQUIRED_KEY_COUNT) {
            required_seen |= 1u << index;
        }
    }
    if (required_seen != ALL_REQUIRED_KEYS) {
        // Assigned, not appended, because `why` still holds the text of the last key stored.
        // Example: without daq_offset (bit 3) and start_time (bit 6) the mask is 127 - 8 - 64 =
        // 55, and the message ends in " daq_offset start_time".
        why = "required keys missing:";
        for (unsigned index = 0; index < REQUIRED_KEY_COUNT; ++index) {
            if ((required_seen & (1u << index)) == 0) {
                why += std::string(" ") + READ_KEYS[index].name;
            }
        }
        return refuse();
    }
    return true;
}

// All or nothing: one metadata entry or dataset that throws loses the whole dict, and
// completed_reads_to_list then builds a partial one.
py::dict readholder_to_dict(Read& read) {
    py::dict result;
    result["read_tag"] = py::int_(read.get_read_tag());
    result["sub_tag"] = py::int_(read.get_sub_tag());
    result["priority"] = py::cast(read.get_priority());
    result["metadata"] = config_details_to_dict(read.get_metadata());
    result["datasets"] = datasets_to_dict(read.get_datasets());
    return result;
}

py::dict datasets_to_dict(const Read::Datasets& datasets) {
    py::dict result;
    for (const auto& [key, data_set] : datasets) {
        const auto index = static_cast<std::int32_t>(key);
        if (index < 0 || index >= static_cast<std::int32_t>(DATASET_NAMES.size())) {
            continue;
        }
        if (data_set.type == DataSetType::string) {
            const auto& text = data_set.view_string();
            // The size is passed along, so a text with a zero byte in it is not cut short. The
            // bytes must be valid UTF-8, or py::str throws.
            result[DATASET_NAMES[index]] = py::str(text.data(), text.size());
        } else {
            result[DATASET_NAMES[index]] = dataset_to_array(data_set);
        }
    }
    return result;
}

// Picks dtype, expected element size and shape from the dataset's type, checks them against what
// the dataset says of itself, then copies. The checks must come before the copy, whose length is
// taken from the dataset and not from the array.
py::array dataset_to_array(const DataSetData& data_set) {
    py::dtype dtype;
    std::vector<py::ssize_t> shape;
    std::uint64_t required_size = 0;
    const auto type_number = static_cast<std::int32_t>(data_set.type);
    if (quarl::data_wrappers::v2::is_numeric(data_set.type)) {
        // Indexed by the type's number, like DATA_SET_TYPE_SIZES, so both must follow the order of
        // the numeric DataSetType values. Built once, on the first numeric dataset.
        static const std::array<py::dtype, 10> NUMERIC_DTYPES = {
                py::dtype::of<std::int8_t>(),  py::dtype::of<std::int16_t>(),  py::dtype::of<std::int32_t>(),
                py::dtype::of<std::int64_t>(), py::dtype::of<std::uint8_t>(),  py::dtype::of<std::uint16_t>(),
                py::dtype::of<std::uint32_t>(), py::dtype::of<std::uint64_t>(), py::dtype::of<float>(),
                py::dtype::of<double>()};
        dtype = NUMERIC_DTYPES[type_number];
        required_size = quarl::data_wrappers::v2::DATA_SET_TYPE_SIZES[type_number];
        // Non-zero rows mean a matrix: rows 3 and cols 4 give shape (3, 4) and need a count of 12.
        // With rows 0 the array is flat, with `count` elements.
        if (data_set.rows != 0) {
            shape = {static_cast<py::ssize_t>(data_set.rows), static_cast<py::ssize_t>(data_set.cols)};
        } else {
            shape = {static_cast<py::ssize_t>(data_set.count)};
        }
    } else if (data_set.type == DataSetType::table && !data_set.fields.empty() &&
               data_set.fields.front().name == "Genome") {
        // A table is taken for alignment results by the name of its first column alone; the size
        // check below then demands rows of 320 bytes.
        dtype = py::dtype::of<AlignResults>();
        required_size = ALIGN_RESULTS_SIZE;
        shape = {static_cast<py::ssize_t>(data_set.count)};
    } else {
        // Any other type, including other tables, gives an empty float64 array and returns before
        // the checks, so it does not throw.
        return py::array_t<double>(0);
    }
    // The array is allocated by the dtype's size but filled by element_size: a larger element
    // would write past its end, and a smaller one would leave part of it unset.
    if (data_set.element_size != required_size) {
        throw std::runtime_error("Python data type size (" + std::to_string(required_size) + ") for DataType " +
                                 std::to_string(type_number) + " does not match input data size (" +
                                 std::to_string(data_set.element_size) + ")");
    }
    // The copy below fills the array exactly; a shape that disagrees with the
    // element count, or a count without data, would read past what the dataset holds.
    if ((data_set.rows != 0 && data_set.rows * data_set.cols != data_set.count) ||
        (data_set.count != 0 && data_set.data == nullptr)) {
        throw std::runtime_error("Dataset of DataType " + std::to_string(type_number) +
                                 " holds no data for its shape.");
    }
    py::array array(dtype, shape);
    // An empty dataset may have a null data pointer, which memcpy must not be given.
    if (data_set.count != 0) {
        std::memcpy(array.mutable_data(), data_set.data, data_set.count * data_set.element_size);
    }
    return array;
}

py::dict config_details_to_dict(const Metadata& metadata) {
    py::dict result;
    for (const auto& key : metadata.get_keys()) {
        metadata_value_to_object(result, metadata, key);
    }
    return result;
}

// Compares exact types, with no conversion between them, because stored_value must ask for the
// very type that is stored. An unmatched type adds nothing to the dict and raises no error.
void metadata_value_to_object(py::dict& dict, const Metadata& metadata, const MapWrapper::Key& key) {
    const auto& name = key.name;
    const auto type = key.type;
    const py::str key_object(name.data(), name.size());
    if (type == typeid(bool)) {
        dict[key_object] = py::bool_(stored_value<bool>(metadata, name));
    } else if (type == typeid(signed char)) {
        dict[key_object] = py::int_(stored_value<signed char>(metadata, name));
    } else if (type == typeid(unsigned char)) {
        dict[key_object] = py::int_(stored_value<unsigned char>(metadata, name));
    } else if (type == typeid(short)) {
        dict[key_object] = py::int_(stored_value<short>(metadata, name));
    } else if (type == typeid(unsigned short)) {
        dict[key_object] = py::int_(stored_value<unsigned short>(metadata, name));
    } else if (type == typeid(int)) {
        dict[key_object] = py::int_(stored_value<int>(metadata, name));
    } else if (type == typeid(unsigned int)) {
        // A mux given as -1 comes back here as 4294967295.
        dict[key_object] = py::int_(stored_value<unsigned int>(metadata, name));
    } else if (type == typeid(long)) {
        dict[key_object] = py::int_(stored_value<long>(metadata, name));
    } else if (type == typeid(unsigned long)) {
        dict[key_object] = py::int_(stored_value<unsigned long>(metadata, name));
    } else if (type == typeid(float)) {
        dict[key_object] = py::float_(static_cast<double>(stored_value<float>(metadata, name)));
    } else if (type == typeid(double)) {
        dict[key_object] = py::float_(stored_value<double>(metadata, name));
    } else if (type == typeid(std::string)) {
        const auto& text = stored_value<std::string>(metadata, name);
        dict[key_object] = py::str(text.data(), text.size());
    }
}

bool str_list_to_std_string(const py::list& items, std::string& out) {
    for (const auto& item : items) {
        if (!is_str(item)) {
            return false;
        }
        const auto text = py::cast<std::string>(item);
        // Tests the text so far, not the position in the list: "a", "b" added to "x" give "x a b",
        // and an empty first item adds no space when `out` is empty. Items are not quoted, so a
        // space inside one looks like a separator.
        if (!out.empty()) {
            out += ' ';
        }
        out += text;
    }
    return true;
}

py::list completed_reads_to_list(std::vector<std::vector<Read>>& groups, std::vector<std::string>& failures) {
    py::list result;
    for (auto& group : groups) {
        py::list converted;
        for (auto& read : group) {
            py::dict read_dict;
            try {
                read_dict = readholder_to_dict(read);
            } catch (...) {
                // Must stay inside the handler, since describe_current_exception needs the
                // exception in flight. read_dict is still the empty dict at this point, because
                // the assignment never took place.
                failures.push_back("read_tag " + std::to_string(read.get_read_tag()) +
                                   " could not be converted in full: " + describe_current_exception());
                read_dict = partial_read_dict(read);
            }
            if (needs_sam_record(read)) {
                try {
                    // This is the same dict object that read_dict holds, not a copy, so the key
                    // set next shows up in the result. It works for a partial dict too, which also
                    // has "metadata".
                    py::dict metadata = read_dict["metadata"];
                    metadata["alignment_sam_record"] = py::str(sam_record(read));
                } catch (...) {
                    // The read keeps everything else it has. One read can add two entries to
                    // `failures`, one for its conversion and one for its SAM text.
                    failures.push_back("read_tag " + std::to_string(read.get_read_tag()) +
                                       " has no alignment_sam_record: " + describe_current_exception());
                }
            }
            converted.append(std::move(read_dict));
        }
        // An empty group still adds an empty list, so positions in the result match those in
        // `groups`.
        result.append(std::move(converted));
    }
    return result;
}

}  // namespace apps
