/*
 * Builds log record formatters for the on/off combinations of five optional elements and picks one
 * by the caller's settings. The settings become a five-bit index, and make_layout tests the same
 * bits at compile time to chain the with_ helpers, each extending the expression the previous one
 * returned. The table of layouts is built once, on first use, and CreateLogFormatters returns a
 * copy of one entry. The bit values in make_layout and CreateLogFormatters must therefore stay in
 * step.
 */
#include "common/format_options.h"

#include "common/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/expressions/attr.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/expressions/formatters/stream.hpp>
#include <boost/log/expressions/formatters/wrap_formatter.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/value_ref.hpp>
#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/operator.hpp>

#include <array>
#include <cstddef>
#include <utility>

namespace common::logging {
namespace {

namespace expr = boost::log::expressions;
using attributes::SeverityLevel;

const char* severity_text(const boost::log::value_ref<SeverityLevel>& level) {
    // A record without a severity yields an empty text, so it prints "{} " instead of failing.
    return level ? attributes::to_string(*level) : "";
}

// Each element appends itself to the stream expression when its switch is on.
// Elements are appended one by one so that every one is streamed in turn.

template <bool ON, typename Expr>
auto with_timestamp(const Expr& e) {
    // The branches return different expression types, so the choice must be made at compile time;
    // with a plain if, the auto return type could not be deduced.
    if constexpr (ON) {
        return e << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%m-%d %H:%M:%S.%f ");
    } else {
        return e;
    }
}

template <bool ON, typename Expr>
auto with_channel(const Expr& e) {
    if constexpr (ON) {
        return e << "[zav/" << expr::attr<std::string>("Channel") << "] ";
    } else {
        return e;
    }
}

template <bool ON, typename Expr>
auto with_severity(const Expr& e) {
    if constexpr (ON) {
        // or_none passes an empty reference for a missing attribute, the case severity_text checks
        // for.
        return e << "{" << boost::phoenix::bind(&severity_text, expr::attr<SeverityLevel>("Severity").or_none())
                 << "} ";
    } else {
        return e;
    }
}

template <bool ON, typename Expr>
auto with_function(const Expr& e) {
    if constexpr (ON) {
        return e << expr::wrap_formatter<char>(&expressions::detail::format_pretty_function) << ": ";
    } else {
        return e;
    }
}

template <bool ON, typename Expr>
auto with_thread_id(const Expr& e) {
    if constexpr (ON) {
        return e << "(thread: " << expr::attr<boost::log::attributes::current_thread_id::value_type>("ThreadID")
                 << ") ";
    } else {
        return e;
    }
}

// Two to the power of five, one layout for each combination of switches; a sixth switch would
// double it.
constexpr std::size_t NUM_LAYOUTS = 32;

template <std::size_t INDEX>
boost::log::formatter make_layout() {
    // The order of these calls is the order of the elements in the printed line.
    const auto timestamp = with_timestamp<(INDEX & 16U) != 0>(expr::stream);
    const auto channel = with_channel<(INDEX & 8U) != 0>(timestamp);
    const auto severity = with_severity<(INDEX & 4U) != 0>(channel);
    const auto function = with_function<(INDEX & 2U) != 0>(severity);
    const auto thread_id = with_thread_id<(INDEX & 1U) != 0>(function);
    // The message has no switch, so index 0 prints it alone. Wrapping in boost::log::formatter
    // hides the differing expression types, which lets all layouts share one array.
    return boost::log::formatter(thread_id << expr::message);
}

template <std::size_t... INDICES>
std::array<boost::log::formatter, NUM_LAYOUTS> make_layouts(std::index_sequence<INDICES...>) {
    // Expanding the indices in ascending order puts make_layout<i> at position i, which the lookup
    // by index relies on.
    return {make_layout<INDICES>()...};
}

const std::array<boost::log::formatter, NUM_LAYOUTS>& layouts() {
    static const std::array<boost::log::formatter, NUM_LAYOUTS> all = make_layouts(std::make_index_sequence<NUM_LAYOUTS>{});
    return all;
}

}  // namespace

boost::log::formatter CreateLogFormatters(const FormatterSettings& settings) {
    // With only timestamp and severity shown, the index is 16 + 4 = 20, and make_layout<20> finds
    // just bits 16 and 4 set.
    const std::size_t index = (settings.show_timestamp ? 16U : 0U) + (settings.show_channel ? 8U : 0U) +
                              (settings.show_severity ? 4U : 0U) + (settings.show_function ? 2U : 0U) +
                              (settings.show_thread_id ? 1U : 0U);
    return layouts()[index];
}

}  // namespace common::logging
