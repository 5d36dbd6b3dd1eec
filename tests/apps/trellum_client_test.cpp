// apps::Trellum before and across connections: fresh-object answers,
// parameters, status-dependent setters, path canonicalisation, the
// translation of engine errors, the handler texts and the state report.

#include "apps/server_address.h"
#include "tests/apps/trellum_fixture.h"
#include "testing/server_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>
#include <unistd.h>

namespace {

using apps::ConnectionStatus;
using apps::Result;
using trellum_test::dw::Metadata;
using trellum_test::TrellumFixture;
using trellum_testing::Reply;
using trellum_testing::StandInServer;
using namespace ipc_tools;

nlohmann::ordered_json state_of(const apps::Trellum& client) {
    return nlohmann::ordered_json::parse(client.get_internal_state());
}

// Adds nothing to the fixture but a suite name. GoogleTest builds a new fixture object for each
// TEST_F.
class TrellumClientTest : public TrellumFixture {};

// Atomic because the connection's worker increments it while the test thread reads it. It is not
// reset anywhere: CallbackAndPriorityReachEachConnection expects the exact totals 1 and 2, so
// another test that installs count_thread_start would shift them.
std::atomic<int> g_thread_starts{0};
void count_thread_start() {
    ++g_thread_starts;
}

// The client is given a live server's address but is not connected. Output arguments are filled
// beforehand, so that a no_connection answer can be seen to leave them as they were.
TEST_F(TrellumClientTest, FreshClientAnswersWithoutAConnection) {
    apps::Trellum client(server.address(), "stand_in_fast", "", false);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.get_error_message(), "");
    EXPECT_EQ(client.get_address(), server.address());

    Metadata config;
    config.insert("kept", std::string("yes"));
    EXPECT_EQ(client.get_basecalling_config(config), Result::no_connection);
    EXPECT_EQ(config.size(), 1u);
    apps::ConnectedServerInfo info{"a", "b", "c", "d"};
    EXPECT_EQ(client.get_connected_server_info(info), Result::no_connection);
    EXPECT_EQ(info.client_uid, "a");
    EXPECT_EQ(info.devices, "d");
    std::string header = "untouched";
    EXPECT_EQ(client.get_alignment_sam_header(header), Result::no_connection);
    EXPECT_EQ(header, "untouched");

    const auto state = state_of(client);
    EXPECT_EQ(state["status"], "disconnected");
    // Until a connect has created an engine client, the report holds a placeholder object whose
    // value is the text "null", not a JSON null. Later tests compare with the same object to tell
    // whether an engine client was created.
    EXPECT_EQ(state["Client"], nlohmann::ordered_json({{"client", "null"}}));

    // Reads stay with the caller unchecked; nothing else happens.
    apps::Read invalid;
    // Nothing but a tag is set on this read. The answer is still not_accepting_reads and not
    // bad_read, so the status is tested before the content of the read.
    invalid.set_read_tag(3);
    EXPECT_EQ(client.pass_read(invalid), apps::PassReadResult::not_accepting_reads);
    EXPECT_EQ(invalid.get_read_tag(), 3u);
    auto reads = trellum_test::make_reads(1, 2, 500);
    EXPECT_EQ(client.pass_reads(reads), apps::PassReadResult::not_accepting_reads);
    // Both tags still being there, in order, shows that the refused vector was not emptied or
    // moved from. The caller can pass the same reads again later.
    EXPECT_EQ(trellum_test::tags_of(reads), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(reads[0].get_metadata().exists("strand_id"));
    // One empty group goes in and one must come out: without a connection the call neither appends
    // a group nor clears the vector.
    std::vector<std::vector<apps::Read>> groups(1);
    client.get_completed_reads(groups);
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_EQ(client.num_completed_reads(), 0u);
    EXPECT_EQ(client.num_buffered_samples(), 0u);
    // Has no result to check; it must simply return when there is no connection, and the two calls
    // after it must still answer no_connection.
    client.no_more_data();
    EXPECT_EQ(client.finish(1), Result::no_connection);
    EXPECT_EQ(client.disconnect(), Result::no_connection);
    // The server's own record is the proof that none of the calls above sent anything, which the
    // return codes alone could not show.
    EXPECT_TRUE(server.requests().empty());
}

// The client is built directly and not by make_client, whose parameters would hide the defaults:
// m_timeout is 2000 here but 10000 on a client from make_client. The key order is part of what is
// checked, so a new setting in the report has to be added to this list at its place.
TEST_F(TrellumClientTest, StateReportListsTheSettingsInOrder) {
    apps::Trellum client(server.address(), "stand_in_fast", "", false);
    const auto state = state_of(client);
    std::vector<std::string> keys;
    for (const auto& item : state.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "priority", "m_connection_timeout_ms", "m_address",
                                              "m_model_set", "m_barcode_kits", "m_align_index_file", "m_bed_file",
                                              "m_minimap2_opt_string", "m_timeout", "m_server_file_load_timeout",
                                              "m_block_size", "m_max_reads_queued", "m_enable_moves",
                                              "m_pair_by_channel", "Client"}));
    EXPECT_EQ(state["priority"], 1);
    EXPECT_EQ(state["m_connection_timeout_ms"], 15000);
    EXPECT_EQ(state["m_model_set"], "stand_in_fast");
    EXPECT_EQ(state["m_timeout"], 2000);
    EXPECT_EQ(state["m_server_file_load_timeout"], 180);
    EXPECT_EQ(state["m_block_size"], 256000);
    EXPECT_EQ(state["m_max_reads_queued"], 20);
    EXPECT_EQ(state["m_enable_moves"], false);
}

// A known key is taken when its value has the member's type, or is an integer
// that the member holds exactly; any other value, and a size of 0, is refused
// with a warning that names the key and says why. An unknown key is kept, and
// a warning says it has no effect.
TEST_F(TrellumClientTest, ParametersAreTakenWhenTheyFitAndRefusedOtherwise) {
    // One row is one set_params call on a new client. After it, report_key is looked up in the
    // state report and compared with expected. In a refused row expected is the default, which
    // proves that nothing changed. Where the parameter has no entry of its own in the report, as
    // with client_name or reconnect_timeout, the row watches another setting's default instead.
    struct Case {
        const char* name;
        std::function<void(Metadata&)> fill;
        Result result;
        const char* report_key;
        nlohmann::ordered_json expected;
        // The whole warning, or empty when none is logged.
        std::string warning;
    };
    const Result ok = Result::success;
    const Result refused = Result::failed;
    const std::string prefix = "set_params refused, nothing was changed: parameter ";
    // The upper bound is the largest 32-bit unsigned value. The row for a time-out beyond 32 bits
    // inserts 1 shifted left by 32, which is 4294967296, the first value that no longer fits.
    const std::string uint32_rule = "; it takes an integer from 0 to 4294967295";
    // For sizes the range starts at 1, so 0 is refused and 1 is the smallest value taken. The
    // limit on read failures does accept 0, which is why its row spells out a range of its own.
    const std::string size_rule = "; it takes an integer from 1 to 18446744073709551615";
    // The accepted rows store 5000 as uint32, int32 and int64, and 200 as uint8: the width and
    // sign of the stored type do not matter as long as the value fits. Kinds do not mix, though.
    // 5000.0f is refused although it is a whole number, the text "5000" is not parsed, and the
    // integer 1 is not taken for true.
    const std::vector<Case> cases = {
            {"uint32 time-out", [](Metadata& m) { m.insert("query_timeout", std::uint32_t{5000}); }, ok, "m_timeout",
             5000, ""},
            {"int32 time-out", [](Metadata& m) { m.insert("query_timeout", std::int32_t{5000}); }, ok, "m_timeout",
             5000, ""},
            {"int64 time-out", [](Metadata& m) { m.insert("query_timeout", std::int64_t{5000}); }, ok, "m_timeout",
             5000, ""},
            {"uint8 time-out", [](Metadata& m) { m.insert("query_timeout", std::uint8_t{200}); }, ok, "m_timeout",
             200, ""},
            {"negative time-out", [](Metadata& m) { m.insert("query_timeout", std::int32_t{-1}); }, refused,
             "m_timeout", 2000, prefix + "'query_timeout' is negative (-1)" + uint32_rule},
            {"time-out beyond 32 bits", [](Metadata& m) { m.insert("query_timeout", std::uint64_t{1} << 32); },
             refused, "m_timeout", 2000, prefix + "'query_timeout' is too large (4294967296)" + uint32_rule},
            {"float time-out", [](Metadata& m) { m.insert("query_timeout", 5000.0f); }, refused, "m_timeout", 2000,
             prefix + "'query_timeout' is a floating-point number" + uint32_rule},
            {"integral double time-out", [](Metadata& m) { m.insert("reconnect_timeout", 7.0); }, refused,
             "m_timeout", 2000, prefix + "'reconnect_timeout' is a floating-point number" + uint32_rule},
            {"text time-out", [](Metadata& m) { m.insert("query_timeout", std::string("5000")); }, refused,
             "m_timeout", 2000, prefix + "'query_timeout' is a text" + uint32_rule},
            {"bool time-out", [](Metadata& m) { m.insert("query_timeout", true); }, refused, "m_timeout", 2000,
             prefix + "'query_timeout' is a bool" + uint32_rule},
            {"uint64 block size", [](Metadata& m) { m.insert("max_message_size", std::uint64_t{4000}); }, ok,
             "m_block_size", 4000, ""},
            {"uint32 block size", [](Metadata& m) { m.insert("max_message_size", std::uint32_t{4000}); }, ok,
             "m_block_size", 4000, ""},
            {"block size 0", [](Metadata& m) { m.insert("max_message_size", std::uint64_t{0}); }, refused,
             "m_block_size", 256000, prefix + "'max_message_size' is too small (0)" + size_rule},
            {"queue bound 0", [](Metadata& m) { m.insert("max_reads_queued", std::uint64_t{0}); }, refused,
             "m_max_reads_queued", 20, prefix + "'max_reads_queued' is too small (0)" + size_rule},
            {"queue bound 0 as int32", [](Metadata& m) { m.insert("max_reads_queued", std::int32_t{0}); }, refused,
             "m_max_reads_queued", 20, prefix + "'max_reads_queued' is too small (0)" + size_rule},
            {"queue bound 1", [](Metadata& m) { m.insert("max_reads_queued", std::int32_t{1}); }, ok,
             "m_max_reads_queued", 1, ""},
            {"negative read failures", [](Metadata& m) { m.insert("max_server_read_failures", std::int64_t{-5}); },
             refused, "m_timeout", 2000,
             prefix + "'max_server_read_failures' is negative (-5); it takes an integer from 0 to "
                      "18446744073709551615"},
            {"bool moves", [](Metadata& m) { m.insert("move_enabled", true); }, ok, "m_enable_moves", true, ""},
            {"int moves", [](Metadata& m) { m.insert("move_enabled", std::int32_t{1}); }, refused, "m_enable_moves",
             false, prefix + "'move_enabled' is an integer; it takes a bool"},
            {"float pairing", [](Metadata& m) { m.insert("pair_by_channel", 0.5); }, refused, "m_pair_by_channel",
             false, prefix + "'pair_by_channel' is a floating-point number; it takes a bool"},
            {"text kits", [](Metadata& m) { m.insert("barcode_kits", std::string("SI-BC12")); }, ok, "m_barcode_kits",
             "SI-BC12", ""},
            {"int kits", [](Metadata& m) { m.insert("barcode_kits", std::int32_t{12}); }, refused, "m_barcode_kits",
             "", prefix + "'barcode_kits' is an integer; it takes a text"},
            {"bool name", [](Metadata& m) { m.insert("client_name", false); }, refused, "m_barcode_kits", "",
             prefix + "'client_name' is a bool; it takes a text"},
            {"load time-out", [](Metadata& m) { m.insert("server_file_load_timeout", std::uint32_t{7}); }, ok,
             "m_server_file_load_timeout", 7, ""},
            {"connection time-out", [](Metadata& m) { m.insert("connection_timeout", std::uint32_t{9}); }, ok,
             "m_connection_timeout_ms", 9, ""},
            {"pair by channel", [](Metadata& m) { m.insert("pair_by_channel", true); }, ok, "m_pair_by_channel",
             true, ""},
            {"client option for the server", [](Metadata& m) { m.insert("trim_adapters", true); }, ok, "m_timeout",
             2000, ""},
            {"unknown key of any type", [](Metadata& m) { m.insert("anything", std::int8_t{-3}); }, ok, "m_timeout",
             2000, "set_params: parameter 'anything' is not a known key; it is kept but has no effect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row, so that a value accepted in one row cannot be mistaken for
        // the default that a later row expects.
        apps::Trellum client(server.address(), "stand_in_fast", "", false);
        Metadata params;
        c.fill(params);
        ::testing::internal::CaptureStderr();
        // An EXPECT and not an ASSERT, so that a wrong result still reaches the line that ends the
        // capture. GoogleTest allows one stderr capture at a time, and one left open would abort
        // the next row.
        EXPECT_EQ(client.set_params(params), c.result);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(state_of(client)[c.report_key], c.expected);
        if (c.warning.empty()) {
            EXPECT_EQ(log, "");
        } else {
            // One warning line, ending with the text given.
            EXPECT_NE(log.find(c.warning + "\n"), std::string::npos) << log;
            // Exactly one newline in the captured text means that the warning is a single line and
            // that nothing else was logged beside it.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
}

// A refused value leaves everything as it was: the other keys of the call are
// neither read nor kept for the server.
TEST_F(TrellumClientTest, RefusedParametersChangeNothing) {
    // make_client has already set a query_timeout of 10000. The unchanged value expected below is
    // therefore 10000, and not the 2000 of a client without parameters.
    auto client = make_client();
    Metadata params;
    // Two values that would be accepted alone are put beside one that is refused. If set_params
    // stored values as it went along, 5000 or the barcode list could survive the failure.
    params.insert("query_timeout", std::uint32_t{5000});
    params.insert("barcode_list", std::string("refused along"));
    params.insert("max_reads_queued", std::uint64_t{0});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(client->set_params(params), Result::failed);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("parameter 'max_reads_queued'"), std::string::npos) << log;
    EXPECT_EQ(state_of(*client)["m_timeout"], 10000);
    EXPECT_EQ(state_of(*client)["m_max_reads_queued"], 20);
    // The state report has no entry for barcode_list, so the test connects and looks at the
    // options that the server received. This would reveal a key that was kept in spite of the
    // refusal.
    ASSERT_EQ(client->connect(), Result::success);
    const auto connections = server.connections();
    // Has to stop the test on failure, because the lines below index the first connection.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_FALSE(connections[0].options.exists("barcode_list"));
    EXPECT_FALSE(connections[0].options.exists("max_reads_queued"));
    EXPECT_EQ(client->disconnect(), Result::success);
}

// Two calls are made before one connect. barcode_list is in both, so the later "second" must
// replace "first", while pair_by_channel and barcode_kits come from the first call alone and must
// survive the second.
TEST_F(TrellumClientTest, ParametersMergeAndReachTheServer) {
    auto client = make_client();
    Metadata first;
    first.insert("pair_by_channel", true);
    first.insert("barcode_list", std::string("first"));
    first.insert("barcode_kits", std::string("SI-BC12"));
    Metadata second;
    second.insert("barcode_list", std::string("second"));
    ASSERT_EQ(client->set_params(first), Result::success);
    ASSERT_EQ(client->set_params(second), Result::success);
    ASSERT_EQ(client->connect(), Result::success);
    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    const auto& info = connections[0];
    EXPECT_EQ(info.client_name, "apps-test");
    EXPECT_EQ(info.config_name, "stand_in_fast");
    // The same number as the default m_connection_timeout_ms in the state report: the connection
    // time-out is handed to the server when connecting.
    EXPECT_EQ(info.timeout_interval, 15000u);
    EXPECT_EQ(info.align_ref, "");
    bool* pair = nullptr;
    std::string* text = nullptr;
    // extract hands back a pointer to the value and reports whether it succeeded. The pointer is
    // null until then, so it may be dereferenced only to the right of the &&.
    EXPECT_TRUE(info.options.extract("pair_by_channel", pair) && *pair);
    EXPECT_TRUE(info.options.extract("barcode_list", text) && *text == "second");
    EXPECT_TRUE(info.options.extract("barcode_kits", text) && *text == "SI-BC12");
    // A reference that was not set is missing from the options, not sent as an empty one.
    // barcode_kits behaves differently, as the next test shows.
    EXPECT_FALSE(info.options.exists("align_ref"));
    EXPECT_EQ(client->disconnect(), Result::success);
}

// No kit is set here, yet the server must still find the barcode_kits key among the options, with
// an empty text. A missing key and an empty one are different things to the receiver, so the key
// must not be dropped when it has no value.
TEST_F(TrellumClientTest, BarcodeKitsAlwaysReachTheServer) {
    auto client = make_client();
    ASSERT_EQ(client->connect(), Result::success);
    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    std::string* kits = nullptr;
    EXPECT_TRUE(connections[0].options.extract("barcode_kits", kits) && kits->empty());
    EXPECT_EQ(client->disconnect(), Result::success);
}

TEST_F(TrellumClientTest, SettersApplyOnlyWhileDisconnected) {
    // One list of setters serves three statuses: refused while connected, refused in error, and
    // accepted once disconnected. A new setter that follows the same rule needs just one more
    // entry.
    struct Setter {
        const char* name;
        std::function<Result(apps::Trellum&)> call;
    };
    const std::vector<Setter> setters = {
            {"set_params", [](apps::Trellum& c) {
                 // 4321 differs from the value that make_client sets, so the report shows whether
                 // the call took effect: it must not appear while the setters are refused, and
                 // must be there at the end.
                 Metadata params;
                 params.insert("query_timeout", std::uint32_t{4321});
                 return c.set_params(params);
             }},
            {"set_priority", [](apps::Trellum& c) { return c.set_priority(apps::Read::Priority::LOW_PRIORITY); }},
            {"set_callback_function", [](apps::Trellum& c) { return c.set_callback_function(nullptr); }},
            {"set_state_change_handler",
             [](apps::Trellum& c) { return c.set_state_change_handler([](auto, auto, auto) {}); }},
    };
    // Connected, then in error (the server refuses the configuration).
    auto connected = make_client();
    // This client has to be connected before the failure is scripted, otherwise its own
    // LOAD_CONFIG would meet the REQUEST_FAILED reply meant for the second client.
    ASSERT_EQ(connected->connect(), Result::success);
    server.script(LOAD_CONFIG, {Reply::message(REQUEST_FAILED, "not installed")});
    auto failed = make_client();
    ASSERT_EQ(failed->connect(), Result::basecall_config_unavailable);
    ASSERT_EQ(failed->get_status(), ConnectionStatus::error);
    // The error status blocks the setters just as a live connection does, and with the same
    // already_connected result, although that client never got as far as being connected.
    for (apps::Trellum* client : {connected.get(), failed.get()}) {
        SCOPED_TRACE(to_string(client->get_status()));
        const auto before = state_of(*client);
        for (const auto& setter : setters) {
            SCOPED_TRACE(setter.name);
            EXPECT_EQ(setter.call(*client), Result::already_connected);
        }
        auto after = state_of(*client);
        // Of the four setters, two leave a trace in the state report, the time-out and the
        // priority. For the two handler setters the result code is the only evidence here.
        EXPECT_EQ(after["m_timeout"], before["m_timeout"]);
        EXPECT_EQ(after["priority"], before["priority"]);
    }
    // Error stays until disconnect; connect answers failed meanwhile.
    EXPECT_EQ(failed->connect(), Result::failed);
    EXPECT_EQ(failed->get_error_message(), "[basecall_config_unavailable] not installed");
    // In error, finish answers failed and not no_connection. The first disconnect then succeeds,
    // because there is an error to clear, and the second finds nothing to end and answers
    // no_connection.
    EXPECT_EQ(failed->finish(1), Result::failed);
    EXPECT_EQ(failed->disconnect(), Result::success);
    EXPECT_EQ(failed->get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(failed->get_error_message(), "");
    EXPECT_EQ(failed->disconnect(), Result::no_connection);
    EXPECT_EQ(connected->connect(), Result::already_connected);
    EXPECT_EQ(connected->disconnect(), Result::success);
    EXPECT_EQ(connected->disconnect(), Result::no_connection);
    // Disconnected again: every setter applies, an out-of-range priority as given.
    for (const auto& setter : setters) {
        SCOPED_TRACE(setter.name);
        EXPECT_EQ(setter.call(*connected), Result::success);
    }
    EXPECT_EQ(connected->set_priority(static_cast<apps::Read::Priority>(7)), Result::success);
    EXPECT_EQ(state_of(*connected)["priority"], 7);
    // The 4321 refused twice above is now in place, set by the loop that ran after the disconnect.
    EXPECT_EQ(state_of(*connected)["m_timeout"], 4321);
}

// Each engine error that ends a connect comes back as its exported result,
// with the engine's message until disconnect.
TEST_F(TrellumClientTest, ConnectTranslatesEngineErrors) {
    // set_up scripts the server and may add parameters before the client exists. code_text is the
    // name that stands in brackets at the start of the error message, so a row checks both the
    // returned result and its textual form.
    struct Case {
        const char* name;
        std::function<void(StandInServer&, Metadata&)> set_up;
        Result expected;
        const char* code_text;
    };
    // Both paths are absolute. A relative path that does not resolve would make connect throw
    // instead of returning a result, as RelativePathsBecomeCanonicalAtConnect shows.
    const std::string index = "/stand-in/reference.mmi";
    const std::string bed = "/stand-in/regions.bed";
    // The result depends on the request that fails as well as on the reply: REQUEST_FAILED becomes
    // a different result for LOAD_CONFIG, LOAD_INDEX and LOAD_BED. INVALID_ALIGNER_OPTIONS in
    // answer to LOAD_INDEX is told apart from a missing index. The last row scripts nothing; the
    // client name "a>b" alone makes the connect fail.
    const std::vector<Case> cases = {
            {"bad request", [](StandInServer& s, Metadata&) {
                 s.script(GET_CONFIGS, {Reply::message(BAD_REQUEST, "no such thing")});
             }, Result::bad_request, "bad_request"},
            {"bad reply", [](StandInServer& s, Metadata&) { s.script(CONNECT, {Reply::message(CONNECTED)}); },
             Result::bad_reply, "bad_reply"},
            {"timed out", [](StandInServer& s, Metadata& p) {
                 s.script(LOAD_CONFIG, {Reply::silence()});
                 // How long silence is waited out depends on this parameter, so it is lowered to
                 // keep the row short.
                 p.insert("query_timeout", std::uint32_t{200});
             }, Result::timed_out, "timed_out"},
            {"invalid response", [](StandInServer& s, Metadata&) {
                 // NOT_READY is a message the protocol knows, but not one that is accepted as the
                 // answer to LOAD_CONFIG, hence invalid_response and not bad_reply.
                 s.script(LOAD_CONFIG, {Reply::message(NOT_READY)});
             }, Result::invalid_response, "invalid_response"},
            {"configuration", [](StandInServer& s, Metadata&) {
                 s.script(LOAD_CONFIG, {Reply::message(REQUEST_FAILED, "x")});
             }, Result::basecall_config_unavailable, "basecall_config_unavailable"},
            {"barcode kit", [](StandInServer& s, Metadata& p) {
                 // The refusal comes as the reply to CONNECT, since the kits travel with the
                 // connection's options and not in a load request of their own.
                 s.script(CONNECT, {Reply::message(INVALID_BARCODE_KIT)});
                 p.insert("barcode_kits", std::string("NO-KIT"));
             }, Result::barcode_kit_unavailable, "barcode_kit_unavailable"},
            {"index", [&](StandInServer& s, Metadata& p) {
                 s.script(LOAD_INDEX, {Reply::message(REQUEST_FAILED, "x")});
                 // Needed for the scripted reply to be met at all: the row must name an index for
                 // the load to have something to ask for.
                 p.insert("align_ref", index);
             }, Result::align_index_unavailable, "align_index_unavailable"},
            {"BED file", [&](StandInServer& s, Metadata& p) {
                 s.script(LOAD_BED, {Reply::message(REQUEST_FAILED, "x")});
                 p.insert("bed_file", bed);
             }, Result::bed_file_unavailable, "bed_file_unavailable"},
            {"aligner options", [&](StandInServer& s, Metadata& p) {
                 s.script(LOAD_INDEX, {Reply::message(INVALID_ALIGNER_OPTIONS, "-k")});
                 p.insert("align_ref", index);
             }, Result::invalid_aligner_options, "invalid_aligner_options"},
            {"file load time-out", [&](StandInServer& s, Metadata& p) {
                 s.set_loading(LOAD_BED, trellum_testing::LOADING_FOR_EVER);
                 p.insert("bed_file", bed);
                 // The server reports the file as loading without end, so only the client's own
                 // limit can stop the wait. With a limit of 0 the row does not have to sit through
                 // the default of 180.
                 p.insert("server_file_load_timeout", std::uint32_t{0});
             }, Result::file_load_timeout, "file_load_timeout"},
            {"failed", [](StandInServer&, Metadata& p) { p.insert("client_name", std::string("a>b")); },
             Result::failed, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has a server of its own, so a scripted reply or an endless load cannot affect
        // the row after it.
        StandInServer own_server;
        Metadata params = trellum_test::steady_params();
        c.set_up(own_server, params);
        apps::Trellum client(own_server.address(), "stand_in_fast", "", false);
        ASSERT_EQ(client.set_params(params), Result::success);
        EXPECT_EQ(client.connect(), c.expected);
        EXPECT_EQ(client.get_status(), ConnectionStatus::error);
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test. For the row "timed out" the message must begin with "[timed_out] "; the text after
        // it is left open.
        EXPECT_EQ(client.get_error_message().rfind(std::string("[") + c.code_text + "] ", 0), 0u)
                << client.get_error_message();
        EXPECT_EQ(client.disconnect(), Result::success);
    }
}

// Nothing listens there: the one attempt allowed ends the worker, and connect
// answers instead of waiting.
TEST_F(TrellumClientTest, ConnectWithoutAServerAnswers) {
    // Port 1 on the loopback address stands for a place without a server. Either of two results
    // will do, since the point is that connect returns; the low query_timeout keeps the wait
    // short.
    apps::Trellum client("127.0.0.1:1", "stand_in_fast", "", false);
    Metadata params = trellum_test::steady_params();
    params.insert("query_timeout", std::uint32_t{100});
    ASSERT_EQ(client.set_params(params), Result::success);
    const Result result = client.connect();
    EXPECT_TRUE(result == Result::timed_out || result == Result::failed) << to_string(result);
}

// Changes the working directory for a scope and restores it in the destructor, which also runs
// when a failed ASSERT returns early or an exception passes. The directory belongs to the whole
// process, so other threads that use relative paths see the change too.
class WorkingDirectory {
public:
    // The member initialiser saves the old directory before the body changes it. Taken afterwards,
    // it would hold the new path and nothing would be restored.
    explicit WorkingDirectory(const std::filesystem::path& path) : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(m_previous); }

private:
    std::filesystem::path m_previous;
};

// The callback runs once on each connection's worker; the priority travels
// with CONNECT.
TEST_F(TrellumClientTest, CallbackAndPriorityReachEachConnection) {
    auto client = make_client();
    ASSERT_EQ(client->set_callback_function(count_thread_start), Result::success);
    ASSERT_EQ(client->set_priority(apps::Read::Priority::HIGH_PRIORITY), Result::success);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(client->connect(), Result::success);
        // Checked straight after connect returns and without waiting, so the callback must have
        // run by then. The total equals the round number: one start for each connection, also when
        // the same client connects again.
        EXPECT_EQ(g_thread_starts.load(), round);
        ASSERT_EQ(client->disconnect(), Result::success);
    }
    // The high priority travels as CONNECT's value 2.
    std::vector<std::uint32_t> values;
    // The server records requests of many kinds. Only CONNECT carries the priority, so the others
    // are passed over, and two rounds must leave exactly two values.
    for (const auto& request : server.requests()) {
        if (request.kind == CONNECT) {
            values.push_back(request.value);
        }
    }
    EXPECT_EQ(values, (std::vector<std::uint32_t>{2, 2}));
    // The state report gives the enumerator's own number, 0 for high priority, while the same
    // priority is sent as 2. The two numbers must not be compared with each other.
    EXPECT_EQ(state_of(*client)["priority"], 0);
}

TEST_F(TrellumClientTest, RelativePathsBecomeCanonicalAtConnect) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("trellum_paths_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "refs");
    std::ofstream(folder / "refs" / "genome.mmi") << "index";
    std::ofstream(folder / "regions.bed") << "bed";
    // canonical fails for a path that does not exist, so the files have to be written first. It
    // also resolves symbolic links, so the result may differ from the folder path even where the
    // temporary directory itself is a link.
    const std::string index = std::filesystem::canonical(folder / "refs" / "genome.mmi").string();
    const std::string bed = std::filesystem::canonical(folder / "regions.bed").string();
    server.edit_model([&](trellum_testing::ServerModel& model) {
        // The server is told of the files under their canonical paths, the spelling that the
        // client is expected to send. The header given here is the one that
        // get_alignment_sam_header must return further down.
        model.indices.push_back({index, "@HD\tVN:1.6\n@SQ\tSN:g\tLN:10\n"});
        model.bed_files.push_back(bed);
    });
    {
        // Declared first in this block, so it is destroyed last: the old directory comes back
        // after the clients are gone and before the folder is removed below.
        WorkingDirectory cwd(folder);
        auto client = make_client();
        Metadata params;
        // This path needs two steps to become canonical: it is resolved against the working
        // directory, and its "refs/.." is folded away. The BED path beside it needs only the
        // first.
        params.insert("align_ref", std::string("refs/../refs/genome.mmi"));
        params.insert("bed_file", std::string("regions.bed"));
        ASSERT_EQ(client->set_params(params), Result::success);
        ASSERT_EQ(client->connect(), Result::success);
        const auto connections = server.connections();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].align_ref, index);
        EXPECT_EQ(connections[0].bed_file, bed);
        std::string header;
        EXPECT_EQ(client->get_alignment_sam_header(header), Result::success);
        EXPECT_EQ(header, "@HD\tVN:1.6\n@SQ\tSN:g\tLN:10\n");
        // The report keeps the paths as given.
        EXPECT_EQ(state_of(*client)["m_align_index_file"], "refs/../refs/genome.mmi");
        EXPECT_EQ(client->disconnect(), Result::success);

        // A relative path that does not resolve: nothing was started.
        auto missing = make_client();
        Metadata bad;
        bad.insert("align_ref", std::string("refs/missing.mmi"));
        ASSERT_EQ(missing->set_params(bad), Result::success);
        // A path that cannot be resolved is reported by an exception and not by a Result.
        // ADD_FAILURE is reached only when connect returns normally; it records a failure without
        // throwing, so the handler below does not swallow it.
        try {
            missing->connect();
            ADD_FAILURE() << "connect did not throw";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Error while converting relative path ", 0), 0u) << error.what();
        }
        // The placeholder is still there, so the exception left connect before an engine client
        // was created.
        EXPECT_EQ(state_of(*missing)["Client"], nlohmann::ordered_json({{"client", "null"}}));
    }
    std::filesystem::remove_all(folder);
}

// The connection is ended before anything is read. A client that never connected answers
// no_connection to the same two calls, so what counts is having had a connection, not having one
// now.
TEST_F(TrellumClientTest, ConnectedClientReportsConfigurationAndServer) {
    auto client = make_client();
    ASSERT_EQ(client->connect(), Result::success);
    EXPECT_EQ(client->disconnect(), Result::success);
    // The details of the last connection stay readable after it ended.
    Metadata config;
    // An entry of the caller's own, put in to show that the configuration is added to the metadata
    // and does not replace it.
    config.insert("other", std::string("kept"));
    ASSERT_EQ(client->get_basecalling_config(config), Result::success);
    std::string* text = nullptr;
    bool* duplex = nullptr;
    EXPECT_TRUE(config.extract("config_name", text) && *text == "stand_in_fast");
    EXPECT_TRUE(config.extract("model_version_id", text) && *text == "stand_in_fast_v1.0");
    EXPECT_TRUE(config.extract("duplex", duplex) && !*duplex);
    EXPECT_TRUE(config.extract("other", text) && *text == "kept");
    apps::ConnectedServerInfo info;
    ASSERT_EQ(client->get_connected_server_info(info), Result::success);
    EXPECT_EQ(info.client_uid, "client-1");
    EXPECT_EQ(info.server_version, "0.0.0-stand-in");
    EXPECT_EQ(info.minimap_version, "0.0-stand-in");
    EXPECT_NE(info.devices.find("Stand-in GPU A"), std::string::npos);
    EXPECT_NE(info.devices.find('|'), std::string::npos);
    // After a disconnect the engine's part of the report is still filled in, unlike on a new
    // client.
    EXPECT_NE(state_of(*client)["Client"], nlohmann::ordered_json({{"client", "null"}}));
}

// The same read is judged twice. Before connecting there is no configuration to judge it by, so it
// passes without any pairing fields and the reason is left alone; after connecting to a duplex
// configuration it is refused.
TEST_F(TrellumClientTest, DuplexConfigurationRequiresPairingFields) {
    auto client = make_client("stand_in_duplex");
    apps::Read read = trellum_test::make_read(1, 500);
    std::string reason = "unchanged";
    EXPECT_TRUE(client->validate_read(read, reason));
    EXPECT_EQ(reason, "unchanged");
    ASSERT_EQ(client->connect(), Result::success);
    // Supplies one of the pairing fields, so that the reason must list just the two still missing,
    // channel and run_id. This shows that the fields are checked one by one and that all gaps are
    // reported together.
    read.get_metadata().insert("mux", std::uint32_t{2});
    EXPECT_FALSE(client->validate_read(read, reason));
    EXPECT_EQ(reason, "Missing data in ReadHolder object: channel metadata field not found. run_id metadata field "
                      "not found.");
    // With a connection, the content of the read decides, hence bad_read. A client without one
    // answers not_accepting_reads before it looks.
    EXPECT_EQ(client->pass_read(read), apps::PassReadResult::bad_read);
    EXPECT_EQ(client->disconnect(), Result::success);
}

// One notification as the handler received it. It can be compared, so that whole sequences are
// checked in a single expectation.
struct Change {
    ConnectionStatus previous;
    ConnectionStatus current;
    std::string text;
    bool operator==(const Change& other) const {
        // tie compares the three members by reference, in order and without copies. A member added
        // to the struct must be added on both sides, or differences in it would go unnoticed.
        return std::tie(previous, current, text) == std::tie(other.previous, other.current, other.text);
    }
};

// GoogleTest uses this operator to print a mismatch in readable form. It is found because it
// stands in the same namespace as the struct.
std::ostream& operator<<(std::ostream& stream, const Change& change) {
    return stream << change.previous << "->" << change.current << " '" << change.text << "'";
}

// Collects notifications that arrive on another thread. The handler keeps a pointer to this
// object, so the recorder must outlive the client; the tests declare it before the client, which
// makes it the later of the two to be destroyed. The mutex guards every use of changes.
struct Recorder {
    std::mutex mutex;
    std::vector<Change> changes;
    apps::Trellum::StateChangeHandler handler() {
        return [this](ConnectionStatus previous, ConnectionStatus current, std::string text) {
            std::lock_guard<std::mutex> lock(mutex);
            changes.push_back({previous, current, std::move(text)});
        };
    }
    // Waits until `count` changes have arrived (generous bound).
    std::vector<Change> wait_for(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + trellum_test::GENEROUS;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (changes.size() >= count || std::chrono::steady_clock::now() > deadline) {
                    return changes;
                }
            }
            // The inner block has released the mutex by now. Sleeping while holding it would keep
            // the handler from adding the very changes that are awaited.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

TEST_F(TrellumClientTest, HandlerHearsEveryChangeWithItsText) {
    using S = ConnectionStatus;
    // The text is made of the code in brackets, a space and the message. Without an error the
    // message is empty, which leaves the space at the end.
    const std::string none = "[no_error] ";
    {
        Recorder recorder;
        auto client = make_client();
        ASSERT_EQ(client->set_state_change_handler(recorder.handler()), Result::success);
        // connect accounts for six of the seven changes, from preparing_connection to connected,
        // and disconnect adds the seventh. In each change the previous status equals the current
        // status of the one before, so a lost or swapped notification would break the chain.
        ASSERT_EQ(client->connect(), Result::success);
        ASSERT_EQ(client->disconnect(), Result::success);
        // Every step is reported, also the loads that have nothing to load.
        EXPECT_EQ(recorder.wait_for(7), (std::vector<Change>{{S::disconnected, S::preparing_connection, none},
                                                             {S::preparing_connection, S::loading_config, none},
                                                             {S::loading_config, S::loading_alignment_index, none},
                                                             {S::loading_alignment_index, S::loading_bed_file, none},
                                                             {S::loading_bed_file, S::connecting, none},
                                                             {S::connecting, S::connected, none},
                                                             {S::connected, S::disconnected, none}}));
    }
    {
        Recorder recorder;
        // The configuration is refused, so the steps after it do not occur. Four changes remain:
        // to preparing_connection, to loading_config, to error, and back to disconnected. Only the
        // change into error carries the engine's message.
        server.script(LOAD_CONFIG, {Reply::message(REQUEST_FAILED, "not installed")});
        auto client = make_client();
        ASSERT_EQ(client->set_state_change_handler(recorder.handler()), Result::success);
        ASSERT_EQ(client->connect(), Result::basecall_config_unavailable);
        ASSERT_EQ(client->disconnect(), Result::success);
        const auto changes = recorder.wait_for(4);
        // wait_for may come back short at its deadline, so the size has to be certain before
        // single changes are indexed.
        ASSERT_EQ(changes.size(), 4u);
        EXPECT_EQ(changes[2], (Change{S::loading_config, S::error, "[basecall_config_unavailable] not installed"}));
        EXPECT_EQ(changes[3], (Change{S::error, S::disconnected, none}));
    }
}

// A handler refused during a connection must be dropped, not stored for later. The first handler
// is offered while connected and the second after the disconnect, so just the second may hear the
// next connection.
TEST_F(TrellumClientTest, HandlerSetAfterConnectWaitsForTheNextConnect) {
    Recorder first;
    Recorder second;
    auto client = make_client();
    ASSERT_EQ(client->connect(), Result::success);
    EXPECT_EQ(client->set_state_change_handler(first.handler()), Result::already_connected);
    ASSERT_EQ(client->disconnect(), Result::success);
    ASSERT_EQ(client->set_state_change_handler(second.handler()), Result::success);
    ASSERT_EQ(client->connect(), Result::success);
    ASSERT_EQ(client->disconnect(), Result::success);
    // Waiting for all seven changes of the second connection comes first. Only then does an empty
    // first recorder mean something, since the notifications arrive with a delay.
    EXPECT_EQ(second.wait_for(7).size(), 7u);
    std::lock_guard<std::mutex> lock(first.mutex);
    EXPECT_TRUE(first.changes.empty());
}

// The previous engine client's last notification may reach the handler while
// connect lets that client go; the handler's calls back in must answer, and
// the handler's brief hold on that client must not make its notification
// thread the one that destroys it (which loses the notifications still to
// come, or delivers them after the owner is gone).
TEST_F(TrellumClientTest, HandlerMayCallBackWhileConnectReplacesTheEngine) {
    auto client = make_client();
    std::atomic<int> calls{0};
    // The handler goes through this plain pointer and not through the unique_ptr, because reset
    // clears the unique_ptr before it deletes the client. Notifications delivered during that
    // deletion would otherwise call through a null pointer.
    apps::Trellum* raw = client.get();
    ASSERT_EQ(client->set_state_change_handler([&calls, raw](ConnectionStatus, ConnectionStatus, std::string) {
        raw->get_status();
        raw->get_error_message();
        raw->get_internal_state();
        ++calls;
    }), Result::success);
    // Repeated because the overlap depends on timing: from the second round on, connect replaces
    // an engine client whose last notification may still be under way.
    constexpr int ROUNDS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_EQ(client->connect(), Result::success);
        ASSERT_EQ(client->disconnect(), Result::success);
    }
    // Destruction delivers the last notifications before it returns.
    client.reset();
    // Each round brings six changes from connect and one from disconnect, so six rounds make 42
    // calls. The exact number would show a lost notification as well as a repeated one.
    EXPECT_EQ(calls.load(), 7 * ROUNDS);
}

// Handlers replaced while connects, disconnects and state reports run on
// other threads: no call is lost to a torn handler, nothing deadlocks.
TEST_F(TrellumClientTest, ConcurrentConnectsAndHandlerReplacements) {
    auto client = make_client();
    std::atomic<bool> stop{false};
    std::atomic<int> heard{0};
    std::thread replacer([&] {
        while (!stop) {
            // The result is ignored on purpose: the call is refused whenever another thread has
            // the client connected, and how often that happens depends on timing. The replacements
            // that succeed all feed the same counter.
            client->set_state_change_handler([&heard](ConnectionStatus, ConnectionStatus, std::string) { ++heard; });
            client->get_internal_state();
            std::this_thread::yield();
        }
    });
    std::thread connector([&] {
        for (int round = 0; round < 5; ++round) {
            // This thread and the main one compete for the same client. Whichever comes second
            // finds it connected already, so both results are correct here, and any other is a
            // failure.
            const Result result = client->connect();
            EXPECT_TRUE(result == Result::success || result == Result::already_connected) << to_string(result);
            client->disconnect();
        }
    });
    for (int round = 0; round < 5; ++round) {
        client->connect();
        client->get_status();
    }
    // The connector ends by itself, but the replacer runs until stop is set, so joining it earlier
    // would wait for ever. This order also keeps handlers being replaced for as long as the
    // connector is working.
    connector.join();
    stop = true;
    replacer.join();
    // The main thread's loop connects without disconnecting, so a connection may still be open
    // after the connector's last round.
    client->disconnect();
    // No exact count can be expected, because it depends on how the threads interleave. At least
    // one change must have been heard.
    EXPECT_GT(heard.load(), 0);
}

// An address of none of the accepted forms is refused at connect, before
// anything is sent, with an error that names it and the forms accepted: logged,
// and given by get_error_message until the next connect or disconnect.
TEST_F(TrellumClientTest, MalformedAddressIsNamedWithTheFormsAccepted) {
    // The first rows leave out or spoil the port: "localhost" has none, "5555x" is not a number,
    // and 70000 and 0 lie on either side of the range 1 to 65535. The endpoint forms are tried
    // with nothing behind the scheme, or with a scheme that is not accepted.
    const char* const addresses[] = {"",           "localhost",       "localhost:",    "localhost:http",
                                     "5555x",      "host:70000",      "host:0",        "tcp://localhost",
                                     "tcp://",     "ipc://",          "inproc://",     "http://host:5555",
                                     "two words:5555",
                                     // A wildcard is where a server listens, not an address to reach.
                                     "*:5999", "tcp://*:5999",
                                     // IPv6 only in brackets: "::1:5555" could be "::1" port 5555 or
                                     // "::1:5555" with no port.
                                     "::1:5555", "tcp://::1:5555", "[::1]", "[::1:5555", "[]:5555",
                                     "[localhost]:5555", "[::1%]:5555", "[::1]x:5555",
                                     // Characters no host name or address holds: ZeroMQ either
                                     // refuses them at connect or waits out the connection window
                                     // (";" separates its source address).
                                     "user@localhost:5555", "tcp://user@localhost:5555", "ho%st:5555",
                                     "127.0.0.1%lo:5555", "127.0.0.1;127.0.0.1:5555",
                                     "tcp://127.0.0.1;127.0.0.1:5555", "local\thost:5555", "local\x01host:5555",
                                     // The zone of an IPv6 address names an interface.
                                     "[fe80::1%l o]:5555", "[fe80::1%lo\t]:5555", "[fe80::1%lo;x]:5555",
                                     "[fe80::1%lo@x]:5555", "[fe80::1%lo%2]:5555", "[fe80::1%l/o]:5555",
                                     // What no resolver answers for: letters outside ASCII (an
                                     // international name goes in its "xn--" form), characters
                                     // other than letters, digits, hyphens, underscores and dots,
                                     // an empty label (a dot alone, two dots, a dot first, two dots
                                     // last), a label that starts or ends with a hyphen, a label
                                     // longer than 63 or a name longer than 253 characters.
                                     "b\xc3\xbc" "cher.example:5555", "tcp://b\xc3\xbc" "cher.example:5555",
                                     "-:5555", ".:5555", "..:5555", "a..b:5555", ".a:5555", "a..:5555",
                                     "tcp://.:5555", "-a.example:5555", "a-.example:5555", "a.-b:5555",
                                     "a-.:5555", "host!:5555", "a+b:5555", "host\"name:5555", "a_b c:5555",
                                     // ZeroMQ takes a host only when it starts with a letter or digit.
                                     "_:5555", "_service.example:5555", "tcp://_a:5555"};
    std::vector<std::string> refused(std::begin(addresses), std::end(addresses));
    // A label of 64 characters, one more than the longest accepted.
    refused.push_back(std::string(64, 'a') + ".example:5555");
    // Dots at positions 63, 127 and 191 cut the 250 characters into labels of 63, 63, 63 and 58,
    // and ".abc" brings the total to 254. No label is too long, so only the limit of 253 for the
    // whole name can be the reason for the refusal.
    const std::string name_of_254 =
            std::string(250, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, ".") + ".abc";
    refused.push_back(name_of_254 + ":5555");
    refused.push_back(name_of_254 + ".:5555");  // the dot that ends a fully qualified name counts for nothing
    for (const std::string& address : refused) {
        SCOPED_TRACE("address '" + address + "'");
        // The constructor takes any text as address without complaint; the form is judged when
        // connecting.
        apps::Trellum client(address, "stand_in_fast", "", false);
        ASSERT_EQ(client.set_params(trellum_test::steady_params()), Result::success);
        const std::string refusal = "Malformed server address '" + address +
                                    "': give \"host:port\" (an IPv6 address in brackets: \"[::1]:port\"), a port "
                                    "alone (the server on this machine), or an endpoint \"tcp://host:port\", "
                                    "\"ipc://<path>\" or \"inproc://<name>\" (ports 1 to 65535).";
        // Tried twice with no disconnect in between. A malformed address leaves the client
        // disconnected and not in error, so a second connect is judged anew and gives the same
        // refusal, where after an engine error it would just answer failed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(client.connect(), Result::failed);
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find(refusal), std::string::npos) << log;
            EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
            EXPECT_EQ(client.get_error_message(), refusal);
        }
        // Nothing to end; the refusal is forgotten.
        EXPECT_EQ(client.disconnect(), Result::no_connection);
        EXPECT_EQ(client.get_error_message(), "");
        // The one-shot queries refuse it alike.
        std::string information = "untouched";
        ::testing::internal::CaptureStderr();
        // The query functions share the check but not the client object, so the refusal shows only
        // in the result and the log. The output text must stay as it was.
        EXPECT_EQ(apps::server_query::get_server_information(information, address, 1000), Result::failed);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Malformed server address '" + address + "'"),
                  std::string::npos);
        EXPECT_EQ(information, "untouched");
    }
    // Covers all the addresses above: neither a connect nor a query got as far as the fixture's
    // server.
    EXPECT_TRUE(server.requests().empty());
}

// Host names are taken by what the resolver may answer for (letters, digits,
// hyphens and underscores in labels of 1 to 63 characters, at most 253 in all,
// starting with a letter or digit, with a dot at the end of a fully qualified
// name), beside IPv4 and bracketed IPv6 addresses.
TEST(ServerAddress, AcceptsEveryHostNameAndAddressForm) {
    const std::string longest_label(63, 'a');
    // 253 characters: three labels of 63, each followed by a dot, and one of 61.
    const std::string longest_name =
            longest_label + "." + longest_label + "." + longest_label + "." + std::string(61, 'b');
    // Guards the test's own arithmetic: three times 64 plus 61 is 253. With a shorter name the
    // rows below would no longer try the limit.
    ASSERT_EQ(longest_name.size(), 253u);
    // Both ends of the port range appear, in "a:1" and "0:65535", and both length limits. The
    // longest name is also given with a closing dot, 254 characters in all, and still passes
    // because that dot is not counted.
    const std::string addresses[] = {"localhost:5555", "a:1", "0:65535", "example.com:5555", "a-b.c-d.example:5555",
                                     "xn--bcher-kva.example:5555", "A1.Example.COM:5555", "1a-2b:5555",
                                     "127.0.0.1:5555", "tcp://10.1.2.3:5555", "tcp://host-1.example:5555",
                                     "[::1]:5555", "[fe80::1%eth0]:5555", "5555", longest_label + ":5555",
                                     longest_name + ":5555", "tcp://" + longest_name + ":5555", "ipc:///tmp/x",
                                     "inproc://x",
                                     // Names as container networks and /etc/hosts give them.
                                     "basecall_server:5555", "project_service_1:5555", "tcp://basecall_server:5555",
                                     "service._tcp.example:5555", "a_:5555", "1_2:5555",
                                     // A fully qualified name, which DNS answers.
                                     "basecall.example.:5555", "tcp://basecall.example.:5555", "localhost.:5555",
                                     "a.:5555", longest_name + ".:5555"};
    for (const auto& address : addresses) {
        // An empty optional means that the address has an accepted form.
        EXPECT_EQ(apps::malformed_address(address), std::nullopt) << address;
    }
}

// An IPv6 address in brackets reaches a server listening on IPv6, in every
// form the address takes, for the client and the one-shot queries alike;
// a host name still reaches a server that listens on IPv4 only.
TEST_F(TrellumClientTest, ConnectsToAnIpv6AddressAndAHostNameToIpv4) {
    // Held by pointer because the construction may throw and the server has to live on after the
    // try block.
    std::unique_ptr<StandInServer> ipv6;
    try {
        // The "*" lets ZeroMQ pick a free port, so the actual one has to be read back from the
        // server's address below.
        ipv6 = std::make_unique<StandInServer>("tcp://[::1]:*");
    } catch (const std::exception& error) {
        // Ends the test as skipped, not failed, where the machine has no IPv6 loopback to listen
        // on.
        GTEST_SKIP() << "no IPv6 loopback on this machine: " << error.what();
    }
    trellum_testing::ReadCalling ipv6_calling(*ipv6);
    // Searches from the end, because an IPv6 address contains colons of its own: in "[::1]:5555"
    // the last one stands before the port.
    const std::string port = ipv6->address().substr(ipv6->address().rfind(':') + 1);
    ASSERT_EQ(ipv6->address(), "[::1]:" + port);
    const std::string ipv4_port = server.address().substr(server.address().rfind(':') + 1);
    // Pairs an address with the server that must answer it. Five spellings lead to the IPv6
    // server; the host name and the port alone lead to the fixture's server.
    const struct {
        std::string address;
        StandInServer* server;
    } cases[] = {
            {"[::1]:" + port, ipv6.get()},
            {"tcp://[::1]:" + port, ipv6.get()},
            {"[0:0:0:0:0:0:0:1]:" + port, ipv6.get()},
            // With a zone, by name and by number.
            {"[::1%lo]:" + port, ipv6.get()},
            {"tcp://[::1%1]:" + port, ipv6.get()},
            {"localhost:" + ipv4_port, &server},
            {ipv4_port, &server},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const std::size_t before = c.server->request_count();
        apps::Trellum client(c.address, "stand_in_fast", "", false);
        ASSERT_EQ(client.set_params(trellum_test::steady_params()), Result::success);
        EXPECT_EQ(client.connect(), Result::success) << client.get_error_message();
        EXPECT_EQ(client.disconnect(), Result::success);
        std::string information;
        EXPECT_EQ(apps::server_query::get_server_information(information, c.address, 10000), Result::success);
        EXPECT_NE(information.find("Stand-in GPU A"), std::string::npos) << information;
        EXPECT_GT(c.server->request_count(), before);
    }
}

}  // namespace
