// trellumpy_test_server: the stand-in basecall server with read calling, for
// the Python module's tests. Serves one address until SIGINT or SIGTERM.
//
//   trellumpy_test_server [--alignment] [--modified-bases] [--moves]
//                         [--hold-reads] [--refuse-reads] [--fail-load-config N]
//                         [--silent-load-config] ipc:///tmp/x/server
//
// --hold-reads keeps called reads on the server; --refuse-reads answers every
// read NOT_READY, so that the client's input queue fills; --fail-load-config N
// refuses the N-th LOAD_CONFIG (counted from 1), failing that connection;
// --silent-load-config never answers LOAD_CONFIG, so that connect waits.
// Prints "listening on <address>" once bound.

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    trellum_testing::CallingOptions options;
    bool refuse_reads = false;
    std::size_t failing_load = 0;
    bool silent_load = false;
    std::string address;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--alignment") == 0) {
            options.alignment = true;
        } else if (std::strcmp(argv[i], "--modified-bases") == 0) {
            options.modified_bases = true;
        } else if (std::strcmp(argv[i], "--moves") == 0) {
            options.moves = true;
        } else if (std::strcmp(argv[i], "--hold-reads") == 0) {
            options.hold_reads = true;
        } else if (std::strcmp(argv[i], "--unbounded") == 0) {
            // Takes every read it is passed, however much it holds: for
            // benchmarks of the client's intake, which must not wait on the
            // server.
            options.max_held_bytes = 0;
        } else if (std::strcmp(argv[i], "--refuse-reads") == 0) {
            refuse_reads = true;
        } else if (std::strcmp(argv[i], "--fail-load-config") == 0 && i + 1 < argc) {
            failing_load = std::stoul(argv[++i]);
        } else if (std::strcmp(argv[i], "--silent-load-config") == 0) {
            silent_load = true;
        } else if (address.empty()) {
            address = argv[i];
        } else {
            std::cerr << "usage: trellumpy_test_server [--alignment] [--modified-bases] [--moves] [--hold-reads] "
                         "[--unbounded] [--refuse-reads] [--fail-load-config N] [--silent-load-config] <endpoint>\n";
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        trellum_testing::StandInServer server(address);
        // The suites read nothing of the log; they run the server for long.
        server.set_request_log_limit(0);
        // Refused reads are never called: no calling sessions, whose handlers
        // would answer the read requests first.
        std::optional<trellum_testing::ReadCalling> calling;
        if (!refuse_reads) {
            calling.emplace(server, options);
        } else {
            server.set_reply(ipc_tools::PASS_FIRST_RAW_BLOCK, trellum_testing::Reply::message(ipc_tools::NOT_READY));
            server.set_reply(ipc_tools::PASS_READ_BATCH, trellum_testing::Reply::message(ipc_tools::NOT_READY));
        }
        if (failing_load != 0) {
            server.fault(ipc_tools::LOAD_CONFIG, failing_load,
                         trellum_testing::Reply::message(ipc_tools::INVALID_CONFIG, "refused by the test"));
        }
        if (silent_load) {
            server.set_reply(ipc_tools::LOAD_CONFIG, trellum_testing::Reply::silence());
        }
        std::cout << "listening on " << server.address() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "trellumpy_test_server: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
