#pragma once

// Tracing: entry, exit and message lines of traced classes, written by one
// "tracing" thread per process to the output that the trace configuration picks
// for each trace domain. Tracing is off unless a trace configuration enables a
// domain; a disabled domain costs one virtual call per line and never builds its
// text.
//
// A traced class derives (not publicly) from TraceDomain<itself> and opens one
// scope per traced method:
//
//   class ReadBuffer : private common::diagnostics::tracing::TraceDomain<ReadBuffer> {
//       void clear() { auto trace = create_trace("clear"); ... }
//   };
//
// The class's ordinary domain is its qualified name ("trellum::ReadBuffer"); its
// high-frequency domain, for per-read paths, is the same name behind
// "hftrace::" and is enabled only by a rule naming it exactly.
//
// Rules come from the trace configuration file named by
// ZAV_BASECALL_TRACE_CONFIG (read once, when tracing is first used) or from the
// context builder's file. One rule per line: a domain name, or a prefix ending
// in "*", optionally followed by one of the keywords verbose_log, trace_file,
// stdout, stderr, win_dbg_out, custom or exclude (verbose_log when none is
// given); "#" at the start of a word begins a comment. Exclusions win, then
// exact names, then the longest prefix. Trace files go to the folder named by
// ZAV_BASECALL_TRACE_FOLDER, else to the builder's folder, and a new file is
// started every 7 MiB.

#include "common/class_name.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace common {

// Base that deletes copy and move of T.
template <typename T>
class copy_and_move_disabled {
protected:
    copy_and_move_disabled() = default;
    ~copy_and_move_disabled() = default;

public:
    copy_and_move_disabled(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled& operator=(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled(copy_and_move_disabled&&) = delete;
    copy_and_move_disabled& operator=(copy_and_move_disabled&&) = delete;
};

}  // namespace common

namespace common::diagnostics::tracing {

// Where a domain's lines go. exclude marks an exclusion rule and is never the
// mode of a context.
enum class TraceMode : std::int32_t {
    none = 0,
    verbose_log = 1,
    trace_file = 2,
    std_out = 3,
    std_err = 4,
    win_dbg_out = 5,
    custom = 6,
    exclude = 7,
};

namespace details {

// Prefix of every high-frequency domain name. A plain array: threads that
// still trace while the process exits must not find it destroyed.
constexpr char HFTRACE_PREFIX[] = "hftrace::";

// The trace sink of one domain. name is the operation name; an enabled context
// puts the domain name and "::" in front of it.
class TraceContext {
public:
    virtual void write_entry(const std::string& name) = 0;
    virtual void write_exit(const std::string& name) = 0;
    virtual void write_exit(const std::string& name, std::chrono::nanoseconds elapsed) = 0;
    virtual void write_message(const std::string& name, const std::string& text) = 0;
    // The function is called (once) only when the context is active.
    virtual void write_message(const std::string& name, std::function<std::string()> text) = 0;
    virtual void write_message(const std::string& name, const std::string& text,
                               std::chrono::nanoseconds elapsed) = 0;
    // Whether anything is written, so that callers can skip building costly text.
    virtual bool is_active() const = 0;
    virtual ~TraceContext();
};

// The context of a domain as the trace configuration decides it: an enabled
// context carrying the domain's mode, or the one shared disabled context. Never
// empty.
std::shared_ptr<TraceContext> create_trace_context(std::string domain);

// "hftrace::" + domain.
std::string hftrace_domain_name(const std::string& domain);

}  // namespace details

// A scope of one traced call: an entry line when it opens, an exit line when it
// closes (also when the call leaves by an exception), message lines in between.
// Used by the thread that opened it.
class Trace {
public:
    // A timed scope's exit line carries the time elapsed since construction.
    Trace(std::shared_ptr<details::TraceContext> context, std::string name, bool timed);
    ~Trace();

    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    Trace(Trace&&) = delete;
    Trace& operator=(Trace&&) = delete;

    void message(const std::string& text);
    // The text is built only when the domain is enabled.
    void message(std::function<std::string()> text);
    // On a timed scope the line carries the elapsed time; otherwise as message.
    void timed_message(const std::string& text);

private:
    std::shared_ptr<details::TraceContext> m_context;
    std::string m_name;
    bool m_timed;
    std::chrono::system_clock::time_point m_start;
};

// Base of every traced class T (derive from it not publicly). Both contexts are
// resolved once per T, at first use, and never change afterwards; they are
// never destroyed, so that threads still tracing while the process exits
// (a client's worker, a caller's detached thread) keep valid contexts. Every
// operation may be called from any thread.
template <typename T>
class TraceDomain {
public:
    static std::shared_ptr<details::TraceContext> get_trace_context() {
        static const std::shared_ptr<details::TraceContext>* const context =
            new std::shared_ptr<details::TraceContext>(details::create_trace_context(ClassName<T>::class_name()));
        return *context;
    }

    static std::shared_ptr<details::TraceContext> get_hftrace_context() {
        static const std::shared_ptr<details::TraceContext>* const context = new std::shared_ptr<details::TraceContext>(
            details::create_trace_context(details::hftrace_domain_name(ClassName<T>::class_name())));
        return *context;
    }

    // An untimed scope named name in the ordinary domain.
    static Trace create_trace(std::string name) { return Trace(get_trace_context(), std::move(name), false); }

    // An untimed scope named name in the high-frequency domain.
    static Trace create_hftrace(std::string name) { return Trace(get_hftrace_context(), std::move(name), false); }

    // One message line in the ordinary domain.
    static void write_trace(const std::string& name, const std::string& message) {
        get_trace_context()->write_message(name, message);
    }

    // One message line in the high-frequency domain; message is called only when
    // that domain is enabled.
    static void write_hftrace(const std::string& name, std::function<std::string()> message) {
        get_hftrace_context()->write_message(name, std::move(message));
    }
};

// A base that carries only the ordinary domain's create_trace, for classes that
// make it part of their interface and for tag types that name a domain.
template <typename T>
class TraceDomainHelper : private TraceDomain<T> {
public:
    static Trace create_trace(std::string name) { return TraceDomain<T>::create_trace(std::move(name)); }
};

// Configures tracing for the embedding code: a custom trace writer, a trace
// configuration file, a folder and a unique id for trace files. initialise hands
// them over and acts once per process; setters called later have no effect.
class AbstractContextBuilder : private common::copy_and_move_disabled<AbstractContextBuilder> {
public:
    // The writer receives every line of a domain in mode custom; an empty
    // function ignores them.
    virtual AbstractContextBuilder& with_custom_trace_writer(std::function<void(const std::string&)> writer) = 0;
    // Read by initialise when no other source supplied a rule.
    virtual AbstractContextBuilder& with_trace_domains_file(std::string path) = 0;
    // Used unless ZAV_BASECALL_TRACE_FOLDER names a folder.
    virtual AbstractContextBuilder& using_trace_output_folder(std::string folder) = 0;
    // A negative id is ignored.
    virtual AbstractContextBuilder& with_trace_file_unique_id(int id) = 0;
    // Accepted only if made of ASCII letters, digits, ".", "_" and "-"; the
    // empty id clears it. A refused id leaves the previous one.
    virtual AbstractContextBuilder& with_trace_file_unique_id(std::string id) = 0;
    // Hands everything to the trace output and configuration; only the first
    // call in the process acts.
    virtual void initialise() = 0;

protected:
    AbstractContextBuilder() = default;
    ~AbstractContextBuilder() = default;
};

// The process-wide builder.
AbstractContextBuilder& context();

// Returns once every line traced before the call has been handed to its writer.
void flush();

// Hooks for tests; nothing in the library calls them.
namespace testability {
// True when ZAV_BASECALL_TRACE_CONFIG is set, even to the empty text.
bool environment_config_exists();
// The mode of rules added afterwards without a keyword.
void set_default_trace_mode(TraceMode mode);
// Replaces every rule by the items of a comma-separated list.
void set_enabled_trace_domains(const std::string& list);
// Replaces every rule by those of a trace configuration file.
void configure_trace_domains(std::istream& stream);
// As above from a file; an empty path does nothing.
void configure_trace_domains(const std::string& path);
// Installs the custom writer and makes custom the default mode.
void set_custom_trace_writer(std::function<void(const std::string&)> writer);
}  // namespace testability

}  // namespace common::diagnostics::tracing
