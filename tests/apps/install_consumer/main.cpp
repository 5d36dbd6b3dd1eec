// Uses the installed interface the way a caller does: only "apps/trellum.h".
// Exits non-zero, naming the check, when anything differs. Given the path of
// a stand-in server that calls reads, it also starts that server on an ipc://
// path of its own, streams reads through a client and checks that they come back.

#include "apps/trellum.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The engine's own read-holder operations are not exported, so the installed
// headers must not declare them to a calling program either.
template <typename T, typename = void>
struct declares_engine_operations : std::false_type {};
// Chosen when clone() can be called on a T lvalue. Otherwise void_t has no valid type, this
// specialization drops out without an error, and the primary template above answers false.
template <typename T>
struct declares_engine_operations<T, std::void_t<decltype(std::declval<T&>().clone())>> : std::true_type {};
static_assert(!declares_engine_operations<interfaces::ReadHolder>::value,
              "the installed read holder declares operations libtrellum does not export");

// Raised by check() and read once, at the end of main, for the summary and the exit status. A
// plain int is enough because the checks all run on the main thread.
int failures = 0;

// Records a failure and carries on, so that one run names every check that differs. A caller whose
// next step depends on the condition has to test it again itself, as stream_through does for its
// folder. The text in `what` is built even when the check passes.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "FAILED: " << what << '\n';
        ++failures;
    }
}

// A read as a caller fills it: metadata written here, samples in a dataset
// whose owner was made here and is freed by the library.
apps::Read make_read(std::uint64_t tag, std::vector<std::int16_t> samples) {
    namespace dw = quarl::data_wrappers::v2;
    apps::Read read;
    read.set_read_tag(tag);
    read.get_metadata().insert("read_id", std::string("read-") + std::to_string(tag));
    read.get_metadata().insert("daq_offset", 3.5f);
    // The subscript creates the raw-data entry inside the read and `raw` refers to it, so the
    // assignments below fill the read in place.
    dw::DataSetData& raw = read.get_datasets()[dataset::raw_data];
    auto owner = std::make_unique<dw::DataSetData::OwnerType<std::vector<std::int16_t>>>(std::move(samples));
    // The pointer stays valid when `owner` is moved below: moving the unique_ptr hands over the
    // heap object and leaves the vector in it where it is.
    raw.data = owner->data_ptr();
    raw.type = dw::DataSetType::int16;
    raw.element_size = sizeof(std::int16_t);
    // Read before the move on the next line, which leaves `owner` null.
    raw.count = owner->value.size();
    raw.owner = std::move(owner);
    return read;
}

// A server process of its own for the time of one run.
class ServerProcess {
public:
    // The child becomes the server, with the endpoint as its one argument; the parent keeps the
    // process id for the destructor. The constructor does not wait for the server to listen, so
    // the caller has to.
    ServerProcess(const std::string& executable, const std::string& endpoint) {
        m_pid = fork();
        if (m_pid == 0) {
            execl(executable.c_str(), executable.c_str(), endpoint.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails, since it does not return on success. _exit rather
            // than exit: the child must not run the parent's exit handlers or write out its copy
            // of the parent's buffered output.
            _exit(127);
        }
    }
    ~ServerProcess() {
        // A failed fork leaves -1 here, and kill() with -1 would signal every process this one may
        // signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            // Waits until the server has ended, so that it leaves no zombie and is gone before the
            // caller removes the folder with its socket. The exit status is not looked at.
            waitpid(m_pid, &status, 0);
        }
    }
    // Tells only that fork succeeded. An executable that cannot be run still counts as started and
    // shows up later, when no socket appears.
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid{-1};
};

void stream_through(const std::string& server_executable) {
    // A writable array, because mkdtemp puts the folder's name in place of the Xs; `folder` then
    // points into this array.
    char folder_template[] = "/tmp/trellum_consumer_XXXXXX";
    const char* folder = mkdtemp(folder_template);
    check(folder != nullptr, "temporary folder");
    if (folder == nullptr) {
        return;
    }
    const std::string socket_path = std::string(folder) + "/server";
    const std::string endpoint = "ipc://" + socket_path;
    {
        // The block sets the order of the clean-up: the client, declared later, is destroyed while
        // the server still runs, then the server is stopped, and the folder is removed after both.
        ServerProcess server(server_executable, endpoint);
        check(server.started(), "server started");
        // Generous: the server binds within milliseconds on an idle machine.
        for (int i = 0; i < 3000 && !std::filesystem::exists(socket_path); ++i) {
            // 3000 rounds of 10 ms, so the wait ends after about 30 seconds at the latest. The
            // folder is new, so a socket file in it can only come from this server.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        check(std::filesystem::exists(socket_path), "server listening on " + endpoint);

        apps::Trellum client(endpoint, "stand_in_fast");
        quarl::data_wrappers::v2::Metadata params;
        params.insert("client_name", std::string("install_consumer"));
        params.insert("reconnect_timeout", std::uint32_t{5});
        check(client.set_params(params) == apps::Result::success, "set_params");
        // Kept in a variable because the order in which arguments are evaluated is not fixed: with
        // connect() inside the check, the error message could be fetched before the attempt.
        const apps::Result connected = client.connect();
        check(connected == apps::Result::success,
              "connect: " + apps::to_string(connected) + " " + client.get_error_message());

        constexpr std::uint64_t READS = 20;
        std::vector<apps::Read> reads;
        for (std::uint64_t tag = 1; tag <= READS; ++tag) {
            // Length and value both follow the tag: read 1 has 2010 samples of value 1, read 20
            // has 2200 samples of value 20. The three inserts below add what make_read leaves out.
            apps::Read read = make_read(tag, std::vector<std::int16_t>(2000 + tag * 10, static_cast<std::int16_t>(tag)));
            read.get_metadata().insert("daq_scaling", 0.5f);
            read.get_metadata().insert("sampling_rate", 4000.0f);
            read.get_metadata().insert("start_time", std::uint64_t{100} * tag);
            reads.push_back(std::move(read));
        }
        // One deadline for both loops: time spent passing reads is no longer there for fetching
        // them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reads.empty() && client.get_status() == apps::ConnectionStatus::connected &&
               std::chrono::steady_clock::now() < deadline) {
            // The result is not needed here: the loop goes by what is left in `reads`, and ends
            // early when the connection is lost or the deadline passes.
            client.pass_reads(reads, 100);
        }
        check(reads.empty(), "every read passed");
        std::vector<std::vector<apps::Read>> groups;
        std::size_t back = 0;
        while (back < READS && std::chrono::steady_clock::now() < deadline) {
            // The groups of all rounds stay in one vector for the count of called reads below.
            // Only those from this index on are new; starting at 0 would count earlier reads
            // again.
            const std::size_t before = groups.size();
            client.get_completed_reads(groups);
            for (std::size_t g = before; g < groups.size(); ++g) {
                back += groups[g].size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        check(back == READS, "reads back: " + std::to_string(back));
        std::size_t called = 0;
        for (const auto& group : groups) {
            for (const auto& read : group) {
                // Adds 1 for a read that has a sequence and 0 for one that came back without, so
                // `called` falls short of `back` when a read returned uncalled.
                called += read.get_datasets().count(dataset::sequence);
            }
        }
        check(called == READS, "called reads: " + std::to_string(called));
        check(client.finish(10) == apps::Result::success, "finish");
        std::cout << "streamed " << back << " reads through " << endpoint << '\n';
    }
    std::filesystem::remove_all(folder);
}

// Calls every other function the installed headers declare, so that each
// must link: the read holder a caller makes for set_readholder, the read and
// client operations without a connection, and the queries with no server
// listening.
void call_every_function() {
    namespace dw = quarl::data_wrappers::v2;
    interfaces::ReadHolder holder;
    holder.read_tag = 42;
    holder.metadata.insert("read_id", std::string("held"));
    interfaces::ReadHolder moved_holder(std::move(holder));
    // Assigns to the holder that was just moved from, so that move construction and move
    // assignment both have to link and the read id and tag have to survive both.
    holder = std::move(moved_holder);
    apps::Read read;
    read.set_readholder(std::move(holder));
    // Calls through this reference pick the const overloads of the getters, which are separate
    // functions to link.
    const apps::Read& const_read = read;
    check(const_read.get_readholder().read_tag == 42 && read.get_sub_tag() == 0, "set_readholder");
    check(const_read.get_metadata().exists("read_id") && const_read.get_datasets().empty(), "const getters");
    check(read.get_readholder().get_timestamps().empty(), "time stamps without a recorder");
    // Clears through the returned reference; the check that follows sees the read itself emptied,
    // so the getter must not hand out a copy.
    read.get_readholder().clear();
    check(read.get_read_tag() == 0 && !read.get_metadata().exists("read_id"), "get_readholder().clear()");
    // Set again because the tag is already 0 here, and clear() would otherwise have nothing to
    // show.
    read.set_read_tag(5);
    read.clear();
    check(read.get_read_tag() == 0, "clear");
    bool threw = false;
    try {
        read.extract_sam_and_bed_lines(5.0f);
    } catch (const std::exception&) {
        threw = true;  // a read without sequence has no SAM line
    }
    check(threw, "extract_sam_and_bed_lines refuses a read without sequence");
    const apps::VersionTag tag(1, 2, 3);
    check(tag.text == "1.2.3", "version tag");
    check(apps::to_string(apps::Result::success) == "success" &&
                  apps::to_string(apps::ConnectionStatus::error) == "error" &&
                  apps::to_string(apps::PassReadResult::bad_read) == "bad_read",
          "to_string");

    // The first index lies above the last, so no index is in range, and the name expected for
    // index 2 is the pattern itself, unchanged.
    const apps::server_query::BarcodeKitDefinition kit("KIT", 3, 1, true, false, "bc%i");
    check(kit.first_index() == 3 && kit.last_index() == 1 && kit.is_both_ends() &&
                  kit.generate_barcode_name(2, 0) == "bc%i",
          "barcode kit accessors");
    // Nothing listens there: every query times out and leaves its output.
    const std::string nowhere = "127.0.0.1:1";
    apps::server_query::ServerStatistics statistics;
    // A marker: it must still be there after the two queries that take `text` have timed out.
    std::string text = "kept";
    std::vector<apps::server_query::BarcodeKitDefinition> kits;
    check(apps::server_query::get_server_statistics(statistics, nowhere, 20) == apps::Result::timed_out &&
                  apps::server_query::get_server_internal_state(text, nowhere, 20) == apps::Result::timed_out &&
                  apps::server_query::get_server_information(text, nowhere, 20) == apps::Result::timed_out &&
                  apps::server_query::get_barcode_kits(kits, nowhere, 20) == apps::Result::timed_out &&
                  text == "kept" && kits.empty(),
          "queries without a server");

    // This client stays unconnected until the connect() near the end. The checks for no_connection
    // and not_accepting_reads have to come before that call, which changes the status to error.
    apps::Trellum client(nowhere, "stand_in_fast", std::string(), true);
    check(client.get_address() == nowhere, "get_address");
    check(client.set_priority(apps::Read::Priority::LOW_PRIORITY) == apps::Result::success, "set_priority");
    check(client.set_callback_function(nullptr) == apps::Result::success, "set_callback_function");
    check(client.set_state_change_handler([](apps::ConnectionStatus, apps::ConnectionStatus, std::string) {}) ==
                  apps::Result::success,
          "set_state_change_handler");
    dw::Metadata params;
    params.insert("query_timeout", std::uint32_t{20});
    params.insert("reconnect_timeout", std::uint32_t{0});
    check(client.set_params(params) == apps::Result::success, "set_params");
    dw::Metadata config;
    apps::ConnectedServerInfo info;
    std::string header;
    check(client.get_basecalling_config(config) == apps::Result::no_connection &&
                  client.get_connected_server_info(info) == apps::Result::no_connection &&
                  client.get_alignment_sam_header(header) == apps::Result::no_connection,
          "getters without a connection");
    check(client.get_internal_state().find("\"Client\"") != std::string::npos, "get_internal_state");
    std::string reason;
    // The read was cleared above and has neither metadata nor samples, so it must be refused with
    // a reason.
    check(!client.validate_read(read, reason) && !reason.empty(), "validate_read");
    check(client.pass_read(read) == apps::PassReadResult::not_accepting_reads, "pass_read");
    std::vector<apps::Read> reads;
    check(client.pass_reads(reads) == apps::PassReadResult::not_accepting_reads, "pass_reads");
    std::vector<std::vector<apps::Read>> groups;
    client.get_completed_reads(groups);
    client.no_more_data();
    check(groups.empty() && client.num_completed_reads() == 0 && client.num_buffered_samples() == 0,
          "completed reads without a connection");
    check(client.finish(1) == apps::Result::no_connection && client.disconnect() == apps::Result::no_connection,
          "finish and disconnect without a connection");
    check(client.connect() == apps::Result::timed_out, "connect without a server");
    check(client.get_status() == apps::ConnectionStatus::error && !client.get_error_message().empty(),
          "status after a failed connect");
}

}  // namespace

int main(int argc, char** argv) {
    const apps::VersionTag software = apps::Trellum::get_software_version();
    const std::string numbers = std::to_string(software.major) + "." + std::to_string(software.minor) + "." +
                                std::to_string(software.patch);
    // Searching from position 0 makes this a prefix test. The "+" closes the patch number: for
    // 1.2.3, a text starting "1.2.3+" passes and one starting "1.2.30+" does not.
    check(software.text.rfind(numbers + "+", 0) == 0, "software version text " + software.text);
    check(apps::Trellum::get_protocol_version().text == "23.0.0", "protocol version");
    check(apps::Trellum::get_api_version().text == "9.2.0", "api version");
    check(apps::Trellum::get_data_wrappers_version().text == "2.0.0", "data wrappers version");

    apps::Read read = make_read(7, {1, 2, 3, 4});
    read.set_priority(apps::Read::Priority::HIGH_PRIORITY);
    apps::Read moved(std::move(read));
    // Gives a moved-from read new contents, while `moved` must keep the tag, priority and data of
    // the first.
    read = make_read(8, {5});
    check(moved.get_read_tag() == 7 && read.get_read_tag() == 8, "read tags after moves");
    check(moved.get_priority() == apps::Read::Priority::HIGH_PRIORITY, "priority");
    std::string* read_id = nullptr;
    // extract() sets the pointer to the string; the && keeps a failed lookup from dereferencing
    // null.
    check(moved.get_metadata().extract("read_id", read_id) && *read_id == "read-7", "read_id written by the caller");
    check(moved.get_datasets().at(dataset::raw_data).view_array<std::int16_t>()[3] == 4, "raw samples");
    check(!moved.has_alignment_data(), "no alignment data");

    const apps::server_query::BarcodeKitDefinition kit("KIT", 1, 12, false, true, "barcode%02i");
    const apps::server_query::BarcodeKitDefinition copy = kit;
    // Index 12 is the last in the range 1 to 12 and still gets a name, with the number in place of
    // %02i and an "a" after it.
    check(copy.kit_name() == "KIT" && copy.generate_barcode_name(12, 0) == "barcode12a", "barcode kit");

    std::ostringstream texts;
    texts << apps::Result::timed_out << ' ' << apps::ConnectionStatus::connected << ' '
          << apps::PassReadResult::queue_full << ' ' << apps::to_string(apps::Read::Priority::LOW_PRIORITY);
    check(texts.str() == "timed_out connected queue_full LOW_PRIORITY", "texts: " + texts.str());

    call_every_function();

    // Without an argument the run needs no server, and the streaming part is left out.
    if (argc > 1) {
        stream_through(argv[1]);
    }

    std::cout << "libtrellum " << software.text << (failures == 0 ? ": ok" : ": failed") << '\n';
    // The count itself is not returned: an exit status keeps eight bits, so 256 failures would
    // read as success.
    return failures == 0 ? 0 : 1;
}
