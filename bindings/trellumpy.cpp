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
#include <string>

namespace py = pybind11;

namespace {

namespace docs {

// PYBIND11_MODULE installs this text as the module's docstring. In a raw string every character
// between the delimiters counts, line breaks and indentation included, so the text starts right
// after the opening delimiter to keep help() from beginning with a blank line, and quotes need no
// escaping.
constexpr const char* MODULE = R"doc(Stream sequencing reads to a basecall server and collect the called reads.

The class Trellum is a client of one server: set its parameters, connect, pass reads (dicts
holding NumPy arrays of raw samples), collect the called reads and finish. The static methods
query a server without a client. A read or a parameter that the module refuses is named, with
the reason, in a RuntimeWarning.
)doc";

// This goes to the py::class_ constructor and becomes Trellum.__doc__. The constructor's own
// parameters are documented in INIT, which is attached to __init__.
constexpr const char* CLASS = R"doc(A client of a basecall server: one to a hundred connections to one server, all with one
configuration and one set of parameters.

Reads go to the connections in turn; connect, finish and disconnect act on all of them and
answer the worst of their results. Every method may be called from any thread. On the main
thread, Ctrl-C interrupts the methods that wait (connect, finish, pass_read, pass_reads and
the static queries) with KeyboardInterrupt.
)doc";

// The two bars stay even when a part is empty: a canonical model with neither modified bases nor
// duplex is written "model||". The range of num_threads is not checked by the binding; the
// TrellumPy constructor throws std::runtime_error, which Python sees as RuntimeError. The default
// of 1 is set in define_methods.
constexpr const char* INIT = R"doc(Make a client of a basecall server. It does not connect: set the parameters, then call
connect.

:param address: Address of the server, for example "localhost:5555" or "ipc:///tmp/server".
:param config: The basecall configuration to load: a configuration file name, or a model set
    written as the canonical basecall model, "|", a comma-separated list of zero or more
    modified-base models, "|", and an optional duplex model.
:param num_threads: The number of internal workers (connections) talking to the server, 1 to 100.
)doc";

// Units differ from key to key: server_file_load_timeout and reconnect_timeout are in seconds, the
// other time-outs in ms. The defaults here are plain text that nothing in this function table
// checks, so a change to a default has to be made here by hand as well. Because a client in error
// also counts as not disconnected, parameters can be changed after a failure only once disconnect
// has been called.
constexpr const char* SET_PARAMS = R"doc(Set the connection parameters from a dict.

:param params: A dict of parameters. The accepted keys, with their types and defaults:

    * client_name (str): a name for the client, as the server logs it. Default empty.
    * query_timeout (int): reply time-out of every request, in ms. Default 2000.
    * server_file_load_timeout (int): wait for files loaded on the server, in s. Default 180.
    * pass_read_timeout (int): wait of pass_read when its own wait is 0, in ms. Default 0.
    * connection_timeout (int): time-out interval sent when connecting, in ms. Default 15000.
    * reconnect_timeout (int): how long to try to reconnect after a lost connection, in s. Default 300.
    * max_message_size (int): samples in one message to the server. Default 256000.
    * max_reads_queued (int): reads the client queues before pass_read finds it full. Default 20.
    * max_server_read_failures (int): resubmissions of a read after reconnections. Default 10.
    * priority (read_priority): priority of the client's reads. Default medium_priority.
    * move_enabled (bool): return move tables. Default False.
    * barcode_kits (str or list of str): barcode kits to detect. Default none.
    * require_barcodes_both_ends (bool): a barcode must be found at both ends. Default False.
    * enable_trim_barcodes (bool): trim barcodes. Default False.
    * trim_adapters (bool): trim adapters. Default False.
    * trim_primers (bool): trim primers. Default False.
    * align_ref (str): the alignment reference to align against. Default none.
    * bed_file (str): a BED file of regions of interest. Default none.
    * barcode_list (str): barcodes to look for. Default all of the kits.
    * pair_by_channel (bool): pair duplex reads by channel. Default False.
    * chunk_size (int): samples in one basecalling chunk. Default the configuration's.
    * estimate_poly_a (bool): estimate poly(A) tail lengths. Default False.
    * poly_a_config (str): a poly(A) configuration file. Default none.

    A text option also takes None (the empty text) or UTF-8 bytes. A bool option takes a bool
    (or a NumPy bool) only; an integer option takes an int (or a NumPy integer) in its range,
    never a bool, float, Decimal or Fraction, even an integral one.
:return: result.success, result.already_connected (a client is connected or in its error
    state, nothing was changed) or result.failed (a key or value was not accepted, nothing was
    changed). Each key or value not accepted is named, with the reason, in a RuntimeWarning:
    "set_params refused, nothing was changed: parameter '<key>' <reason>".
)doc";

// With several connections an error in any one of them decides the answer; without an error it is
// the first connection's status that is returned. error_state is the Python spelling of
// ConnectionStatus::error, given in define_enumerations.
constexpr const char* GET_STATUS = R"doc(Get the status of the client.

:return: A status member, for example status.connected, status.disconnected or status.error_state.
)doc";

// With several connections in error the text has one line for each of them, so a caller should not
// take it for a single line.
constexpr const char* GET_ERROR_MESSAGE = R"doc(Get the current error message, if any.

:return: The error message, or an empty str when there is no error.
)doc";

constexpr const char* GET_INTERNAL_STATE = R"doc(For diagnostics only: describe the client's internal state.

:return: A text describing the internal state of the client.
)doc";

constexpr const char* CONNECT = R"doc(Connect to the server.

:return: result.success, result.failed, result.already_connected, result.timed_out,
    result.invalid_response, result.basecall_config_unavailable, result.barcode_kit_unavailable,
    result.align_index_unavailable or result.bed_file_unavailable. Every result but success puts
    the object into its error state.
)doc";

constexpr const char* GET_ADDRESS = R"doc(Get the address the object was constructed with.

:return: The server address.
)doc";

// define_methods attaches this one text to both pass_read and pass_reads; the latter takes a list
// of such dicts and refuses the whole list if one item is bad. Example for the wait: with
// pass_read_timeout set to 500, a wait_duration_ms of 0 waits up to 500 ms and one of 200 waits up
// to 200 ms; with the parameter at its default of 0, a wait of 0 returns at once. A negative wait
// raises ValueError.
constexpr const char* PASS_READ = R"doc(Pass reads to the server.

:param wait_duration_ms: 0 does not block (the pass_read_timeout parameter applies); otherwise
    wait up to this many ms for room in a full input queue.

A read is a dict with these keys:

    * read_tag (int): 32-bit non-negative, unique per client.
    * raw_data (numpy.ndarray): one-dimensional int16 array of samples.
    * read_id (str): not empty.
    * daq_offset (float)
    * daq_scaling (float)
    * start_time (int): unsigned 64-bit, in samples.
    * sampling_rate (float)

Optional keys: channel (int), mux (int), run_id (str), sequencing_kit (str), end_reason (str).
Duplex calling needs channel, mux and run_id; trimming needs sequencing_kit. Other keys are ignored.

:return: pass_read_result.read_accepted, not_accepting_reads, queue_full or bad_read.
)doc";

// The limit is exclusive: a read of 99 samples comes back uncalled, one of 100 is sent. A consumer
// therefore has to test for sequence and qstring before using them. The nested lists keep the
// parts of a split read together, so the outer length counts submitted reads and not called ones.
constexpr const char* GET_COMPLETED_READS = R"doc(Get the reads that are complete.

:return: A list of lists of read dicts, empty when nothing is ready: one inner list per
    submitted read, of length 1 unless the server split the read. A read shorter than 100
    samples is too short to call and is not sent: it comes back as it was passed, its
    datasets holding raw_data only (no sequence nor qstring) and its metadata only the read's
    own keys with duration and strand_id.

On the main thread, a signal handler that raises during the call (KeyboardInterrupt for
Ctrl-C) raises from it, and the reads the call had taken come back first from the next call,
on any thread: none is lost.
)doc";

// The time-out here is in seconds, whereas the waits of pass_read and of the static queries are in
// ms. Zero also differs: here it waits without limit, in pass_read it falls back to a parameter. A
// negative value raises RuntimeError. The clients share one time-out side by side, so 10 seconds
// with 4 connections is still 10 seconds, not 40.
constexpr const char* FINISH = R"doc(Wait until every read passed has been processed.

:param timeout: Give up after this many seconds; 0 means no limit.
:return: result.success, result.not_ready (timed out), result.failed (the client is now in its
    error state) or result.no_connection.
)doc";

// set_params and connect refuse while any connection is not disconnected, and an error counts as
// such. This is therefore the step that makes the object usable again after a failure.
constexpr const char* DISCONNECT = R"doc(Disconnect from the server.

Puts the client into the disconnected state and clears any error. No read is dropped: the
reads the client still holds (queued, or sent and not yet called) come back uncalled, their
datasets holding raw_data only, from get_completed_reads, as do the called reads not yet taken,
also after a later connect. To reconnect after an error, call disconnect before connect.

:return: result.success or result.no_connection.
)doc";

// The value comes first and the result second, the same order as in get_alignment_sam_header and
// the server queries. Callers unpack by position, so the order is part of the interface.
constexpr const char* GET_BASECALLING_CONFIG = R"doc(Get the basecalling configuration of the connection.

:return: A tuple of the configuration dict and a result (result.success or result.no_connection).
)doc";

constexpr const char* GET_ALIGNMENT_SAM_HEADER = R"doc(Get the SAM header of the alignment index.

:return: A tuple of the SAM header and a result (result.success or result.no_connection).
)doc";

// Example of the bound: a timeout of 500 can keep the caller waiting for up to 2000 ms. The
// argument has no default and is an unsigned 32-bit number in C++, so pybind11 rejects a negative
// value with TypeError before the query starts.
constexpr const char* GET_BARCODE_KITS = R"doc(Query the barcode kits a server supports.

:param address: The server address.
:param timeout: Time-out in ms. The query waits up to four times this long for a server
    that does not answer.
:return: A tuple of the list of kit dicts and a result: result.success, result.failed,
    result.bad_reply or result.bad_request (protocol versions incompatible, or the request was
    rejected by client or server), result.invalid_response or result.timed_out.
)doc";

constexpr const char* GET_SERVER_STATS = R"doc(Query the server's statistics.

:param address: The server address.
:param timeout: Time-out in ms. The query waits up to four times this long for a server
    that does not answer.
:return: A tuple of the statistics dict and a result: result.success, result.failed,
    result.bad_reply or result.bad_request (protocol versions incompatible, or the request was
    rejected by client or server), result.invalid_response or result.timed_out.
)doc";

// The information is JSON text, not a dict as in get_server_stats, so the caller has to parse it.
// The double colon, the blank line and the deeper indentation together mark a literal block in
// reStructuredText; without them a documentation tool would reflow the example as prose.
constexpr const char* GET_SERVER_INFORMATION = R"doc(Confirm that a server exists at an address and get its information.

:param address: The server address.
:param timeout: Time-out in ms. The query waits up to four times this long for a server
    that does not answer.
:return: A tuple of the information as JSON text and a result. An example document::

    {"ServerVersion": "7.4.0", "ProtocolVersion": "23.0.0", "ProcessingMode": "GPU",
     "AlignmentReferences": ["/data/ref.fasta"], "BedFiles": ["/data/regions.bed"],
     "GpuDevices": [{"Name": "cuda:0", "Memory": 25769803776}]}
)doc";

constexpr const char* GET_SERVER_INTERNAL_STATE = R"doc(For diagnostics only: get the server's internal state.

:param address: The server address.
:param timeout: Time-out in ms. The query waits up to four times this long for a server
    that does not answer.
:return: A tuple of the server's internal state text and a result.
)doc";

// This tuple and the one of get_protocol_version hold three numbers and no result, unlike the
// tuples of the server queries: no address is passed, and there is no request whose outcome could
// be reported.
constexpr const char* GET_SOFTWARE_VERSION = R"doc(Get the software version of the library.

:return: A tuple of the major, minor and patch numbers.
)doc";

constexpr const char* GET_PROTOCOL_VERSION = R"doc(Get the protocol version the client speaks.

:return: A tuple of the major, minor and patch numbers.
)doc";

}  // namespace docs

// Binds the methods of TrellumPy to the Python class. No call guard releases the interpreter lock
// here, because the methods handle Python objects; TrellumPy gives the lock up itself around the
// calls that wait. A guard added here would let dicts and lists be touched without the lock. C++
// exceptions are translated by pybind11: std::runtime_error to RuntimeError, std::invalid_argument
// to ValueError.
void define_methods(py::class_<apps::TrellumPy, std::unique_ptr<apps::TrellumPy>>& trellum) {
    using apps::TrellumPy;
    // Each def returns the class object, so the whole table is one statement and a new method goes
    // before the final semicolon. The py::arg names are the keywords Python callers may use, and
    // they differ from the C++ names (wait_duration_ms for wait_ms); renaming one breaks such
    // calls. When a method names its arguments, there must be one py::arg for each parameter, self
    // not counted. Methods without an object go through def_static.
    trellum.def(py::init<const std::string&, const std::string&, int>(), docs::INIT, py::arg("address"),
                py::arg("config"), py::arg("num_threads") = 1)
            .def("set_params", &TrellumPy::set_params, docs::SET_PARAMS, py::arg("params"))
            .def("get_status", &TrellumPy::get_status, docs::GET_STATUS)
            .def("get_error_message", &TrellumPy::get_error_message, docs::GET_ERROR_MESSAGE)
            .def("get_internal_state", &TrellumPy::get_internal_state, docs::GET_INTERNAL_STATE)
            .def("connect", &TrellumPy::connect, docs::CONNECT)
            .def("get_address", &TrellumPy::get_address, docs::GET_ADDRESS)
            .def("pass_read", &TrellumPy::pass_read, docs::PASS_READ, py::arg("read"),
                 py::arg("wait_duration_ms") = 0)
            .def("pass_reads", &TrellumPy::pass_reads, docs::PASS_READ, py::arg("reads"),
                 py::arg("wait_duration_ms") = 0)
            .def("get_completed_reads", &TrellumPy::get_completed_reads, docs::GET_COMPLETED_READS)
            .def("finish", &TrellumPy::finish, docs::FINISH, py::arg("timeout") = 0)
            .def("disconnect", &TrellumPy::disconnect, docs::DISCONNECT)
            .def("get_basecalling_config", &TrellumPy::get_basecalling_config, docs::GET_BASECALLING_CONFIG)
            .def("get_alignment_sam_header", &TrellumPy::get_alignment_sam_header, docs::GET_ALIGNMENT_SAM_HEADER)
            .def("__repr__", &TrellumPy::repr)
            .def_static("get_barcode_kits", &TrellumPy::get_barcode_kits, docs::GET_BARCODE_KITS,
                        py::arg("address"), py::arg("timeout"))
            .def_static("get_server_stats", &TrellumPy::get_server_stats, docs::GET_SERVER_STATS,
                        py::arg("address"), py::arg("timeout"))
            .def_static("get_server_information", &TrellumPy::get_server_information,
                        docs::GET_SERVER_INFORMATION, py::arg("address"), py::arg("timeout"))
            .def_static("get_server_internal_state", &TrellumPy::get_server_internal_state,
                        docs::GET_SERVER_INTERNAL_STATE, py::arg("address"), py::arg("timeout"))
            .def_static("get_software_version", &TrellumPy::get_software_version, docs::GET_SOFTWARE_VERSION)
            .def_static("get_protocol_version", &TrellumPy::get_protocol_version, docs::GET_PROTOCOL_VERSION);
}

// The enumerations are nested in the class, and export_values also copies every member into it:
// Trellum.result.success is Trellum.success too. All four share that one scope, where a later
// member of the same name would silently replace an earlier one. Member names must therefore
// differ across the enumerations and from the method names.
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
    // The members are plain objects without a truth value of their own, so "if client.connect():"
    // holds for result.failed as well; callers must compare with result.success. Nor do they equal
    // an integer or a member of another enumeration, since py::arithmetic is not given.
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
    // PassReadResult::success is called read_accepted because Trellum.success already belongs to
    // the result enumeration, and exporting a second one would overwrite it.
    py::enum_<apps::PassReadResult>(trellum, "pass_read_result")
            .value("read_accepted", apps::PassReadResult::success)
            .value("not_accepting_reads", apps::PassReadResult::not_accepting_reads)
            .value("queue_full", apps::PassReadResult::queue_full)
            .value("bad_read", apps::PassReadResult::bad_read)
            .export_values();
    // These are the values for the priority key of set_params. The Python names are lower case,
    // the C++ ones upper case.
    py::enum_<apps::Read::Priority>(trellum, "read_priority")
            .value("high_priority", apps::Read::Priority::HIGH_PRIORITY)
            .value("medium_priority", apps::Read::Priority::MEDIUM_PRIORITY)
            .value("low_priority", apps::Read::Priority::LOW_PRIORITY)
            .export_values();
}

// These are attached to the module and not to the class, so Python calls them as
// trellumpy.test_metadata_to_dict and so on. They need no client and make the conversions testable
// without a server.
void define_test_functions(py::module_& m) {
    namespace helpers = apps::test_helpers;
    // No py::arg is given in this group, so the functions take their arguments by position only.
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

// Reads and results carry NumPy arrays. Without NumPy the first use would fail
// as pybind11's bare "initialization failed", the cause only in the chained
// traceback: say what is missing and how to get it. (The module is built with
// pybind11 2.10, which knows the array descriptors of NumPy 1.x only.)
void require_numpy() {
    // The handler receives every Python exception that importing NumPy raises, not just a missing
    // module: a broken installation is reported the same way, with its own type and message.
    try {
        // The returned handle may be dropped at once, since Python keeps the imported module in
        // sys.modules and later imports find it there.
        py::module_::import("numpy");
    } catch (py::error_already_set& error) {
        // py::str applies Python's str() to the object, so this also works for values that are not
        // text: an exception object gives its message, and a sys.executable of None gives "None".
        const auto text = [](const py::handle& object) { return py::str(object).cast<std::string>(); };
        // Calling into Python is allowed here because error_already_set has taken the pending
        // exception out of the interpreter. The path tells the user which of several installed
        // interpreters lacks NumPy.
        const std::string interpreter = text(py::module_::import("sys").attr("executable"));
        // py::import_error is an ordinary C++ exception, so pybind11 raises ImportError with
        // exactly this text, where an escaping error_already_set would give the bare message. For
        // a missing package the start reads: trellumpy needs NumPy, which this interpreter
        // (/usr/bin/python3) cannot import (ModuleNotFoundError: No module named 'numpy').
        throw py::import_error("trellumpy needs NumPy, which this interpreter (" + interpreter +
                               ") cannot import (" + text(error.type().attr("__name__")) + ": " +
                               text(error.value()) +
                               "). For Debian's python3: apt-get install python3-numpy (a virtual "
                               "environment sees it when made with --system-site-packages); for "
                               "another interpreter: pip install \"numpy<2\".");
    }
}

}  // namespace

// Runs when the module is first imported. The name given here becomes part of the exported init
// function and must match the file name of the extension, or Python cannot load it. An exception
// from any step below makes the import fail with ImportError.
PYBIND11_MODULE(trellumpy, m) {
    // This has to come first: registering the record type below already needs NumPy, and would
    // fail with the unhelpful message that this check replaces.
    require_numpy();
    apps::register_align_results_dtype();
    // Done before the class is defined, so that no Trellum object can exist before the set-up has
    // run.
    apps::lifecycle::set_up();
    m.doc() = docs::MODULE;
    // The class object is made before its contents because the enumerations need it as their
    // scope. The std::unique_ptr holder is part of the type and has to match the parameter types
    // of define_enumerations and define_methods. Python thus owns the TrellumPy, and its
    // destructor runs when the Python object is freed.
    py::class_<apps::TrellumPy, std::unique_ptr<apps::TrellumPy>> trellum(m, "Trellum", docs::CLASS);
    // The enumerations first: a signature names a type by its Python name only
    // when the type is known by the time the method is defined.
    define_enumerations(trellum);
    define_methods(trellum);
    define_test_functions(m);
}
