// The set-up of a connection against the stand-in server: the request log, the
// statuses passed through and the final error of each set-up sequence; DISCONNECT;
// the server-state parsing.

#include "trellum/connection_protocol.h"

#include "testing/payloads.h"
#include "testing/server_model.h"
#include "testing/stand_in_server.h"
#include "tests/common/logging_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ipc_tools;
using trellum::ClientConnectionState;
using trellum::ClientStatus;
using trellum::ConnectionError;
using trellum::ConnectionProtocol;
using trellum_testing::Reply;
using trellum_testing::StandInServer;

// Per poll of a reply: long where the server answers (a slow sanitizer build
// never times out by accident), shorter where it leaves one request silent (a
// silent server costs four of them). One time-out covers every request of a
// set-up, so the requests answered before the silent one have that too: a
// second per poll still gives each of them four seconds on a loaded machine.
constexpr std::uint32_t REQUEST_TIMEOUT_MS = 5000;
constexpr std::uint32_t SILENCE_TIMEOUT_MS = 1000;
// An upper limit for waiting until the server has recorded a number of requests. It is long so
// that a slow machine does not fail the test.
constexpr std::chrono::milliseconds WAIT{60000};

// Absolute, because a relative index path has to be made canonical first, and the last row of
// set_up_cases shows that failing. The client sends this path on as it stands, as the expected
// logs show.
const std::string INDEX = "/stand-in/reference.mmi";
const std::string BED = "/stand-in/regions.bed";

// A clock that moves only when the protocol sleeps, and the sleeps it asked for.
class FakeLoadWait final : public trellum::LoadWait {
public:
    // The methods lock because the protocol may run on one thread while a test reads or stops from
    // another.
    Clock::time_point now() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    // Returns at once and moves the clock by the amount asked for, so time-outs of seconds cost no
    // real time. Three pauses of 500 ms leave {500, 500, 500} in the list and the clock 1500 ms
    // further on. After stop it returns false, and neither the list nor the clock changes.
    bool sleep_for(std::chrono::milliseconds duration) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return false;
        }
        m_sleeps.push_back(duration.count());
        m_now += duration;
        return true;
    }
    // Nothing sets the flag back, so a stop holds for every later sleep on the same object.
    void stop() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    std::vector<long> sleeps() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }

private:
    mutable std::mutex m_mutex;
    // Starts far from the clock's zero. Only a difference between two readings gives a sensible
    // waiting time; a raw reading held against a limit of a few seconds would be past it from the
    // start.
    Clock::time_point m_now{std::chrono::hours(100)};
    std::vector<long> m_sleeps;
    bool m_stopped{false};
};

// A request as the log of a case spells it.
std::string spelled(const trellum_testing::RecordedRequest& request) {
    std::string text = message_type_as_string(request.kind);
    if (!request.client_id.empty()) {
        text += " @" + request.client_id;
    }
    // These two kinds are logged with their number and without their text, so a difference in the
    // text of a CONNECT does not show in a log. The other kinds show their text if they have any,
    // giving for example "LOAD_CONFIG stand_in_fast" or "DISCONNECT @client-1".
    if (request.kind == CONNECT || request.kind == QUERY) {
        text += " " + std::to_string(request.value);
    } else if (!request.text.empty()) {
        text += " " + request.text;
    }
    return text;
}

// Keeps the order in which the server lists its requests. The tests compare the whole list, so an
// extra, missing or swapped request fails them.
std::vector<std::string> request_log(const StandInServer& server) {
    std::vector<std::string> log;
    for (const auto& request : server.requests()) {
        log.push_back(spelled(request));
    }
    return log;
}

// One protocol over a fresh connection state, with the statuses it passed through.
struct Connection {
    // The change handler is registered before any set-up can run, so no status is missed. It
    // captures this, so the object has to stay where it was built; the mutex member already
    // prevents copying and moving.
    explicit Connection(const StandInServer& server, std::uint32_t request_timeout_ms = REQUEST_TIMEOUT_MS)
            : load_wait(std::make_shared<FakeLoadWait>()), protocol(state, load_wait) {
        // Takes the status from the snapshot that comes with the change, not from the live state,
        // which may have moved on by the time the handler runs.
        state.register_change_handler([this](ClientStatus, std::shared_ptr<trellum::ClientConnectionStateSnapshot> s) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(s->get_status());
        });
        protocol.set_connection_params(server.address(), request_timeout_ms);
    }

    // Call this after the set-up has returned: the final status is read once, and the loop then
    // waits for the notifier to deliver it. It tries 1000 times with 10 ms between, so about ten
    // seconds at most.
    std::vector<ClientStatus> passed() {
        // The notifier delivers in order; the last change is the current status.
        const auto final_status = state.get_status();
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The final status may stand for "all delivered" because a set-up passes each
                // status once. If one occurred twice, the first delivery could end the wait too
                // early.
                if (!statuses.empty() && statuses.back() == final_status) {
                    return statuses;
                }
            }
            // Sleeps outside the inner block, with the mutex released; otherwise the handler could
            // not add the status being waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The wait has run out. What did arrive is returned all the same, so the caller's
        // comparison fails and shows the incomplete list.
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }

    // The order of the members matters. The protocol is built from state and load_wait and so
    // comes after them. The handler uses mutex and statuses, which come before state and are
    // therefore destroyed after it.
    std::mutex mutex;
    std::vector<ClientStatus> statuses;
    ClientConnectionState state;
    std::shared_ptr<FakeLoadWait> load_wait;
    ConnectionProtocol protocol;
};

// The least a set-up needs: no index, no BED file and no barcode kit. Each case adds what it
// tests, and the configuration name is the one that appears in the expected logs.
ConnectionInfo basic_info() {
    ConnectionInfo info;
    info.config_name = "stand_in_fast";
    info.client_name = "tester";
    return info;
}

// The statuses of a successful set-up in order. The index and BED statuses are passed even if
// neither file is given; such a set-up just sends no request for them.
const std::vector<ClientStatus> ALL_THE_WAY = {
    ClientStatus::preparing_connection, ClientStatus::loading_config, ClientStatus::loading_alignment_index,
    ClientStatus::loading_bed_file,     ClientStatus::connecting,     ClientStatus::connected};

// The last status is included: up_to(loading_config) gives preparing_connection and
// loading_config. A status that is not in the list would give the whole list.
std::vector<ClientStatus> up_to(ClientStatus last) {
    std::vector<ClientStatus> statuses;
    for (auto status : ALL_THE_WAY) {
        statuses.push_back(status);
        if (status == last) {
            break;
        }
    }
    return statuses;
}

// The request logs of the usual sequences.
const std::vector<std::string> PREPARE = {"HEARTBEAT_PING @0"};
// Takes the left side by value and appends to that copy, so PREPARE + CONFIG + REGISTER leaves the
// constants alone. The right side must already be a vector, since a bare brace list cannot follow
// a plus sign; hence the spelled-out std::vector<std::string>{...} in the tables.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Loading and asking for the details are two requests. If the load fails the second is not sent,
// so those cases expect the first entry alone.
const std::vector<std::string> CONFIG = {"LOAD_CONFIG stand_in_fast", "GET_CONFIGS stand_in_fast"};
// CONNECT carries the priority, and 0 is what travels when the caller leaves it unset. An explicit
// priority of 0 travels as 2 and one of -1 as 3, as two rows of set_up_cases show.
const std::vector<std::string> REGISTER = {"CONNECT 0", "QUERY 1"};

// One set-up from start to finish: what is changed on the server and in the connection info, and
// everything that must be seen afterwards. A code of no_error also means that an adapter must be
// returned.
struct SetUpCase {
    std::string name;
    std::function<void(StandInServer&)> script;
    std::function<void(ConnectionInfo&)> change_info;
    std::uint32_t file_load_timeout_s;
    // After a failure this is the step at which the set-up stopped. The state is not moved on to
    // an error status; the reason is found in the protocol's error_state.
    ClientStatus final_status;
    ConnectionError code;
    // Exact, or (when it ends in "...") a prefix.
    std::string message;
    std::vector<std::string> log;
    // The pauses between load attempts in milliseconds, as FakeLoadWait recorded them; empty if no
    // load was answered with LOADING.
    std::vector<long> sleeps;
};

// Rows with nothing to change use these two functions that do nothing, because calling an empty
// std::function would throw.
void no_script(StandInServer&) {}
void no_change(ConnectionInfo&) {}
void with_index(ConnectionInfo& info) { info.align_ref = INDEX; }
void with_bed(ConnectionInfo& info) { info.bed_file = BED; }

// Builds the script step of a row that changes the replies to a single request kind. The replies
// are captured by copy, because the function runs later, when the parameters of this call are
// gone.
template <typename... Replies>
std::function<void(StandInServer&)> scripted(MessageType kind, Replies... replies) {
    return [=](StandInServer& server) { server.script(kind, {replies...}); };
}

// Each row describes a set-up against a server of its own. The expected log ends with the request
// that failed, as nothing more may be asked after a failure. The exception is a failure after
// CONNECT has succeeded: the registration is then taken back with a DISCONNECT.
std::vector<SetUpCase> set_up_cases() {
    const auto none = ConnectionError::no_error;
    const auto connected = ClientStatus::connected;
    const std::string INDEX_LOAD = "LOAD_INDEX " + INDEX;
    // GET_INDICES follows the load because the alignment file header comes from the server's list
    // of indices. An index that was loaded but is missing from that list still fails the set-up.
    const std::vector<std::string> INDEX_STEPS = {INDEX_LOAD, "GET_INDICES"};
    // Begins with the field separator, so putting ">client_uid=" in front gives
    // ">client_uid=>server_version=1.0>minimap_version=2.0": the id is present but empty, and must
    // be refused just like a missing field.
    const std::string CONNECTED_BASE = ">server_version=1.0>minimap_version=2.0";
    // The codes follow a pattern. A refused load or CONNECT names what could not be had, a reply
    // of the wrong kind is invalid_response, and a CONNECTED whose fields cannot be read is
    // bad_reply. A state reply that cannot be parsed is no failure, since it only costs the device
    // names. The '>' in a client name would break the field format, so the client stops by itself
    // before CONNECT is sent.
    return {
        {"no index, no BED", no_script, no_change, 10, connected, none, "", PREPARE + CONFIG + REGISTER, {}},
        {"with index", no_script, with_index, 10, connected, none, "", PREPARE + CONFIG + INDEX_STEPS + REGISTER, {}},
        {"with index and aligner options", no_script,
         [](ConnectionInfo& info) {
             info.align_ref = INDEX;
             info.minimap_opt_string = "-k 15";
         },
         10, connected, none, "",
         PREPARE + CONFIG + std::vector<std::string>{INDEX_LOAD + ":>minimap_opt_string=-k 15", "GET_INDICES"} +
                 REGISTER,
         {}},
        {"aligner options without index", no_script, [](ConnectionInfo& info) { info.minimap_opt_string = "-k 15"; },
         10, connected, none, "", PREPARE + CONFIG + REGISTER, {}},
        {"with BED", no_script, with_bed, 10, connected, none, "",
         PREPARE + CONFIG + std::vector<std::string>{"LOAD_BED " + BED} + REGISTER, {}},
        {"priority 0 travels as 2", no_script, [](ConnectionInfo& info) { info.priority = 0; }, 10, connected, none,
         "", PREPARE + CONFIG + std::vector<std::string>{"CONNECT 2", "QUERY 1"}, {}},
        {"priority -1 travels as 3", no_script, [](ConnectionInfo& info) { info.priority = -1; }, 10, connected, none,
         "", PREPARE + CONFIG + std::vector<std::string>{"CONNECT 3", "QUERY 1"}, {}},
        {"LOADING three times, then SUCCESS",
         [](StandInServer& server) { server.set_loading(LOAD_CONFIG, 3); }, no_change, 10, connected, none, "",
         PREPARE + std::vector<std::string>(4, "LOAD_CONFIG stand_in_fast") +
                 std::vector<std::string>{"GET_CONFIGS stand_in_fast"} + REGISTER,
         {500, 500, 500}},
        {"LOADING for ever",
         [](StandInServer& server) { server.set_loading(LOAD_BED, trellum_testing::LOADING_FOR_EVER); }, with_bed, 3,
         ClientStatus::loading_bed_file, ConnectionError::file_load_timeout,
         "Server did not process load request 'LOAD_BED' for file " + BED +
                 "within the 3s timeout. Try increasing server_file_load_timeout",
         // Tries at 0, 500, ..., 3500 ms: the one at 3500 is the first past 3000.
         PREPARE + CONFIG + std::vector<std::string>(8, "LOAD_BED " + BED),
         std::vector<long>(7, 500)},
        {"LOAD_CONFIG refused with text", scripted(LOAD_CONFIG, Reply::message(REQUEST_FAILED, "not installed")),
         no_change, 10, ClientStatus::loading_config, ConnectionError::basecall_config_unavailable, "not installed",
         PREPARE + std::vector<std::string>{"LOAD_CONFIG stand_in_fast"}, {}},
        {"LOAD_CONFIG refused without text", scripted(LOAD_CONFIG, Reply::message(REQUEST_FAILED)), no_change, 10,
         ClientStatus::loading_config, ConnectionError::basecall_config_unavailable, "",
         PREPARE + std::vector<std::string>{"LOAD_CONFIG stand_in_fast"}, {}},
        {"LOAD_CONFIG refused for its options",
         scripted(LOAD_CONFIG, Reply::message(INVALID_ALIGNER_OPTIONS, "odd")), no_change, 10,
         ClientStatus::loading_config, ConnectionError::basecall_config_unavailable, "odd",
         PREPARE + std::vector<std::string>{"LOAD_CONFIG stand_in_fast"}, {}},
        {"LOAD_CONFIG answered with another kind", scripted(LOAD_CONFIG, Reply::message(NOT_READY)), no_change, 10,
         ClientStatus::loading_config, ConnectionError::invalid_response,
         "Error. Load request 'LOAD_CONFIG' received an invalid reply type: NOT_READY",
         PREPARE + std::vector<std::string>{"LOAD_CONFIG stand_in_fast"}, {}},
        {"LOAD_INDEX refused for its options",
         scripted(LOAD_INDEX, Reply::message(INVALID_ALIGNER_OPTIONS, "bad -k")), with_index, 10,
         ClientStatus::loading_alignment_index, ConnectionError::invalid_aligner_options, "bad -k",
         PREPARE + CONFIG + std::vector<std::string>{INDEX_LOAD}, {}},
        {"LOAD_INDEX refused", scripted(LOAD_INDEX, Reply::message(REQUEST_FAILED, "no file")), with_index, 10,
         ClientStatus::loading_alignment_index, ConnectionError::align_index_unavailable, "no file",
         PREPARE + CONFIG + std::vector<std::string>{INDEX_LOAD}, {}},
        {"LOAD_BED refused", scripted(LOAD_BED, Reply::message(REQUEST_FAILED, "no bed")), with_bed, 10,
         ClientStatus::loading_bed_file, ConnectionError::bed_file_unavailable, "no bed",
         PREPARE + CONFIG + std::vector<std::string>{"LOAD_BED " + BED}, {}},
        {"no configuration returned", scripted(GET_CONFIGS, trellum_testing::return_configs_of({})), no_change, 10,
         ClientStatus::loading_config, ConnectionError::basecall_config_unavailable,
         "got unexpected number of configs from server for config name: stand_in_fast :0", PREPARE + CONFIG, {}},
        {"two configurations returned",
         scripted(GET_CONFIGS, trellum_testing::return_configs_of({{"a", "m1", false}, {"b", "m2", true}})),
         no_change, 10, ClientStatus::loading_config, ConnectionError::basecall_config_unavailable,
         "got unexpected number of configs from server for config name: stand_in_fast :2", PREPARE + CONFIG, {}},
        {"configurations without their table", scripted(GET_CONFIGS, trellum_testing::return_configs_without_table()),
         no_change, 10, ClientStatus::loading_config, ConnectionError::basecall_config_unavailable,
         "got unexpected number of configs from server for config name: stand_in_fast :0", PREPARE + CONFIG, {}},
        {"GET_CONFIGS answered with another kind", scripted(GET_CONFIGS, Reply::message(SUCCESS)), no_change, 10,
         ClientStatus::loading_config, ConnectionError::invalid_response,
         "Could not get details from server (invalid reply type). SUCCESS", PREPARE + CONFIG, {}},
        {"index missing from the server's list",
         scripted(GET_INDICES, trellum_testing::return_indices({{"/other.mmi", "@HD"}})), with_index, 10,
         ClientStatus::loading_alignment_index, ConnectionError::align_index_unavailable,
         "Could not retrieve alignment file header for: " + INDEX, PREPARE + CONFIG + INDEX_STEPS, {}},
        {"GET_INDICES answered with another kind", scripted(GET_INDICES, Reply::message(LOADING)), with_index, 10,
         ClientStatus::loading_alignment_index, ConnectionError::invalid_response,
         "Could not get alignment indices from server (invalid reply type). LOADING", PREPARE + CONFIG + INDEX_STEPS,
         {}},
        {"CONNECT refused: configuration", scripted(CONNECT, Reply::message(INVALID_CONFIG)), no_change, 10,
         ClientStatus::connecting, ConnectionError::basecall_config_unavailable,
         "Could not register on server (connection refused, the requested basecall model set is not currently "
         "loaded \"stand_in_fast\").",
         PREPARE + CONFIG + std::vector<std::string>{"CONNECT 0"}, {}},
        {"CONNECT refused: barcode kit", scripted(CONNECT, Reply::message(INVALID_BARCODE_KIT)),
         [](ConnectionInfo& info) { info.barcode_kits = "KIT-1 KIT-2"; }, 10, ClientStatus::connecting,
         ConnectionError::barcode_kit_unavailable,
         "Could not register on server (connection refused due to unsupported barcoding kit \"KIT-1 KIT-2\").",
         PREPARE + CONFIG + std::vector<std::string>{"CONNECT 0"}, {}},
        {"CONNECT refused: index", scripted(CONNECT, Reply::message(INVALID_INDEX)), with_index, 10,
         ClientStatus::connecting, ConnectionError::align_index_unavailable,
         "Could not register on server (connection refused due to unsupported alignment index|options combination "
         "\"" + INDEX + "|\").",
         PREPARE + CONFIG + INDEX_STEPS + std::vector<std::string>{"CONNECT 0"}, {}},
        {"CONNECT refused: BED", scripted(CONNECT, Reply::message(INVALID_BED)), with_bed, 10,
         ClientStatus::connecting, ConnectionError::bed_file_unavailable,
         "Could not register on server (connection refused, the requested bed file is not currently loaded \"" + BED +
                 "\").",
         PREPARE + CONFIG + std::vector<std::string>{"LOAD_BED " + BED, "CONNECT 0"}, {}},
        {"CONNECT answered with another kind", scripted(CONNECT, Reply::message(SUCCESS)), no_change, 10,
         ClientStatus::connecting, ConnectionError::invalid_response,
         "Could not register on server (invalid response).", PREPARE + CONFIG + std::vector<std::string>{"CONNECT 0"},
         {}},
        {"CONNECTED without minimap_version",
         scripted(CONNECT, Reply::message(CONNECTED, ">client_uid=c1>server_version=1.0")), no_change, 10,
         ClientStatus::connecting, ConnectionError::bad_reply, "Could not parse CONNECTED message data",
         PREPARE + CONFIG + std::vector<std::string>{"CONNECT 0"}, {}},
        {"CONNECTED with an empty connection id",
         scripted(CONNECT, Reply::message(CONNECTED, ">client_uid=" + CONNECTED_BASE)), no_change, 10,
         ClientStatus::connecting, ConnectionError::bad_reply, "Could not parse CONNECTED message data",
         PREPARE + CONFIG + std::vector<std::string>{"CONNECT 0"}, {}},
        {"CONNECTED without text", scripted(CONNECT, Reply::message(CONNECTED)), no_change, 10,
         ClientStatus::connecting, ConnectionError::bad_reply, "Could not parse CONNECTED message data",
         PREPARE + CONFIG + std::vector<std::string>{"CONNECT 0"}, {}},
        {"QUERY answered NOT_READY: the registration is taken back", scripted(QUERY, Reply::message(NOT_READY)),
         no_change, 10, ClientStatus::connecting, ConnectionError::invalid_response,
         "Could not retrieve state from server, invalid reply: NOT_READY",
         PREPARE + CONFIG + REGISTER + std::vector<std::string>{"DISCONNECT @client-1"}, {}},
        {"malformed state: connects without devices", scripted(QUERY, trellum_testing::response(std::string("{]"))),
         no_change, 10, connected, none, "", PREPARE + CONFIG + REGISTER, {}},
        {"a client name with '>'", no_script, [](ConnectionInfo& info) { info.client_name = "a>b"; }, 10,
         ClientStatus::connecting, ConnectionError::failed, "...", PREPARE + CONFIG, {}},
        {"an index path that cannot be made canonical", no_script,
         [](ConnectionInfo& info) { info.align_ref = "no/such/relative.mmi"; }, 10,
         ClientStatus::loading_alignment_index, ConnectionError::failed,
         "Error while converting relative path no/such/relative.mmi to file: ...", PREPARE + CONFIG, {}},
    };
}

// Compares in full, or by prefix if the expected text ends in "...". The prefix form serves
// messages whose end comes from elsewhere, such as a file system error. An expected text of "..."
// alone has an empty prefix and accepts any message that is not empty.
void expect_message(const std::string& actual, const std::string& expected) {
    const std::string ellipsis = "...";
    // The length is checked first because the subtraction is unsigned: for an empty expected text
    // 0 - 3 would wrap round, and compare would throw. An empty expected text therefore takes the
    // exact branch and demands an empty message.
    if (expected.size() >= ellipsis.size() &&
        expected.compare(expected.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
        const auto prefix = expected.substr(0, expected.size() - ellipsis.size());
        // substr cuts at the end of a shorter string, so a message that is too short fails the
        // comparison instead of throwing. The next check then asks for at least one character
        // beyond the prefix.
        EXPECT_EQ(actual.substr(0, prefix.size()), prefix) << actual;
        EXPECT_GT(actual.size(), prefix.size());
    } else {
        EXPECT_EQ(actual, expected);
    }
}

// Runs each row with a new server and a new protocol, so the request log starts empty and the
// first client id is client-1 again.
TEST(ConnectionProtocol, SetUpSequences) {
    for (const auto& c : set_up_cases()) {
        SCOPED_TRACE(c.name);
        StandInServer server;
        // The script has to be in place before the set-up starts, because the first request may
        // already be the one it changes.
        c.script(server);
        ConnectionInfo info = basic_info();
        c.change_info(info);
        Connection connection(server);

        auto* adapter = connection.protocol.establish_server_connection(info, c.file_load_timeout_s);
        // Only the code decides whether an adapter is expected; the final status must then agree
        // with it in the next checks.
        const bool succeeded = c.code == ConnectionError::no_error;
        EXPECT_EQ(adapter != nullptr, succeeded);
        EXPECT_EQ(connection.state.get_status(), c.final_status);
        // The status above is read directly, whereas the list arrives through the notifier, so
        // passed may wait a little for it.
        EXPECT_EQ(connection.passed(), up_to(c.final_status));
        EXPECT_EQ(connection.protocol.error_state().code, c.code);
        expect_message(connection.protocol.error_state().message, c.message);
        EXPECT_EQ(request_log(server), c.log);
        // The fake clock makes the pauses exact, so a changed interval or an extra attempt shows
        // up here.
        EXPECT_EQ(connection.load_wait->sleeps(), c.sleeps);
    }
}

// A server that never answers one step: timed_out with the broker's text.
TEST(ConnectionProtocol, SilenceAtEachStep) {
    // The log of each case runs up to and including the request left without an answer: the server
    // records a request even if it stays silent.
    struct Case {
        MessageType kind;
        ClientStatus final_status;
        std::vector<std::string> log;
    };
    const std::vector<std::string> INDEX_STEPS = {"LOAD_INDEX " + INDEX, "GET_INDICES"};
    const std::vector<Case> cases = {
        {HEARTBEAT_PING, ClientStatus::preparing_connection, PREPARE},
        {LOAD_CONFIG, ClientStatus::loading_config, PREPARE + std::vector<std::string>{CONFIG[0]}},
        {GET_CONFIGS, ClientStatus::loading_config, PREPARE + CONFIG},
        {LOAD_INDEX, ClientStatus::loading_alignment_index, PREPARE + CONFIG + std::vector<std::string>{INDEX_STEPS[0]}},
        {GET_INDICES, ClientStatus::loading_alignment_index, PREPARE + CONFIG + INDEX_STEPS},
        {LOAD_BED, ClientStatus::loading_bed_file, PREPARE + CONFIG + INDEX_STEPS + std::vector<std::string>{"LOAD_BED " + BED}},
        {CONNECT, ClientStatus::connecting, PREPARE + CONFIG + INDEX_STEPS + std::vector<std::string>{"LOAD_BED " + BED, "CONNECT 0"}},
        // The socket that missed the reply is replaced before DISCONNECT,
        // which goes out alone.
        {QUERY, ClientStatus::connecting,
         PREPARE + CONFIG + INDEX_STEPS + std::vector<std::string>{"LOAD_BED " + BED} + REGISTER +
                 std::vector<std::string>{"DISCONNECT @client-1"}},
    };
    for (const auto& c : cases) {
        const std::string kind = message_type_as_string(c.kind);
        SCOPED_TRACE(kind);
        StandInServer server;
        // Only this one request goes unanswered; the steps before it get their normal replies and
        // so lead up to it.
        server.script(c.kind, {Reply::silence()});
        ConnectionInfo info = basic_info();
        // Both files are given in every case so that all the steps can be reached. Steps after the
        // silent one are not started, so the same info serves them all.
        info.align_ref = INDEX;
        info.bed_file = BED;
        Connection connection(server, SILENCE_TIMEOUT_MS);
        EXPECT_EQ(connection.protocol.establish_server_connection(info, 10), nullptr);
        EXPECT_EQ(connection.state.get_status(), c.final_status);
        EXPECT_EQ(connection.protocol.error_state().code, ConnectionError::timed_out);
        // A silent ping means that no server was reached at all, so the message names the address.
        // Later time-outs name the request, for example "Timeout waiting for reply to request:
        // LOAD_BED".
        EXPECT_EQ(connection.protocol.error_state().message,
                  c.kind == HEARTBEAT_PING ? "Failed to establish connection with address: tcp://" + server.address()
                                           : "Timeout waiting for reply to request: " + kind);
        // QUERY is the only case with a registration behind it and so the only one that sends a
        // DISCONNECT. Its log has 1 + 2 + 2 + 1 + 2 + 1 = 9 entries, and comparing before the
        // ninth has arrived would fail by chance.
        if (c.kind == QUERY) {
            // DISCONNECT is answered after the set-up has returned.
            ASSERT_TRUE(server.wait_for_requests(c.log.size(), WAIT));
        }
        EXPECT_EQ(request_log(server), c.log);
    }
}

// What a successful set-up keeps, and a second set-up on the same protocol.
TEST(ConnectionProtocol, DetailsOfASuccessfulSetUpAndAReconnection) {
    StandInServer server;
    server.set_versions("9.8.7", "2.30");
    // The server's own name of the configuration is not what the client keeps.
    server.script(GET_CONFIGS, {trellum_testing::return_configs_of({{"served_name", "model_7", true}})});
    // The index listed twice: the first entry's header counts.
    server.script(GET_INDICES, {trellum_testing::return_indices({{"/x.mmi", "@X"}, {INDEX, "@FIRST"}, {INDEX, "@SECOND"}})});
    // Three devices in two groups with the names GPU-B, GPU-A and GPU-A. The names are merged over
    // both groups, sorted and listed once each, which gives "GPU-A|GPU-B" below.
    server.script(QUERY, {trellum_testing::response(std::string(
                                 R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"GPU-B"},"1":{"name":"GPU-A"}},)"
                                 R"("Metal Devices":{"0":{"name":"GPU-A"}}}})"))});
    Connection connection(server);
    ConnectionInfo info = basic_info();
    info.align_ref = INDEX;
    ASSERT_NE(connection.protocol.establish_server_connection(info, 10), nullptr);

    const auto details = connection.protocol.get_config_details();
    // The details are a mixture: the name is the one the client asked for, while the model version
    // and the duplex flag come from the server's entry.
    EXPECT_EQ(details.config_name, "stand_in_fast");
    EXPECT_EQ(details.model_version_id, "model_7");
    EXPECT_TRUE(details.duplex);
    EXPECT_EQ(connection.protocol.get_alignment_file_header(), "@FIRST");
    const auto connected = connection.protocol.get_connected_info();
    EXPECT_EQ(connected.client_uid, "client-1");
    EXPECT_EQ(connected.server_version, "9.8.7");
    EXPECT_EQ(connected.minimap_version, "2.30");
    EXPECT_EQ(connected.devices, "GPU-A|GPU-B");

    // A reconnection after a server restart: the same protocol, a new id; the
    // header keeps its value when no index is loaded.
    server.restart();
    // Without an index the second set-up has no header to fetch, which is what makes the kept
    // "@FIRST" visible.
    info.align_ref.clear();
    // The first set-up left the state at connected. The caller puts it back to the first step
    // before it starts another one.
    connection.state.set_status(ClientStatus::preparing_connection);
    ASSERT_NE(connection.protocol.establish_server_connection(info, 10), nullptr);
    // Id, devices and configuration details must all come from the new answers. They differ from
    // the scripted ones of the first round, so a value left over from that round would show.
    EXPECT_EQ(connection.protocol.get_connected_info().client_uid, "client-2");
    EXPECT_EQ(connection.protocol.get_connected_info().devices, "Stand-in GPU A|Stand-in GPU B");
    EXPECT_EQ(connection.protocol.get_alignment_file_header(), "@FIRST");
    EXPECT_EQ(connection.protocol.get_config_details().model_version_id, "stand_in_fast_v1.0");
    EXPECT_FALSE(connection.protocol.get_config_details().duplex);
}

// Stopping ends the wait for a loading server at once; the load fails.
TEST(ConnectionProtocol, StopEndsTheLoadingWait) {
    StandInServer server;
    // This load would not end by itself, and the limit of 3600 s passed below is far longer than
    // the test may take. A quick return can therefore only come from the stop.
    server.set_loading(LOAD_CONFIG, trellum_testing::LOADING_FOR_EVER);
    ClientConnectionState state;
    ConnectionProtocol protocol(state);  // the real clock
    protocol.set_connection_params(server.address(), REQUEST_TIMEOUT_MS);
    // Written by the worker thread and read here after the join, which is what makes the plain
    // pointer enough.
    trellum::RequestBrokerAdapter* adapter = nullptr;
    std::thread worker([&] { adapter = protocol.establish_server_connection(basic_info(), 3600); });
    // The prepare ping and two loads: the worker is then waiting.
    ASSERT_TRUE(server.wait_for_requests(3, WAIT));
    // Called from another thread than the one in the set-up, which is how a stop reaches a
    // protocol that is busy waiting.
    protocol.stop_waiting();
    worker.join();
    EXPECT_EQ(adapter, nullptr);
    // A stop has the general code failed, so it can be told from file_load_timeout and timed_out,
    // where the server was too slow.
    EXPECT_EQ(protocol.error_state().code, ConnectionError::failed);
    // The stop lands in the pause between two loads or in a load's reply wait.
    const std::string message = protocol.error_state().message;
    EXPECT_TRUE(message ==
                        "Load request 'LOAD_CONFIG' for file stand_in_fast abandoned while the server was loading: "
                        "the client is stopping" ||
                message == "Connection set-up abandoned: the client is stopping")
            << message;
}

// A stop that lands while a reply is awaited ends that wait: nothing further
// is asked, the registration just made is taken back, and every later set-up
// fails at once.
TEST(ConnectionProtocol, AStopEndsTheSetUpWhileItWaitsForAReply) {
    StandInServer server;
    Connection connection(server);
    // The reply to CONNECT is built here to give the client an id of the test's own choosing.
    // Finding "DISCONNECT @client-9" in the log then proves that the id was taken from this reply.
    ConnectedInfo registered;
    registered.client_uid = "client-9";
    registered.server_version = "1.0";
    registered.minimap_version = "2.0";
    server.set_handler(CONNECT, [&](const Message&, const trellum_testing::RecordedRequest&) {
        return Reply::message(CONNECTED, registered.create_message_string());
    });
    // The state query after the registration is never answered.
    server.set_handler(QUERY, [&](const Message&, const trellum_testing::RecordedRequest&) {
        // Stops the protocol from the server's side while the client is waiting for this very
        // reply. As no answer follows, the wait has to end through the stop; a time-out would give
        // another code.
        connection.protocol.stop_waiting();
        return Reply::silence();
    });
    // The second round shows that the stop is lasting. It must fail with the same error and add
    // nothing to the log, not even the ping that a set-up starts with.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(connection.protocol.establish_server_connection(basic_info(), 10), nullptr);
        EXPECT_EQ(connection.protocol.error_state().code, ConnectionError::failed);
        EXPECT_EQ(connection.protocol.error_state().message, "Connection set-up abandoned: the client is stopping");
        // 1 + 2 + 2 + 1 = 6 requests in both rounds. The log is read without waiting, so the
        // DISCONNECT must have reached the server before the set-up returns.
        const std::vector<std::string> log = PREPARE + CONFIG + REGISTER + std::vector<std::string>{"DISCONNECT @client-9"};
        EXPECT_EQ(request_log(server), log);
    }
}

// Disconnecting returns no result to check, so the log records are the only evidence. A proper
// reply leaves no record, a reply of the wrong kind an info, and a missing reply a warning.
TEST(ConnectionProtocol, DisconnectLogsOnlyWhatWentWrong) {
    StandInServer server;
    Connection connection(server, SILENCE_TIMEOUT_MS);
    ASSERT_NE(connection.protocol.establish_server_connection(basic_info(), 10), nullptr);
    // One reply for each of the three disconnects below, used in this order. They match the rows
    // of the expected table one by one.
    server.script(DISCONNECT, {Reply::message(DISCONNECTED), Reply::message(NOT_READY), Reply::silence()});

    struct Expected {
        std::string channel;
        std::string message;
    };
    const std::vector<std::vector<Expected>> expected = {
        {},
        {{"info", "Could not disconnect from basecall server, invalid reply: NOT_READY"}},
        {{"warning", "Error disconnecting from server: [timed_out] Timeout waiting for reply to request: DISCONNECT"}},
    };
    // The same protocol disconnects three times. It prepares the connection again before the
    // second and third time but does not register again, so it goes on using the id of the first
    // set-up.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            // After a silent reply the socket must be replaced first.
            ASSERT_TRUE(connection.protocol.prepare_connection());
        }
        // Created anew in each round and only after the connection is prepared, so neither earlier
        // rounds nor the preparation add records to it.
        logging_test::CapturedRecords captured;
        connection.protocol.disconnect_from_server();
        std::vector<Expected> seen;
        for (const auto& record : captured.records()) {
            // Records on other channels are left out, so further debug output would not break the
            // comparison.
            if (record.channel == "info" || record.channel == "warning") {
                seen.push_back({record.channel, record.message});
            }
        }
        // Must stop the test if the sizes differ, because the loop below uses the same index for
        // both lists.
        ASSERT_EQ(seen.size(), expected[i].size());
        for (std::size_t j = 0; j < seen.size(); ++j) {
            EXPECT_EQ(seen[j].channel, expected[i][j].channel);
            EXPECT_EQ(seen[j].message, expected[i][j].message);
        }
    }
    const auto requests = server.requests();
    // The last request still carries client-1, so a failed disconnect does not make the protocol
    // forget its id.
    EXPECT_EQ(spelled(requests.back()), "DISCONNECT @client-1");
}

TEST(ConnectionProtocol, DeviceNamesFromTheServerState) {
    struct Case {
        std::string state;
        std::string devices;
    };
    // A device counts only if it is an object with a non-empty string as its name: in the second
    // row 7, "GPU" and "" drop out and "C" is left. The other rows give no devices because the
    // group is unknown, sits in the wrong place or is an array, or because the text is not one
    // complete JSON object.
    const std::vector<Case> cases = {
        {R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"B"},"1":{"name":"B"}},"Metal Devices":{"x":{"name":"A"}}}})",
         "A|B"},
        {R"({"ServerInformation":{"CUDA Devices":{"0":{"name":7},"1":"GPU","2":{"name":""},"3":{"name":"C"}}}})", "C"},
        {R"({"ServerInformation":{"Other Devices":{"0":{"name":"A"}}}})", ""},
        {R"({"Elsewhere":{"CUDA Devices":{"0":{"name":"A"}}}})", ""},
        {R"({"ServerInformation":{"CUDA Devices":[{"name":"A"}]}})", ""},
        {R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"A"}}}} trailing)", ""},
        {"", ""},
        {"[1,2]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        ConnectedInfo info;
        // An old value is put in first, so a state without usable devices must clear the field and
        // not merely leave it alone.
        info.devices = "stale";
        trellum::add_server_state_data(info, c.state);
        EXPECT_EQ(info.devices, c.devices);
    }

    std::string out;
    // The member is written out again, not cut from the text: the spaces of the input are gone in
    // the result. A state without that member, or one that does not parse, gives false.
    EXPECT_TRUE(trellum::parse_info_from_full_server_state(R"({"ServerInformation": {"a": [1, 2], "b": "x"}, "c": 1})",
                                                           out));
    EXPECT_EQ(out, R"({"a":[1,2],"b":"x"})");
    EXPECT_FALSE(trellum::parse_info_from_full_server_state(R"({"c": 1})", out));
    EXPECT_FALSE(trellum::parse_info_from_full_server_state("{", out));
}

// A server's nesting never exhausts the stack: the state parses without
// recursion, and a member too deep to write back is refused.
TEST(ConnectionProtocol, DeeplyNestedServerStateIsNoCrash) {
    // Builds an array nested to the given depth, counting the 1 as the innermost level: nested(3)
    // is "[[1]]". The depth must be at least 1, as depth - 1 is unsigned and would wrap round for
    // 0.
    const auto nested = [](std::size_t depth) {
        return std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']');
    };
    // Needed for the nested objects, whose opening part has several characters; the std::string
    // constructor used in nested can repeat only a single one.
    const auto repeat = [](const std::string& text, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) {
            out += text;
        }
        return out;
    };
    // Deep enough that a parser calling itself once per level would risk running out of stack.
    // nested(DEEP) is 2 * 199999 + 1 = 399999 characters long.
    constexpr std::size_t DEEP = 200000;
    struct Case {
        std::string label;
        std::string state;
        std::string devices;
        bool information;  // parse_info_from_full_server_state's answer
    };
    // The two answers are independent. Devices can be read although something deep lies beside
    // them, but the information cannot be written back if the depth is inside it. If the depth
    // lies outside ServerInformation, the member itself is shallow and the answer is true. The
    // last three rows have no such member at their root.
    const std::vector<Case> cases = {
        {"deep beside the devices",
         R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"A"}},"x":)" + nested(DEEP) + "}}", "A", false},
        {"deep beside the information", R"({"ServerInformation":{},"x":)" + nested(DEEP) + "}", "", true},
        {"deep as a device", R"({"ServerInformation":{"CUDA Devices":{"0":)" + nested(DEEP) + "}}}", "", false},
        {"deep objects", repeat(R"({"a":)", DEEP) + "1" + std::string(DEEP, '}'), "", false},
        {"deep arrays never closed", std::string(DEEP, '['), "", false},
        {"deep root", nested(DEEP), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConnectedInfo info;
        trellum::add_server_state_data(info, c.state);
        EXPECT_EQ(info.devices, c.devices);
        std::string out;
        EXPECT_EQ(trellum::parse_info_from_full_server_state(c.state, out), c.information);
    }

    // A client whose server answers the state query so connects, without devices.
    StandInServer server;
    // The depth is the value of ServerInformation itself, so there are no devices to find. The
    // client treats this like any other state it cannot use and still connects.
    server.set_reply(QUERY, trellum_testing::response(R"({"ServerInformation":)" + nested(DEEP) + "}"));
    Connection connection(server);
    ASSERT_NE(connection.protocol.establish_server_connection(basic_info(), 10), nullptr);
    EXPECT_EQ(connection.protocol.get_connected_info().devices, "");
}

// The code depends on the request as well as on the reply. INVALID_ALIGNER_OPTIONS has a code of
// its own only for LOAD_INDEX; for LOAD_BED it counts as an unavailable file. GET_CONFIGS is not a
// load and falls back to the general failed.
TEST(ConnectionProtocol, RefusedLoadsMapToCodes) {
    struct Case {
        MessageType request;
        MessageType reply;
        ConnectionError code;
    };
    const std::vector<Case> cases = {
        {LOAD_INDEX, INVALID_ALIGNER_OPTIONS, ConnectionError::invalid_aligner_options},
        {LOAD_INDEX, REQUEST_FAILED, ConnectionError::align_index_unavailable},
        {LOAD_BED, INVALID_ALIGNER_OPTIONS, ConnectionError::bed_file_unavailable},
        {LOAD_CONFIG, REQUEST_FAILED, ConnectionError::basecall_config_unavailable},
        {GET_CONFIGS, REQUEST_FAILED, ConnectionError::failed},
    };
    for (const auto& c : cases) {
        const auto error = trellum::create_load_request_error_state(c.request, c.reply, "why");
        EXPECT_EQ(error.code, c.code);
        // The server's text is passed on unchanged, without a prefix, whichever code was chosen.
        EXPECT_EQ(error.message, "why");
    }
}

}  // namespace
