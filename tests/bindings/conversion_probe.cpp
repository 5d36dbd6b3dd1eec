// trellumpy_probe: a test-only Python module that runs the read conversions of
// trellumpy on inputs the tests choose. It shares their sources with the
// module and is never imported together with it (both register the same types).

#include "apps/read.h"
#include "bindings/read_conversions.h"
#include "interfaces/read_alignment_helper.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::DataSetType;
using quarl::data_wrappers::v2::Field;
using quarl::data_wrappers::v2::Metadata;

namespace {

// A dataset over a copy of `bytes`; `first_field` names the one table field.
DataSetData make_data_set(int type, std::uint64_t element_size, std::uint64_t count, std::uint64_t rows,
                          std::uint64_t cols, const py::bytes& bytes, const std::optional<std::string>& first_field) {
    // The cast copies every byte of the Python object, zero bytes included, so the dataset built
    // below does not depend on the lifetime of `bytes`.
    const auto text = static_cast<std::string>(bytes);
    DataSetData data_set;
    auto owner = std::make_unique<DataSetData::OwnerType<std::vector<std::uint8_t>>>(
            std::vector<std::uint8_t>(text.begin(), text.end()));
    // The pointer is taken before the next line empties `owner`. Moving a unique_ptr leaves the
    // object it holds where it is, so `data` still fits after the move.
    data_set.data = owner->data_ptr();
    data_set.owner = std::move(owner);
    // The type and the four sizes are stored as passed, with no check against the length of
    // `bytes`; a test that wants a consistent dataset must pass numbers that match.
    data_set.type = static_cast<DataSetType>(type);
    data_set.element_size = element_size;
    data_set.count = count;
    data_set.rows = rows;
    data_set.cols = cols;
    if (first_field) {
        data_set.fields.push_back(Field{*first_field, DataSetType::char_array, 253, 0});
    }
    return data_set;
}

// An alignment table as the engine builds it, one row per genome name, each
// row's numbers derived from its index.
DataSetData alignment_data_set(const std::vector<std::string>& genomes) {
    // The table gets its full row count here, so each row index used in the loop is within it.
    auto table = interfaces::ReadAlignmentHelper::create_alignment_table(genomes.size());
    // The order matters: one counter runs along these twelve names. Row 0 gets GenomeStart 1 up to
    // MappingQuality 12, row 1 gets 101 to 112. Moving a name changes the numbers that later
    // columns hold.
    const char* int_columns[] = {"GenomeStart", "GenomeEnd",     "StrandStart", "StrandEnd",     "NumEvents",
                                 "NumInsertions", "NumDeletions", "NumAligned", "NumCorrect",    "StrandScore",
                                 "BedHits",      "MappingQuality"};
    for (std::uint64_t row = 0; row < genomes.size(); ++row) {
        interfaces::ReadAlignmentHelper::write_genome(table, row, genomes[row]);
        table.view_field<std::int8_t>("Direction")[row] = row % 2 == 0 ? '+' : '-';
        int value = static_cast<int>(row) * 100;
        for (const char* column : int_columns) {
            table.view_field<std::int32_t>(column)[row] = ++value;
        }
        // Quarters are exact in binary floating point, so row 1 holds exactly 1.25, 1.5 and 1.75
        // and can be compared without a tolerance.
        table.view_field<float>("Coverage")[row] = 0.25f + row;
        table.view_field<float>("Identity")[row] = 0.5f + row;
        table.view_field<float>("Accuracy")[row] = 0.75f + row;
        // The two flags are opposites in each row (0 and 1 in row 0, 1 and 0 in row 1), so a
        // mix-up of the columns shows.
        table.view_field<std::uint8_t>("IsSecondary")[row] = row % 2;
        table.view_field<std::uint8_t>("IsSupplementary")[row] = 1 - row % 2;
    }
    DataSetData data_set;
    data_set.own(std::move(table));
    return data_set;
}

}  // namespace

PYBIND11_MODULE(trellumpy_probe, m) {
    // Runs at import, before a test can call any of the conversions defined below.
    apps::register_align_results_dtype();
    // pybind11 can pass a Priority to or from Python only once the enum is registered.
    py::enum_<apps::Read::Priority>(m, "read_priority")
            .value("high_priority", apps::Read::Priority::HIGH_PRIORITY)
            .value("medium_priority", apps::Read::Priority::MEDIUM_PRIORITY)
            .value("low_priority", apps::Read::Priority::LOW_PRIORITY);

    // (ok, read dict of what was stored, raw_data element size or None).
    m.def("fill_read", [](const py::dict& read_dict) {
        apps::Read read;
        const bool ok = apps::dict_to_readholder(read_dict, &read);
        py::object raw_size = py::none();
        const auto& datasets = read.get_datasets();
        const auto raw = datasets.find(dataset::raw_data);
        if (raw != datasets.end()) {
            // Five numbers in this order: type, element size, count, rows, cols. The object stays
            // None when the read holds no raw_data.
            raw_size = py::make_tuple(static_cast<int>(raw->second.type), raw->second.element_size,
                                      raw->second.count, raw->second.rows, raw->second.cols);
        }
        // The read is converted back even when `ok` is false, so a test can see what a refused
        // dict left behind.
        return py::make_tuple(ok, apps::readholder_to_dict(read), raw_size);
    });
    m.def("dataset_to_array", [](int type, std::uint64_t element_size, std::uint64_t count, std::uint64_t rows,
                                 std::uint64_t cols, const py::bytes& bytes, std::optional<std::string> first_field) {
        return apps::dataset_to_array(make_data_set(type, element_size, count, rows, cols, bytes, first_field));
    });
    // Datasets under the given keys: odd keys hold a text, even keys int16 samples 0, 1, 2.
    m.def("datasets_to_dict", [](const std::vector<int>& keys) {
        apps::Read::Datasets datasets;
        for (int key : keys) {
            // In C++ the remainder of a negative odd number is -1, so a key of -3 would take the
            // sample branch; key 3 holds "text of 3".
            if (key % 2 == 1) {
                DataSetData text;
                text.own(std::string("text of ") + std::to_string(key));
                datasets.emplace(static_cast<dataset>(key), std::move(text));
            } else {
                datasets.emplace(static_cast<dataset>(key), apps::make_raw_data_set({0, 1, 2}));
            }
        }
        return apps::datasets_to_dict(datasets);
    });
    // Takes bytes and not str, so that a test can also pass text that is not valid UTF-8.
    m.def("text_dataset_to_dict", [](const py::bytes& bytes) {
        apps::Read::Datasets datasets;
        DataSetData text;
        text.own(static_cast<std::string>(bytes));
        datasets.emplace(dataset::sequence, std::move(text));
        return apps::datasets_to_dict(datasets);
    });
    m.def("alignment_array", [](const std::vector<std::string>& genomes) {
        return apps::dataset_to_array(alignment_data_set(genomes));
    });
    // One entry of every value type a metadata map holds, in key order.
    m.def("metadata_of_every_type", []() {
        Metadata metadata;
        metadata.insert("a_bool", true);
        // The casts pick the stored type, since a bare -8 would be an int. Each unsigned value
        // lies above the maximum of the signed type of its width: 200 read as int8 would come out
        // as -56, 65000 read as int16 as -536.
        metadata.insert("b_int8", static_cast<signed char>(-8));
        metadata.insert("c_uint8", static_cast<unsigned char>(200));
        metadata.insert("d_int16", static_cast<short>(-16000));
        metadata.insert("e_uint16", static_cast<unsigned short>(65000));
        metadata.insert("f_int32", -2000000000);
        metadata.insert("g_uint32", 4000000000u);
        metadata.insert("h_int64", -9000000000000000000l);
        metadata.insert("i_uint64", 18000000000000000000ul);
        // The same decimal in both widths tells them apart: 0.1f widened to a Python float is
        // about 0.10000000149, not 0.1.
        metadata.insert("j_float32", 0.1f);
        metadata.insert("k_float64", 0.1);
        // The last two bytes are the UTF-8 form of one accented letter, so five bytes become a
        // four-character str.
        metadata.insert("l_text", std::string("caf\xc3\xa9"));
        return apps::config_details_to_dict(metadata);
    });
    m.def("metadata_text_to_dict", [](const py::bytes& bytes) {
        Metadata metadata;
        metadata.insert("text", static_cast<std::string>(bytes));
        return apps::config_details_to_dict(metadata);
    });
    // Three finished reads: one that converts, one with a metadata text that is
    // not UTF-8, one with modified-base probabilities but no sequence to render.
    m.def("completed_reads_with_faults", []() {
        std::vector<std::vector<apps::Read>> groups(3);
        for (std::uint64_t tag = 1; tag <= 3; ++tag) {
            groups[tag - 1].emplace_back();
            groups[tag - 1].back().set_read_tag(tag);
        }
        // The references taken from here on stay valid because no group grows after the loop
        // above.
        auto& good = groups[0].back();
        good.get_metadata().insert("read_id", std::string("good"));
        DataSetData sequence;
        sequence.own(std::string("ACGT"));
        good.get_datasets().emplace(dataset::sequence, std::move(sequence));
        auto& not_utf8 = groups[1].back();
        // The byte 0xff never occurs in valid UTF-8. The entry beside it and the datasets below
        // are ordinary, so the read has one bad text among good content.
        not_utf8.get_metadata().insert("bad", std::string("\xff"));
        not_utf8.get_metadata().insert("good", 5);
        DataSetData other_sequence;
        other_sequence.own(std::string("AC"));
        not_utf8.get_datasets().emplace(dataset::sequence, std::move(other_sequence));
        not_utf8.get_datasets().emplace(dataset::raw_data, apps::make_raw_data_set({1, 2}));
        auto& no_sequence = groups[2].back();
        DataSetData probabilities;
        // Ten values of 200, matching the 2 by 5 shape.
        probabilities.own(std::vector<std::uint8_t>(10, 200), 2, 5);
        no_sequence.get_datasets().emplace(dataset::base_mod_probs, std::move(probabilities));
        std::vector<std::string> failures;
        // `failures` goes in empty and is handed back beside the list, so a test can check both
        // results of one call.
        auto result = apps::completed_reads_to_list(groups, failures);
        return py::make_tuple(result, failures);
    });
    // `out` is a copy, as a Python str cannot be changed in place, so it is returned with the
    // result. Its starting text lets a test see what the call does with earlier content, also when
    // it returns false.
    m.def("str_list_to_std_string", [](const py::list& items, std::string out) {
        const bool ok = apps::str_list_to_std_string(items, out);
        return py::make_tuple(ok, out);
    });
}
