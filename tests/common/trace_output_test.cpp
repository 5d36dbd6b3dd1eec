/*
 * Checks the tracing stage from the outside: lines go in through post_message and are looked for
 * in a custom writer, stdout, stderr, or trace files. Writing happens on a worker thread, so a
 * test has to flush or destroy its stage before it reads results. The ordinary tests build a stage
 * of their own. The death tests run the process-wide stage in a child process, since they check
 * what happens at exit, and learn the result from the exit code, stderr, or a folder that parent
 * and child share through an environment variable.
 */
#include "common/logger.h"
#include "common/timer.h"
#include "common/trace.h"
#include "common/trace_internal.h"

#include "tests/common/trace_test_match.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;
using tracing::details::ActiveTraceContext;

// Trace file names are expected to start with this text, so the tests of names hold only while the
// test binary runs under this name.
const std::string EXE_STEM = "common_trace_output_test";

// A fresh temporary folder, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "trace_output_XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's writable
        // buffer. A throw here leaves the object unconstructed, so the destructor does not run on
        // an empty path.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    ~TempFolder() {
        // With an error code, remove_all reports a failure to delete without throwing
        // filesystem_error, which would end the process if it left a destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

    // The names of the files in the folder, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_path)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order. Sorting lets a test take files[0] as the file
        // with index 0 and files[1] as the one with index 1 when the rest of the names is equal.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path m_path;
};

// A file that cannot be opened reads as an empty string, so comparing it with expected text fails
// instead of throwing. Binary mode keeps the byte count equal to the size on disk.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Gives the stamp in the form used in trace file names; time 0 becomes "1970-01-01_T00-00-00". It
// has a fixed width of 20 characters with the largest unit first, so comparing two stamps as
// strings compares their times.
std::string utc_stamp(std::time_t t) {
    const std::tm tm = common::gmtime_threadsafe(&t);
    char text[32];
    std::strftime(text, sizeof(text), "%F_T%H-%M-%S", &tm);
    return text;
}

// A collecting custom writer.
struct Collected {
    // Guards lines while the stage's worker appends. The tests read lines without it, which is
    // sound only after a flush and before further posts.
    std::mutex mutex;
    std::vector<std::string> lines;
    // The returned function keeps a pointer to this object. The tests declare the stage before the
    // collector, so the collector is destroyed first; flushing before the end of the test makes
    // sure no queued line still needs it.
    ActiveTraceContext::Writer writer() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
};

TEST(TraceOutputTest, DispatchesEachModeToItsWriter) {
    ActiveTraceContext stage;
    Collected first;
    Collected second;
    // This line must vanish and not wait for a writer: the first collector is expected to hold
    // "custom one" alone.
    stage.post_message(TraceMode::custom, "before any writer");
    stage.set_custom_writer(first.writer());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    stage.post_message(TraceMode::custom, "custom one");
    stage.post_message(TraceMode::std_out, "to stdout");
    stage.post_message(TraceMode::std_err, "to stderr");
    // None of these modes has an output here. The two casts check that an unexpected number is
    // ignored too and does not fall through to one of the writers.
    for (auto mode : {TraceMode::none, TraceMode::exclude, TraceMode::win_dbg_out, static_cast<TraceMode>(99),
                      static_cast<TraceMode>(-1)}) {
        stage.post_message(mode, "nowhere");
    }
    // There is no flush before the change, so "custom one" may still be queued. It must reach the
    // first writer nevertheless, which means a change of writer takes its place in order among the
    // queued lines.
    stage.set_custom_writer(second.writer());
    stage.post_message(TraceMode::custom, "custom two");
    // The flush has to come before the captures end, or lines still in the queue would be written
    // to the real stdout and stderr and be missing from the captured text.
    stage.flush();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "to stdout\n");
    // stderr is searched and not compared as a whole, so unrelated output there does not fail the
    // test.
    EXPECT_EQ(err.find("nowhere"), std::string::npos);
    EXPECT_NE(err.find("to stderr\n"), std::string::npos);
    EXPECT_EQ(first.lines, std::vector<std::string>{"custom one"});
    EXPECT_EQ(second.lines, std::vector<std::string>{"custom two"});
}

TEST(TraceOutputTest, FailingWriterLosesItsLineAndTracingGoesOn) {
    ActiveTraceContext stage;
    Collected collected;
    // Throws both a std::exception and a plain int, so a handler for std::exception alone would
    // not do. An exception that left the worker's thread function would end the process.
    stage.set_custom_writer([&collected](const std::string& line) {
        if (line == "bad") {
            throw std::runtime_error("writer failed");
        }
        if (line == "odd") {
            throw 5;
        }
        collected.writer()(line);
    });
    for (const char* line : {"one", "bad", "two", "odd", "three"}) {
        stage.post_message(TraceMode::custom, line);
    }
    stage.flush();
    EXPECT_EQ(collected.lines, (std::vector<std::string>{"one", "two", "three"}));

    // An empty custom writer ignores its lines.
    stage.set_custom_writer({});
    stage.post_message(TraceMode::custom, "ignored");
    stage.set_custom_writer(collected.writer());
    stage.post_message(TraceMode::custom, "four");
    stage.flush();
    EXPECT_EQ(collected.lines.back(), "four");
    // The count is needed next to the check of the last line: had "ignored" been collected before
    // "four", back() would still be "four" but there would be five lines.
    EXPECT_EQ(collected.lines.size(), 4u);
}

TEST(TraceFileTest, FilesAreNamedAfterExecutableIdAndUtcStartTime) {
    struct Case {
        const char* title;
        std::string id;
        std::string infix;
    } const cases[] = {{"with an id", "client1", "_client1"}, {"without an id", "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TempFolder folder;
        // The times taken before and after enclose the stage's start. Both comparisons further
        // down allow equality, because a run within one second gives three equal stamps.
        const std::time_t before = std::time(nullptr);
        {
            ActiveTraceContext stage;
            stage.set_file_tracing_info(folder.path().string(), c.id);
            stage.post_message(TraceMode::trace_file, "first line");
            stage.post_message(TraceMode::trace_file, "second line");
        }  // destruction writes what is queued and closes the file
        const std::time_t after = std::time(nullptr);
        const auto files = folder.files();
        ASSERT_EQ(files.size(), 1u);
        const std::string head = EXE_STEM + c.infix + "_";
        // Checks the shape of the whole name first, so that cutting the stamp out by position is
        // meaningful. With the id "client1" the head is "common_trace_output_test_client1_".
        ASSERT_TRUE(trace_test::matches(files[0], head + "{D4}-{D2}-{D2}_T{D2}-{D2}-{D2}_0.trace")) << files[0];
        const std::string started = files[0].substr(head.size(), 20);
        EXPECT_GE(started, utc_stamp(before));
        EXPECT_LE(started, utc_stamp(after));
        EXPECT_EQ(read_file(folder.path() / files[0]), "first line\nsecond line\n");
    }
}

TEST(TraceFileTest, FolderGivenFirstStaysAndIdAppliesToFilesStartedLater) {
    TempFolder first;
    TempFolder second;
    {
        ActiveTraceContext stage(first.path().string());  // as from ZAV_BASECALL_TRACE_FOLDER
        stage.post_message(TraceMode::trace_file, "before the id");
        // The folder is already set, so this one is ignored. The id is accepted, but the first
        // line was posted earlier and has its file under a name without an id; the second line
        // goes on in that file.
        stage.set_file_tracing_info(second.path().string(), "late");
        stage.post_message(TraceMode::trace_file, "after the id");
    }
    EXPECT_TRUE(second.files().empty());
    const auto files = first.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].find(EXE_STEM + "_late"), std::string::npos) << files[0];
    EXPECT_EQ(read_file(first.path() / files[0]), "before the id\nafter the id\n");
}

TEST(TraceFileTest, NoFolderWritesNoFileAndAFolderGivenLaterStartsFiles) {
    TempFolder folder;
    {
        ActiveTraceContext stage;
        stage.post_message(TraceMode::trace_file, "dropped");
        // Makes sure the first line is handled while there is still no folder. Only then does its
        // absence from the file show that lines without a folder are dropped and not kept for
        // later.
        stage.flush();
        stage.set_file_tracing_info(folder.path().string(), "id");
        stage.post_message(TraceMode::trace_file, "kept");
    }
    const auto files = folder.files();
    ASSERT_EQ(files.size(), 1u);
    // No open was attempted without a folder, so numbering starts at 0.
    EXPECT_TRUE(trace_test::matches(files[0], EXE_STEM + "_id_{*}_0.trace")) << files[0];
    EXPECT_EQ(read_file(folder.path() / files[0]), "kept\n");
}

TEST(TraceFileTest, FolderThatCannotBeOpenedDropsLinesUntilItExists) {
    TempFolder parent;
    const fs::path missing = parent.path() / "later";
    {
        ActiveTraceContext stage(missing.string());
        stage.post_message(TraceMode::trace_file, "lost");
        // Without this flush the worker might handle "lost" only after the folder exists. It would
        // then be written, and the file would have index 0.
        stage.flush();
        fs::create_directory(missing);
        stage.post_message(TraceMode::trace_file, "found");
    }
    std::vector<std::string> files;
    // parent.files() does not descend into subfolders and would give only "later", so the inner
    // folder is listed here.
    for (const auto& entry : fs::directory_iterator(missing)) {
        files.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(files.size(), 1u);
    // The failed open used index 0.
    EXPECT_TRUE(trace_test::matches(files[0], EXE_STEM + "_{*}_1.trace")) << files[0];
    EXPECT_EQ(read_file(missing / files[0]), "found\n");
}

TEST(TraceFileTest, RotatesOnceAFileReachesItsLimit) {
    TempFolder folder;
    const std::string line(1023, 'x');  // 1024 bytes with its end of line
    // One line fewer than fills the file. If the limit were 4096 bytes, this would give 3 lines or
    // 3072 bytes, and the line of 1022 characters plus its end of line would bring the file to
    // 4095.
    const std::uint64_t full_lines = ActiveTraceContext::MAX_TRACE_FILE_SIZE / 1024 - 1;
    {
        ActiveTraceContext stage(folder.path().string());
        for (std::uint64_t i = 0; i < full_lines; ++i) {
            stage.post_message(TraceMode::trace_file, line);
        }
        // Brings the file to one byte short of the limit.
        stage.post_message(TraceMode::trace_file, std::string(1022, 'y'));
        stage.flush();
        const auto files = folder.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(fs::file_size(folder.path() / files[0]), ActiveTraceContext::MAX_TRACE_FILE_SIZE - 1);
        // The file is one byte below the limit, so this line still goes there, and whole: 23
        // characters and an end of line take the file 23 bytes past the limit. Only the next line
        // starts a new file, so a line is not split between files.
        stage.post_message(TraceMode::trace_file, "still in the first file");
        stage.post_message(TraceMode::trace_file, "in the second file");
    }
    const auto files = folder.files();
    ASSERT_EQ(files.size(), 2u);
    // Names of equal length that differ only in the index sort as _0 before _1, which the checks
    // below rely on.
    ASSERT_EQ(files[0].size(), files[1].size());
    const auto index = files[0].rfind("_0.trace");
    ASSERT_NE(index, std::string::npos);
    // The second name repeats the stamp of the first, so rotation raises the index and does not
    // take a new time.
    EXPECT_EQ(files[1], files[0].substr(0, index) + "_1.trace");
    const std::string first = read_file(folder.path() / files[0]);
    EXPECT_EQ(first.size(), ActiveTraceContext::MAX_TRACE_FILE_SIZE - 1 + 24);
    EXPECT_EQ(first.substr(first.size() - 24), "still in the first file\n");
    EXPECT_EQ(read_file(folder.path() / files[1]), "in the second file\n");
}

TEST(TraceFileTest, AppendsToAFileOfTheSameName) {
    TempFolder folder;
    // Files that a stage started within the next seconds would take.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 30; ++t) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the stage opens the file. Thirty files cover a start in any of the thirty seconds
        // from now.
        std::ofstream(folder.path() / (EXE_STEM + "_again_" + utc_stamp(t) + "_0.trace")) << "earlier\n";
    }
    {
        ActiveTraceContext stage;
        stage.set_file_tracing_info(folder.path().string(), "again");
        stage.post_message(TraceMode::trace_file, "later");
    }
    int appended = 0;
    for (const auto& name : folder.files()) {
        const std::string text = read_file(folder.path() / name);
        // Truncating the old file, or starting one under another name, would leave "later" alone
        // in it and fail the comparison. The count then requires that exactly one file was
        // touched.
        if (text != "earlier\n") {
            EXPECT_EQ(text, "earlier\nlater\n") << name;
            ++appended;
        }
    }
    EXPECT_EQ(appended, 1);
}

// The folder of a death test. The child runs the test again from the start:
// it finds the folder that the parent made, and owns, through the variable.
std::string folder_shared_with_child(const char* variable, std::unique_ptr<TempFolder>& owned) {
    if (const char* given = std::getenv(variable)) {
        return given;
    }
    // Only the process that makes the folder fills owned. In the child it stays empty, so the
    // child's exit cannot remove the folder before the parent has read it.
    owned = std::make_unique<TempFolder>();
    // Has to happen before EXPECT_EXIT starts the child, which inherits the environment as it is
    // at that moment.
    setenv(variable, owned->path().c_str(), 1);
    return owned->path().string();
}

// What the process-wide stage does at exit, in a process of its own.
TEST(TraceOutputDeathTest, QueuedLinesAreWrittenBeforeExit) {
    // In this style the child starts the binary anew and does not go on from a fork, so its
    // process-wide stage is created there together with a running worker.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const FOLDER_VARIABLE = "TRACE_OUTPUT_TEST_EXIT_FOLDER";
    std::unique_ptr<TempFolder> owned;
    const std::string path = folder_shared_with_child(FOLDER_VARIABLE, owned);
    EXPECT_EXIT(
        {
            setenv("ZAV_BASECALL_TRACE_FOLDER", path.c_str(), 1);
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            tracing::testability::set_default_trace_mode(TraceMode::trace_file);
            tracing::testability::set_enabled_trace_domains("exit::Domain");
            auto context = tracing::details::create_trace_context("exit::Domain");
            for (int i = 0; i < 2000; ++i) {
                context->write_message("op", "line " + std::to_string(i));
            }
            std::exit(0);  // no flush: the stage's destruction writes the rest
        },
        ::testing::ExitedWithCode(0), "");
    // If the variable stayed set, a repeat of the test in the same process would take the path of
    // a folder already removed, and owned would be empty.
    unsetenv(FOLDER_VARIABLE);
    ASSERT_TRUE(owned);
    const auto files = owned->files();
    ASSERT_EQ(files.size(), 1u);
    std::istringstream text(read_file(owned->path() / files[0]));
    std::string line;
    int count = 0;
    while (std::getline(text, line)) {
        // The running count is part of the expected text, so a lost or swapped line shows up as a
        // mismatch and not only in the total.
        EXPECT_NE(line.find("exit::Domain::op [TRACE]  line " + std::to_string(count)), std::string::npos) << line;
        ++count;
    }
    EXPECT_EQ(count, 2000);
}

// Lines for the log that are queued when the process exits are still written
// when the channel's logger is first used after the stage was made: the stage
// goes at exit after every object made later.
TEST(TraceOutputDeathTest, QueuedVerboseLogLinesSurviveExitWhateverTheOrderOfFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const FOLDER_VARIABLE = "TRACE_OUTPUT_TEST_LOG_FOLDER";
    // A large number makes it likely that many lines are still queued when the process starts to
    // exit.
    const int LINES = 20000;
    std::unique_ptr<TempFolder> owned;
    const std::string path = folder_shared_with_child(FOLDER_VARIABLE, owned);
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            unsetenv("ZAV_BASECALL_TRACE_FOLDER");
            tracing::flush();  // the stage first
            namespace logging = common::logging;
            logging::LoggerOptions options;
            options.log_directory = path;
            options.verbose_log_prefix = "verbose";
            auto& sink = options.sinks[static_cast<std::size_t>(logging::Loggers::verbose_log_file)];
            sink.enabled = true;
            sink.severities = {logging::attributes::SeverityLevel::verbose};
            common::Singleton<logging::LoggerGroup>::instance().SetLoggerOptions(std::move(options));
            tracing::testability::set_default_trace_mode(TraceMode::verbose_log);
            tracing::testability::set_enabled_trace_domains("exitlog::Domain");
            auto context = tracing::details::create_trace_context("exitlog::Domain");
            for (int i = 0; i < LINES; ++i) {
                context->write_message("op", "line " + std::to_string(i));
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv(FOLDER_VARIABLE);
    ASSERT_TRUE(owned);
    int count = 0;
    // The count runs on from one file to the next, so if the log is spread over several files,
    // their sorted names must follow the order of writing.
    for (const auto& name : owned->files()) {
        std::istringstream text(read_file(owned->path() / name));
        std::string line;
        while (std::getline(text, line)) {
            const std::string expected = "exitlog::Domain::op [TRACE]  line " + std::to_string(count);
            EXPECT_TRUE(line.size() >= expected.size() &&
                        line.compare(line.size() - expected.size(), expected.size(), expected) == 0)
                << line;
            ++count;
        }
    }
    EXPECT_EQ(count, LINES);
}

// A static object made before the stage is destroyed after it; its destructor
// may still trace.
struct TracesAtExit {
    // The shared pointer keeps the context itself alive until this destructor, so only the stage
    // is gone by then. It is empty until the test assigns it, and the trace is skipped in that
    // case.
    std::shared_ptr<tracing::details::TraceContext> context;
    ~TracesAtExit() {
        if (context) {
            tracing::Trace trace(context, "~TracesAtExit", true);
            trace.message("after the stage");
        }
        // Runs with the stage already gone and has to return; a wait for a worker that has ended
        // would keep the child from exiting.
        tracing::flush();
    }
};

TEST(TraceOutputDeathTest, LinesTracedAfterTheStageWentAreDropped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The static object is constructed before the first tracing call in the child. Statics go in
    // reverse order, so the stage is destroyed first and the object's destructor runs without it.
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            static TracesAtExit late;
            tracing::testability::set_default_trace_mode(TraceMode::std_err);
            tracing::testability::set_enabled_trace_domains("late::Domain");
            late.context = tracing::details::create_trace_context("late::Domain");
            late.context->write_message("op", "while the stage lives");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "while the stage lives");
}

// A forked child inherits the stage but not its worker: it still exits
// normally. Other threads live at the fork, as in a program that streams, and
// the child frees their stacks once one of its own threads ends (the worker's
// among them).
TEST(TraceOutputDeathTest, AForkedChildExitsNormally) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer ends a child of a multi-threaded process that starts a thread.
    GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a multi-threaded fork";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The inner exit code is 0 only if the forked process ended by itself with 0. An end by a
    // signal gives 1, and a hang keeps waitpid from returning.
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            tracing::flush();  // the stage and its worker
            std::mutex mutex;
            std::unique_lock<std::mutex> hold(mutex);
            std::vector<std::thread> others;
            std::atomic<int> started{0};
            for (int i = 0; i < 16; ++i) {
                // Each thread counts itself and then blocks on the mutex the main thread holds, so
                // all 16 are alive at the fork. The count rises just before the blocking, hence
                // the further short sleep after it reaches 16.
                others.emplace_back([&mutex, &started] {
                    ++started;
                    std::lock_guard<std::mutex> wait(mutex);
                });
            }
            // Forked once each is waiting: none holds the allocator's locks then.
            while (started < 16) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const pid_t child = fork();
            if (child == 0) {
                // A thread of its own, whose end frees the stacks over the
                // cache's limit.
                std::thread([] {}).join();
                // Runs the destructors of static objects in the forked process, including that of
                // the stage, whose worker thread does not exist here.
                std::exit(0);
            }
            hold.unlock();
            for (auto& other : others) {
                other.join();
            }
            int status = 0;
            waitpid(child, &status, 0);
            std::exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TraceOutputDeathTest, FlushBeforeAnyTraceStartsTheStage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tracing::flush();
            char name[32] = {};
            // The stage's worker is the only other thread of this process.
            bool found = false;
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
                // Linux lists one folder per thread, the main thread included, and its comm file
                // holds the thread's name. Names there have at most 15 characters, so the buffer
                // is large enough.
                std::ifstream(task.path() / "comm").getline(name, sizeof(name));
                found = found || std::string(name) == "tracing";
            }
            std::exit(found ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
