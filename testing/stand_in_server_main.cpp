// trellum_stand_in_server: serves the stand-in basecall server on one address
// until interrupted (SIGINT or SIGTERM), for the demo and for manual runs.
//
//   trellum_stand_in_server 5555                  # tcp://127.0.0.1:5555
//   trellum_stand_in_server tcp://0.0.0.0:5555
//   trellum_stand_in_server ipc:///tmp/stand-in
//
// It answers with the defaults of its server model, calls the reads it is
// passed (testing/read_calling.h) and prints the address a client passes; with --verbose it lists the requests it received when it stops.

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: trellum_stand_in_server [--verbose] <port | tcp://host:port | ipc://path>\n";
    return 2;
}

std::string endpoint_of(const std::string& address) {
    if (address.find("://") != std::string::npos) {
        return address;
    }
    if (address.find(':') != std::string::npos) {
        return "tcp://" + address;
    }
    return "tcp://127.0.0.1:" + address;
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    std::string address;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        } else if (address.empty()) {
            address = argv[i];
        } else {
            return usage();
        }
    }
    if (address.empty()) {
        return usage();
    }

    // Blocked before the serving threads start, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        trellum_testing::StandInServer server(endpoint_of(address));
        trellum_testing::ReadCalling calling(server);
        std::cout << "stand-in server listening on " << server.address() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        if (verbose) {
            for (const auto& request : server.requests()) {
                std::cout << ipc_tools::message_type_as_string(request.kind) << " '" << request.client_id << "' "
                          << request.value << " '" << request.text << "'\n";
            }
        }
        std::cout << "stand-in server stopped after " << server.request_count() << " requests" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "trellum_stand_in_server: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
