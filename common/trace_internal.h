#pragma once

// Internals of tracing, shared by the tracing sources and their tests. Traced
// code includes common/trace.h only.

#include "common/active_object.h"
#include "common/trace.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace common::diagnostics::tracing::details {

// Ignores every line; one instance per process, shared by every disabled domain.
class DisabledTraceContext : public TraceContext {
public:
    void write_entry(const std::string&) override {}
    void write_exit(const std::string&) override {}
    void write_exit(const std::string&, std::chrono::nanoseconds) override {}
    void write_message(const std::string&, const std::string&) override {}
    void write_message(const std::string&, std::function<std::string()>) override {}
    void write_message(const std::string&, const std::string&, std::chrono::nanoseconds) override {}
    bool is_active() const override { return false; }
};

// The rules that decide each domain's trace mode. Rules come from the file named
// by ZAV_BASECALL_TRACE_CONFIG, the context builder's file and the test hooks.
class TraceConfiguration {
public:
    // The process-wide configuration; the first call reads the environment's file.
    static TraceConfiguration& instance();

    TraceConfiguration();

    TraceMode get_domain_trace_mode(std::string domain) const;
    // Throws std::out_of_range for an empty name.
    void add_trace_domain_mode(std::string name, TraceMode mode);
    void set_enabled_trace_domains(const std::string& list);
    void configure_trace_domains_impl(std::istream& stream);
    // Parses the stream only while no rule exists; true when it did.
    bool configure_trace_domains_if_empty(std::istream& stream);
    void configure_domains_from_env_var();

    // Empties the four rule containers (the default mode stays), then parses
    // the stream.
    void replace_rules(std::istream& stream);
    bool has_rules() const;
    void set_default_trace_mode(TraceMode mode);
    TraceMode default_trace_mode() const;
    const std::shared_ptr<TraceContext>& disabled_context() const { return m_disabled_context; }

private:
    using Modes = std::map<std::string, TraceMode, std::greater<std::string>>;
    using Names = std::set<std::string, std::greater<std::string>>;

    void add_rule_locked(const std::string& name, TraceMode mode);
    bool has_rules_locked() const;
    void clear_rules_locked();
    void parse_locked(std::istream& stream);

    // Guards the rules and the default mode: clients may be configured and
    // domains resolved on several threads at once.
    mutable std::mutex m_mutex;
    // Descending order puts the longest matching prefix first.
    Modes m_prefix_modes;
    Modes m_exact_modes;
    Names m_excluded_prefixes;
    Names m_excluded_domains;
    TraceMode m_default_trace_mode = TraceMode::verbose_log;
    std::shared_ptr<TraceContext> m_disabled_context;
};

// The context of an enabled domain: formats each line on the calling thread
// and posts it to the output stage.
class EnabledTraceContext : public TraceContext {
public:
    EnabledTraceContext(const std::string& domain, TraceMode mode);

    void write_entry(const std::string& name) override;
    void write_exit(const std::string& name) override;
    void write_exit(const std::string& name, std::chrono::nanoseconds elapsed) override;
    void write_message(const std::string& name, const std::string& text) override;
    void write_message(const std::string& name, std::function<std::string()> text) override;
    void write_message(const std::string& name, const std::string& text, std::chrono::nanoseconds elapsed) override;
    bool is_active() const override { return true; }

    const std::string& prefix() const { return m_prefix; }
    TraceMode mode() const { return m_mode; }

private:
    const std::string m_prefix;
    const TraceMode m_mode;
};

// Milliseconds with three digits of microseconds: "10.005ms ".
std::string create_timestamp(std::chrono::nanoseconds t);

// The one place where trace lines are written: a "tracing" active object hands
// each line to the writer of its mode. Writers, the trace file and its rotation
// state are touched only on the tracing thread.
class ActiveTraceContext {
public:
    using Writer = std::function<void(const std::string&)>;

    static constexpr std::uint64_t MAX_TRACE_FILE_SIZE = 7340032;

    // The process-wide stage, made on first use; its folder comes from
    // ZAV_BASECALL_TRACE_FOLDER when that is set.
    static ActiveTraceContext& instance();
    // True once the process-wide stage is being closed at exit.
    static bool closed();

    explicit ActiveTraceContext(std::string trace_output_folder = {});
    ~ActiveTraceContext() = default;

    ActiveTraceContext(const ActiveTraceContext&) = delete;
    ActiveTraceContext& operator=(const ActiveTraceContext&) = delete;

    // Queues the line for the writer of mode; returns at once.
    void post_message(TraceMode mode, const std::string& line);
    // Lines posted after this call go to writer; an empty writer ignores them.
    void set_custom_writer(Writer writer);
    // Sets the folder (unless one is set) and, for a non-empty id, the id part
    // of trace-file names, in queue order.
    void set_file_tracing_info(std::string folder, std::string id);
    // Returns once every task queued before the call has run.
    void flush();
    // Writes every line queued before the call, joins the "tracing" thread
    // and closes the trace file; lines posted afterwards are never written.
    // The process-wide stage is closed so at exit.
    void close();

    std::string decorate_output(const std::string& tag, const std::string& name) const;
    std::string decorate_output(const std::string& tag, const std::string& name, const std::string& text) const;

    const std::string& enter_tag() const { return m_enter_tag; }
    const std::string& leave_tag() const { return m_leave_tag; }
    const std::string& trace_tag() const { return m_trace_tag; }

private:
    void dispatch(TraceMode mode, const std::string& line);
    void write_trace_file_line(const std::string& line);
    void initialise_file_tracing();
    void set_next_trace_ofstream();

    const std::string m_enter_tag = "[ENTER] ";
    const std::string m_leave_tag = "[LEAVE] ";
    const std::string m_trace_tag = "[TRACE] ";
    const std::string m_trace_file_extension = ".trace";
    const std::uint64_t m_max_trace_file_size = MAX_TRACE_FILE_SIZE;
    std::uint64_t m_trace_file_index = 0;
    std::ofstream m_trace_ofstream;
    std::string m_trace_output_folder;
    std::string m_trace_file_unique_id;
    std::string m_trace_file_base_name;
    Writer m_custom_writer;
    Writer m_stdout_writer;
    Writer m_stderr_writer;
    Writer m_boost_writer;
    Writer m_trace_file_writer;
    Writer m_win_dbg_out_writer;
    // Last: destroyed first, so every queued line is written before the
    // writers and the trace file go.
    common::ActiveObject m_active_object;
};

}  // namespace common::diagnostics::tracing::details

// The process-wide tracing configuration of the embedding code.
class ContextBuilder : public common::diagnostics::tracing::AbstractContextBuilder {
public:
    using Writer = std::function<void(const std::string&)>;

    ContextBuilder();

    AbstractContextBuilder& with_custom_trace_writer(Writer writer) override;
    AbstractContextBuilder& with_trace_domains_file(std::string path) override;
    AbstractContextBuilder& using_trace_output_folder(std::string folder) override;
    AbstractContextBuilder& with_trace_file_unique_id(int id) override;
    AbstractContextBuilder& with_trace_file_unique_id(std::string id) override;
    void initialise() override;

    // What the setters stored, for tests.
    std::string trace_domains_file() const;
    std::string output_folder() const;
    std::string unique_id() const;

private:
    // Guards the settings: clients may be constructed and configured on
    // several threads.
    mutable std::mutex m_mutex;
    const common::diagnostics::tracing::TraceMode m_default_trace_mode =
        common::diagnostics::tracing::TraceMode::verbose_log;
    Writer m_custom_trace_writer;
    std::string m_trace_domains_file;
    std::string m_output_folder;
    std::string m_unique_id;
    std::atomic<bool> m_initialised{false};
};
