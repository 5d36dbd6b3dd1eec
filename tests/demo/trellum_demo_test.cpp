// The main job's client and script as a user runs them: every argument is
// checked before anything runs, --help lists every option, and the exit code
// and summary say whether every read came back called.

#include "tests/command.h"

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using command_test::Child;
using command_test::Clock;
using command_test::Outcome;
using command_test::run;
using trellum_testing::CallingOptions;
using trellum_testing::ReadCalling;
using trellum_testing::StandInServer;

const std::string DEMO = TRELLUM_DEMO_EXECUTABLE;
const std::string SCRIPT = std::string(TRELLUM_SOURCE_DIR) + "/scripts/demo";

std::string describe(const Outcome& outcome) {
    return "exit " + std::to_string(outcome.exit_code) + (outcome.timed_out ? " (timed out)" : "") +
           "\n--- stdout\n" + outcome.out + "\n--- stderr\n" + outcome.err;
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        char name[] = "/tmp/trellum_demo_test_XXXXXX";
        m_path = mkdtemp(name);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(m_path); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;  // after the program (and --address for the demo)
    std::string message;  // part of what the refusal says
};

// Refused before the client connects: the server hears nothing and no SAM
// file is written.
TEST(DemoProgram, RefusesBadArgumentsBeforeConnecting) {
    StandInServer server;
    TemporaryFolder folder;
    const std::string sam = folder.path() + "/out.sam";
    const RefusedCase cases[] = {
            {"negative reads", {"--reads", "-5"}, "--reads needs a whole number from 0, not '-5'"},
            {"reads not a number", {"--reads", "abc"}, "--reads needs a whole number from 0, not 'abc'"},
            {"reads with a tail", {"--reads", "12x"}, "not '12x'"},
            {"reads beyond memory", {"--reads", "1000000000000"}, "--reads 1000000000000 needs more memory"},
            {"reads beyond 64 bits", {"--reads", "99999999999999999999999"}, "needs more memory"},
            {"zero time-out", {"--timeout", "0"}, "--timeout needs a whole number of seconds from 1 to 31536000"},
            {"negative time-out", {"--timeout", "-1"}, "--timeout needs a whole number of seconds from 1"},
            {"time-out beyond a year", {"--timeout", "31536001"}, "from 1 to 31536000, not '31536001'"},
            {"SAM in a missing folder", {"--sam", folder.path() + "/missing/out.sam"},
             "cannot write the SAM file " + folder.path() + "/missing/out.sam: No such file or directory"},
            {"SAM path a folder", {"--sam", folder.path()}, "Is a directory"},
            {"SAM path a symbolic link loop", {"--sam", folder.path() + "/loop"},
             "cannot write the SAM file " + folder.path() + "/loop: Too many levels of symbolic links"},
            {"SAM path below a symbolic link loop", {"--sam", folder.path() + "/loop/out.sam"},
             "cannot write the SAM file " + folder.path() + "/loop/out.sam: Too many levels of symbolic links"},
            // A stream it has not open, or open for reading only.
            {"SAM path a descriptor not open", {"--sam", "/dev/fd/99"},
             "cannot write the SAM file /dev/fd/99: Bad file descriptor"},
            {"SAM path standard input", {"--sam", "/dev/stdin"},
             "cannot write the SAM file /dev/stdin: Bad file descriptor"},
            {"unknown option", {"--bogus", "1"}, "unknown option --bogus"},
            {"option without value", {"--reads"}, "--reads needs a value"},
            // The later --address holds.
            {"malformed address", {"--address", "localhost:0"}, "Malformed server address 'localhost:0'"},
            {"wildcard address", {"--address", "*:5999"}, "Malformed server address '*:5999'"},
            {"address with a user", {"--address", "user@localhost:5555"},
             "Malformed server address 'user@localhost:5555'"},
            {"address with a source address", {"--address", "127.0.0.1;127.0.0.1:5555"},
             "Malformed server address '127.0.0.1;127.0.0.1:5555'"},
            {"zone with a space", {"--address", "[fe80::1%l o]:5555"}, "Malformed server address '[fe80::1%l o]:5555'"},
            // No host name holds these.
            {"host name outside ASCII", {"--address", "b\xc3\xbc" "cher.example:5555"},
             "Malformed server address 'b\xc3\xbc" "cher.example:5555'"},
            {"host name a hyphen", {"--address", "-:5555"}, "Malformed server address '-:5555'"},
            {"host name a dot", {"--address", ".:5555"}, "Malformed server address '.:5555'"},
    };
    // loop -> loop2 -> loop
    std::filesystem::create_symlink("loop2", folder.path() + "/loop");
    std::filesystem::create_symlink("loop", folder.path() + "/loop2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{DEMO, "--address", server.address(), "--sam", sam};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome outcome = run(argv);
        EXPECT_EQ(outcome.exit_code, 2) << describe(outcome);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << describe(outcome);
        EXPECT_EQ(outcome.out, "") << describe(outcome);
        EXPECT_FALSE(std::filesystem::exists(sam));
        EXPECT_EQ(std::filesystem::read_symlink(folder.path() + "/loop"), "loop2");
    }
    const Outcome no_address = run({DEMO, "--reads", "5"});
    EXPECT_EQ(no_address.exit_code, 2) << describe(no_address);
    EXPECT_NE(no_address.err.find("--address is required"), std::string::npos) << describe(no_address);
    EXPECT_EQ(server.request_count(), 0u);
}

// The script refuses before it installs, builds or starts a server: the build
// directory given does not even exist.
TEST(DemoScript, RefusesBadArgumentsBeforeAnythingRuns) {
    TemporaryFolder folder;
    const RefusedCase cases[] = {
            {"negative reads", {"--reads", "-5"}, "--reads needs a whole number from 0, not '-5'"},
            {"reads not a number", {"--reads", "abc"}, "--reads needs a whole number from 0, not 'abc'"},
            {"time-out not a number", {"--timeout", "soon"},
             "--timeout needs a whole number of seconds from 1 to 31536000, not 'soon'"},
            // The demo's own range.
            {"zero time-out", {"--timeout", "0"}, "--timeout needs a whole number of seconds from 1 to 31536000, not '0'"},
            {"time-out beyond a year", {"--timeout", "31536001"},
             "--timeout needs a whole number of seconds from 1 to 31536000, not '31536001'"},
            {"time-out beyond 64 bits", {"--timeout", "99999999999999999999999"},
             "--timeout needs a whole number of seconds from 1 to 31536000, not '99999999999999999999999'"},
            // A server named, but not given.
            {"empty address", {"--address", ""}, "--address needs a server address, not ''"},
            {"reads beyond memory", {"--reads", "1000000000000"}, "--reads 1000000000000 needs more memory"},
            {"reads beyond 64 bits", {"--reads", "99999999999999999999999"},
             "--reads 99999999999999999999999 needs more memory"},
            {"SAM in a missing folder", {"--sam", folder.path() + "/missing/out.sam"},
             "cannot write the SAM file " + folder.path() + "/missing/out.sam: No such file or directory"},
            {"SAM path a folder", {"--sam", folder.path()}, "cannot write the SAM file " + folder.path() +
                                                                    ": Is a directory"},
            {"SAM path a symbolic link loop", {"--sam", folder.path() + "/loop"},
             "cannot write the SAM file " + folder.path() + "/loop: Too many levels of symbolic links"},
            {"SAM path below a symbolic link loop", {"--sam", folder.path() + "/loop/out.sam"},
             "cannot write the SAM file " + folder.path() + "/loop/out.sam: Too many levels of symbolic links"},
            {"SAM path a descriptor not open", {"--sam", "/dev/fd/99"},
             "cannot write the SAM file /dev/fd/99: Bad file descriptor"},
            {"SAM path standard input", {"--sam", "/dev/stdin"},
             "cannot write the SAM file /dev/stdin: Bad file descriptor"},
            {"unknown option", {"--bogus"}, "unknown option --bogus"},
            {"option without value", {"--sam"}, "--sam needs a value"},
    };
    std::filesystem::create_symlink("loop2", folder.path() + "/loop");
    std::filesystem::create_symlink("loop", folder.path() + "/loop2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{SCRIPT, "--no-build", "--build-dir", folder.path() + "/no-build"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome outcome = run(argv);
        EXPECT_EQ(outcome.exit_code, 2) << describe(outcome);
        EXPECT_NE(outcome.err.find("scripts/demo: " + c.message), std::string::npos) << describe(outcome);
        EXPECT_EQ(outcome.out.find("=="), std::string::npos) << describe(outcome);
        EXPECT_EQ(std::filesystem::read_symlink(folder.path() + "/loop"), "loop2");
    }
    // The ends of the range pass the script's check: it goes on to find no demo.
    for (const char* timeout : {"1", "31536000", "0031536000"}) {
        SCOPED_TRACE(timeout);
        const Outcome outcome =
                run({SCRIPT, "--no-build", "--build-dir", folder.path() + "/no-build", "--timeout", timeout});
        EXPECT_EQ(outcome.exit_code, 1) << describe(outcome);
        EXPECT_NE(outcome.err.find("scripts/demo: no demo in " + folder.path() + "/no-build"), std::string::npos)
                << describe(outcome);
    }
}

TEST(DemoHelp, ListsEveryOption) {
    const struct {
        std::vector<std::string> argv;
        std::vector<std::string> options;
    } cases[] = {
            {{DEMO, "--help"}, {"--address", "--config", "--reads", "--sam", "--timeout", "--help"}},
            {{SCRIPT, "--help"},
             {"--address", "--config", "--reads", "--sam", "--timeout", "--build-dir", "--no-build", "--help"}},
    };
    // Every form of address the demo takes (its client's; an in-process
    // endpoint cannot reach a server of another process).
    const char* const address_forms[] = {"host:port", "[IPv6 address]:port", "a port alone", "tcp://host:port",
                                         "ipc://path"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        const Outcome outcome = run(c.argv);
        EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
        for (const auto& option : c.options) {
            // Each option is described on a line of its own.
            EXPECT_TRUE(std::regex_search(outcome.out, std::regex("\n  " + option + " ")))
                    << option << "\n" << describe(outcome);
        }
        const std::size_t start = outcome.out.find("\n  --address ");
        const std::string address_help = outcome.out.substr(start, outcome.out.find("\n  --", start + 1) - start);
        for (const char* form : address_forms) {
            EXPECT_NE(address_help.find(form), std::string::npos) << form << "\n" << address_help;
        }
    }
}

// The summary's counts, read from its lines.
struct Summary {
    long short_in = -1;
    long called = -1;
    long too_short = -1;
    long failed = -1;
    std::string finish;
};

Summary summary_of(const std::string& out) {
    Summary summary;
    std::smatch match;
    if (std::regex_search(out, match, std::regex(R"(samples, (\d+) of 99 samples or fewer\))"))) {
        summary.short_in = std::stol(match[1]);
    }
    if (std::regex_search(out, match,
                          std::regex(R"(called (\d+), too short to call (\d+), uncalled after a failure (\d+))"))) {
        summary.called = std::stol(match[1]);
        summary.too_short = std::stol(match[2]);
        summary.failed = std::stol(match[3]);
    }
    if (std::regex_search(out, match, std::regex(R"(\n  finish +(\w+))"))) {
        summary.finish = match[1];
    }
    return summary;
}

struct ServerCase {
    const char* name;
    CallingOptions calling;
    std::vector<std::string> extra_args;
    int exit_code;
    const char* finish;
    bool all_called;  // every read long enough was called; else none was
};

// 300 reads hold a few too short to call; they never count as failures.
TEST(DemoProgram, ExitCodeAndSummaryFollowWhatCameBack) {
    CallingOptions lose;
    lose.lose_reads = true;
    CallingOptions hold;
    hold.hold_reads = true;
    const ServerCase cases[] = {
            {"every read called", CallingOptions(), {}, 0, "success", true},
            {"server loses the reads", lose, {}, 1, "not_ready", false},
            {"server keeps the reads", hold, {"--timeout", "2"}, 1, "not_ready", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInServer server;
        ReadCalling calling(server, c.calling);
        TemporaryFolder folder;
        std::vector<std::string> argv{DEMO, "--address", server.address(), "--reads", "300",
                                      "--sam", folder.path() + "/out.sam"};
        argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
        const Outcome outcome = run(argv);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << describe(outcome);
        // Said only when the first attempt fails.
        EXPECT_EQ(outcome.out.find("waiting for the server"), std::string::npos) << describe(outcome);
        const Summary summary = summary_of(outcome.out);
        EXPECT_EQ(summary.finish, c.finish) << describe(outcome);
        EXPECT_GT(summary.short_in, 0) << describe(outcome);
        if (c.all_called) {
            EXPECT_EQ(summary.too_short, summary.short_in) << describe(outcome);
            EXPECT_EQ(summary.called, 300 - summary.short_in) << describe(outcome);
            EXPECT_EQ(summary.failed, 0) << describe(outcome);
        } else {
            EXPECT_EQ(summary.called, 0) << describe(outcome);
            if (c.calling.lose_reads) {
                // Given back uncalled: counted apart from the short ones.
                EXPECT_EQ(summary.too_short, summary.short_in) << describe(outcome);
                EXPECT_EQ(summary.failed, 300 - summary.short_in) << describe(outcome);
            }
        }
    }
}

// The server dies and a new one starts on the same address, at three moments
// of a run: the client reconnects and sends again what the dead server held,
// and the run ends as if nothing had happened. The first server keeps every
// read it is passed, so that all of them die with it; the new one starts
// only once the demo has said that the connection is lost (or has ended), so
// that the gap is seen whatever the machine's load.
TEST(DemoProgram, RidesThroughAServerRestart) {
    // True once the moment has come; called over and over until it has.
    using Moment = std::function<bool(StandInServer&, ReadCalling&, Child& demo)>;
    const struct {
        const char* name;
        Moment reached;
    } cases[] = {
            // connect has returned (a server gone during connect is only
            // waited for, and the demo then says nothing about a loss).
            {"just connected",
             [](StandInServer&, ReadCalling&, Child& demo) {
                 return demo.read_line(std::chrono::seconds(1)).rfind("connected as ", 0) == 0;
             }},
            {"halfway through the stream",
             [](StandInServer&, ReadCalling& calling, Child&) { return calling.totals().reads_accepted >= 150; }},
            {"every read passed, none back",
             [](StandInServer& server, ReadCalling&, Child&) {
                 const auto kinds = server.request_kinds();
                 return std::find(kinds.begin(), kinds.end(), ipc_tools::NO_MORE_DATA) != kinds.end();
             }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<StandInServer>();
        const std::string address = server->address();
        CallingOptions hold;
        hold.hold_reads = true;
        auto calling = std::make_unique<ReadCalling>(*server, hold);
        TemporaryFolder folder;
        Child demo({DEMO, "--address", address, "--reads", "300", "--sam", folder.path() + "/out.sam"}, true);

        const auto deadline = Clock::now() + std::chrono::seconds(120);
        bool reached = false;
        while (!(reached = c.reached(*server, *calling, demo)) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(reached) << demo.output();
        const std::uint64_t held = calling->totals().reads_accepted;
        server.reset();
        calling.reset();
        std::string line;
        do {
            line = demo.read_line(std::chrono::seconds(60));
        } while (!line.empty() && line.find("was lost") == std::string::npos);
        server = std::make_unique<StandInServer>("tcp://" + address);
        calling = std::make_unique<ReadCalling>(*server);

        const int exit_code = demo.wait(std::chrono::seconds(180));
        const std::string& out = demo.output();
        EXPECT_EQ(exit_code, 0) << "held " << held << "\n" << out;
        EXPECT_NE(out.find("the connection to " + address + " was lost; reconnecting (retrying for 10 s)"),
                  std::string::npos)
                << out;
        EXPECT_NE(out.find("reconnected as "), std::string::npos) << out;
        const Summary summary = summary_of(out);
        EXPECT_EQ(summary.finish, "success") << out;
        EXPECT_EQ(summary.failed, 0) << out;
        EXPECT_EQ(summary.too_short, summary.short_in) << out;
        EXPECT_EQ(summary.called, 300 - summary.short_in) << out;
        EXPECT_TRUE(std::filesystem::exists(folder.path() + "/out.sam"));
    }
}

// A refused connection is reported once, its error code named once.
TEST(DemoProgram, ConnectFailureNamesItsCodeOnce) {
    StandInServer server;
    TemporaryFolder folder;
    const Outcome outcome = run({DEMO, "--address", server.address(), "--config", "no_such_config", "--reads", "5",
                                 "--sam", folder.path() + "/out.sam"});
    EXPECT_EQ(outcome.exit_code, 1) << describe(outcome);
    const std::string line = "trellum_demo: could not connect to " + server.address() + ": ";
    const std::size_t start = outcome.err.find(line);
    ASSERT_NE(start, std::string::npos) << describe(outcome);
    const std::string ours = outcome.err.substr(start, outcome.err.find('\n', start) - start);
    const std::string code = "basecall_config_unavailable";
    EXPECT_NE(ours.find(code), std::string::npos) << ours;
    EXPECT_EQ(ours.find(code), ours.rfind(code)) << ours;
}

std::string contents(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The SAM file is replaced only by a run that succeeds; a failed one leaves
// the previous file as it was, and no temporary file beside it.
TEST(DemoProgram, FailedRunKeepsThePreviousSamFile) {
    TemporaryFolder folder;
    const std::string sam = folder.path() + "/out.sam";
    CallingOptions lose;
    lose.lose_reads = true;
    const struct {
        const char* name;
        CallingOptions calling;
        std::vector<std::string> extra_args;
    } cases[] = {
            {"refused connection", CallingOptions(), {"--config", "no_such_config"}},
            {"reads given back uncalled", lose, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream previous(sam);
            previous << "previous run\n";
        }
        StandInServer server;
        ReadCalling calling(server, c.calling);
        std::vector<std::string> argv{DEMO, "--address", server.address(), "--reads", "50", "--sam", sam};
        argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
        const Outcome outcome = run(argv);
        EXPECT_EQ(outcome.exit_code, 1) << describe(outcome);
        EXPECT_EQ(contents(sam), "previous run\n") << describe(outcome);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
    StandInServer server;
    ReadCalling calling(server);
    const Outcome outcome = run({DEMO, "--address", server.address(), "--reads", "50", "--sam", sam});
    EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
    EXPECT_EQ(contents(sam).rfind("@HD\t", 0), 0u) << describe(outcome);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()),
              1);
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::filesystem::perms permissions_of(const std::string& path) {
    return std::filesystem::status(path).permissions();
}

// The SAM file is written through a symbolic link to the file it names (the
// link stays, and the temporary file goes beside the target), and an
// existing file keeps its mode. The script's own check of the path leaves a
// link as it is too.
TEST(DemoProgram, SamFileKeepsItsLinkAndMode) {
    using std::filesystem::perms;
    const struct {
        const char* name;
        const char* link;  // what out.sam links to, relative to the folder; none: out.sam is the file
        bool target_exists;
        perms mode;  // of the existing target
        bool through_script;
    } cases[] = {
            {"file of mode 600", nullptr, true, perms::owner_read | perms::owner_write, false},
            {"link to a file of mode 640", "data/target.sam", true,
             perms::owner_read | perms::owner_write | perms::group_read, false},
            {"link to a file not made yet", "data/target.sam", false, perms::none, false},
            {"link to a file not made yet, by the script", "data/target.sam", false, perms::none, true},
    };
    StandInServer server;
    ReadCalling calling(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string sam = folder.path() + "/out.sam";
        const std::string target = c.link != nullptr ? folder.path() + "/" + c.link : sam;
        std::filesystem::create_directory(folder.path() + "/data");
        if (c.link != nullptr) {
            std::filesystem::create_symlink(c.link, sam);
        }
        if (c.target_exists) {
            std::ofstream(target) << "previous run\n";
            std::filesystem::permissions(target, c.mode);
        }
        const Outcome outcome =
                c.through_script
                        ? run({SCRIPT, "--no-build", "--build-dir", TRELLUM_BUILD_DIR, "--address", server.address(),
                               "--reads", "50", "--sam", sam})
                        : run({DEMO, "--address", server.address(), "--reads", "50", "--sam", sam});
        EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
        EXPECT_NE(outcome.out.find("records: " + sam), std::string::npos) << describe(outcome);
        EXPECT_EQ(contents(target).rfind("@HD\t", 0), 0u) << describe(outcome);
        if (c.link != nullptr) {
            ASSERT_TRUE(std::filesystem::is_symlink(sam));
            EXPECT_EQ(std::filesystem::read_symlink(sam), c.link);
            EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"data", "out.sam"}));
            EXPECT_EQ(names_in(folder.path() + "/data"), std::vector<std::string>{"target.sam"});
        } else {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(sam)));
            EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"data", "out.sam"}));
        }
        if (c.target_exists) {
            EXPECT_EQ(permissions_of(target), c.mode);
        }
    }
}

// Reads a FIFO on a thread of its own from construction until stopped, so
// that a writer never waits for a reader and a writer that opens it late
// still finds one.
class FifoReader {
public:
    explicit FifoReader(const std::string& path)
        : m_fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), m_thread([this] { read_all(); }) {}
    ~FifoReader() {
        stop();
        close(m_fd);
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool opened() const { return m_fd >= 0; }
    // Reads what is left and stops; what was read.
    const std::string& stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_text;
    }

private:
    void read_all() {
        while (m_fd >= 0) {
            pollfd ready{m_fd, POLLIN, 0};
            // Until a writer has come and gone, poll sees no end of file.
            if (poll(&ready, 1, 20) <= 0) {
                if (m_stop) {
                    return;
                }
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                m_text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                // Every writer has closed it; seen again until the next one writes.
                if (m_stop) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (errno != EAGAIN && errno != EINTR) {
                return;
            }
        }
    }

    int m_fd;
    std::atomic<bool> m_stop{false};
    std::string m_text;
    std::thread m_thread;
};

long records_in(const std::string& sam) {
    std::istringstream lines(sam);
    long records = 0;
    for (std::string record; std::getline(lines, record);) {
        records += record.rfind('@', 0) == 0 ? 0 : 1;
    }
    return records;
}

// A SAM path naming a FIFO or a device, or a link to one, is written to as
// it is (a FIFO's reader gets every record), not replaced by a file; the
// script's check of the path does not open it either (a FIFO opened for
// writing waits for a reader and hands it an early end of file). A test's own
// device node stands for /dev/null.
TEST(DemoProgram, SamPathNamingAFifoOrADeviceIsWrittenAsItIs) {
    enum class Node { fifo, null_device };
    const struct {
        const char* name;
        Node node;
        bool link;  // --sam names a link to the node
        bool through_script;
    } cases[] = {
            {"FIFO", Node::fifo, false, false},
            {"link to a FIFO", Node::fifo, true, false},
            {"FIFO, by the script", Node::fifo, false, true},
            {"link to a FIFO, by the script", Node::fifo, true, true},
            {"null device", Node::null_device, false, false},
            {"link to a null device", Node::null_device, true, false},
            {"link to a null device, by the script", Node::null_device, true, true},
    };
    StandInServer server;
    ReadCalling calling(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string node = folder.path() + "/node";
        const bool fifo = c.node == Node::fifo;
        const dev_t null_device = makedev(1, 3);
        if (fifo) {
            ASSERT_EQ(mkfifo(node.c_str(), 0644), 0) << std::strerror(errno);
        } else if (mknod(node.c_str(), S_IFCHR | 0666, null_device) != 0) {
            // A user who may not make device nodes: no /dev/null is put at risk instead.
            std::cout << "skipped: cannot make a device node: " << std::strerror(errno) << '\n';
            continue;
        }
        const std::string sam = c.link ? folder.path() + "/out.sam" : node;
        if (c.link) {
            std::filesystem::create_symlink("node", sam);
        }
        std::unique_ptr<FifoReader> reader;
        if (fifo) {
            reader = std::make_unique<FifoReader>(node);
            ASSERT_TRUE(reader->opened());
        }
        const Outcome outcome =
                c.through_script
                        ? run({SCRIPT, "--no-build", "--build-dir", TRELLUM_BUILD_DIR, "--address", server.address(),
                               "--reads", "50", "--sam", sam})
                        : run({DEMO, "--address", server.address(), "--reads", "50", "--sam", sam});
        EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
        EXPECT_NE(outcome.out.find("records: " + sam), std::string::npos) << describe(outcome);
        if (reader) {
            const std::string text = reader->stop();
            ASSERT_EQ(text.rfind("@HD\t", 0), 0u) << describe(outcome);
            const Summary summary = summary_of(outcome.out);
            EXPECT_GT(summary.called, 0) << describe(outcome);
            EXPECT_EQ(records_in(text), summary.called) << describe(outcome);
            EXPECT_EQ(text.back(), '\n');
        }
        struct stat info {};
        ASSERT_EQ(lstat(node.c_str(), &info), 0);
        if (fifo) {
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
        } else {
            EXPECT_TRUE(S_ISCHR(info.st_mode));
            EXPECT_EQ(info.st_rdev, null_device);
        }
        if (c.link) {
            EXPECT_EQ(std::filesystem::read_symlink(sam), "node");
            EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"node", "out.sam"}));
        } else {
            EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"node"});
        }
    }
}

// A --sam path that names a stream the program already has open
// (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) is written through
// that stream as it is: a pipe gets the whole SAM text, and a file opened for
// append keeps what it held and gets the SAM text after it; nothing is
// renamed over it. The stream carries SAM only: the report lines, the
// script's own too, go to the other standard stream. Each shell line runs
// "$@", the program and its arguments, with LOG a file that holds a line
// already.
TEST(DemoProgram, SamPathNamingAnOpenStreamIsWrittenThroughIt) {
    const struct {
        const char* name;
        const char* shell;
        bool through_script;
        bool counted;  // the shell line prints the count of records samtools read; else LOG gets the SAM text
    } cases[] = {
            {"standard output, a pipe", "set -o pipefail; \"$@\" --sam /dev/stdout | samtools view -c -", false,
             true},
            {"standard output, a pipe, by the script",
             "set -o pipefail; \"$@\" --sam /dev/stdout | samtools view -c -", true, true},
            {"standard output appended to a file", "\"$@\" --sam /dev/stdout >> \"$LOG\"", false, false},
            {"standard output appended to a file, by the script", "\"$@\" --sam /dev/stdout >> \"$LOG\"", true,
             false},
            {"standard error appended to a file", "\"$@\" --sam /dev/stderr 2>> \"$LOG\"", false, false},
            {"a descriptor opened for append", "exec 3>> \"$LOG\"; \"$@\" --sam /dev/fd/3", false, false},
            {"a descriptor opened for append, by the script", "exec 3>> \"$LOG\"; \"$@\" --sam /dev/fd/3", true,
             false},
            {"the process's own descriptor", "exec 7>> \"$LOG\"; \"$@\" --sam /proc/self/fd/7", false, false},
            {"a process substitution",
             "\"$@\" --sam >(cat >> \"$LOG\"); status=$?; wait $! || exit 1; exit $status", false, false},
            {"a process substitution, by the script",
             "\"$@\" --sam >(cat >> \"$LOG\"); status=$?; wait $! || exit 1; exit $status", true, false},
    };
    StandInServer server;
    ReadCalling calling(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string log = folder.path() + "/log";
        std::ofstream(log) << "earlier line\n";
        struct stat before {};
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        std::vector<std::string> argv{"/usr/bin/env", "LOG=" + log, "/bin/bash", "-c", c.shell, "bash"};
        if (c.through_script) {
            argv.insert(argv.end(), {SCRIPT, "--no-build", "--build-dir", TRELLUM_BUILD_DIR});
        } else {
            argv.push_back(DEMO);
        }
        argv.insert(argv.end(), {"--address", server.address(), "--reads", "50"});
        const Outcome outcome = run(argv);
        EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
        const Summary summary = summary_of(outcome.out + outcome.err);
        ASSERT_GT(summary.called, 0) << describe(outcome);
        const std::string logged = contents(log);
        if (c.counted) {
            EXPECT_EQ(outcome.out, std::to_string(summary.called) + "\n") << describe(outcome);
            EXPECT_EQ(logged, "earlier line\n");
        } else {
            const std::string earlier = "earlier line\n";
            ASSERT_EQ(logged.substr(0, earlier.size()), earlier) << describe(outcome);
            std::string sam = logged.substr(earlier.size());
            if (std::string(c.shell).find("/dev/stderr") != std::string::npos) {
                // The library's own warnings (a slow reply on a loaded
                // machine) go to standard error too, while reads stream.
                sam.erase(0, sam.find("@HD\t"));
            }
            EXPECT_EQ(sam.rfind("@HD\t", 0), 0u) << sam.substr(0, 200) << "\n" << describe(outcome);
            EXPECT_EQ(records_in(sam), summary.called) << sam.substr(0, 200) << "\n" << describe(outcome);
            EXPECT_EQ(sam.back(), '\n');
        }
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"log"});
        struct stat after {};
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

// A reader that takes the first line and quits ends the run as a pipe ends
// any program that writes into it: by SIGPIPE, with nothing left running.
TEST(DemoScript, ReaderThatQuitsEarlyEndsTheRun) {
    for (const bool through_script : {false, true}) {
        SCOPED_TRACE(through_script ? "by the script" : "the demo");
        TemporaryFolder folder;
        StandInServer server;
        ReadCalling calling(server);
        std::vector<std::string> argv{"/bin/bash", "-c",
                                      "\"$@\" --sam /dev/stdout | head -1; echo \"status ${PIPESTATUS[0]}\"", "bash"};
        if (through_script) {
            // With a stand-in server of its own, which must go too.
            argv.insert(argv.end(), {SCRIPT, "--no-build", "--build-dir", TRELLUM_BUILD_DIR});
        } else {
            argv.insert(argv.end(), {DEMO, "--address", server.address()});
        }
        argv.insert(argv.end(), {"--reads", "300"});
        Child shell(argv);
        EXPECT_EQ(shell.wait(std::chrono::seconds(120)), 0) << shell.output();
        EXPECT_EQ(shell.output(), "@HD\tVN:1.6\tSO:unknown\nstatus 141\n");
        EXPECT_NE(kill(-shell.group(), 0), 0) << shell.output();
        kill(-shell.group(), SIGKILL);
    }
}

// A file the user may write in a folder the user may not write: the demo
// cannot put its temporary file beside it and refuses it, and the script's
// check answers alike, before anything is built. As root, who may write in
// any folder, the programs run as nobody.
TEST(DemoScript, ChecksTheSamFolderAsTheDemoNeedsIt) {
    TemporaryFolder folder;
    const std::string locked = folder.path() + "/locked";
    const std::string sam = locked + "/out.sam";
    std::filesystem::create_directory(locked);
    std::ofstream(sam) << "previous run\n";
    using std::filesystem::perms;
    std::filesystem::permissions(sam, perms::owner_read | perms::owner_write | perms::group_read |
                                              perms::group_write | perms::others_read | perms::others_write);
    std::filesystem::permissions(locked, perms::owner_read | perms::owner_exec | perms::group_read |
                                                 perms::group_exec | perms::others_read | perms::others_exec);
    std::filesystem::permissions(folder.path(), perms::others_read | perms::others_exec | perms::group_read |
                                                        perms::group_exec, std::filesystem::perm_options::add);
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        std::vector<std::string> probe = as_user;
        probe.insert(probe.end(), {"/bin/sh", "-c", "test -x \"$0\" && test -x \"$1\"", SCRIPT, DEMO});
        if (run(probe).exit_code != 0) {
            GTEST_SKIP() << "nobody may not run " << SCRIPT << " and " << DEMO;
        }
    }
    StandInServer server;
    const std::vector<std::string> programs[] = {
            {DEMO, "--address", server.address(), "--sam", sam},
            {SCRIPT, "--no-build", "--build-dir", folder.path() + "/no-build", "--sam", sam},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program[0]);
        std::vector<std::string> argv = as_user;
        argv.insert(argv.end(), program.begin(), program.end());
        const Outcome outcome = run(argv);
        EXPECT_EQ(outcome.exit_code, 2) << describe(outcome);
        EXPECT_NE(outcome.err.find("cannot write the SAM file " + sam + ": Permission denied"), std::string::npos)
                << describe(outcome);
        EXPECT_EQ(contents(sam), "previous run\n");
        EXPECT_EQ(names_in(locked), std::vector<std::string>{"out.sam"});
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// A signal that ends the demo at any moment leaves no temporary file beside
// the SAM file, which is as it was or complete; it still ends the demo at
// once while reads stream. The moments in the write are counted from when
// the temporary file is seen; a demo that has ended by then has a complete
// file.
TEST(DemoProgram, SignalLeavesNoTemporarySamFile) {
    const struct {
        const char* name;
        int signal;
        bool while_streaming;
        std::chrono::milliseconds after;  // once the temporary file is seen
    } cases[] = {
            {"SIGINT while streaming", SIGINT, true, {}},
            {"SIGTERM while streaming", SIGTERM, true, {}},
            {"SIGINT as the SAM file is made", SIGINT, false, std::chrono::milliseconds(0)},
            {"SIGTERM as the SAM file is made", SIGTERM, false, std::chrono::milliseconds(0)},
            {"SIGINT while the SAM file is written", SIGINT, false, std::chrono::milliseconds(20)},
            {"SIGTERM while the SAM file is written", SIGTERM, false, std::chrono::milliseconds(20)},
            {"SIGTERM later in the write", SIGTERM, false, std::chrono::milliseconds(100)},
            {"SIGHUP while the SAM file is written", SIGHUP, false, std::chrono::milliseconds(20)},
    };
    StandInServer server;
    ReadCalling calling(server);
    // A loaded machine may not look while a write lasts: the run is made
    // again until the moment is seen.
    constexpr int ATTEMPTS = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 1;; ++attempt) {
            TemporaryFolder folder;
            const std::string sam = folder.path() + "/out.sam";
            std::ofstream(sam) << "previous run\n";
            Child demo({DEMO, "--address", server.address(), "--reads", "1500", "--sam", sam});
            const std::uint64_t accepted_before = calling.totals().reads_accepted;
            // Connected: the check of the SAM path, with its own temporary file, is over.
            std::string line;
            do {
                line = demo.read_line(std::chrono::seconds(60));
            } while (!line.empty() && line.rfind("connected as ", 0) != 0);
            ASSERT_FALSE(line.empty()) << demo.output();
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            bool reached = false;
            bool missed = false;
            while (!reached && !missed && Clock::now() < deadline) {
                // Looked for often: the whole write takes a fraction of a second.
                reached = c.while_streaming ? calling.totals().reads_accepted >= accepted_before + 100
                                            : names_in(folder.path()).size() > 1;
                missed = !reached && contents(sam) != "previous run\n";
                if (!reached && !missed) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            if (missed && attempt < ATTEMPTS) {
                continue;
            }
            ASSERT_TRUE(reached) << "attempt " << attempt << "\n" << demo.output();
            std::this_thread::sleep_for(c.after);
            demo.send(c.signal);
            const int exit_code = demo.wait(std::chrono::seconds(60));
            EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"out.sam"}) << demo.output();
            const std::string written = contents(sam);
            if (written == "previous run\n") {
                // Ended by the signal, as it ends a program that does not handle it.
                EXPECT_EQ(exit_code, -1) << demo.output();
                break;
            }
            // Complete: every called read has its line.
            const Summary summary = summary_of(demo.output());
            ASSERT_GT(summary.called, 0) << demo.output();
            EXPECT_EQ(written.back(), '\n');
            std::istringstream lines(written);
            long records = 0;
            for (std::string record; std::getline(lines, record);) {
                records += record.rfind('@', 0) == 0 ? 0 : 1;
            }
            EXPECT_EQ(records, summary.called) << demo.output();
            break;
        }
    }
}

// The processes still running (zombies left aside) whose environment holds
// the entry `mark`, as "<pid> <name>": whatever a run started, in whichever
// process group or session it went and whoever its parent is now.
std::vector<std::string> marked_processes(const std::string& mark) {
    const std::string entry = std::string(1, '\0') + mark + '\0';
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses.
        const std::string stat = contents(process.path().string() + "/stat");
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size() ||
            stat[close + 2] == 'Z') {
            continue;
        }
        if ((std::string(1, '\0') + contents(process.path().string() + "/environ")).find(entry) !=
            std::string::npos) {
            found.push_back(pid + " " + stat.substr(open + 1, close - open - 1));
        }
    }
    return found;
}

bool runs_a(const std::vector<std::string>& processes, const std::string& name) {
    return std::any_of(processes.begin(), processes.end(), [&](const std::string& process) {
        return process.substr(process.find(' ') + 1) == name;
    });
}

// A signal sent to the script alone, as a supervisor or `kill PID` sends it
// (not to its process group), ends the script at every phase of a run with
// everything it started: the configure (cmake and what it runs), the build
// (cmake, ninja and the compilers), the stand-in server and the demo, which
// keeps its own guarantees: no temporary file beside the SAM file, which is
// as it was or complete. The script ends by that signal once nothing it
// started is left running. What it started is found by a mark in the
// environment, which every process it starts inherits, wherever it goes.
TEST(DemoScript, SignalToTheScriptAtEveryPhaseEndsEverythingItStarted) {
    enum class Phase { configure, build, server_start, streaming, writing };
    struct Case {
        std::string name;
        Phase phase;
        int signal;
        bool own_server;  // the script starts its stand-in server
    };
    const struct {
        Phase phase;
        const char* name;
        const char* past;  // a line of the script that comes only after the phase
    } phases[] = {
            {Phase::configure, "configure", "== building"},
            {Phase::build, "build", "== waiting for the stand-in server"},
            {Phase::server_start, "server start", "== streaming reads"},
            {Phase::streaming, "streaming", nullptr},
            {Phase::writing, "writing the SAM file", nullptr},
    };
    std::vector<Case> cases;
    for (const auto& phase : phases) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            const std::string signal_name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
            cases.push_back({signal_name + " at " + phase.name, phase.phase, signal, true});
        }
    }
    cases.push_back({"SIGTERM while streaming to a server named", Phase::streaming, SIGTERM, false});
    cases.push_back({"SIGHUP while writing from a server named", Phase::writing, SIGHUP, false});
    StandInServer server;
    ReadCalling calling(server);
    // A build of its own for the configure and build phases, compiled for
    // real (no cache) so that the build lasts.
    TemporaryFolder builds;
    // A loaded machine may not look in time: the run is made again until the
    // moment is seen.
    constexpr int ATTEMPTS = 10;
    int run_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& phase = phases[static_cast<int>(c.phase)];
        for (int attempt = 1;; ++attempt) {
            TemporaryFolder folder;
            const std::string sam = folder.path() + "/out.sam";
            std::ofstream(sam) << "previous run\n";
            const std::string mark = "TRELLUM_DEMO_TEST_RUN=" + std::to_string(getpid()) + "-" +
                                     std::to_string(++run_number);
            std::vector<std::string> argv{"/usr/bin/env", mark, "CCACHE_DISABLE=1", SCRIPT, "--reads", "1500",
                                          "--sam", sam};
            if (c.phase == Phase::configure) {
                // Unconfigured every time.
                argv.insert(argv.end(), {"--build-dir", builds.path() + "/configure-" + std::to_string(run_number)});
            } else if (c.phase == Phase::build) {
                // Nothing built yet, whatever an earlier run got done.
                const std::string build = builds.path() + "/build";
                if (std::filesystem::exists(build + "/build.ninja")) {
                    ASSERT_EQ(run({"/usr/bin/env", "cmake", "--build", build, "--target", "clean"}).exit_code, 0);
                }
                argv.insert(argv.end(), {"--build-dir", build});
            } else {
                argv.insert(argv.end(), {"--no-build", "--build-dir", TRELLUM_BUILD_DIR});
            }
            if (!c.own_server) {
                argv.insert(argv.end(), {"--address", server.address()});
            }
            Child script(argv, true);
            auto read_until = [&](const std::string& start, std::chrono::seconds timeout) {
                std::string line;
                do {
                    line = script.read_line(timeout);
                } while (!line.empty() && line.rfind(start, 0) != 0);
                return !line.empty();
            };
            auto poll_until = [](const std::function<bool()>& reached) {
                const auto deadline = Clock::now() + std::chrono::seconds(300);
                while (!reached() && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return reached();
            };
            bool missed = false;
            switch (c.phase) {
            case Phase::configure:
                ASSERT_TRUE(read_until("== configuring", std::chrono::seconds(120))) << script.output();
                ASSERT_TRUE(poll_until([&] { return runs_a(marked_processes(mark), "cmake"); })) << script.output();
                break;
            case Phase::build:
                // The first run configures the build first.
                ASSERT_TRUE(read_until("== building", std::chrono::seconds(300))) << script.output();
                ASSERT_TRUE(poll_until([&] { return runs_a(marked_processes(mark), "cc1plus"); }))
                        << script.output();
                break;
            case Phase::server_start:
                ASSERT_TRUE(read_until("== waiting for the stand-in server", std::chrono::seconds(60)))
                        << script.output();
                break;
            case Phase::streaming:
            case Phase::writing:
                // Connected: the check of the SAM path, with its own temporary file, is over.
                ASSERT_TRUE(read_until("connected as ", std::chrono::seconds(60))) << script.output();
                if (c.phase == Phase::writing) {
                    bool reached = false;
                    ASSERT_TRUE(poll_until([&] {
                        reached = names_in(folder.path()).size() > 1;
                        missed = !reached && contents(sam) != "previous run\n";
                        return reached || missed;
                    })) << script.output();
                } else {
                    missed = contents(sam) != "previous run\n";
                }
                break;
            }
            if (missed && attempt < ATTEMPTS) {
                continue;
            }
            ASSERT_FALSE(missed) << "attempt " << attempt << "\n" << script.output();
            script.send(c.signal);
            // Not the end of its output, which a process left running would hold.
            script.wait_for_exit(std::chrono::seconds(120));
            const bool group_left = kill(-script.group(), 0) == 0;
            const std::vector<std::string> left = marked_processes(mark);
            kill(-script.group(), SIGKILL);
            for (const auto& process : left) {
                kill(std::stoi(process), SIGKILL);
            }
            EXPECT_FALSE(group_left) << script.output();
            EXPECT_EQ(left, std::vector<std::string>{}) << script.output();
            EXPECT_EQ(script.signal(), c.signal) << script.output();
            EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"out.sam"}) << script.output();
            const std::string written = contents(sam);
            if (c.phase != Phase::writing) {
                EXPECT_TRUE(written == "previous run\n") << written.substr(0, 200) << "\n" << script.output();
            } else if (written != "previous run\n") {
                // Renamed into place before the signal came: complete.
                script.wait(std::chrono::seconds(10));
                const Summary summary = summary_of(script.output());
                ASSERT_GT(summary.called, 0) << script.output();
                EXPECT_EQ(written.back(), '\n');
                EXPECT_EQ(records_in(written), summary.called) << script.output();
            }
            // A run that had left the phase before the signal came is made
            // again, once it has shown that the signal still ended everything.
            script.wait(std::chrono::seconds(10));
            if (phase.past != nullptr && script.output().find(phase.past) != std::string::npos &&
                !::testing::Test::HasFailure() && attempt < ATTEMPTS) {
                continue;
            }
            break;
        }
    }
}

// Ends, when it goes out of scope, every process still running with the
// mark: a test that failed half-way leaves none of what the run started.
class MarkedProcessesEnder {
public:
    explicit MarkedProcessesEnder(std::string mark) : m_mark(std::move(mark)) {}
    ~MarkedProcessesEnder() {
        for (const auto& process : marked_processes(m_mark)) {
            kill(std::stoi(process), SIGKILL);
        }
    }
    MarkedProcessesEnder(const MarkedProcessesEnder&) = delete;
    MarkedProcessesEnder& operator=(const MarkedProcessesEnder&) = delete;

private:
    std::string m_mark;
};

// A build step that ends abnormally is ended whole at once, as a signal to
// the script ends it, and the script fails as before. When the reader of its
// output quits during the build, ninja dies of SIGPIPE and the compiles it
// had under way are ended, not waited for; a compile error fails the run
// with nothing left either. The compiler launcher's prefix (CCACHE_PREFIX)
// stands in for the compiler in the script's first build of a fresh folder,
// so that what is under way stays so until it is ended, however fast the
// machine: with the reader, one compile passes at once, the next once the
// reader has quit (ninja's line for it meets the closed pipe), and the rest
// last ten minutes. MOMENT is made when the step goes wrong.
TEST(DemoScript, BuildStepThatEndsAbnormallyIsEndedWhole) {
    if (run({"/bin/sh", "-c", "command -v ccache"}).exit_code != 0) {
        GTEST_SKIP() << "no ccache: the build has no compiler launcher to stand in for the compiles";
    }
    const struct {
        const char* name;
        const char* compile;  // the body of the launcher's prefix, a shell script
        const char* reader;   // what reads the script's standard output
        const char* shown;    // a part of what the run shows
        bool stalls;          // compiles were still under way when the step went wrong
    } cases[] = {
            {"a reader that quits during the build",
             "if mkdir \"$MOMENT.first\" 2>/dev/null; then exit 0; fi\n"
             "if mkdir \"$MOMENT.second\" 2>/dev/null; then\n"
             "  while [ ! -e \"$MOMENT\" ]; do sleep 0.01; done\n"
             "  exit 0\n"
             "fi\n"
             ": > \"$MOMENT.stalled.$$\"\n"
             "exec sleep 600\n",
             "{ sed '/Building C/q'; : > \"$MOMENT\"; }", "Building C", true},
            {"a compile error",
             ": > \"$MOMENT\"\n"
             "echo \"$1: error: a stand-in compile error\" >&2\n"
             "exit 1\n",
             "cat", "a stand-in compile error", false},
    };
    // One build folder, configured by the first run, compiled for real by none.
    TemporaryFolder builds;
    int run_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string compile = folder.path() + "/compile";
        const std::string moment = folder.path() + "/moment";
        std::ofstream(compile) << "#!/bin/sh\n" << c.compile;
        std::filesystem::permissions(compile, std::filesystem::perms::owner_all);
        const std::string mark =
                "TRELLUM_DEMO_TEST_RUN=" + std::to_string(getpid()) + "-build-" + std::to_string(++run_number);
        const MarkedProcessesEnder ender(mark);
        Child shell({"/usr/bin/env", mark, "CCACHE_DISABLE=1", "CCACHE_PREFIX=" + compile, "MOMENT=" + moment,
                     "/bin/bash", "-c", std::string("\"$@\" | ") + c.reader + "; echo \"status ${PIPESTATUS[0]}\"",
                     "bash", SCRIPT, "--build-dir", builds.path() + "/build", "--reads", "50", "--sam",
                     folder.path() + "/out.sam"},
                    true);
        // Configured and building: the step has gone wrong.
        const auto deadline = Clock::now() + std::chrono::seconds(300);
        while (!std::filesystem::exists(moment) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(std::filesystem::exists(moment)) << shell.output();
        const auto went_wrong = Clock::now();
        shell.wait_for_exit(std::chrono::seconds(120));
        const double seconds = std::chrono::duration<double>(Clock::now() - went_wrong).count();
        const std::vector<std::string> left = marked_processes(mark);
        shell.wait(std::chrono::seconds(10));
        EXPECT_EQ(left, std::vector<std::string>{}) << shell.output();
        // At once: the script gives what a step that ended well leaves 30 s to
        // end on its own; generous for a loaded machine, and well below that.
        EXPECT_LT(seconds, 20.0) << shell.output();
        EXPECT_NE(shell.output().find("\nstatus 1\n"), std::string::npos) << shell.output();
        EXPECT_NE(shell.output().find(c.shown), std::string::npos) << shell.output();
        EXPECT_EQ(shell.output().find("== waiting for the stand-in server"), std::string::npos) << shell.output();
        bool stalled = false;
        for (const auto& name : names_in(folder.path())) {
            stalled = stalled || name.rfind("moment.stalled.", 0) == 0;
        }
        EXPECT_EQ(stalled, c.stalls) << shell.output();
    }
}

// The wait for a server that does not answer lasts as long as the demo says:
// 10 s (it used to say 10 s and take 16).
TEST(DemoProgram, WaitsForAnAbsentServerAsLongAsItSays) {
    std::string address;
    {
        StandInServer gone;  // a port that was free a moment ago, with nothing behind it now
        address = gone.address();
    }
    TemporaryFolder folder;
    const auto start = Clock::now();
    const Outcome outcome = run({DEMO, "--address", address, "--reads", "5", "--sam", folder.path() + "/out.sam"});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(outcome.exit_code, 1) << describe(outcome);
    EXPECT_NE(outcome.out.find("waiting for the server at " + address + " (retrying for 10 s)"), std::string::npos)
            << describe(outcome);
    EXPECT_NE(outcome.err.find("could not connect to " + address), std::string::npos) << describe(outcome);
    // Generous on the long side (a loaded machine only adds to it), and still
    // well below the 16 s it took.
    EXPECT_GE(seconds, 9.0);
    EXPECT_LT(seconds, 14.0);
}

// A failed run fails the script too, and an absolute build directory with
// the default SAM path works.
TEST(DemoScript, ExitCodeFollowsTheDemo) {
    {
        StandInServer server;
        CallingOptions lose;
        lose.lose_reads = true;
        ReadCalling calling(server, lose);
        TemporaryFolder folder;
        const Outcome outcome = run({SCRIPT, "--no-build", "--build-dir", TRELLUM_BUILD_DIR, "--address",
                                     server.address(), "--reads", "50", "--sam", folder.path() + "/out.sam"});
        EXPECT_EQ(outcome.exit_code, 1) << describe(outcome);
    }
    const std::string default_sam = std::string(TRELLUM_BUILD_DIR) + "/trellum_demo.sam";
    std::remove(default_sam.c_str());
    const Outcome outcome = run({SCRIPT, "--no-build", "--build-dir", TRELLUM_BUILD_DIR, "--reads", "50"});
    EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
    EXPECT_NE(outcome.out.find("records: " + default_sam), std::string::npos) << describe(outcome);
    EXPECT_TRUE(std::filesystem::exists(default_sam));
}

}  // namespace
