// Record layouts and the short function names they print. Each case formats a
// real record through a sink attached to the logging core for that case only.

#include "common/format_options.h"
#include "common/logger.h"
#include "common/logger_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

using common::logging::FormatterSettings;
using common::logging::attributes::SeverityLevel;

// What a record carries; an empty field is an attribute the record lacks.
struct Attributes {
    // The defaults describe a complete record, so a test changes just the fields it is about. The
    // optionals tell an absent attribute from one that is present but empty.
    boost::optional<std::string> channel = std::string("warning");
    boost::optional<SeverityLevel> severity = SeverityLevel::warning;
    boost::optional<std::string> function = std::string("void ns::Widget::update(int)");
    bool timestamp = true;
    bool thread_id = true;
    // Channel and Severity stored as integers instead.
    bool mistyped = false;
    std::string message = "queue is full";
};

// This must agree with the time that format() parses into the TimeStamp attribute. The trailing
// blank is part of the element and separates it from the next one.
constexpr const char* TIMESTAMP_TEXT = "2024-03-05 07:08:09.012345 ";

// Boost.Log's text of the calling thread's id: "0x" and 16 hexadecimal digits.
std::string this_thread_id_text() {
    // The text needs 19 bytes: two for "0x", sixteen digits and the terminating null.
    char text[32];
    // The zero padding matters, as a short id must still fill 16 digits. The id belongs to the
    // calling thread, so this has to run on the same thread that calls format().
    std::snprintf(text, sizeof(text), "0x%016lx", static_cast<unsigned long>(pthread_self()));
    return text;
}

// Sends one record through a temporary sink and returns the text it wrote. The sink gets the
// formatter under test, the attributes are attached as the record's source attributes, and the
// message is streamed in last.
std::string format(const FormatterSettings& settings, const Attributes& attributes = {}) {
    namespace attrs = boost::log::attributes;
    std::ostringstream out;
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    // The stream is a local object, so the shared pointer gets a deleter that does nothing. The
    // sink must therefore be off the core before this function returns.
    backend->add_stream(boost::shared_ptr<std::ostream>(&out, boost::null_deleter()));
    // A synchronous sink writes within push_record(), on the calling thread, so the text is
    // complete when out.str() is read. An asynchronous one would need a flush first.
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>>(backend);
    sink->set_formatter(common::logging::CreateLogFormatters(settings));
    auto core = boost::log::core::get();
    core->add_sink(sink);

    boost::log::attribute_set set;
    // These go in first because insert() keeps an existing entry of the same name. With mistyped
    // set, the integers would win even if the channel and severity fields were still filled.
    if (attributes.mistyped) {
        set.insert("Channel", attrs::constant<int>(4));
        set.insert("Severity", attrs::constant<int>(4));
    }
    if (attributes.channel) {
        set.insert("Channel", attrs::constant<std::string>(*attributes.channel));
    }
    if (attributes.severity) {
        set.insert("Severity", attrs::constant<SeverityLevel>(*attributes.severity));
    }
    if (attributes.function) {
        set.insert("Function", attrs::constant<std::string>(*attributes.function));
    }
    if (attributes.timestamp) {
        set.insert("TimeStamp", attrs::constant<boost::posix_time::ptime>(
                                    boost::posix_time::time_from_string("2024-03-05 07:08:09.012345")));
    }
    if (attributes.thread_id) {
        set.insert("ThreadID", attrs::current_thread_id());
    }
    boost::log::record record = core->open_record(set);
    // Opening yields an empty record when logging is off or no sink accepts it. Nothing is then
    // written and the function returns an empty string.
    if (record) {
        boost::log::record_ostream stream(record);
        stream << attributes.message;
        // The stream buffers its text, so it must be flushed into the record before the record is
        // handed to the core.
        stream.flush();
        core->push_record(std::move(record));
    }
    // The core is shared by the whole process. A sink left behind would add its output to later
    // cases and keep a pointer to the dead stream.
    core->remove_sink(sink);
    return out.str();
}

// Maps a number from 0 to 31 to a set of switches, with 16 for the timestamp, 8 channel, 4
// severity, 2 function and 1 thread id. For example, 10 is 8 + 2 and shows channel and function,
// while 22 is 16 + 4 + 2 and shows timestamp, severity and function.
FormatterSettings settings_of(unsigned index) {
    FormatterSettings settings;
    settings.show_timestamp = (index & 16U) != 0;
    settings.show_channel = (index & 8U) != 0;
    settings.show_severity = (index & 4U) != 0;
    settings.show_function = (index & 2U) != 0;
    settings.show_thread_id = (index & 1U) != 0;
    return settings;
}

TEST(RecordFormatTest, WorkedLines) {
    // Taken on the test's own thread, which is also the thread that format() records.
    const std::string id = this_thread_id_text();
    const struct {
        unsigned index;
        std::string line;
    } cases[] = {
        {0, "queue is full\n"},
        {10, "[zav/warning] ns::Widget::update: queue is full\n"},
        {22, "2024-03-05 07:08:09.012345 {warning} ns::Widget::update: queue is full\n"},
        {31, "2024-03-05 07:08:09.012345 [zav/warning] {warning} ns::Widget::update: (thread: " + id +
                 ") queue is full\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(format(settings_of(c.index)), c.line);
    }
}

// All 32 layouts: the elements in their fixed order, each with its literals
// when its switch is on, the message last.
TEST(RecordFormatTest, EveryLayoutFollowsTheElementOrder) {
    const std::string id = this_thread_id_text();
    for (unsigned index = 0; index < 32; ++index) {
        SCOPED_TRACE(index);
        const FormatterSettings settings = settings_of(index);
        // The expected line is put together here without the formatter, in the order timestamp,
        // channel, severity, function, thread id. Swapping two of these conditions would change
        // what the test demands.
        std::string expected;
        if (settings.show_timestamp) expected += TIMESTAMP_TEXT;
        if (settings.show_channel) expected += "[zav/warning] ";
        if (settings.show_severity) expected += "{warning} ";
        if (settings.show_function) expected += "ns::Widget::update: ";
        if (settings.show_thread_id) expected += "(thread: " + id + ") ";
        expected += "queue is full\n";
        EXPECT_EQ(format(settings), expected);
    }
}

TEST(RecordFormatTest, MissingAttributesKeepTheirLiterals) {
    // With all five switches on and no attributes, the brackets, braces, colon and thread label
    // remain around nothing. The timestamp is different: its separating blank goes with it, so the
    // line starts directly with "[zav/]".
    Attributes bare;
    bare.channel.reset();
    bare.severity.reset();
    bare.function.reset();
    bare.timestamp = false;
    bare.thread_id = false;
    EXPECT_EQ(format(settings_of(31), bare), "[zav/] {} : (thread: ) queue is full\n");

    Attributes no_function;
    no_function.function.reset();
    EXPECT_EQ(format(settings_of(10), no_function), "[zav/warning] : queue is full\n");

    Attributes mistyped;
    mistyped.severity.reset();
    mistyped.channel.reset();
    // The right names with integer values must print like missing ones. Layout 12 is 8 + 4,
    // channel and severity.
    mistyped.mistyped = true;
    EXPECT_EQ(format(settings_of(12), mistyped), "[zav/] {} queue is full\n");

    Attributes odd_level;
    // The type is right here but the value has no name, so "unknown" is printed. A mistyped
    // severity prints nothing between the braces.
    odd_level.severity = static_cast<SeverityLevel>(9);
    EXPECT_EQ(format(settings_of(4), odd_level), "{unknown} queue is full\n");

    Attributes empty_message;
    // An empty message still produces a line: the elements, their trailing blank and the newline.
    empty_message.message.clear();
    EXPECT_EQ(format(settings_of(10), empty_message), "[zav/warning] ns::Widget::update: \n");
}

TEST(ShortFunctionTest, SignaturesShortenToQualifiedNames) {
    // Pairs of a compiler-style signature and the name to print. Return type, parameters and
    // template arguments go, so "ns::Table<T>::size" becomes "ns::Table<>::size". A lambda prints
    // as the function around it. Text without a parenthesis, such as "plain label" or "a <b> c",
    // comes back unchanged.
    const struct {
        const char* signature;
        const char* printed;
    } cases[] = {
        {"void ns::Widget::update(int)", "ns::Widget::update"},
        {"int ns::Table<T>::size() const [with T = double]", "ns::Table<>::size"},
        {"std::vector<int> ns::Parser::parse(const std::string&)", "ns::Parser::parse"},
        {"std::vector<int> ns::Table<T>::rows() [with T = int]", "std::vector<>::rows"},
        {"ns::Widget::Widget()", "ns::Widget::Widget"},
        {"void ns::Functor::operator()(int)", "ns::Functor::operator"},
        {"ns::Widget::operator std::string() const", "std::string"},
        {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
        {"ns::Widget::start()::<lambda()>", "ns::Widget::start"},
        {"plain label", "plain label"},
        {"a <b> c", "a <b> c"},
        {"(x) y", ""},
        {"a->b<c(d)", "a->b<"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        EXPECT_EQ(common::logging::expressions::detail::shorten_pretty_function(c.signature), c.printed);
        // The same through a record, where an empty result prints nothing.
        Attributes attributes;
        attributes.function = std::string(c.signature);
        // Layout 2 shows the function alone, so the line is the shortened name, a colon and the
        // message. With an empty name it starts at the colon.
        EXPECT_EQ(format(settings_of(2), attributes), std::string(c.printed) + ": queue is full\n");
    }
}

}  // namespace
