#pragma once

// Answers and statuses of the exported interface, with their text forms. The
// numeric values are part of the interface: the Python module uses the same ones.

#include "apps/export.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace apps {

// The answer of most interface calls.
enum class Result : std::int32_t {
    success = 0,
    no_connection = 1,
    already_connected = 2,
    not_ready = 3,
    timed_out = 4,
    invalid_response = 5,
    basecall_config_unavailable = 6,
    barcode_kit_unavailable = 7,
    align_index_unavailable = 8,
    bed_file_unavailable = 9,
    file_load_timeout = 10,
    failed = 11,
    bad_request = 12,
    bad_reply = 13,
    invalid_aligner_options = 14,
};

// The status of a client's connection, value for value the engine's status.
enum class ConnectionStatus : std::int32_t {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

// The answer of pass_read and pass_reads: the engine's three answers to queued
// reads, then the interface's own rejection of a read that lacks what the
// server needs.
enum class PassReadResult : std::int32_t {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
    bad_read = 3,
};

// The enumerator's name. A value outside the enumeration throws
// std::runtime_error ("unrecognised Result value", "unrecognised connection
// status", "unrecognised PassReadResult").
TRELLUM_EXPORT std::string to_string(Result result);
TRELLUM_EXPORT std::string to_string(ConnectionStatus status);
TRELLUM_EXPORT std::string to_string(PassReadResult result);

// Write the to_string text; a value outside the enumeration throws before
// anything is written.
TRELLUM_EXPORT std::ostream& operator<<(std::ostream& stream, Result result);
TRELLUM_EXPORT std::ostream& operator<<(std::ostream& stream, ConnectionStatus status);
TRELLUM_EXPORT std::ostream& operator<<(std::ostream& stream, PassReadResult result);

}  // namespace apps
