/*
 * Covers the four apps::server_query calls and the naming rules of BarcodeKitDefinition. Apart
 * from the test without a server, a query test starts its own StandInServer over ipc, shapes the
 * answers with edit_model or set_reply where the defaults will not do, and then queries its
 * address. A failure must become a Result and leave the output argument alone; a success
 * overwrites counters and texts but appends to lists. The naming tests build their kits directly
 * and need no server.
 */
#include "apps/trellum.h"

#include "testing/payloads.h"
#include "testing/server_model.h"
#include "testing/stand_in_server.h"
#include "trellum/json_depth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using apps::Result;
using apps::server_query::BarcodeKitDefinition;
using apps::server_query::ServerStatistics;
using trellum_testing::Reply;
using trellum_testing::StandInServer;

// Per poll of a reply: long where the server answers (a loaded machine never
// times out by accident), short where nothing listens (a reply that does not
// come costs four polls). A query whose ping is answered and whose request is
// not has one time-out for both: a second per poll gives the ping four seconds.
constexpr std::uint32_t TIMEOUT_MS = 5000;
// At four polls a query gives up after about 400 ms, so the four queries of the test without a
// server take about 1.6 seconds.
constexpr std::uint32_t NO_SERVER_TIMEOUT_MS = 100;
constexpr std::uint32_t SILENT_REQUEST_TIMEOUT_MS = 1000;

// A JSON value nested `depth` levels deep: arrays around a 1.
std::string nested(std::size_t depth) {
    // A depth of 1 gives "1" and a depth of 3 gives "[[1]]". The depth must be at least 1, since 0
    // - 1 wraps round to a huge unsigned length.
    return std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']');
}

std::vector<std::string> names_of(const std::vector<BarcodeKitDefinition>& kits) {
    std::vector<std::string> names;
    for (const auto& kit : kits) {
        names.push_back(kit.kit_name());
    }
    return names;
}

// Each query with its output already holding something, so that a test sees
// whether the query touched it.
struct Outputs {
    // The numbers all differ, so a counter written into the wrong field is noticed as well.
    ServerStatistics statistics{1, 2, 3, 4, {{5, 6}}};
    std::string state = "earlier state";
    std::string information = "earlier information";
    std::vector<BarcodeKitDefinition> kits{BarcodeKitDefinition("earlier", 1, 2, false, false, "bc%i")};

    // Uses EXPECT and not ASSERT, so one changed output does not hide the others.
    void expect_untouched() const {
        EXPECT_EQ(statistics.lifetime_reads_in, 1u);
        EXPECT_EQ(statistics.lifetime_reads_out, 2u);
        EXPECT_EQ(statistics.period_reads_in, 3u);
        EXPECT_EQ(statistics.period_reads_out, 4u);
        EXPECT_EQ(statistics.client_statistics, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 6}}));
        EXPECT_EQ(state, "earlier state");
        EXPECT_EQ(information, "earlier information");
        EXPECT_EQ(names_of(kits), std::vector<std::string>{"earlier"});
    }
};

TEST(ServerQuery, WithNoServerEveryQueryTimesOutAndLeavesItsOutput) {
    // The process id keeps parallel test runs apart. The test never creates the directory, so no
    // server can be listening under it.
    const std::string address = "ipc:///tmp/trellum-no-server-" + std::to_string(::getpid()) + "/server";
    Outputs outputs;
    constexpr std::uint32_t timeout = NO_SERVER_TIMEOUT_MS;
    EXPECT_EQ(apps::server_query::get_server_statistics(outputs.statistics, address, timeout), Result::timed_out);
    EXPECT_EQ(apps::server_query::get_server_internal_state(outputs.state, address, timeout), Result::timed_out);
    EXPECT_EQ(apps::server_query::get_server_information(outputs.information, address, timeout), Result::timed_out);
    EXPECT_EQ(apps::server_query::get_barcode_kits(outputs.kits, address, timeout), Result::timed_out);
    outputs.expect_untouched();
}

// What the server does to the one request, and the result every query gives.
TEST(ServerQuery, TheServersFailuresBecomeResultsAndLeaveTheOutputs) {
    struct Case {
        std::string label;
        // Receives the request kind because the last case needs a different reply for each kind;
        // the other cases ignore it.
        std::function<Reply(ipc_tools::MessageType)> reply;
        Result result;
        // The default lets the rows leave the time-out away. The silent case shortens it, since it
        // really has to wait until the time is up.
        std::uint32_t timeout_ms = TIMEOUT_MS;
    };
    const Case cases[] = {
            {"no reply in time", [](ipc_tools::MessageType) { return Reply::silence(); }, Result::timed_out,
             SILENT_REQUEST_TIMEOUT_MS},
            {"client not recognised",
             [](ipc_tools::MessageType) { return Reply::message(ipc_tools::CLIENT_NOT_RECOGNISED); },
             Result::timed_out},
            {"bad request", [](ipc_tools::MessageType) { return Reply::message(ipc_tools::BAD_REQUEST, "no"); },
             Result::bad_request},
            {"unreadable reply", [](ipc_tools::MessageType) { return Reply::garbage({1, 2, 3, 4, 5, 6, 7, 8}); },
             Result::bad_reply},
            {"wrong file identifier",
             [](ipc_tools::MessageType) { return Reply::wrong_identifier(ipc_tools::RESPONSE); }, Result::bad_reply},
            {"reply of another kind", [](ipc_tools::MessageType) { return Reply::message(ipc_tools::NOT_READY); },
             Result::invalid_response},
            {"reply without its table",
             [](ipc_tools::MessageType kind) {
                 // Statistics and barcode kits each have a reply whose table can be left out. The
                 // default branch serves QUERY, where a bare SUCCESS has to count as an invalid
                 // response.
                 switch (kind) {
                     case ipc_tools::GET_STATISTICS:
                         return trellum_testing::return_statistics_without_table();
                     case ipc_tools::GET_BARCODE_KITS:
                         return trellum_testing::return_configs_without_table();
                     default:
                         return Reply::message(ipc_tools::SUCCESS);
                 }
             },
             Result::invalid_response},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh server for each case, so that no reply set for one case is still in force in the
        // next.
        StandInServer server(trellum_testing::Transport::ipc);
        // Three kinds are enough for four queries, because the internal state and the server
        // information are both asked for with QUERY.
        for (const auto kind : {ipc_tools::GET_STATISTICS, ipc_tools::QUERY, ipc_tools::GET_BARCODE_KITS}) {
            server.set_reply(kind, c.reply(kind));
        }
        Outputs outputs;
        EXPECT_EQ(apps::server_query::get_server_statistics(outputs.statistics, server.address(), c.timeout_ms),
                  c.result);
        EXPECT_EQ(apps::server_query::get_server_internal_state(outputs.state, server.address(), c.timeout_ms),
                  c.result);
        EXPECT_EQ(apps::server_query::get_server_information(outputs.information, server.address(), c.timeout_ms),
                  c.result);
        EXPECT_EQ(apps::server_query::get_barcode_kits(outputs.kits, server.address(), c.timeout_ms), c.result);
        outputs.expect_untouched();
    }
}

TEST(ServerQuery, StatisticsOverwriteTheCountersAndAppendTheClients) {
    StandInServer server(trellum_testing::Transport::ipc);
    server.edit_model([](trellum_testing::ServerModel& model) {
        // 0xFFFFFFFFFF needs 40 bits and would be cut by a 32-bit counter on the way. 0xFFFFFFFF
        // is the largest value that a client entry can hold.
        model.statistics = {10, 9, 0xFFFFFFFFFFull, 7, std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {0xFFFFFFFFu, 4}}};
    });
    ServerStatistics statistics{1, 1, 1, 1, {{5, 6}}};
    ASSERT_EQ(apps::server_query::get_server_statistics(statistics, server.address(), TIMEOUT_MS), Result::success);
    // The second call separates overwriting from appending: the counters stay at 10, 9 and so on
    // and do not double, while the client list grows from one entry to three and then to five. A
    // caller that wants just the latest clients has to empty the list first.
    ASSERT_EQ(apps::server_query::get_server_statistics(statistics, server.address(), TIMEOUT_MS), Result::success);
    EXPECT_EQ(statistics.lifetime_reads_in, 10u);
    EXPECT_EQ(statistics.lifetime_reads_out, 9u);
    EXPECT_EQ(statistics.period_reads_in, 0xFFFFFFFFFFull);
    EXPECT_EQ(statistics.period_reads_out, 7u);
    EXPECT_EQ(statistics.client_statistics, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                                    {5, 6}, {1, 2}, {0xFFFFFFFFu, 4}, {1, 2}, {0xFFFFFFFFu, 4}}));
}

TEST(ServerQuery, BarcodeKitsAreAppendedInTheServersOrder) {
    StandInServer server(trellum_testing::Transport::ipc);
    server.edit_model([](trellum_testing::ServerModel& model) {
        // These rows give the two flags before the index range, whereas the BarcodeKitDefinition
        // constructor takes the range first.
        model.barcode_kits = {{"KIT-A", true, true, 1, 12, "barcode%02i"}, {"KIT-B", false, false, -1, 0, "unclassified"}};
    });
    std::vector<BarcodeKitDefinition> kits;
    ASSERT_EQ(apps::server_query::get_barcode_kits(kits, server.address(), TIMEOUT_MS), Result::success);
    ASSERT_EQ(apps::server_query::get_barcode_kits(kits, server.address(), TIMEOUT_MS), Result::success);
    EXPECT_EQ(names_of(kits), (std::vector<std::string>{"KIT-A", "KIT-B", "KIT-A", "KIT-B"}));
    EXPECT_TRUE(kits[0].is_both_ends());
    EXPECT_EQ(kits[0].first_index(), 1);
    EXPECT_EQ(kits[0].last_index(), 12);
    // Index 12 gets an "a" when the kit's flag for it is set, which shows that the flag survives
    // the trip from the server.
    EXPECT_EQ(kits[0].generate_barcode_name(12, 0), "barcode12a");
    EXPECT_FALSE(kits[1].is_both_ends());
    // A first index of -1 means that the kit has no range, so index 3 returns the pattern as it
    // stands instead of throwing.
    EXPECT_EQ(kits[1].generate_barcode_name(3, 0), "unclassified");
}

TEST(ServerQuery, TheInternalStateIsTheServersText) {
    StandInServer server(trellum_testing::Transport::ipc);
    std::string state;
    ASSERT_EQ(apps::server_query::get_server_internal_state(state, server.address(), TIMEOUT_MS), Result::success);
    // The text is handed on as the server sent it, while get_server_information parses it and
    // writes one member back.
    EXPECT_EQ(state, server.model().state_json);
}

TEST(ServerQuery, ServerInformationIsTheMemberAsCompactJson) {
    struct Case {
        std::string label;
        std::string state;
        Result result;
        std::string information;  // when success
    };
    // The member is looked up by its exact, case-sensitive name in the outermost object, and the
    // first of two duplicates wins. Its value need not be an object: a string comes back as JSON,
    // with its quotes. The whole text has to be valid, so a stray "x" after the closing brace
    // fails the query although the member before it could be read.
    const Case cases[] = {
            {"object with spaces and line breaks",
             "{\n  \"Clients\": {},\n  \"ServerInformation\" : {\n    \"name\": \"a b\",\n    \"list\": [ 1, 2.5, true, null ]\n  }\n}",
             Result::success, R"({"name":"a b","list":[1,2.5,true,null]})"},
            {"string value", R"({"ServerInformation": "text"})", Result::success, R"("text")"},
            {"first of two members", R"({"ServerInformation": 1, "ServerInformation": 2})", Result::success, "1"},
            {"no such member", R"({"Clients": {}})", Result::failed, ""},
            {"member named differently", R"({"serverinformation": {}})", Result::failed, ""},
            {"array", R"([{"ServerInformation": {}}])", Result::failed, ""},
            {"not JSON", "ServerInformation", Result::failed, ""},
            {"text after the value", R"({"ServerInformation": {}} x)", Result::failed, ""},
            {"blank", "  ", Result::failed, ""},
            {"empty", "", Result::failed, ""},
            // A server's nesting never exhausts the stack: parsed without
            // recursion, written back only up to a bounded depth.
            {"member at the writing bound", R"({"ServerInformation": )" + nested(trellum::MAX_JSON_WRITE_DEPTH) + "}",
             Result::success, nested(trellum::MAX_JSON_WRITE_DEPTH)},
            {"member past the writing bound",
             R"({"ServerInformation": )" + nested(trellum::MAX_JSON_WRITE_DEPTH + 1) + "}", Result::failed, ""},
            {"member 200,000 deep", R"({"ServerInformation": )" + nested(200000) + "}", Result::failed, ""},
            {"200,000 deep beside the member", R"({"ServerInformation": {"a": 1}, "x": )" + nested(200000) + "}",
             Result::success, R"({"a":1})"},
            {"200,000 deep and never closed", std::string(200000, '['), Result::failed, ""},
    };
    // In the nesting rows the depth is counted from the member's own value: exactly
    // MAX_JSON_WRITE_DEPTH levels pass, although the enclosing object adds one more, and one level
    // beyond that fails. A neighbour 200,000 levels deep does not matter, because it is parsed but
    // never written back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StandInServer server(trellum_testing::Transport::ipc);
        // Replaces the reply as a whole, so that text which is not JSON at all can be served too.
        server.set_reply(ipc_tools::QUERY, trellum_testing::response(c.state));
        std::string information = "before";
        EXPECT_EQ(apps::server_query::get_server_information(information, server.address(), TIMEOUT_MS), c.result);
        // The old text must survive each failure, including the one where parsing succeeds and
        // writing the member back does not.
        EXPECT_EQ(information, c.result == Result::success ? c.information : "before");
    }
}

TEST(BarcodeKitDefinition, NamesFollowThePatternWithinTheKitsRange) {
    const BarcodeKitDefinition kit("KIT", 1, 12, false, true, "barcode%02i");
    EXPECT_EQ(kit.generate_barcode_name(1, 99), "barcode01");
    // The suffix belongs to index 12 and depends on the flag. The second kit differs from this one
    // in that flag alone and gives a plain "barcode12".
    EXPECT_EQ(kit.generate_barcode_name(12, 0), "barcode12a");
    const BarcodeKitDefinition without_12a("KIT", 1, 12, false, false, "barcode%02i");
    EXPECT_EQ(without_12a.generate_barcode_name(12, 0), "barcode12");

    // The nearest indexes on either side of 1 to 12, which shows that both ends of the range are
    // included.
    for (const int index : {0, 13}) {
        try {
            kit.generate_barcode_name(index, 0);
            ADD_FAILURE() << "no exception for " << index;
        } catch (const std::out_of_range& e) {
            // The message speaks of get_outer_barcode and not of the method called here. It is
            // compared in full, so rewording it breaks this test.
            EXPECT_EQ(std::string(e.what()),
                      "get_outer_barcode index " + std::to_string(index) + " out of range [1 .. 12]");
        }
    }
}

TEST(BarcodeKitDefinition, AKitWithoutAValidRangeNamesEveryIndexByItsPattern) {
    // The two ways to have no valid range: a negative first index, and a first index above the
    // last, 5 against 3.
    for (const auto& kit : {BarcodeKitDefinition("A", -1, 5, false, false, "unclassified%i"),
                            BarcodeKitDefinition("B", 5, 3, false, false, "unclassified%i")}) {
        SCOPED_TRACE(kit.kit_name());
        for (const int index : {-7, 0, 4, 5, 100}) {
            // No range check and no formatting take place: even 4, which lies between -1 and 5,
            // leaves the "%i" in the name.
            EXPECT_EQ(kit.generate_barcode_name(index, 0), "unclassified%i");
        }
    }
}

TEST(BarcodeKitDefinition, APatternWithoutOneConversionThrowsTheNamingError) {
    const BarcodeKitDefinition kit("KIT", 1, 12, false, false, "barcode");
    // Index 3 lies within the range, so it is the pattern without a conversion that fails.
    // std::out_of_range does not derive from std::runtime_error, so a range failure could not
    // satisfy this check by mistake.
    EXPECT_THROW(kit.generate_barcode_name(3, 0), std::runtime_error);
}

TEST(BarcodeKitDefinition, CopiesAreEqualValues) {
    const BarcodeKitDefinition kit("KIT", 2, 9, true, false, "bc%i");
    const BarcodeKitDefinition copy = kit;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.kit_name(), "KIT");
    EXPECT_EQ(copy.first_index(), 2);
    EXPECT_EQ(copy.last_index(), 9);
    EXPECT_TRUE(copy.is_both_ends());
    // The pattern is not read directly here, so its copy is checked through a generated name.
    // Index 9 is the last one in the range and has to be accepted by both kits.
    EXPECT_EQ(copy.generate_barcode_name(9, 0), kit.generate_barcode_name(9, 0));
}

}  // namespace
