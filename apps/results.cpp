/*
 * Turns the interface's answer and status enums into text and ties their numbers to the engine's
 * at compile time. Each to_string overload passes its own table to text_of, which uses the enum
 * value as the index, and the stream operators build on to_string. A changed enumerator therefore
 * has to be matched in its table, and in the engine's enum where the two are compared.
 */
#include "apps/results.h"

#include "trellum/client_connection_state.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <type_traits>

namespace apps {

namespace {

// Scoped enums of different types cannot be compared directly, so both sides are widened to 64-bit
// integers first.
template <typename A, typename B>
constexpr bool same_value(A a, B b) {
    return static_cast<std::int64_t>(a) == static_cast<std::int64_t>(b);
}

// The interface passes engine statuses and intake answers on by value.
static_assert(same_value(ConnectionStatus::disconnected, trellum::ClientStatus::disconnected) &&
              same_value(ConnectionStatus::preparing_connection, trellum::ClientStatus::preparing_connection) &&
              same_value(ConnectionStatus::loading_config, trellum::ClientStatus::loading_config) &&
              same_value(ConnectionStatus::loading_alignment_index, trellum::ClientStatus::loading_alignment_index) &&
              same_value(ConnectionStatus::loading_bed_file, trellum::ClientStatus::loading_bed_file) &&
              same_value(ConnectionStatus::connecting, trellum::ClientStatus::connecting) &&
              same_value(ConnectionStatus::connected, trellum::ClientStatus::connected) &&
              same_value(ConnectionStatus::error, trellum::ClientStatus::error));
// bad_read is not compared, because it is the interface's own answer and the engine's enum is not
// its source.
static_assert(same_value(PassReadResult::success, trellum::ClientQueueReadsResult::success) &&
              same_value(PassReadResult::not_accepting_reads, trellum::ClientQueueReadsResult::not_accepting_reads) &&
              same_value(PassReadResult::queue_full, trellum::ClientQueueReadsResult::queue_full));

// Entry i must be the name of the enumerator with value i. The assertion below compares only the
// count (14 + 1 = 15), so the order has to be kept by hand, and the size raised together with the
// strings: a short list would end in a null pointer.
constexpr std::array<const char*, 15> RESULT_TEXTS = {
        "success",
        "no_connection",
        "already_connected",
        "not_ready",
        "timed_out",
        "invalid_response",
        "basecall_config_unavailable",
        "barcode_kit_unavailable",
        "align_index_unavailable",
        "bed_file_unavailable",
        "file_load_timeout",
        "failed",
        "bad_request",
        "bad_reply",
        "invalid_aligner_options",
};
static_assert(static_cast<std::size_t>(Result::invalid_aligner_options) + 1 == RESULT_TEXTS.size());

constexpr std::array<const char*, 8> CONNECTION_STATUS_TEXTS = {
        "disconnected", "preparing_connection", "loading_config", "loading_alignment_index",
        "loading_bed_file", "connecting", "connected", "error",
};
static_assert(static_cast<std::size_t>(ConnectionStatus::error) + 1 == CONNECTION_STATUS_TEXTS.size());

constexpr std::array<const char*, 4> PASS_READ_RESULT_TEXTS = {
        "success", "not_accepting_reads", "queue_full", "bad_read",
};
static_assert(static_cast<std::size_t>(PassReadResult::bad_read) + 1 == PASS_READ_RESULT_TEXTS.size());

// The array length N is deduced from the table, so the bound follows each table by itself. For
// ConnectionStatus, 7 gives "error" and 8 throws, since N is 8.
template <typename E, std::size_t N>
std::string text_of(E value, const std::array<const char*, N>& texts, const char* unrecognised) {
    const auto index = static_cast<std::underlying_type_t<E>>(value);
    // The negative test comes first because the enums are signed: -1 cast to size_t would become a
    // huge number.
    if (index < 0 || static_cast<std::size_t>(index) >= N) {
        throw std::runtime_error(unrecognised);
    }
    return texts[static_cast<std::size_t>(index)];
}

}  // namespace

std::string to_string(Result result) {
    return text_of(result, RESULT_TEXTS, "unrecognised Result value");
}

std::string to_string(ConnectionStatus status) {
    return text_of(status, CONNECTION_STATUS_TEXTS, "unrecognised connection status");
}

std::string to_string(PassReadResult result) {
    return text_of(result, PASS_READ_RESULT_TEXTS, "unrecognised PassReadResult");
}

// The name reaches the stream as one string, so a field width set on the stream applies to the
// whole name.
std::ostream& operator<<(std::ostream& stream, Result result) {
    return stream << to_string(result);
}

std::ostream& operator<<(std::ostream& stream, ConnectionStatus status) {
    return stream << to_string(status);
}

std::ostream& operator<<(std::ostream& stream, PassReadResult result) {
    return stream << to_string(result);
}

}  // namespace apps
