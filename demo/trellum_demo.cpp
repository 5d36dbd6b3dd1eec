// trellum_demo: streams synthetic reads through one apps::Trellum and reports
// what came back. A calling program as a user would write it: it includes
// only "apps/trellum.h" (and its own reads, "demo_reads.h") and links
// libtrellum. Run it through scripts/demo, which builds it and starts a
// stand-in server for it.

#include "apps/trellum.h"
#include "demo_reads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace dw = quarl::data_wrappers::v2;
using Clock = std::chrono::steady_clock;

const char* const USAGE =
        "usage: trellum_demo --address ADDRESS [options]\n"
        "\n"
        "Streams synthetic reads of mixed lengths through one client, shows progress,\n"
        "then prints a summary, a few SAM lines of called reads and the path of a SAM\n"
        "file holding all of them (written only by a run that succeeds: a failed run\n"
        "leaves the file as it was). Exits with 0 only when finish answered success\n"
        "and every read came back called or too short to call. A server that goes\n"
        "away is tried again for 10 s, at the start and whenever the connection is lost.\n"
        "\n"
        "  --address ADDRESS  the basecall server: host:port, [IPv6 address]:port, a port alone\n"
        "                     (this machine), tcp://host:port or ipc://path\n"
        "  --config NAME      the basecall configuration to load (default: stand_in_fast)\n"
        "  --reads N          how many reads to stream (default: 3000)\n"
        "  --sam PATH         where to write the SAM file (default: trellum_demo.sam); /dev/stdout\n"
        "                     writes it to standard output, and the report to standard error\n"
        "  --timeout S        give up waiting for reads after S seconds (default: 120)\n"
        "  --help             this text\n";

// Reads of this many samples or fewer go straight back uncalled.
constexpr std::uint64_t MAX_UNCALLED_LENGTH = 99;
// All reads are made before streaming and kept with what comes back: raw
// samples (about 9,700 per read on average, two bytes each) plus sequence,
// qualities and moves. A generous bound per read, to refuse a count that
// cannot fit before any of it is made.
constexpr std::uint64_t BYTES_PER_READ = 64 * 1024;
constexpr std::uint64_t MAX_TIMEOUT_S = 365ULL * 24 * 3600;
// How long the client goes on trying a server that does not answer, at
// connect and after a connection is lost. The engine starts a new attempt
// while its reconnect window is open, and an attempt against a silent server
// ends after four reply waits of query_timeout: with 500 ms waits (2 s an
// attempt) and a 9 s window the last attempt ends 10 s after the first began.
constexpr std::uint32_t QUERY_TIMEOUT_MS = 500;
constexpr std::uint32_t RECONNECT_TIMEOUT_S = 9;
constexpr std::uint32_t RETRY_SECONDS = 10;

struct Options {
    std::string address;
    std::string config = "stand_in_fast";
    std::uint64_t reads = 3000;
    std::string reads_text = "3000";
    std::string sam_path = "trellum_demo.sam";
    std::uint64_t timeout_s = 120;
};

// A whole decimal number without sign, or nothing (stoul would take "-5" as
// a huge number and "12x" as 12). Numbers beyond 64 bits read as the largest,
// which every range check then refuses.
std::optional<std::uint64_t> whole_number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    try {
        return std::stoull(text);
    } catch (const std::out_of_range&) {
        return std::numeric_limits<std::uint64_t>::max();
    }
}

// Memory the system can still hand out, in bytes (0 when unknown).
std::uint64_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") {
            return kib * 1024;
        }
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
}

std::string gib(std::uint64_t bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0) << " GiB";
    return text.str();
}

// Checks every argument before anything is made or connected; on failure
// says what is wrong (with the usage when the command line itself is wrong)
// and returns false.
bool parse(int argc, char** argv, Options& options, bool& help) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        if (arg != "--address" && arg != "--config" && arg != "--reads" && arg != "--sam" && arg != "--timeout") {
            std::cerr << "trellum_demo: unknown option " << arg << '\n' << USAGE;
            return false;
        }
        if (i + 1 >= argc) {
            std::cerr << "trellum_demo: " << arg << " needs a value\n" << USAGE;
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--address") {
            options.address = value;
        } else if (arg == "--config") {
            options.config = value;
        } else if (arg == "--sam") {
            options.sam_path = value;
        } else if (arg == "--reads") {
            const auto reads = whole_number(value);
            if (!reads) {
                std::cerr << "trellum_demo: --reads needs a whole number from 0, not '" << value << "'\n";
                return false;
            }
            options.reads = *reads;
            options.reads_text = value;
        } else {
            const auto timeout = whole_number(value);
            if (!timeout || *timeout == 0 || *timeout > MAX_TIMEOUT_S) {
                std::cerr << "trellum_demo: --timeout needs a whole number of seconds from 1 to " << MAX_TIMEOUT_S
                          << ", not '" << value << "'\n";
                return false;
            }
            options.timeout_s = *timeout;
        }
    }
    if (options.address.empty()) {
        std::cerr << "trellum_demo: --address is required\n" << USAGE;
        return false;
    }
    const std::uint64_t available = available_memory();
    if (available != 0 && options.reads > available / BYTES_PER_READ) {
        std::cerr << "trellum_demo: --reads " << options.reads_text << " needs more memory than this machine has free ("
                  << gib(available) << "; the demo keeps every read, about " << BYTES_PER_READ / 1024
                  << " KiB each): at most " << available / BYTES_PER_READ << " reads\n";
        return false;
    }
    if (options.sam_path.empty()) {
        std::cerr << "trellum_demo: --sam needs a path\n";
        return false;
    }
    return true;
}

bool is_called(const apps::Read& read) {
    return read.get_datasets().count(dataset::sequence) != 0;
}

// One line of progress on `lines` (standard error, or standard output when
// the SAM text goes to standard error): redrawn in place on a terminal at
// most ten times a second, else a line a second. Messages go to `messages`
// on lines of their own.
class Progress {
public:
    Progress(std::ostream& lines, int lines_fd, std::ostream& messages)
        : m_lines(lines), m_messages(messages), m_tty(isatty(lines_fd) != 0) {}

    // `line` makes the text; it is called only when the line is shown.
    template <typename MakeLine>
    void show(MakeLine&& line, bool force = false) {
        const auto now = Clock::now();
        if (!force && now - m_last < (m_tty ? std::chrono::milliseconds(100) : std::chrono::seconds(1))) {
            return;
        }
        m_last = now;
        m_lines << (m_tty ? "\r\033[K" : "") << line() << (m_tty ? "" : "\n") << std::flush;
        m_open = m_tty;
    }

    void message(const std::string& text) {
        done();
        m_messages << text << std::endl;
        // Shown again at the next turn, below the message.
        m_last = Clock::time_point{};
    }

    void done() {
        if (m_open) {
            m_lines << '\n' << std::flush;
            m_open = false;
        }
    }

private:
    std::ostream& m_lines;
    std::ostream& m_messages;
    bool m_tty;
    bool m_open{false};
    Clock::time_point m_last{};
};

std::string count_of(std::size_t count, std::size_t total) {
    std::ostringstream text;
    text << std::setw(static_cast<int>(std::to_string(total).size())) << count << " / " << total;
    return text.str();
}

// The SAM file (unless it is a FIFO, a device or an open stream, see
// written_in_place and SamTarget) is written to a temporary file beside its
// target and renamed into place only by a run that succeeded, so that a
// failed run leaves the previous one as it was. A signal that ends the demo
// while a temporary file exists removes it first: the signals that end a run
// (those not ignored) are blocked in every thread and taken by one thread of
// their own, which removes the temporary file, if any, and then lets the
// signal end the process as it would have. Creating, renaming and removing
// the temporary file happen under a lock that this thread takes too, so a
// signal comes either before the file exists or after it is gone or in place.
class TemporaryFiles {
public:
    // Call first in main, before any other thread starts: threads started
    // later inherit the blocked signals.
    static TemporaryFiles& start() {
        // Never destroyed: the signal thread may use it while the process exits.
        static TemporaryFiles* files = new TemporaryFiles();
        return *files;
    }

    // A new empty file "<target>.XXXXXX" with `mode`, or empty with errno set.
    std::string create_beside(const std::string& target, mode_t mode) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string name = target + ".XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            return std::string();
        }
        m_path = name;
        // mkstemp makes it private.
        fchmod(fd, mode);
        close(fd);
        return name;
    }

    // Moves the temporary file to `target` (true), or removes it (false,
    // errno set).
    bool rename_to(const std::string& target) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool renamed = std::rename(m_path.c_str(), target.c_str()) == 0;
        const int error = errno;
        if (!renamed) {
            unlink(m_path.c_str());
        }
        m_path.clear();
        errno = error;
        return renamed;
    }

    void remove() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_path.empty()) {
            unlink(m_path.c_str());
            m_path.clear();
        }
    }

private:
    TemporaryFiles() {
        sigemptyset(&m_signals);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            // An ignored signal stays ignored (a run in the background, under nohup).
            if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
                sigaddset(&m_signals, signal);
            }
        }
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
        std::thread([this] { take_signals(); }).detach();
    }

    void take_signals() {
        int signal = 0;
        while (sigwait(&m_signals, &signal) != 0) {
        }
        // Held to the end: nothing creates a temporary file any more.
        m_mutex.lock();
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
        std::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal);
        std::_Exit(128 + signal);  // not reached: the signal ends the process
    }

    sigset_t m_signals;
    std::mutex m_mutex;
    std::string m_path;
};

// The descriptor of this process that `path` names in the folder of its
// descriptors: "/dev/fd/N" and "/proc/self/fd/N", or any path whose folder
// resolves to /proc/<this process>/fd (or a thread's fd folder).
std::optional<int> descriptor_named(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    const std::string own = "/proc/" + std::to_string(getpid());
    const std::string found = resolved;
    const std::string tasks = own + "/task/";
    const bool own_folder =
            found == own + "/fd" ||
            (found.rfind(tasks, 0) == 0 && found.size() > tasks.size() + 3 &&
             found.compare(found.size() - 3, 3, "/fd") == 0 &&
             found.find('/', tasks.size()) == found.size() - 3);
    if (!own_folder) {
        return std::nullopt;
    }
    return std::stoi(name);
}

// Where the SAM text goes.
struct SamTarget {
    // The file a SAM path names: a symbolic link is written through to its
    // target (which need not exist yet), so that the link stays. Empty, with
    // errno ELOOP, for a chain of links that does not end (as the system counts).
    std::string file;
    // Or the descriptor of a stream the process already has open
    // (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a link to one
    // of them); else -1. It is written through as it is: a pipe or a
    // terminal has no file to write beside, and a file opened for append
    // keeps what it holds (a file renamed over it would lose it).
    int stream = -1;
};

SamTarget sam_target(const std::string& path) {
    constexpr int MAX_LINKS = 40;
    std::string target = path;
    for (int depth = 0; depth <= MAX_LINKS; ++depth) {
        if (const auto descriptor = descriptor_named(target)) {
            return {target, *descriptor};
        }
        struct stat info {};
        if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return {target, -1};
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t length = readlink(target.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
            return {target, -1};
        }
        link.resize(static_cast<std::size_t>(length));
        const auto slash = target.rfind('/');
        target = link.front() == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
    }
    errno = ELOOP;
    return {};
}

// Why the stream `descriptor` cannot take the SAM text, or empty when it
// can: it must be open for writing (a write to it would answer EBADF).
std::string stream_problem(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return std::strerror(EBADF);
    }
    return std::string();
}

// Writes through a descriptor as it is, in blocks: into a pipe, a terminal,
// or a file at its own offset (at its end when opened for append).
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int descriptor) : m_descriptor(descriptor), m_buffer(64 * 1024) {
        setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    }

protected:
    int_type overflow(int_type c) override {
        if (sync() != 0) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override {
        const char* next = pbase();
        while (next < pptr()) {
            const ssize_t written = write(m_descriptor, next, static_cast<std::size_t>(pptr() - next));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -1;
            }
            next += written;
        }
        setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
        return 0;
    }

private:
    int m_descriptor;
    std::vector<char> m_buffer;
};

// A FIFO or a device is written to as it is: replaced by a file, it would
// no longer be what its reader waits on (or, for /dev/null, what the
// system relies on). Only a regular file, or a name not taken yet, gets a
// temporary file renamed into place.
bool written_in_place(const std::string& target) {
    struct stat info {};
    return stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// The mode the SAM file gets: an existing file's own, else what a new file gets.
mode_t sam_mode(const std::string& target, mode_t umask_value) {
    struct stat info {};
    if (stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        return info.st_mode & 07777;
    }
    return 0666 & ~umask_value;
}

// Why `target` cannot take the SAM file, or empty when it can. Nothing is
// opened here: a FIFO opened for writing waits for a reader, and its reader
// would take the close for the end of the file.
std::string sam_path_problem(TemporaryFiles& temporaries, const std::string& target) {
    struct stat info {};
    if (stat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return std::strerror(EISDIR);
        }
        if (S_ISSOCK(info.st_mode)) {
            return std::strerror(ENXIO);  // what opening it would answer
        }
        if (access(target.c_str(), W_OK) != 0) {
            return std::strerror(errno);
        }
        if (!S_ISREG(info.st_mode)) {
            return std::string();
        }
    } else if (errno != ENOENT) {
        return std::strerror(errno);
    }
    if (temporaries.create_beside(target, 0600).empty()) {
        return std::strerror(errno);
    }
    temporaries.remove();
    return std::string();
}

std::string shortened(const std::string& line, std::size_t width) {
    if (line.size() <= width) {
        return line;
    }
    return line.substr(0, width) + "...";
}

}  // namespace

// A result with the client's error message, which begins with its own error
// code in brackets: the code is not said twice.
template <typename ResultType>
std::string failure_text(ResultType result, const std::string& error_message) {
    const std::string code = apps::to_string(result);
    if (error_message.empty()) {
        return code;
    }
    const std::string bracketed = "[" + code + "] ";
    if (error_message.rfind(bracketed, 0) == 0) {
        return code + ": " + error_message.substr(bracketed.size());
    }
    return code + ": " + error_message;
}

int main(int argc, char** argv) {
    // Before any thread starts. The umask is read here, once: reading it
    // means setting it, which other threads must not see.
    TemporaryFiles& temporaries = TemporaryFiles::start();
    const mode_t umask_value = umask(0);
    umask(umask_value);

    Options options;
    bool help = false;
    if (!parse(argc, argv, options, help)) {
        return 2;
    }
    if (help) {
        std::cout << USAGE;
        return 0;
    }
    // Checked first, so that a path that cannot be written is known before
    // anything is streamed; nothing is written to it until the run succeeded.
    const SamTarget sam_to = sam_target(options.sam_path);
    const std::string& sam_file = sam_to.file;
    const std::string sam_problem = sam_to.stream >= 0 ? stream_problem(sam_to.stream)
                                    : sam_file.empty() ? std::strerror(errno)
                                                       : sam_path_problem(temporaries, sam_file);
    if (!sam_problem.empty()) {
        std::cerr << "trellum_demo: cannot write the SAM file " << options.sam_path << ": " << sam_problem << '\n';
        return 2;
    }
    // The stream that takes the SAM text takes nothing else, so that a tool
    // reading it gets SAM only: with the SAM text on standard output the
    // report goes to standard error, and with it on standard error the
    // progress goes to standard output. Errors stay on standard error.
    std::ostream& report = sam_to.stream == STDOUT_FILENO ? std::cerr : std::cout;
    const bool progress_on_stdout = sam_to.stream == STDERR_FILENO;

    // Status changes arrive on a thread of the library; the loops below say
    // what they mean. Declared before the client, which calls the handler.
    std::atomic<std::uint64_t> losses{0};
    std::atomic<std::uint64_t> returns{0};
    std::mutex connect_mutex;
    bool connecting = true;      // under connect_mutex
    bool told_waiting = false;  // under connect_mutex
    apps::Trellum client(options.address, options.config);
    dw::Metadata params;
    params.insert("client_name", std::string("trellum_demo"));
    params.insert("max_reads_queued", std::uint64_t{100});
    params.insert("query_timeout", QUERY_TIMEOUT_MS);
    params.insert("reconnect_timeout", RECONNECT_TIMEOUT_S);
    params.insert("move_enabled", true);
    client.set_params(params);
    client.set_state_change_handler([&](apps::ConnectionStatus from, apps::ConnectionStatus to, const std::string&) {
        // A connection that ends on purpose, or for good, goes to
        // disconnected or error; one the client takes up again goes back to
        // preparing a connection, and so does a new attempt after a failed one.
        if (from == apps::ConnectionStatus::connected && to != apps::ConnectionStatus::disconnected &&
            to != apps::ConnectionStatus::error && to != apps::ConnectionStatus::connected) {
            ++losses;
        } else if (to == apps::ConnectionStatus::connected) {
            ++returns;
        } else if (to == apps::ConnectionStatus::preparing_connection &&
                   from != apps::ConnectionStatus::disconnected) {
            // connect goes on until the server answers or the reconnect
            // window ends: say so once the first attempt has failed.
            std::lock_guard<std::mutex> lock(connect_mutex);
            if (connecting && !told_waiting) {
                told_waiting = true;
                report << "waiting for the server at " << options.address << " (retrying for " << RETRY_SECONDS
                       << " s)" << std::endl;
            }
        }
    });
    // Connected before the reads are made: an address of a form the client
    // does not take is refused at once, like any other bad argument.
    const apps::Result connected = client.connect();
    {
        std::lock_guard<std::mutex> lock(connect_mutex);
        connecting = false;
    }
    if (connected == apps::Result::failed && client.get_status() == apps::ConnectionStatus::disconnected &&
        !client.get_error_message().empty()) {
        std::cerr << "trellum_demo: " << client.get_error_message() << '\n';
        return 2;
    }
    report << "libtrellum " << apps::Trellum::get_software_version().text << ", server " << options.address
           << ", configuration " << options.config << std::endl;
    if (connected != apps::Result::success) {
        std::cerr << "trellum_demo: could not connect to " << options.address << ": "
                  << failure_text(connected, client.get_error_message()) << '\n';
        return 1;
    }
    apps::ConnectedServerInfo server;
    client.get_connected_server_info(server);
    report << "connected as " << server.client_uid << " to server " << server.server_version << std::endl;

    Progress progress(progress_on_stdout ? std::cout : std::cerr, progress_on_stdout ? STDOUT_FILENO : STDERR_FILENO,
                      report);
    std::mt19937_64 random(15);
    std::vector<apps::Read> reads;
    std::uint64_t samples_in = 0;
    std::uint64_t too_short_in = 0;
    try {
        reads.reserve(options.reads);
        for (std::size_t i = 0; i < options.reads; ++i) {
            reads.push_back(trellum_demo::make_read(i + 1, trellum_demo::mixed_length_signal(random)));
            const std::uint64_t count = reads.back().get_datasets().at(dataset::raw_data).count;
            samples_in += count;
            too_short_in += count <= MAX_UNCALLED_LENGTH ? 1 : 0;
            progress.show([&] { return "  making reads " + count_of(i + 1, options.reads); },
                          i + 1 == options.reads);
        }
    } catch (const std::bad_alloc&) {
        progress.done();
        std::cerr << "trellum_demo: not enough memory for " << options.reads << " reads\n";
        return 1;
    }
    progress.done();

    // A lost connection is taken up again by the client within its reconnect
    // window; the reads it had sent go again. Says when it goes and comes back.
    std::uint64_t losses_told = 0;
    std::uint64_t returns_told = 1;  // the connect above
    auto tell_connection = [&] {
        for (; losses_told < losses.load(); ++losses_told) {
            progress.message("the connection to " + options.address + " was lost; reconnecting (retrying for " +
                             std::to_string(RETRY_SECONDS) + " s)");
        }
        for (; returns_told < returns.load(); ++returns_told) {
            apps::ConnectedServerInfo again;
            client.get_connected_server_info(again);
            progress.message("reconnected as " + again.client_uid);
        }
    };

    // Stream in slices of a hundred reads, taking back what is finished
    // between slices so that the output queue never grows large.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(options.timeout_s);
    std::vector<std::vector<apps::Read>> groups;
    std::size_t passed = 0;
    std::size_t back = 0;
    auto take_back = [&] {
        const std::size_t before = groups.size();
        client.get_completed_reads(groups);
        for (std::size_t g = before; g < groups.size(); ++g) {
            back += groups[g].size();
        }
    };
    auto show = [&](bool force = false) {
        progress.show([&] { return "  passed " + count_of(passed, options.reads) + "   back " +
                                   count_of(back, options.reads); },
                      force);
    };
    auto next = reads.begin();
    std::vector<apps::Read> slice;
    while ((next != reads.end() || !slice.empty()) && Clock::now() < deadline) {
        if (slice.empty()) {
            const auto end = next + std::min<std::ptrdiff_t>(100, reads.end() - next);
            slice.assign(std::make_move_iterator(next), std::make_move_iterator(end));
            next = end;
        }
        const std::size_t count = slice.size();
        // While the client reconnects its queue stays full: queue_full, and
        // the slice is passed again.
        const apps::PassReadResult result = client.pass_reads(slice, 100);
        if (result == apps::PassReadResult::success) {
            passed += count;
        } else if (result != apps::PassReadResult::queue_full) {
            progress.done();
            std::cerr << "trellum_demo: the client refused reads: "
                      << failure_text(result, client.get_error_message()) << '\n';
            return 1;
        }
        take_back();
        tell_connection();
        show();
    }
    client.no_more_data();
    // Waits while the client is connected or reconnecting; it ends
    // disconnected (or in error) only when it has given up.
    auto gave_up = [&] {
        const apps::ConnectionStatus status = client.get_status();
        return status == apps::ConnectionStatus::disconnected || status == apps::ConnectionStatus::error;
    };
    while (back < passed && Clock::now() < deadline && !gave_up()) {
        take_back();
        tell_connection();
        show();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const apps::Result finished = client.finish(1);
    const std::string finish_error = client.get_error_message();
    take_back();
    tell_connection();
    show(true);
    progress.done();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::size_t called = 0;
    std::size_t too_short = 0;
    std::size_t failed = 0;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            if (is_called(read)) {
                ++called;
                continue;
            }
            // A short read is never sent; any other read back without a
            // sequence was given back because something failed.
            const auto raw = read.get_datasets().find(dataset::raw_data);
            const bool short_read = raw != read.get_datasets().end() && raw->second.count <= MAX_UNCALLED_LENGTH;
            ++(short_read ? too_short : failed);
        }
    }
    const bool succeeded = finished == apps::Result::success && back >= options.reads && failed == 0;

    report << "\nsummary\n"
           << "  reads in        " << passed << " of " << options.reads << " (" << samples_in << " samples, "
           << too_short_in << " of " << MAX_UNCALLED_LENGTH << " samples or fewer)\n"
           << "  reads out       " << back << ": called " << called << ", too short to call " << too_short
           << ", uncalled after a failure " << failed << '\n';
    if (back < options.reads) {
        report << "  not back        " << options.reads - back << '\n';
    }
    if (losses_told != 0) {
        report << "  connection lost " << losses_told << (losses_told == 1 ? " time" : " times") << ", back "
               << returns_told - 1 << (returns_told == 2 ? " time" : " times") << '\n';
    }
    report << "  finish          " << failure_text(finished, finish_error) << '\n'
           << std::fixed << std::setprecision(1) << "  time            " << seconds << " s\n"
           << "  reads/s         " << back / seconds << '\n'
           << std::setprecision(0) << "  samples/s       " << samples_in / seconds << '\n'
           << std::flush;  // shown before the SAM file is written

    // The SAM lines of the called reads: the first few shown, all of them
    // written when the run succeeded.
    const bool through_stream = sam_to.stream >= 0;
    std::ofstream sam_file_out;
    DescriptorBuffer stream_buffer(sam_to.stream);
    std::ostream stream_out(&stream_buffer);
    std::ostream& sam = through_stream ? stream_out : sam_file_out;
    const bool in_place = succeeded && (through_stream || written_in_place(sam_file));
    if (in_place && !through_stream) {
        // A FIFO waits here for its reader.
        sam_file_out.open(sam_file);
    } else if (succeeded && !through_stream) {
        const std::string temporary = temporaries.create_beside(sam_file, sam_mode(sam_file, umask_value));
        if (!temporary.empty()) {
            sam_file_out.open(temporary);
        }
    }
    if (succeeded) {
        if (!sam) {
            std::cerr << "trellum_demo: cannot write the SAM file " << options.sam_path << ": "
                      << std::strerror(errno) << '\n';
            temporaries.remove();
            return 1;
        }
        std::string header;
        client.get_alignment_sam_header(header);
        sam << "@HD\tVN:1.6\tSO:unknown\n" << header << "@PG\tID:trellum_demo\tPN:trellum_demo\n";
    }
    std::size_t sam_lines = 0;
    std::vector<std::string> shown;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            if (!is_called(read) || (!succeeded && shown.size() >= 3)) {
                continue;
            }
            for (const auto& line : read.extract_sam_and_bed_lines(50.0f)) {
                if (succeeded) {
                    sam << line.sam_line << '\n';
                }
                ++sam_lines;
                if (shown.size() < 3) {
                    shown.push_back(line.sam_line);
                }
            }
        }
    }
    report << "\nfirst SAM lines (shortened):\n";
    for (const auto& line : shown) {
        report << "  " << shortened(line, 150) << '\n';
    }
    if (succeeded) {
        if (through_stream) {
            sam.flush();
        } else {
            sam_file_out.close();
        }
        if (!sam) {
            const int error = errno;
            temporaries.remove();
            errno = error;
        }
        // A temporary file that cannot be renamed is removed.
        if (!sam || (!in_place && !temporaries.rename_to(sam_file))) {
            const int error = errno;
            std::cerr << "trellum_demo: could not write all of " << options.sam_path << ": " << std::strerror(error)
                      << '\n';
            return 1;
        }
        report << "\nSAM file with all " << sam_lines << " records: " << options.sam_path << '\n';
        return 0;
    }
    report << "\nSAM file not written: the run failed (" << options.sam_path << " is as it was)\n" << std::flush;
    if (finished != apps::Result::success) {
        std::cerr << "trellum_demo: finish answered " << failure_text(finished, finish_error) << '\n';
        return 1;
    }
    std::cerr << "trellum_demo: " << (options.reads - back) << " reads did not come back and " << failed
              << " came back uncalled after a failure\n";
    return 1;
}
