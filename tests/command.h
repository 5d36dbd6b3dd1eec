#pragma once

// Runs a program of the build as a child process and collects what it printed,
// for the tests that run the build's programs as a user would. A child that
// outlives its time-out is killed, so that a hang fails the test instead of
// stalling the suite.

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace command_test {

using Clock = std::chrono::steady_clock;

struct Outcome {
    int exit_code = -1;  // -1 when it was killed or died of a signal
    int signal = 0;      // the signal it died of (SIGKILL when killed), 0 when it exited
    bool timed_out = false;
    std::string out;
    std::string err;
};

namespace detail {

inline pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // Its own process group, so that a script's children go with it.
        setpgid(0, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int signal_of(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Waits for the child until the deadline, then kills its group; its wait
// status.
inline int reap(pid_t pid, Clock::time_point deadline, bool& timed_out) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    return status;
}

}  // namespace detail

// Runs `argv` (argv[0] is the path of the program) to its end.
inline Outcome run(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(180)) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        return Outcome{};
    }
    const pid_t pid = detail::spawn(argv, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_pipes = 2;
    while (open_pipes > 0 && Clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_pipes;
                }
            }
        }
    }
    const int status = detail::reap(pid, deadline, outcome.timed_out);
    outcome.exit_code = detail::exit_code_of(status);
    outcome.signal = detail::signal_of(status);
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    return outcome;
}

// A child left running: its standard output (with standard error when
// `with_errors`) can be read line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, bool with_errors = false) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        const int null_err = open("/dev/null", O_WRONLY);
        m_pid = detail::spawn(argv, out[1], with_errors ? out[1] : null_err);
        m_group = m_pid;
        close(null_err);
        close(out[1]);
        m_out = out[0];
    }
    ~Child() {
        if (m_pid > 0) {
            terminate(std::chrono::seconds(30));
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of standard output, without its end; empty when none came
    // within the time-out or the output ended.
    std::string read_line(std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (m_pending.find('\n') == std::string::npos && read_more(deadline)) {
        }
        const std::size_t end = m_pending.find('\n');
        if (end == std::string::npos) {
            return std::string();
        }
        const std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        m_output += line + '\n';
        return line;
    }

    // Reads the rest of the output and waits for the child's end (killing it
    // after the time-out); its exit code, -1 when it had to be killed or died
    // of a signal.
    int wait(std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (read_more(deadline)) {
        }
        m_output += m_pending;
        m_pending.clear();
        return reap(deadline);
    }

    // Waits for the child's own end (killing it after the time-out) without
    // waiting for the end of its output, which a process it left running
    // may still hold; its exit code as wait gives it. What is left of the
    // output can still be read.
    int wait_for_exit(std::chrono::seconds timeout) { return reap(Clock::now() + timeout); }

    // The signal the child died of (SIGKILL when it was killed), 0 when it
    // exited or has not ended.
    int signal() const { return m_signal; }

    // Everything read so far.
    const std::string& output() const { return m_output; }

    // The child's process group, which it leads: what it starts is in it
    // too (stays valid after the child has ended).
    pid_t group() const { return m_group; }

    // Sends `signal` to the child alone.
    void send(int signal) {
        if (m_pid > 0) {
            kill(m_pid, signal);
        }
    }

    // Sends SIGTERM and waits (killing it after the time-out); its exit code,
    // -1 when it had to be killed or died of a signal.
    int terminate(std::chrono::seconds timeout) {
        if (m_pid <= 0) {
            return -1;
        }
        kill(m_pid, SIGTERM);
        return reap(Clock::now() + timeout);
    }

private:
    int reap(Clock::time_point deadline) {
        if (m_pid <= 0) {
            return -1;
        }
        bool timed_out = false;
        const int status = detail::reap(m_pid, deadline, timed_out);
        m_pid = -1;
        m_signal = detail::signal_of(status);
        return detail::exit_code_of(status);
    }

    // Appends the next piece of the output to m_pending; false once the
    // output has ended or the deadline has passed.
    bool read_more(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            pollfd fd{m_out, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(m_out, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            m_pending.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    pid_t m_pid{-1};
    pid_t m_group{-1};
    int m_signal{0};
    int m_out{-1};
    std::string m_pending;
    std::string m_output;
};

}  // namespace command_test
