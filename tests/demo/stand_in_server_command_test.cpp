// The stand-in server executable's command line: --help, and what it cannot
// serve as asked (an address whose port is not one, a quiet time that is not
// whole seconds) is refused instead of served some other way.

#include "tests/command.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

namespace {

using command_test::Child;
using command_test::Outcome;
using command_test::run;

const std::string SERVER = TRELLUM_STAND_IN_SERVER_EXECUTABLE;

TEST(StandInServerCommand, RefusesWhatItCannotServe) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* out;  // part of standard output
        const char* err;  // part of standard error
    } cases[] = {
            {{"--help"}, 0, "usage: trellum_stand_in_server", ""},
            {{"-h"}, 0, "--verbose", ""},
            {{"--verbose", "--help"}, 0, "usage: trellum_stand_in_server", ""},
            {{"99999"}, 2, "", "'99999' does not end in a port from 0 to 65535"},
            {{"65536"}, 2, "", "'65536' does not end in a port from 0 to 65535"},
            {{"127.0.0.1:70000"}, 2, "", "'127.0.0.1:70000' does not end in a port"},
            {{"tcp://127.0.0.1:123456"}, 2, "", "does not end in a port"},
            {{"tcp://127.0.0.1:-1"}, 2, "", "does not end in a port"},
            {{"tcp://127.0.0.1"}, 2, "", "does not end in a port"},
            {{"five"}, 2, "", "'five' does not end in a port"},
            {{}, 2, "", "an address is required"},
            {{"--bogus", "5555"}, 2, "", "unknown option --bogus"},
            {{"5555", "5556"}, 2, "", "one address only"},
            {{"--forget-after", "soon", "5555"}, 2, "", "--forget-after takes a whole number of seconds"},
            {{"--forget-after", "-1", "5555"}, 2, "", "--forget-after takes a whole number of seconds"},
            {{"5555", "--forget-after"}, 2, "", "--forget-after takes a whole number of seconds"},
            // A live client pings after a second without a request: a shorter
            // quiet time would forget it.
            {{"--forget-after", "1", "5555"}, 2, "", "--forget-after takes a whole number of seconds: 0 (never) or 3 to 86400"},
            {{"--forget-after", "2", "5555"}, 2, "", "0 (never) or 3 to 86400"},
            {{"--forget-after", "86401", "5555"}, 2, "", "0 (never) or 3 to 86400"},
            {{"--max-held", "much", "5555"}, 2, "", "--max-held takes a whole number of mebibytes: 0 (no bound) or 1 to 65536"},
            {{"--max-held", "-1", "5555"}, 2, "", "--max-held takes a whole number of mebibytes"},
            {{"--max-held", "65537", "5555"}, 2, "", "0 (no bound) or 1 to 65536"},
            {{"--max-held", "1.5", "5555"}, 2, "", "--max-held takes a whole number of mebibytes"},
            {{"5555", "--max-held"}, 2, "", "--max-held takes a whole number of mebibytes"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{SERVER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(no arguments)");
        const Outcome outcome = run(argv, std::chrono::seconds(60));
        EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.out << outcome.err;
        EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        if (c.exit_code != 0) {
            EXPECT_NE(outcome.err.find("usage:"), std::string::npos) << outcome.err;
        }
    }
}

// The edge values of the quiet time and the bound are served, and a server
// that stops says what it took and refused.
TEST(StandInServerCommand, ServesTheEdgeValuesAndSaysWhatItTook) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--forget-after", "3", "--max-held", "0", "0"},
          std::vector<std::string>{"--forget-after", "86400", "--max-held", "65536", "0"},
          std::vector<std::string>{"--forget-after", "0", "--max-held", "1", "0"}}) {
        SCOPED_TRACE(args[1] + " " + args[3]);
        std::vector<std::string> argv{SERVER};
        argv.insert(argv.end(), args.begin(), args.end());
        Child server(argv);
        EXPECT_EQ(server.read_line(std::chrono::seconds(60)).rfind("stand-in server listening on 127.0.0.1:", 0), 0u);
        server.send(SIGTERM);
        EXPECT_EQ(server.wait(std::chrono::seconds(60)), 0);
        EXPECT_NE(server.output().find("stand-in server took 0 bytes of reads in 0 messages and refused 0 bytes in 0 "
                                       "messages\nstand-in server stopped after 0 requests\n"),
                  std::string::npos)
                << server.output();
    }
}

// Port 0 takes a free port and says which; the highest port is accepted.
TEST(StandInServerCommand, ServesOnTheEdgePorts) {
    Child server({SERVER, "0"});
    const std::string line = server.read_line(std::chrono::seconds(60));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(stand-in server listening on 127\.0\.0\.1:(\d+))")))
            << line;
    EXPECT_NE(std::stoi(match[1]), 0);
    EXPECT_EQ(server.terminate(std::chrono::seconds(60)), 0);

    // The highest port: served unless something on this machine holds it.
    Child highest({SERVER, "65535"});
    const std::string highest_line = highest.read_line(std::chrono::seconds(60));
    if (!highest_line.empty()) {
        EXPECT_EQ(highest_line, "stand-in server listening on 127.0.0.1:65535");
    }
}

// An IPv6 loopback address in brackets is served, on the port asked for or a
// free one.
TEST(StandInServerCommand, ServesAnIpv6Loopback) {
    for (const char* address : {"[::1]:0", "tcp://[::1]:0"}) {
        SCOPED_TRACE(address);
        Child server({SERVER, address}, true);
        const std::string line = server.read_line(std::chrono::seconds(60));
        if (line.find("Cannot assign requested address") != std::string::npos ||
            line.find("Address family not supported") != std::string::npos) {
            GTEST_SKIP() << "no IPv6 loopback on this machine: " << line;
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(stand-in server listening on \[::1\]:(\d+))")))
                << line;
        EXPECT_NE(std::stoi(match[1]), 0);
        EXPECT_EQ(server.terminate(std::chrono::seconds(60)), 0);
    }
}

}  // namespace
