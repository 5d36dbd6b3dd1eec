/*
 * Pins the texts of the result, connection status, pass-read and priority enums. check_table runs
 * one enum through to_string and the stream operator, for the values in its table and for some
 * just outside it, using expect_runtime_error for the latter. Connection statuses are also
 * compared with the engine's own enum, value by value. Priorities are tested apart, because an
 * unknown one gives a text and does not throw.
 */
#include "apps/trellum.h"
#include "trellum/client_connection_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Compares the whole message. An exception of an unrelated type is not caught here and fails the
// test through GoogleTest.
void expect_runtime_error(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Every value in the table reads as its text, by to_string and by the stream
// form; each value just outside the table throws from both, and the stream is
// left empty.
template <typename E>
void check_table(const std::vector<std::string>& texts, const std::string& unrecognised) {
    // The position in texts is the enum value, so the table must list the values from 0 upwards
    // without gaps.
    for (std::size_t value = 0; value < texts.size(); ++value) {
        SCOPED_TRACE(value);
        const auto e = static_cast<E>(value);
        EXPECT_EQ(apps::to_string(e), texts[value]);
        std::ostringstream stream;
        // Comparing addresses shows that the operator returns the stream it was given, so that
        // output can be chained.
        EXPECT_EQ(&(stream << e), &stream);
        EXPECT_EQ(stream.str(), texts[value]);
    }
    // The table size is the first value past the end, for example 15 for Result. An enum value
    // that gains a text without a row here therefore fails the test.
    for (const std::int32_t outside : {-1, static_cast<std::int32_t>(texts.size()), INT32_MAX}) {
        SCOPED_TRACE(outside);
        const auto e = static_cast<E>(outside);
        expect_runtime_error([&] { apps::to_string(e); }, unrecognised);
        std::ostringstream stream;
        expect_runtime_error([&] { stream << e; }, unrecognised);
        EXPECT_EQ(stream.str(), "");
    }
}

TEST(ResultTexts, EveryResultHasItsTextAndOthersThrow) {
    check_table<apps::Result>({"success", "no_connection", "already_connected", "not_ready", "timed_out",
                               "invalid_response", "basecall_config_unavailable", "barcode_kit_unavailable",
                               "align_index_unavailable", "bed_file_unavailable", "file_load_timeout", "failed",
                               "bad_request", "bad_reply", "invalid_aligner_options"},
                              "unrecognised Result value");
}

TEST(ResultTexts, EveryConnectionStatusHasItsTextAndOthersThrow) {
    check_table<apps::ConnectionStatus>({"disconnected", "preparing_connection", "loading_config",
                                         "loading_alignment_index", "loading_bed_file", "connecting", "connected",
                                         "error"},
                                        "unrecognised connection status");
}

TEST(ResultTexts, ConnectionStatusesReadAsTheEngineStatusesOfTheSameValue) {
    // Covers the eight statuses from disconnected to error. A status added to either enum needs
    // the same value in the other, and a larger bound here.
    for (std::int32_t value = 0; value <= 7; ++value) {
        EXPECT_EQ(apps::to_string(static_cast<apps::ConnectionStatus>(value)),
                  trellum::to_string(static_cast<trellum::ClientStatus>(value)));
    }
}

TEST(ResultTexts, EveryPassReadResultHasItsTextAndOthersThrow) {
    check_table<apps::PassReadResult>({"success", "not_accepting_reads", "queue_full", "bad_read"},
                                      "unrecognised PassReadResult");
}

TEST(ResultTexts, PrioritiesHaveTheirNamesAndAnyOtherValueIsInvalid) {
    using P = apps::Read::Priority;
    EXPECT_EQ(apps::to_string(P::HIGH_PRIORITY), "HIGH_PRIORITY");
    EXPECT_EQ(apps::to_string(P::MEDIUM_PRIORITY), "MEDIUM_PRIORITY");
    EXPECT_EQ(apps::to_string(P::LOW_PRIORITY), "LOW_PRIORITY");
    // The -1 is also what get_priority returns for a stored value it does not know, so such a
    // priority can still be printed.
    for (const std::int32_t outside : {-1, 3, INT32_MIN}) {
        EXPECT_EQ(apps::to_string(static_cast<P>(outside)), "invalid_priority_value");
    }
}

}  // namespace
