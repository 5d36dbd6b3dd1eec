// The module trellumpy: the NumPy record of alignment results, the class
// Trellum with its enumerations, and the module-level test functions.

#include "apps/read.h"
#include "apps/results.h"
#include "bindings/read_conversions.h"
#include "bindings/test_helpers.h"
#include "bindings/trellum_py.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace {

void define_enumerations(py::class_<apps::TrellumPy, std::unique_ptr<apps::TrellumPy>>& trellum) {
    py::enum_<apps::ConnectionStatus>(trellum, "status")
            .value("disconnected", apps::ConnectionStatus::disconnected)
            .value("preparing_connection", apps::ConnectionStatus::preparing_connection)
            .value("loading_config", apps::ConnectionStatus::loading_config)
            .value("loading_alignment_index", apps::ConnectionStatus::loading_alignment_index)
            .value("loading_bed_file", apps::ConnectionStatus::loading_bed_file)
            .value("connecting", apps::ConnectionStatus::connecting)
            .value("connected", apps::ConnectionStatus::connected)
            .value("error_state", apps::ConnectionStatus::error)
            .export_values();
    py::enum_<apps::Result>(trellum, "result")
            .value("success", apps::Result::success)
            .value("no_connection", apps::Result::no_connection)
            .value("already_connected", apps::Result::already_connected)
            .value("not_ready", apps::Result::not_ready)
            .value("timed_out", apps::Result::timed_out)
            .value("invalid_response", apps::Result::invalid_response)
            .value("basecall_config_unavailable", apps::Result::basecall_config_unavailable)
            .value("barcode_kit_unavailable", apps::Result::barcode_kit_unavailable)
            .value("align_index_unavailable", apps::Result::align_index_unavailable)
            .value("bed_file_unavailable", apps::Result::bed_file_unavailable)
            .value("file_load_timeout", apps::Result::file_load_timeout)
            .value("failed", apps::Result::failed)
            .value("bad_request", apps::Result::bad_request)
            .value("bad_reply", apps::Result::bad_reply)
            .value("invalid_aligner_options", apps::Result::invalid_aligner_options)
            .export_values();
    py::enum_<apps::PassReadResult>(trellum, "pass_read_result")
            .value("read_accepted", apps::PassReadResult::success)
            .value("not_accepting_reads", apps::PassReadResult::not_accepting_reads)
            .value("queue_full", apps::PassReadResult::queue_full)
            .value("bad_read", apps::PassReadResult::bad_read)
            .export_values();
    py::enum_<apps::Read::Priority>(trellum, "read_priority")
            .value("high_priority", apps::Read::Priority::HIGH_PRIORITY)
            .value("medium_priority", apps::Read::Priority::MEDIUM_PRIORITY)
            .value("low_priority", apps::Read::Priority::LOW_PRIORITY)
            .export_values();
}

void define_test_functions(py::module_& m) {
    namespace helpers = apps::test_helpers;
    m.def("test_metadata_to_dict", &helpers::test_metadata_to_dict,
          "Helper function for use in testing the conversion of Metadata to dict.");
    m.def("test_datasets_to_dict", &helpers::test_datasets_to_dict,
          "Helper function for use in testing the conversion of a DatasetMap to dict.");
    m.def("test_dict_to_readholder", &helpers::test_dict_to_readholder,
          "Helper function for use in testing the conversion of a dict to ReadHolder.");
    m.def("test_readholder_to_dict", &helpers::test_readholder_to_dict,
          "Helper function for use in testing the conversion of a ReadHolder to dict.");
    m.def("test_str_list_concat", &helpers::test_str_list_concat,
          "Helper function for use in testing the joining of a list of str into one text.");
    m.def("test_config_details_to_dict", &helpers::test_config_details_to_dict,
          "Helper function for use in testing the conversion of configuration details to dict.");
}

}  // namespace

PYBIND11_MODULE(trellumpy, m) {
    apps::register_align_results_dtype();
    py::class_<apps::TrellumPy, std::unique_ptr<apps::TrellumPy>> trellum(m, "Trellum");
    define_enumerations(trellum);
    define_test_functions(m);
}
