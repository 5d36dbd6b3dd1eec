// A calling program may end while its client streams: main returns while a
// leaked, connected client and a detached thread passing reads and taking
// them back still run (tests/apps/exit_streamer). Whatever moment main returns
// at, the process must end with status 0: no library thread may touch an
// object that exit has already destroyed.

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A child that has not ended after this long hangs, is killed and fails the
// test. Generous: a run lasts well under a second on an idle machine.
constexpr std::chrono::seconds CHILD_LIMIT{120};

struct Ending {
    std::string how;  // "status <n>", "signal <n> (<name>)" or "hung"
    std::string output;
};

// Runs the program to its end with standard output and error in one pipe.
Ending run(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {"no pipe", ""};
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    Ending ending;
    const auto deadline = Clock::now() + CHILD_LIMIT;
    bool open = true;
    while (open && Clock::now() < deadline) {
        pollfd fd{pipe_fds[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            ending.output.append(buffer, static_cast<std::size_t>(n));
        } else {
            open = false;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ending.how = "hung";
            return ending;
        }
        usleep(10000);
    }
    if (WIFEXITED(status)) {
        ending.how = "status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        ending.how = "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return ending;
}

TEST(TrellumExitTest, ProgramEndsCleanlyWhileItsLeakedClientStreams) {
    trellum_testing::StandInServer server;
    trellum_testing::ReadCalling calling{server};
    // The leaked client is meant to stay: the leak checker would turn each run
    // into a failure.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);

    constexpr int RUNS = 80;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // From before the first batch is passed to well into the streaming.
    std::uniform_int_distribution<int> delay_ms(0, 400);
    int clean = 0;
    for (int run_index = 0; run_index < RUNS; ++run_index) {
        const int delay = delay_ms(random);
        const Ending ending = run({TRELLUM_EXIT_STREAMER, server.address(), std::to_string(delay)});
        if (ending.how == "status 0") {
            ++clean;
        } else {
            ADD_FAILURE() << "run " << run_index << " (main returned after " << delay << " ms, seed " << seed
                          << ") ended with " << ending.how << ":\n"
                          << ending.output;
        }
    }
    EXPECT_EQ(clean, RUNS) << "seed " << seed;
}

}  // namespace
