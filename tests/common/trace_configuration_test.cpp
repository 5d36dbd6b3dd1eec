/*
 * Checks how trace rules are read from files, streams and comma-separated lists, and which mode a
 * domain gets from them. Most tests build a configuration of their own, feed it rules and ask for
 * the mode of some domains. The table test covers the precedence of rules and the details of the
 * text format, and the tests after it cover adding, replacing and clearing. The process-wide
 * configuration reads its environment variable when it is first made, so those scenarios run in
 * child processes that report through their exit code.
 */
#include "common/trace_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using common::diagnostics::tracing::TraceMode;
using common::diagnostics::tracing::details::TraceConfiguration;

// One resolution case: a configuration given as a file text or a list, with the
// default mode in force while it is read, and the modes it gives domains.
struct ResolutionCase {
    const char* title;
    // The mode taken by list items and by file lines that name no mode. For example, the line "k3"
    // read under verbose_log gives k3 the mode verbose_log.
    TraceMode default_mode;
    // Chooses the reader: set_enabled_trace_domains for a comma-separated list,
    // configure_trace_domains_impl for the lines of a file.
    bool is_list;
    std::string rules;
    // Domains to look up, which need not appear in the rules. The empty name and names with blanks
    // are valid questions too.
    std::vector<std::pair<std::string, TraceMode>> expected;
};

// An exact rule beats a prefix rule in either order, and among prefixes the longest wins: with ab*
// and abc*, the domain abcd follows abc*. Excluding "*" overrides even exact rules that come
// later. Domains starting with hftrace:: are reached by exact rules only, so "* stdout" leaves
// them off.
TEST(TraceConfigurationTest, ResolvesDomainsByTheRules) {
    // In the file form a "#" starts a comment only at the beginning of a word: "k#6" is a name,
    // while "k4 #comment" is a bare pattern with the default mode. Keywords are case-sensitive, so
    // "k1 Stdout" enables nothing. A prefix also matches the domain equal to it, as abc* does for
    // abc.
    const ResolutionCase cases[] = {
        {"prefix rule and an exact exclusion",
         TraceMode::verbose_log, false,
         "trellum::* trace_file\ntrellum::Client exclude\n",
         {{"trellum::Client", TraceMode::none},
          {"trellum::ClientConnectionState", TraceMode::trace_file},
          {"trellum::", TraceMode::trace_file},
          {"ipc_tools::RequestBroker", TraceMode::none}}},
        {"exclusion first, prefix rule after",
         TraceMode::verbose_log, false,
         "trellum::Client exclude\ntrellum::* trace_file\n",
         {{"trellum::Client", TraceMode::none}, {"trellum::ClientConnectionState", TraceMode::trace_file}}},
        {"everything to stdout except high-frequency domains",
         TraceMode::verbose_log, false,
         "* stdout\n",
         {{"apps::TrellumImpl", TraceMode::std_out},
          {"", TraceMode::std_out},
          {"hftrace::apps::TrellumImpl", TraceMode::none}}},
        {"a high-frequency prefix enables nothing",
         TraceMode::verbose_log, false,
         "hftrace::* stderr\n",
         {{"hftrace::trellum::ReadBuffer", TraceMode::none}, {"trellum::ReadBuffer", TraceMode::none}}},
        {"an exact rule enables one high-frequency domain",
         TraceMode::verbose_log, false,
         "hftrace::trellum::ReadBuffer custom\n",
         {{"hftrace::trellum::ReadBuffer", TraceMode::custom},
          {"trellum::ReadBuffer", TraceMode::none},
          {"hftrace::trellum::Client", TraceMode::none}}},
        {"exclude everything wins over exact rules",
         TraceMode::verbose_log, false,
         "a stdout\n* exclude\nb trace_file\n",
         {{"a", TraceMode::none}, {"b", TraceMode::none}}},
        {"the later of two exact rules wins; the longest prefix wins",
         TraceMode::verbose_log, false,
         "x stdout\nx stderr\nab* stdout\nabc* stderr\n",
         {{"x", TraceMode::std_err},
          {"abcd", TraceMode::std_err},
          {"abx", TraceMode::std_out},
          {"abc", TraceMode::std_err},
          {"a", TraceMode::none}}},
        {"keywords, the default mode, comments and extra words",
         TraceMode::verbose_log, false,
         "k1 Stdout\n"
         "k2 stdout trailing words\n"
         "k3\n"
         "k4 #comment\n"
         "  # indented comment\n"
         "#k5 stdout\n"
         " \t \n"
         "k#6 stderr\n"
         "k7 none\n"
         "k8 win_dbg_out\n"
         "k9 verbose_log\n"
         "k10 custom\n"
         "\tk11\ttrace_file   ",
         {{"k1", TraceMode::none},
          {"k2", TraceMode::std_out},
          {"k3", TraceMode::verbose_log},
          {"k4", TraceMode::verbose_log},
          {"#k5", TraceMode::none},
          {"k#6", TraceMode::std_err},
          {"k7", TraceMode::none},
          {"k8", TraceMode::win_dbg_out},
          {"k9", TraceMode::verbose_log},
          {"k10", TraceMode::custom},
          {"k11", TraceMode::trace_file}}},
        {"CRLF line ends read as LF",
         TraceMode::verbose_log, false,
         "a stdout\r\nb* stderr\r\nc\r\n\r\n# note\r\n",
         {{"a", TraceMode::std_out}, {"bee", TraceMode::std_err}, {"c", TraceMode::verbose_log}}},
        {"with the default mode none a bare pattern is ignored",
         TraceMode::none, false,
         "a\nb #comment\nc stdout\n",
         {{"a", TraceMode::none}, {"b", TraceMode::none}, {"c", TraceMode::std_out}}},
        {"two asterisks make the prefix *",
         TraceMode::verbose_log, false,
         "** stdout\n",
         {{"*x", TraceMode::std_out}, {"x", TraceMode::none}}},
        {"the list form: trimmed items, prefix rules, empty items skipped",
         TraceMode::std_err, true,
         " a , b* ,  , c ",
         {{"a", TraceMode::std_err},
          {"bxyz", TraceMode::std_err},
          {"c", TraceMode::std_err},
          {"cx", TraceMode::none},
          {" a ", TraceMode::none}}},
        {"the list form keeps inner blanks and # as part of the item",
         TraceMode::std_out, true,
         "a b,#c",
         {{"a b", TraceMode::std_out}, {"#c", TraceMode::std_out}, {"a", TraceMode::none}}},
        {"a list with the default mode exclude makes exclusions",
         TraceMode::exclude, true,
         "x*",
         {{"xa", TraceMode::none}}},
        {"a list with the default mode none disables its item",
         TraceMode::none, true,
         "x",
         {{"x", TraceMode::none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Reading a file adds to the rules already present, so each row needs a new object to be
        // independent of the rows before it.
        TraceConfiguration configuration;
        // This has to come before the rules are read, because an entry without a mode of its own
        // takes the default in force at that time.
        configuration.set_default_trace_mode(c.default_mode);
        if (c.is_list) {
            configuration.set_enabled_trace_domains(c.rules);
        } else {
            std::istringstream stream(c.rules);
            configuration.configure_trace_domains_impl(stream);
        }
        for (const auto& [domain, mode] : c.expected) {
            // The quotes make the empty domain and the one with outer blanks recognisable in a
            // failure message.
            SCOPED_TRACE("domain '" + domain + "'");
            EXPECT_EQ(configuration.get_domain_trace_mode(domain), mode);
        }
    }
}

// The file leaves an exact rule, a prefix rule and both kinds of exclusion behind. If either
// exclusion of x survived the list, x would read as none instead of verbose_log.
TEST(TraceConfigurationTest, ListReplacesEveryEarlierRule) {
    TraceConfiguration configuration;
    std::istringstream file("old stdout\nold* stderr\nx exclude\nx* exclude\n");
    configuration.configure_trace_domains_impl(file);
    configuration.set_enabled_trace_domains("x");
    EXPECT_EQ(configuration.get_domain_trace_mode("old"), TraceMode::none);
    EXPECT_EQ(configuration.get_domain_trace_mode("oldx"), TraceMode::none);
    EXPECT_EQ(configuration.get_domain_trace_mode("x"), TraceMode::verbose_log);
    // An empty list has no items to add but still clears what was there, so it is a way to switch
    // off all rules.
    configuration.set_enabled_trace_domains("");
    EXPECT_FALSE(configuration.has_rules());
}

// Shows the three ways of feeding in a stream: adding to the rules, reading only when there are
// none, and replacing them.
TEST(TraceConfigurationTest, ParsingAddsToExistingRulesAndReplaceClearsThem) {
    TraceConfiguration configuration;
    std::istringstream first("a stdout\n");
    std::istringstream second("b stderr\n");
    configuration.configure_trace_domains_impl(first);
    configuration.configure_trace_domains_impl(second);
    EXPECT_EQ(configuration.get_domain_trace_mode("a"), TraceMode::std_out);
    EXPECT_EQ(configuration.get_domain_trace_mode("b"), TraceMode::std_err);

    std::istringstream third("c custom\n");
    // Rules from the first two streams exist, so the third is refused with false and its rule for
    // c has no effect.
    EXPECT_FALSE(configuration.configure_trace_domains_if_empty(third));
    EXPECT_EQ(configuration.get_domain_trace_mode("c"), TraceMode::none);

    std::istringstream replacement("c custom\n");
    // Changed just before the replacement to show that replace_rules drops the rules but keeps the
    // default mode. The rule for c names its own mode and is not affected by it.
    configuration.set_default_trace_mode(TraceMode::std_err);
    configuration.replace_rules(replacement);
    EXPECT_EQ(configuration.get_domain_trace_mode("a"), TraceMode::none);
    EXPECT_EQ(configuration.get_domain_trace_mode("c"), TraceMode::custom);
    EXPECT_EQ(configuration.default_trace_mode(), TraceMode::std_err);
}

// An exact rule of mode none does not block the search, unlike an exact exclusion: once a* exists,
// ab gets std_out. A prefix rule of mode none does decide, so the longer ab* wins over a* and
// turns ab off again.
TEST(TraceConfigurationTest, ExactRuleOfModeNoneDefersToThePrefixRules) {
    TraceConfiguration configuration;
    configuration.add_trace_domain_mode("ab", TraceMode::none);
    EXPECT_EQ(configuration.get_domain_trace_mode("ab"), TraceMode::none);
    configuration.add_trace_domain_mode("a*", TraceMode::std_out);
    EXPECT_EQ(configuration.get_domain_trace_mode("ab"), TraceMode::std_out);
    configuration.add_trace_domain_mode("ab*", TraceMode::none);
    EXPECT_EQ(configuration.get_domain_trace_mode("ab"), TraceMode::none);
}

// The refusal must also leave the configuration as it was, hence the check that no rule was added.
TEST(TraceConfigurationTest, EmptyRuleNameIsRefused) {
    TraceConfiguration configuration;
    EXPECT_THROW(configuration.add_trace_domain_mode("", TraceMode::std_out), std::out_of_range);
    EXPECT_FALSE(configuration.has_rules());
}

// Writing to the disabled context never calls the function that builds the text, so a caller that
// passes a function does not pay for text nobody reads. An empty std::function would throw
// std::bad_function_call if it were called.
TEST(TraceConfigurationTest, DisabledContextIsSharedAndInactive) {
    TraceConfiguration configuration;
    const auto& disabled = configuration.disabled_context();
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(disabled->is_active());
    bool called = false;
    disabled->write_message("name", [&called] {
        called = true;
        return std::string("text");
    });
    disabled->write_message("name", std::function<std::string()>{});  // never called, so never throws
    EXPECT_FALSE(called);
}

// The process-wide configuration reads ZAV_BASECALL_TRACE_CONFIG once, when it
// is made; each scenario runs in a process of its own.
class TraceConfigurationEnvironmentTest : public ::testing::Test {
protected:
    // The child has to start as a new program: a forked copy could already hold a process-wide
    // configuration made by an earlier test, and that one would not read the variable again.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Returns the full path for use in the variable or a hook. An existing file of that name is
    // overwritten, and the temporary stream closes it before the function returns.
    static std::string write_file(const std::string& name, const std::string& text) {
        const auto path = std::filesystem::temp_directory_path() / name;
        std::ofstream(path) << text;
        return path.string();
    }
};

TEST_F(TraceConfigurationEnvironmentTest, EnvironmentFileIsReadAtCreation) {
    // The child runs this line as well and has a process id of its own, so parent and child each
    // write and remove a separate file.
    const std::string path = write_file("trace_env_config_" + std::to_string(::getpid()), "trellum::* stdout\n");
    // The variable is set before the first call of instance(), which is when the file is read.
    // Afterwards neither deleting the file nor changing the variable matters, and a list given
    // later replaces the file's rule, so trellum::Client falls back to none.
    EXPECT_EXIT(
        {
            setenv("ZAV_BASECALL_TRACE_CONFIG", path.c_str(), 1);
            namespace tracing = common::diagnostics::tracing;
            const bool exists = tracing::testability::environment_config_exists();
            auto& configuration = TraceConfiguration::instance();
            const bool ok = exists && configuration.get_domain_trace_mode("trellum::Client") == TraceMode::std_out;
            std::filesystem::remove(path);  // this process's own copy
            // Changing the variable later reads nothing more.
            setenv("ZAV_BASECALL_TRACE_CONFIG", "/no/such/file", 1);
            tracing::testability::set_default_trace_mode(TraceMode::std_err);
            tracing::testability::set_enabled_trace_domains("x");
            const bool list_ok = configuration.get_domain_trace_mode("trellum::Client") == TraceMode::none &&
                                 configuration.get_domain_trace_mode("x") == TraceMode::std_err;
            std::exit(ok && list_ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Removes the parent's file, which the child never used.
    std::filesystem::remove(path);
}

// The existence check asks whether the variable is set, not whether the file can be read. An empty
// value and a missing path both count as existing while yielding no rules.
TEST_F(TraceConfigurationEnvironmentTest, EmptyOrMissingEnvironmentFileConfiguresNothing) {
    for (const char* value : {"", "/no/such/trace.cfg"}) {
        SCOPED_TRACE(value);
        EXPECT_EXIT(
            {
                setenv("ZAV_BASECALL_TRACE_CONFIG", value, 1);
                const bool exists = common::diagnostics::tracing::testability::environment_config_exists();
                const bool empty = !TraceConfiguration::instance().has_rules();
                std::exit(exists && empty ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // The counterpart: with the variable unset, the existence check reports false, and the exit
    // code is turned round so that 0 still means success.
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            std::exit(common::diagnostics::tracing::testability::environment_config_exists() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// An empty path leaves the rules alone, but a path that cannot be read clears them, because the
// replacement then has nothing to put in. In between, a file and a stream each replace everything
// before them: a gives way to b, and b to c. The four findings are kept apart and joined in the
// exit code.
TEST_F(TraceConfigurationEnvironmentTest, FileHookReplacesRulesAndEmptyPathDoesNothing) {
    const std::string path = write_file("trace_hook_config_" + std::to_string(::getpid()), "b stderr\n");
    EXPECT_EXIT(
        {
            namespace testability = common::diagnostics::tracing::testability;
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            auto& configuration = TraceConfiguration::instance();
            testability::set_enabled_trace_domains("a");
            testability::configure_trace_domains(std::string());
            const std::string own_path = path;
            const bool kept = configuration.get_domain_trace_mode("a") == TraceMode::verbose_log;
            testability::configure_trace_domains(own_path);
            std::filesystem::remove(own_path);  // this process's own copy
            const bool replaced = configuration.get_domain_trace_mode("a") == TraceMode::none &&
                                  configuration.get_domain_trace_mode("b") == TraceMode::std_err;
            std::istringstream stream("c stdout\n");
            testability::configure_trace_domains(stream);
            const bool streamed = configuration.get_domain_trace_mode("b") == TraceMode::none &&
                                  configuration.get_domain_trace_mode("c") == TraceMode::std_out;
            testability::configure_trace_domains(std::string("/no/such/trace.cfg"));
            const bool cleared = !configuration.has_rules();
            std::exit(kept && replaced && streamed && cleared ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The child removed its own file before exiting, so this one belongs to the parent.
    std::filesystem::remove(path);
}

}  // namespace
