// Trace contexts, scopes and the layout of trace lines.
#include "common/trace.h"

#include "common/log.h"
#include "common/trace_internal.h"

#include <pthread.h>

#include <iomanip>
#include <sstream>
#include <utility>

namespace common::diagnostics::tracing {

namespace details {

TraceContext::~TraceContext() = default;

std::string hftrace_domain_name(const std::string& domain) { return HFTRACE_PREFIX + domain; }

// TraceDomain calls this once for each of its contexts and keeps the result, so the mode found
// here holds for the rest of the process.
std::shared_ptr<TraceContext> create_trace_context(std::string domain) {
    auto& configuration = TraceConfiguration::instance();
    const TraceMode mode = configuration.get_domain_trace_mode(domain);
    if (mode == TraceMode::none) {
        return configuration.disabled_context();
    }
    // Verbose lines that the logging filters would drop are not worth
    // formatting: such a domain stays disabled.
    if (mode == TraceMode::verbose_log && !common::logging::detail::probe(common::logging::detail::Channel::verbose)) {
        // The filters are probed at this moment only; a context that TraceDomain has stored stays
        // disabled even if they let verbose records through later.
        return configuration.disabled_context();
    }
    return std::make_shared<EnabledTraceContext>(domain, mode);
}

std::string create_timestamp(std::chrono::nanoseconds t) {
    const std::int64_t ns = t.count();
    const std::int64_t ms = ns / 1000000;
    // Microseconds within the current millisecond, cut and not rounded. For 5042999 ns, ms is 5
    // and frac is 5042 - 5 * 1000 = 42, printed as "5.042ms "; without the zero fill the 42 would
    // be padded with a space. The trailing space is part of the result.
    const std::int64_t frac = ns / 1000 - (ns / 1000 / 1000) * 1000;
    std::ostringstream out;
    out << ms << '.' << std::setw(3) << std::setfill('0') << frac << "ms ";
    return out.str();
}

EnabledTraceContext::EnabledTraceContext(const std::string& domain, TraceMode mode)
        : m_prefix(domain + "::"), m_mode(mode) {}

namespace {

// Builds the line with the stage's formatting and posts it. Lines traced once
// the stage has been destroyed at exit (by the destructor of a static object,
// say) are dropped.
template <typename BuildLine>
void post_line(TraceMode mode, BuildLine build_line) {
    // Has to come before instance(), which must not be used once the stage is gone.
    if (ActiveTraceContext::closed()) {
        return;
    }
    auto& stage = ActiveTraceContext::instance();
    // The line is built here, on the traced thread, so its time and thread number are those of the
    // traced call and not of the thread that writes it out.
    stage.post_message(mode, build_line(stage));
}

}  // namespace

void EnabledTraceContext::write_entry(const std::string& name) {
    // Capturing by reference is fine because post_line calls the lambda before it returns and does
    // not keep it. The same holds for the writers below.
    post_line(m_mode, [&](const ActiveTraceContext& stage) {
        return stage.decorate_output(stage.enter_tag(), m_prefix + name);
    });
}

void EnabledTraceContext::write_exit(const std::string& name) {
    post_line(m_mode, [&](const ActiveTraceContext& stage) {
        return stage.decorate_output(stage.leave_tag(), m_prefix + name);
    });
}

void EnabledTraceContext::write_exit(const std::string& name, std::chrono::nanoseconds elapsed) {
    post_line(m_mode, [&](const ActiveTraceContext& stage) {
        return stage.decorate_output(stage.leave_tag(), m_prefix + name, create_timestamp(elapsed));
    });
}

void EnabledTraceContext::write_message(const std::string& name, const std::string& text) {
    post_line(m_mode, [&](const ActiveTraceContext& stage) {
        return stage.decorate_output(stage.trace_tag(), m_prefix + name, text);
    });
}

void EnabledTraceContext::write_message(const std::string& name, std::function<std::string()> text) {
    // The function runs on the calling thread, before post_line checks the stage, so its text is
    // built even for a line that is then dropped. An empty function throws std::bad_function_call.
    write_message(name, text());
}

void EnabledTraceContext::write_message(const std::string& name, const std::string& text,
                                        std::chrono::nanoseconds elapsed) {
    post_line(m_mode, [&](const ActiveTraceContext& stage) {
        return stage.decorate_output(stage.trace_tag(), m_prefix + name, text + " " + create_timestamp(elapsed));
    });
}

namespace {

std::string thread_text() {
    // The number is the pthread handle, which may be used again once a thread has ended. The
    // static_cast compiles only where pthread_t is an arithmetic type.
    return "thread:" + std::to_string(static_cast<std::uint64_t>(pthread_self()));
}

}  // namespace

std::string ActiveTraceContext::decorate_output(const std::string& tag, const std::string& name) const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Time since the epoch, thread, name, tag. The timestamp already ends in a space, so two
    // spaces precede "thread:".
    return create_timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(now)) + " " + thread_text() + " " +
           name + " " + tag;
}

std::string ActiveTraceContext::decorate_output(const std::string& tag, const std::string& name,
                                                const std::string& text) const {
    return decorate_output(tag, name) + " " + text;
}

}  // namespace details

Trace::Trace(std::shared_ptr<details::TraceContext> context, std::string name, bool timed)
        : m_context(std::move(context)), m_name(std::move(name)), m_timed(timed) {
    // The clock is read before the entry line is written, so the elapsed time includes that write.
    // An untimed scope leaves m_start at its default and does not read it.
    if (m_timed) {
        m_start = std::chrono::system_clock::now();
    }
    // If this throws, the constructor has not finished, so the destructor does not run and no exit
    // line follows.
    m_context->write_entry(m_name);
}

Trace::~Trace() {
    try {
        if (m_timed) {
            m_context->write_exit(m_name, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now() - m_start));
        } else {
            m_context->write_exit(m_name);
        }
    } catch (...) {
        // A line that cannot be built (out of memory) is lost; a destructor
        // must not throw.
    }
}

// The caller has already built this text, even when the domain is disabled; the overload taking a
// function avoids that cost.
void Trace::message(const std::string& text) { m_context->write_message(m_name, text); }

void Trace::message(std::function<std::string()> text) { m_context->write_message(m_name, std::move(text)); }

void Trace::timed_message(const std::string& text) {
    if (!m_timed) {
        message(text);
        return;
    }
    // Measured from the opening of the scope, not from the previous message: messages 2 ms and 5
    // ms into the call show about 2 and 5, not 2 and 3.
    m_context->write_message(m_name, text,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - m_start));
}

}  // namespace common::diagnostics::tracing
