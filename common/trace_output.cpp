// The trace output stage: the "tracing" thread, the writers and the trace files.
#include "common/find_exe_path.h"
#include "common/log.h"
#include "common/timer.h"
#include "common/trace.h"
#include "common/trace_internal.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <utility>

#include <unistd.h>

namespace common::diagnostics::tracing {

namespace details {

namespace {

constexpr const char* TRACE_FOLDER_ENV = "ZAV_BASECALL_TRACE_FOLDER";

void ignore_line(const std::string&) {}

// Set once the process's stage is being destroyed at exit.
std::atomic<bool> g_stage_closed{false};

std::string folder_from_environment() {
    const char* folder = std::getenv(TRACE_FOLDER_ENV);
    return folder != nullptr ? folder : "";
}

}  // namespace

ActiveTraceContext& ActiveTraceContext::instance() {
    // The stage itself is never destroyed: threads that still trace while the
    // process exits (a client's worker, a caller's detached thread) may be
    // inside it at any moment. At exit it is closed instead.
    struct Holder {
        ActiveTraceContext* const the_instance = new ActiveTraceContext(folder_from_environment());
        const pid_t owner = getpid();
        // Lines traced from here on are dropped; the "tracing" thread writes
        // every line queued before, is joined, and the trace file is closed.
        // A forked child has no "tracing" thread, and the file's buffer is
        // the parent's: it closes nothing.
        ~Holder() {
            g_stage_closed.store(true);
            if (getpid() == owner) {
                the_instance->close();
            }
        }
    };
    // The stage writes lines for the log while it drains at exit: whatever
    // logging needs must be made first so that it is destroyed after the stage.
    static const bool logging_ready = (common::logging::detail::make_ready_for_exit(), true);
    static Holder holder;
    (void)logging_ready;
    return *holder.the_instance;
}

void ActiveTraceContext::close() {
    m_active_object.join();
    // The worker has ended: nothing touches the file any more.
    if (m_trace_ofstream.is_open()) {
        m_trace_ofstream.close();
    }
}

bool ActiveTraceContext::closed() { return g_stage_closed.load(); }

ActiveTraceContext::ActiveTraceContext(std::string trace_output_folder)
        : m_trace_output_folder(std::move(trace_output_folder)),
          m_custom_writer(ignore_line),
          m_stdout_writer([](const std::string& line) { std::cout << line << std::endl; }),
          m_stderr_writer([](const std::string& line) { std::cerr << line << std::endl; }),
          m_boost_writer([](const std::string& line) { ZAV_LOG_VERBOSE << line; }),
          m_trace_file_writer([this](const std::string& line) { write_trace_file_line(line); }),
          m_win_dbg_out_writer(ignore_line),
          m_active_object("tracing") {}

void ActiveTraceContext::post_message(TraceMode mode, const std::string& line) {
    m_active_object.send([this, mode, line] { dispatch(mode, line); });
}

void ActiveTraceContext::set_custom_writer(Writer writer) {
    if (!writer) {
        writer = ignore_line;
    }
    m_active_object.send([this, writer = std::move(writer)] { m_custom_writer = writer; });
}

void ActiveTraceContext::set_file_tracing_info(std::string folder, std::string id) {
    m_active_object.send([this, folder = std::move(folder), id = std::move(id)] {
        // A folder from the environment stays.
        if (m_trace_output_folder.empty()) {
            m_trace_output_folder = folder;
        }
        if (!id.empty()) {
            m_trace_file_unique_id = "_" + id;
        }
    });
}

void ActiveTraceContext::flush() { m_active_object.flush(); }

void ActiveTraceContext::dispatch(TraceMode mode, const std::string& line) {
    const Writer* writer = nullptr;
    switch (mode) {
        case TraceMode::verbose_log: writer = &m_boost_writer; break;
        case TraceMode::trace_file: writer = &m_trace_file_writer; break;
        case TraceMode::std_out: writer = &m_stdout_writer; break;
        case TraceMode::std_err: writer = &m_stderr_writer; break;
        case TraceMode::win_dbg_out: writer = &m_win_dbg_out_writer; break;
        case TraceMode::custom: writer = &m_custom_writer; break;
        default: return;
    }
    // A writer that fails loses its line only: the tracing thread must live
    // on, or every later line would pile up in memory unwritten.
    try {
        (*writer)(line);
    } catch (const std::exception& e) {
        ZAV_LOG_ERROR << e.what();
    } catch (...) {
        ZAV_LOG_ERROR << "Unhandled error thrown in thread: tracing";
    }
}

void ActiveTraceContext::write_trace_file_line(const std::string& line) {
    if (!m_trace_ofstream.is_open()) {
        initialise_file_tracing();
    } else if (static_cast<std::uint64_t>(static_cast<std::streamoff>(m_trace_ofstream.tellp())) >=
               m_max_trace_file_size) {
        // A failed stream reads as position -1, which counts as full.
        set_next_trace_ofstream();
    }
    if (m_trace_ofstream.is_open()) {
        m_trace_ofstream << line << std::endl;
    }
}

void ActiveTraceContext::initialise_file_tracing() {
    const std::time_t now = std::time(nullptr);
    const std::tm utc = common::gmtime_threadsafe(&now);
    char time_text[32] = {};
    std::strftime(time_text, sizeof(time_text), "%F_T%H-%M-%S", &utc);
    m_trace_file_base_name =
        common::executable_path().stem().string() + m_trace_file_unique_id + "_" + time_text + "_";
    set_next_trace_ofstream();
}

void ActiveTraceContext::set_next_trace_ofstream() {
    if (m_trace_ofstream.is_open()) {
        m_trace_ofstream.close();
    }
    if (m_trace_output_folder.empty()) {
        return;
    }
    const std::string name = m_trace_file_base_name + std::to_string(m_trace_file_index) + m_trace_file_extension;
    ++m_trace_file_index;
    m_trace_ofstream.clear();
    m_trace_ofstream.open(std::filesystem::path(m_trace_output_folder) / name, std::ios::out | std::ios::app);
}

}  // namespace details

void flush() {
    if (!details::ActiveTraceContext::closed()) {
        details::ActiveTraceContext::instance().flush();
    }
}

namespace testability {

void set_custom_trace_writer(std::function<void(const std::string&)> writer) {
    details::ActiveTraceContext::instance().set_custom_writer(writer);
    details::TraceConfiguration::instance().set_default_trace_mode(TraceMode::custom);
}

}  // namespace testability

}  // namespace common::diagnostics::tracing
