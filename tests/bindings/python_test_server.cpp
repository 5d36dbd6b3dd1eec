// trellumpy_test_server: the stand-in basecall server with read calling, for
// the Python module's tests. Serves one address until SIGINT or SIGTERM.
//
//   trellumpy_test_server [--alignment] [--modified-bases] [--moves] ipc:///tmp/x/server
//
// Prints "listening on <address>" once bound.

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    trellum_testing::CallingOptions options;
    std::string address;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--alignment") == 0) {
            options.alignment = true;
        } else if (std::strcmp(argv[i], "--modified-bases") == 0) {
            options.modified_bases = true;
        } else if (std::strcmp(argv[i], "--moves") == 0) {
            options.moves = true;
        } else if (address.empty()) {
            address = argv[i];
        } else {
            std::cerr << "usage: trellumpy_test_server [--alignment] [--modified-bases] [--moves] <endpoint>\n";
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
        trellum_testing::ReadCalling calling(server, options);
        std::cout << "listening on " << server.address() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "trellumpy_test_server: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
