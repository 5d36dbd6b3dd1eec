// trellum_calling_server: the stand-in basecall server with read calling, on
// one address until interrupted (SIGINT or SIGTERM): what scripts/demo and the
// install check stream reads to. Test infrastructure, not part of libtrellum.
//
//   trellum_calling_server 5555                  # tcp://127.0.0.1:5555
//   trellum_calling_server tcp://0.0.0.0:5555
//   trellum_calling_server ipc:///tmp/stand-in
//
// Prints "stand-in server listening on <address>" once it serves.

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"

#include <csignal>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: trellum_calling_server <port | tcp://host:port | ipc://path>\n";
        return 2;
    }
    std::string address = argv[1];
    if (address.find("://") == std::string::npos) {
        address = (address.find(':') == std::string::npos ? "tcp://127.0.0.1:" : "tcp://") + address;
    }
    // Blocked before the serving thread starts, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        trellum_testing::StandInServer server(address);
        trellum_testing::ReadCalling calling(server);
        std::cout << "stand-in server listening on " << server.address() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        const auto totals = calling.totals();
        std::cout << "stand-in server stopped: " << totals.reads_accepted << " reads accepted, "
                  << totals.reads_returned << " returned" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "trellum_calling_server: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
