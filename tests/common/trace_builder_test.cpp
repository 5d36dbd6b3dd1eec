/*
 * Checks how the context builder stores its settings and what its first initialise makes of them:
 * trace folder, file id, rule file and custom writer. The setters are tested on a local object,
 * while initialise is tested through the one process-wide builder. Since that works only once per
 * process, those scenarios run in child processes that leave trace files or an exit code for the
 * parent to judge. Folders are made by the parent, named in an environment variable, and removed
 * by the parent after the child has ended.
 */
#include "common/trace.h"
#include "common/trace_internal.h"

#include "tests/common/trace_test_match.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;
using tracing::details::TraceConfiguration;

// The rows share one builder on purpose. A refused id must leave the earlier one in place, so "my
// client" still reads back as "a.b-c_d" and -1 still as "7", whereas the empty text really clears
// it.
TEST(ContextBuilderTest, SettersStoreWhatTheyAccept) {
    ContextBuilder builder;
    // The setters return the builder itself, so a chain changes this object and not a copy.
    EXPECT_EQ(&builder.with_trace_domains_file("domains.cfg").using_trace_output_folder("/tmp/traces"), &builder);
    EXPECT_EQ(builder.trace_domains_file(), "domains.cfg");
    EXPECT_EQ(builder.output_folder(), "/tmp/traces");

    struct Case {
        const char* title;
        std::function<void(ContextBuilder&)> set;
        std::string expected_id;
    } const cases[] = {
        {"a portable name", [](ContextBuilder& b) { b.with_trace_file_unique_id("client1"); }, "client1"},
        {"dots, dashes and underscores", [](ContextBuilder& b) { b.with_trace_file_unique_id("a.b-c_d"); }, "a.b-c_d"},
        {"a blank is refused", [](ContextBuilder& b) { b.with_trace_file_unique_id("my client"); }, "a.b-c_d"},
        {"a slash is refused", [](ContextBuilder& b) { b.with_trace_file_unique_id("../up"); }, "a.b-c_d"},
        {"a non-ASCII letter is refused", [](ContextBuilder& b) { b.with_trace_file_unique_id("caf\xc3\xa9"); },
         "a.b-c_d"},
        {"the int 7", [](ContextBuilder& b) { b.with_trace_file_unique_id(7); }, "7"},
        {"a negative int is ignored", [](ContextBuilder& b) { b.with_trace_file_unique_id(-1); }, "7"},
        {"the empty text clears the id", [](ContextBuilder& b) { b.with_trace_file_unique_id(std::string()); }, ""},
    };
    for (const auto& c : cases) {  // in order: each case starts where the last ended
        SCOPED_TRACE(c.title);
        c.set(builder);
        EXPECT_EQ(builder.unique_id(), c.expected_id);
    }
}

// Several clients in one process therefore share their settings, which is why a second client can
// come too late in the scenarios below.
TEST(ContextBuilderTest, ProcessBuilderIsOneObject) {
    EXPECT_EQ(&tracing::context(), &tracing::context());
}

// initialise acts on the process-wide stage and configuration once: each
// scenario runs in a process of its own, which reports back through its exit
// code and its standard error. Folders that the parent makes reach the child
// through the environment (the child runs the test again from the start).
class ContextBuilderInitialiseTest : public ::testing::Test {
protected:
    // This style starts the test program anew for the child instead of just forking, so the child
    // begins with a process-wide builder and configuration that nobody has touched.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // A folder made by the parent and found again by the child.
    static fs::path shared_folder(const char* variable, std::unique_ptr<fs::path>& owned) {
        // The child takes this branch and leaves owned empty. A filled owned therefore marks the
        // process that made the folder and has to remove it.
        if (const char* given = std::getenv(variable)) {
            return given;
        }
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and afterwards it holds the real path.
        std::string pattern = (fs::temp_directory_path() / "trace_builder_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        owned = std::make_unique<fs::path>(pattern);
        // This must happen before the child starts, because the child inherits the environment as
        // it is at that moment.
        setenv(variable, pattern.c_str(), 1);
        return pattern;
    }

    static std::vector<std::string> files(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                names.push_back(fs::relative(entry.path(), folder).string());
            }
        }
        // Directory iteration has no fixed order, so the names are sorted to make the result
        // repeatable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The default mode is set before the domain list because the items of a list take the default mode
// in force. The flush comes before the exit so that the parent finds the file written.
TEST_F(ContextBuilderInitialiseTest, FirstInitialiseFixesFolderAndId) {
    std::unique_ptr<fs::path> owned;
    const fs::path root = shared_folder("TRACE_BUILDER_TEST_ROOT", owned);
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            unsetenv("ZAV_BASECALL_TRACE_FOLDER");
            fs::create_directories(root / "first");
            fs::create_directories(root / "second");
            auto& builder = tracing::context();
            builder.using_trace_output_folder((root / "first").string());
            builder.with_trace_file_unique_id("client1");
            builder.initialise();
            // A second client: its folder and id come too late.
            builder.using_trace_output_folder((root / "second").string());
            builder.with_trace_file_unique_id("client2");
            builder.initialise();
            tracing::testability::set_default_trace_mode(TraceMode::trace_file);
            tracing::testability::set_enabled_trace_domains("builder::Domain");
            tracing::details::create_trace_context("builder::Domain")->write_message("op", "to the file");
            tracing::flush();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Without this, repeating the test in the same process would pick up the folder that is
    // removed below.
    unsetenv("TRACE_BUILDER_TEST_ROOT");
    // Only the parent gets here, since the child exits inside the statement above.
    ASSERT_TRUE(owned);
    const auto names = files(*owned);
    // A single file in the whole tree also proves that the second client's folder received
    // nothing.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("first/common_trace_builder_test_client1_", 0), 0u) << names[0];
    fs::remove_all(*owned);
}

// The environment variable overrides the builder's folder. The id with a slash is refused and no
// earlier id exists, so the file name carries none.
TEST_F(ContextBuilderInitialiseTest, EnvironmentFolderWinsAndRefusedIdLeavesNone) {
    std::unique_ptr<fs::path> owned;
    const fs::path root = shared_folder("TRACE_BUILDER_TEST_ENV_ROOT", owned);
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            fs::create_directories(root / "env");
            fs::create_directories(root / "builder");
            setenv("ZAV_BASECALL_TRACE_FOLDER", (root / "env").string().c_str(), 1);
            auto& builder = tracing::context();
            builder.using_trace_output_folder((root / "builder").string());
            builder.with_trace_file_unique_id("bad/name");
            builder.initialise();
            tracing::testability::set_default_trace_mode(TraceMode::trace_file);
            tracing::testability::set_enabled_trace_domains("builder::Domain");
            tracing::details::create_trace_context("builder::Domain")->write_message("op", "line");
            tracing::flush();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("TRACE_BUILDER_TEST_ENV_ROOT");
    ASSERT_TRUE(owned);
    const auto names = files(*owned);
    // The search covers both folders, so one file under env means that the builder's folder stayed
    // empty.
    ASSERT_EQ(names.size(), 1u);
    // The executable stem is followed directly by the time.
    EXPECT_TRUE(trace_test::matches(names[0], "env/common_trace_builder_test_{D4}-{*}_0.trace"))
        << names[0];
    fs::remove_all(*owned);
}

// What counts is whether the environment file yields rules, not whether the variable is set: a
// file of comments or a missing file still lets the builder's file be read. A single rule there
// shuts the builder's file out completely.
TEST_F(ContextBuilderInitialiseTest, BuilderFileIsReadOnlyWithoutOtherRules) {
    std::unique_ptr<fs::path> owned;
    const fs::path root = shared_folder("TRACE_BUILDER_TEST_FILES", owned);
    {
        // Each temporary stream is closed at the end of its statement, so the text is on disk
        // before a child reads it. The child runs these lines too and writes the same contents
        // again.
        std::ofstream(root / "builder.cfg") << "from::Builder stderr\n";
        std::ofstream(root / "env_rules.cfg") << "from::Environment stdout\n";
        std::ofstream(root / "env_comments.cfg") << "# nothing but a comment\n";
    }
    struct Case {
        const char* title;
        std::string env_file;  // empty: the variable is unset
        TraceMode builder_domain;
        TraceMode environment_domain;
    } const cases[] = {
        {"no environment file", "", TraceMode::std_err, TraceMode::none},
        {"environment file with a rule", "env_rules.cfg", TraceMode::none, TraceMode::std_out},
        {"environment file with only comments", "env_comments.cfg", TraceMode::std_err, TraceMode::none},
        {"missing environment file", "missing.cfg", TraceMode::std_err, TraceMode::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The variable is changed only inside the child, so the rows cannot affect each other. The
        // exit code joins the three checks into one answer.
        EXPECT_EXIT(
            {
                if (c.env_file.empty()) {
                    unsetenv("ZAV_BASECALL_TRACE_CONFIG");
                } else {
                    setenv("ZAV_BASECALL_TRACE_CONFIG", (root / c.env_file).string().c_str(), 1);
                }
                tracing::context().with_trace_domains_file((root / "builder.cfg").string()).initialise();
                auto& configuration = TraceConfiguration::instance();
                const bool ok = configuration.get_domain_trace_mode("from::Builder") == c.builder_domain &&
                                configuration.get_domain_trace_mode("from::Environment") == c.environment_domain &&
                                configuration.default_trace_mode() == TraceMode::verbose_log;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    unsetenv("TRACE_BUILDER_TEST_FILES");
    ASSERT_TRUE(owned);
    fs::remove_all(*owned);
}

// The context is created while the first writer is installed, yet its second line must reach the
// new writer. Exactly one line in each list shows that initialise made the switch and that the
// later initialise did not disturb it.
TEST_F(ContextBuilderInitialiseTest, CustomWriterReplacesOneInstalledBefore) {
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            std::vector<std::string> before;
            std::vector<std::string> after;
            tracing::testability::set_custom_trace_writer([&before](const std::string& line) {
                before.push_back(line);
            });
            tracing::testability::set_enabled_trace_domains("custom::Domain");
            auto context = tracing::details::create_trace_context("custom::Domain");
            context->write_message("op", "one");
            tracing::context().with_custom_trace_writer([&after](const std::string& line) { after.push_back(line); });
            tracing::context().initialise();
            context->write_message("op", "two");
            tracing::context().with_trace_domains_file("/no/such/file").initialise();  // does nothing
            tracing::flush();
            std::exit(before.size() == 1 && after.size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
