// trellum_stand_in_server: serves the stand-in basecall server on one address
// until interrupted (SIGINT or SIGTERM), for the demo and for manual runs.
//
//   trellum_stand_in_server 5555                  # tcp://127.0.0.1:5555
//   trellum_stand_in_server tcp://0.0.0.0:5555
//   trellum_stand_in_server ipc:///tmp/stand-in
//
// It answers with the defaults of its server model, calls the reads it is
// passed (testing/read_calling.h) and prints the address a client passes; with
// --verbose it lists the last requests it received when it stops. It serves
// for as long as it is left running: a connection holds a bounded amount
// (--max-held), a connection whose client went quiet is forgotten, and only
// --verbose keeps a log of requests, of bounded length. When it stops it says
// how many bytes of new reads and batches it took and how many it refused.

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

namespace {

// The requests --verbose lists at most: the last ones.
constexpr std::size_t VERBOSE_LOG_LIMIT = 10000;
// The shortest quiet time that keeps a live client: the engine pings after a
// second without a request, and a loaded machine can add to that.
constexpr unsigned long MIN_FORGET_AFTER_S = 3;
constexpr unsigned long MAX_FORGET_AFTER_S = 86400;
constexpr unsigned long MAX_HELD_MIB = 65536;

const char* const USAGE =
        "usage: trellum_stand_in_server [--verbose] [--forget-after SECONDS] [--max-held MIB]\n"
        "                               <port | host:port | tcp://host:port | ipc://path>\n"
        "\n"
        "Serves a stand-in basecall server (test infrastructure, not part of libtrellum)\n"
        "on one address until interrupted (SIGINT or SIGTERM). It knows the basecall\n"
        "configurations stand_in_fast and stand_in_duplex, calls the reads it is passed\n"
        "and, once it is listening, prints the address a client passes. A bare port\n"
        "listens on 127.0.0.1, \"[::1]:port\" on the IPv6 loopback; port 0 takes a free\n"
        "one.\n"
        "\n"
        "A connection whose client sends nothing for SECONDS (3 to 86400, default 30;\n"
        "0: never) is forgotten with the reads it held, as a restarted server forgets\n"
        "it; a client that comes back connects again and passes its reads again. A\n"
        "live client pings after a second without a request, so a shorter time would\n"
        "forget clients that are still there.\n"
        "\n"
        "While a connection holds MIB mebibytes of reads (1 to 65536, default 16; 0:\n"
        "no bound), a new read or batch gets NOT_READY and the client offers it again\n"
        "later; a client that fetches its called reads keeps streaming. Without a\n"
        "bound, reads that are not fetched are held for as long as the connection is.\n"
        "When it stops, the server says how many bytes of new reads and batches it\n"
        "took and how many it refused.\n"
        "\n"
        "  --verbose               list the last requests received when stopping\n"
        "  --forget-after SECONDS  the quiet time after which a connection is forgotten\n"
        "  --max-held MIB          what a connection holds before it refuses new reads\n"
        "  --help                  this text\n";

int usage_error(const std::string& problem) {
    std::cerr << "trellum_stand_in_server: " << problem << "\n" << USAGE;
    return 2;
}

// A number in decimal digits only, at most `most` (below 100000).
bool is_decimal_at_most(const std::string& text, unsigned long most) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return std::stoul(text) <= most;
}

// A TCP port, 0 to 65535; ZeroMQ would take a larger number modulo 65536 and
// listen somewhere the caller did not ask for.
bool is_port(const std::string& text) {
    return is_decimal_at_most(text, 65535);
}

// 0, or a whole number of seconds from MIN_FORGET_AFTER_S up to a day.
bool is_quiet_time(const std::string& text) {
    return is_decimal_at_most(text, MAX_FORGET_AFTER_S) &&
           (std::stoul(text) == 0 || std::stoul(text) >= MIN_FORGET_AFTER_S);
}

// The ZeroMQ endpoint for an address, or nothing when its port is not one.
std::optional<std::string> endpoint_of(const std::string& address) {
    std::string endpoint;
    if (address.find("://") != std::string::npos) {
        endpoint = address;
    } else if (address.find(':') != std::string::npos) {
        endpoint = "tcp://" + address;
    } else {
        endpoint = "tcp://127.0.0.1:" + address;
    }
    if (endpoint.rfind("tcp://", 0) == 0) {
        const std::size_t colon = endpoint.rfind(':');
        const std::string port = colon < std::strlen("tcp://") ? std::string() : endpoint.substr(colon + 1);
        if (port != "*" && !is_port(port)) {
            return std::nullopt;
        }
    }
    return endpoint;
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    std::chrono::milliseconds forget_after = trellum_testing::DEFAULT_QUIET_LIMIT;
    trellum_testing::CallingOptions calling_options;
    std::string address;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--forget-after") {
            if (i + 1 >= argc || !is_quiet_time(argv[i + 1])) {
                return usage_error("--forget-after takes a whole number of seconds: 0 (never) or " +
                                   std::to_string(MIN_FORGET_AFTER_S) + " to " + std::to_string(MAX_FORGET_AFTER_S));
            }
            forget_after = std::chrono::seconds(std::stoul(argv[++i]));
        } else if (arg == "--max-held") {
            if (i + 1 >= argc || !is_decimal_at_most(argv[i + 1], MAX_HELD_MIB)) {
                return usage_error("--max-held takes a whole number of mebibytes: 0 (no bound) or 1 to " +
                                   std::to_string(MAX_HELD_MIB));
            }
            calling_options.max_held_bytes = std::uint64_t{std::stoul(argv[++i])} << 20;
        } else if (arg.rfind("-", 0) == 0) {
            return usage_error("unknown option " + arg);
        } else if (address.empty()) {
            address = arg;
        } else {
            return usage_error("one address only, not also " + arg);
        }
    }
    if (address.empty()) {
        return usage_error("an address is required");
    }
    const std::optional<std::string> endpoint = endpoint_of(address);
    if (!endpoint) {
        return usage_error("'" + address + "' does not end in a port from 0 to 65535");
    }

    // Blocked before the serving threads start, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        trellum_testing::StandInServer server(*endpoint);
        server.set_quiet_limit(forget_after);
        // No one reads the log of a server that serves until interrupted but
        // --verbose, which lists its end.
        server.set_request_log_limit(verbose ? VERBOSE_LOG_LIMIT : 0);
        trellum_testing::ReadCalling calling(server, calling_options);
        std::cout << "stand-in server listening on " << server.address() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        if (verbose) {
            const auto requests = server.requests();
            if (requests.size() < server.request_count()) {
                std::cout << "(the first " << server.request_count() - requests.size() << " requests are not kept)\n";
            }
            for (const auto& request : requests) {
                std::cout << ipc_tools::message_type_as_string(request.kind) << " '" << request.client_id << "' "
                          << request.value << " '" << request.text << "'\n";
            }
        }
        const auto traffic = calling.traffic();
        std::cout << "stand-in server took " << traffic.accepted_bytes << " bytes of reads in "
                  << traffic.accepted_messages << " messages and refused " << traffic.refused_bytes << " bytes in "
                  << traffic.refused_messages << " messages\n"
                  << "stand-in server stopped after " << server.request_count() << " requests" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "trellum_stand_in_server: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
