// The handshake texts: pairs, the CONNECT text with its client options and
// its server-side reading, and the CONNECTED text.

#include "ipc_tools/connection_info.h"

#include "ipc_tools/client_options.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using ipc_tools::ConnectedInfo;
using ipc_tools::ConnectionInfo;
using ipc_tools::connection_string::get_kvps;
using Pairs = std::map<std::string, std::string>;

// A text yields either its full set of pairs or nothing; one malformed pair rejects the rest too.
// Each pair opens with '>' and splits at its first '=', so ">a=>b==c" gives an empty a and "=c"
// for b. A single closing '>' is tolerated, a repeated key keeps its last value, and spaces are
// kept.
TEST(ConnectionString, PairsAreReadOrRefusedWhole) {
    struct Case {
        const char* text;
        // No value means the text was refused, while an empty map means it was accepted and held
        // no pairs.
        std::optional<Pairs> expected;
    };
    const Case cases[] = {
            {"", Pairs{}},
            {">", std::nullopt},
            {">>", std::nullopt},
            {"a=b", std::nullopt},
            {">a", std::nullopt},
            {">a=b", Pairs{{"a", "b"}}},
            {">a=b>", Pairs{{"a", "b"}}},
            {">a=b>>c=d", std::nullopt},
            {">a=b>c", std::nullopt},
            {">=b", std::nullopt},
            {">a=>b==c", Pairs{{"a", ""}, {"b", "=c"}}},
            {">a=1>a=2", Pairs{{"a", "2"}}},
            {"> a = b ", Pairs{{" a ", " b "}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(get_kvps(c.text), c.expected);
    }
    // The '=' inside the value needs no escaping, because reading splits only at the first one.
    EXPECT_EQ(ipc_tools::connection_string::create_kvp("key", std::string("v=w")), ">key=v=w");
}

// The order matters beyond this list: connection texts write their options in it, whatever order
// they were inserted in. A new option therefore has to be added here and to the count below.
TEST(ClientOptions, FourteenOptionsInRegistrationOrder) {
    const client_options::RegisteredClientOptions options;
    const std::list<std::string> expected_order = {
            "barcode_kits",   "require_barcodes_both_ends", "enable_trim_barcodes", "trim_adapters",
            "trim_primers",   "align_ref",                  "bed_file",             "minimap_opt_string",
            "move_enabled",   "barcode_list",               "pair_by_channel",      "chunk_size",
            "estimate_poly_a", "poly_a_config"};
    EXPECT_EQ(options.order, expected_order);
    ASSERT_EQ(options.types.size(), 14u);
    EXPECT_EQ(options.types.at("barcode_kits"), std::type_index(typeid(std::string)));
    EXPECT_EQ(options.types.at("move_enabled"), std::type_index(typeid(bool)));
    EXPECT_EQ(options.types.at("chunk_size"), std::type_index(typeid(std::uint64_t)));
    EXPECT_EQ(options.types.at("poly_a_config"), std::type_index(typeid(std::string)));
}

ConnectionInfo info_with(const std::string& config, std::uint32_t timeout, const std::string& name) {
    ConnectionInfo info;
    info.config_name = config;
    info.timeout_interval = timeout;
    info.client_name = name;
    return info;
}

// Runs each case in both directions: the text built from the info, then the info read from the
// text. Time-out and client name are written even when unset, options only when present.
TEST(ConnectionInfo, ConnectTextsAndTheirServerSideReading) {
    struct Case {
        const char* what;
        ConnectionInfo info;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing set", ConnectionInfo(), ":>timeout_interval=0>client_name="});
    {
        ConnectionInfo info = info_with("cfg", 15000, "c1");
        // Filled in another order than the table's: the table order wins.
        info.options.insert("chunk_size", std::uint64_t{2000});
        // Not a registered option, so it is missing from the expected text and must be absent
        // after parsing.
        info.options.insert("query_timeout", std::uint32_t{500});
        info.options.insert("move_enabled", true);
        // An empty value still travels as "barcode_kits=", which keeps a set but empty option
        // distinct from one that was not set.
        info.options.insert("barcode_kits", std::string());
        cases.push_back({"the documented example", info,
                         "cfg:>timeout_interval=15000>client_name=c1>barcode_kits=>move_enabled=1>chunk_size=2000"});
    }
    {
        ConnectionInfo info = info_with("dna_r10", 4294967295u, "client 7");
        info.options.insert("trim_adapters", false);
        info.options.insert("align_ref", std::string("/refs/a.mmi"));
        info.options.insert("minimap_opt_string", std::string("-k 15 -w=10"));
        info.options.insert("pair_by_channel", true);
        info.options.insert("estimate_poly_a", true);
        info.options.insert("poly_a_config", std::string("/etc/poly.toml"));
        cases.push_back({"text with = and spaces, false bool, largest time-out", info,
                         "dna_r10:>timeout_interval=4294967295>client_name=client 7>trim_adapters=0"
                         ">align_ref=/refs/a.mmi>minimap_opt_string=-k 15 -w=10>pair_by_channel=1"
                         ">estimate_poly_a=1>poly_a_config=/etc/poly.toml"});
    }
    {
        // A configuration name may hold ">" and end with ":": only ":>" opens
        // the options.
        ConnectionInfo info = info_with("odd>name:", 1, "n");
        // The first ":>" starts at the second colon, so the name read back is "odd>name:". The
        // earlier '>' follows a letter and ends nothing.
        cases.push_back({"odd configuration name", info, "odd>name::>timeout_interval=1>client_name=n"});
    }

    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Building can rewrite path members, so it works on a copy and c.info stays intact for the
        // comparisons below.
        ConnectionInfo sent = c.info;
        EXPECT_EQ(sent.build_connection_string(), c.expected);

        std::string error;
        // Parses the literal text instead of the built one, so a mistake shared by both directions
        // cannot cancel itself out.
        const auto read = ConnectionInfo::parse(c.expected, error);
        ASSERT_TRUE(read.has_value()) << error;
        EXPECT_EQ(read->config_name, c.info.config_name);
        EXPECT_EQ(read->timeout_interval, c.info.timeout_interval);
        EXPECT_EQ(read->client_name, c.info.client_name);
        // The text carries no priority; 2 is what parsing leaves in place.
        EXPECT_EQ(read->priority, 2);
        // Registered options come back typed; others never travel.
        const client_options::RegisteredClientOptions registered;
        for (const auto& key : registered.order) {
            if (c.info.options.exists(key)) {
                EXPECT_EQ(std::type_index(read->options.check_type(key)), std::type_index(c.info.options.check_type(key)))
                        << key;
                EXPECT_EQ(read->options.get_as_string(key), c.info.options.get_as_string(key)) << key;
            }
        }
        EXPECT_FALSE(read->options.exists("query_timeout"));
        std::string* align_ref = nullptr;
        // The condition runs first and sets the pointer, so it is dereferenced only after a
        // successful extract. The member mirrors the option and is empty without it.
        EXPECT_EQ(read->align_ref, c.info.options.extract("align_ref", align_ref) ? *align_ref : std::string());
    }
}

// Writing follows the type that was stored and does not check it against the registered one, so
// 2.5 under an integer option goes out as "2.500000".
TEST(ConnectionInfo, OptionsTakeTheFormOfTheStoredType) {
    ConnectionInfo info = info_with("cfg", 1, "c");
    info.options.insert("chunk_size", 2.5);
    info.options.insert("barcode_list", std::int32_t{-3});
    EXPECT_EQ(info.build_connection_string(), "cfg:>timeout_interval=1>client_name=c>barcode_list=-3>chunk_size=2.500000");

    // Read back, each takes its registered type; a number that does not read is 0.
    std::string error;
    // An unreadable number in an option becomes 0 and the text is still accepted, whereas an
    // unreadable timeout_interval makes the whole parse fail.
    const auto read = ConnectionInfo::parse("cfg:>chunk_size=x12>move_enabled=1>barcode_kits=K1 K2", error);
    ASSERT_TRUE(read.has_value()) << error;
    std::uint64_t* chunk_size = nullptr;
    ASSERT_TRUE(read->options.extract("chunk_size", chunk_size));
    EXPECT_EQ(*chunk_size, 0u);
    bool* move_enabled = nullptr;
    ASSERT_TRUE(read->options.extract("move_enabled", move_enabled));
    EXPECT_TRUE(*move_enabled);
    EXPECT_EQ(read->barcode_kits, "K1 K2");
    // Pairs missing from the text leave their members at zero and empty.
    EXPECT_EQ(read->timeout_interval, 0u);
    EXPECT_EQ(read->client_name, "");
}

// Unescaped, "c1>move_enabled=0" would read back as client c1 plus an extra option, so building
// throws instead. A configuration name may hold a lone '>' but not ":>", which would end the name
// early.
TEST(ConnectionInfo, ValuesThatWouldChangeThePairsAreRefused) {
    struct Case {
        const char* what;
        ConnectionInfo info;
        const char* expected;
    };
    std::vector<Case> cases;
    cases.push_back({"client name", info_with("cfg", 1, "c1>move_enabled=0"),
                     "Invalid value for client_name in the connection string: it may not contain '>'"});
    cases.push_back({"configuration name", info_with("cfg:>client_name=x", 1, "c1"),
                     "Invalid value for config_name in the connection string: it may not contain ':>'"});
    ConnectionInfo option = info_with("cfg", 1, "c1");
    option.options.insert("barcode_kits", std::string("KIT>align_ref=/other"));
    cases.push_back({"option value", option,
                     "Invalid value for barcode_kits in the connection string: it may not contain '>'"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.info.build_connection_string();
            // Reached only if nothing was thrown; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.expected);
        }
    }
}

TEST(ConnectionInfo, PathsAreMadeCanonicalFirst) {
    // Resolved the same way as the expected result, since the current path may itself contain
    // symbolic links.
    const std::string cwd = std::filesystem::canonical(std::filesystem::current_path()).string();
    ConnectionInfo info;
    info.align_ref = ".";
    // An absolute path passes through unchanged, even though nothing exists there.
    info.bed_file = "/absolute/not/checked.bed";
    // The returned text is not needed; the converted paths are written back into info.
    info.build_connection_string();
    EXPECT_EQ(info.align_ref, cwd);
    EXPECT_EQ(info.bed_file, "/absolute/not/checked.bed");

    ConnectionInfo missing;
    missing.align_ref = ".";
    missing.bed_file = "no-such-folder-here/x.bed";
    try {
        missing.build_connection_string();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        // Only the start of the message is compared, because the rest comes from the system and
        // varies. A match at position 0 is the only one rfind can report here.
        EXPECT_EQ(std::string(error.what()).rfind("Error while converting relative path no-such-folder-here/x.bed to file: ", 0),
                  0u)
                << error.what();
    }
    // align_ref is converted before bed_file and is not rolled back when the second path throws.
    EXPECT_EQ(missing.align_ref, cwd);
}

TEST(ConnectionInfo, ServerSideReadingOfOddTexts) {
    std::string error;
    // Without ":>" the whole text is the configuration name, and the other members keep their
    // defaults.
    const auto plain = ConnectionInfo::parse("just_a_config", error);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->config_name, "just_a_config");
    EXPECT_EQ(plain->timeout_interval, 0u);
    EXPECT_TRUE(plain->options.empty());

    const auto colon_only = ConnectionInfo::parse("cfg:", error);
    ASSERT_TRUE(colon_only.has_value());
    EXPECT_EQ(colon_only->config_name, "cfg:");

    struct Failure {
        const char* text;
        // The part quoted in the error begins at the '>' after the colon, so the configuration
        // name is left out.
        const char* options_part;
    };
    const Failure failures[] = {
            {"cfg:>timeout_interval=soon>client_name=c", ">timeout_interval=soon>client_name=c"},
            {"cfg:>>client_name=c", ">>client_name=c"},
            {"cfg:>client_name", ">client_name"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.text);
        // The string is shared by all cases; clearing it keeps an earlier message from satisfying
        // a later check.
        error.clear();
        EXPECT_FALSE(ConnectionInfo::parse(f.text, error).has_value());
        EXPECT_EQ(error, std::string("Failed to parse barcoding options in connection string: ") + f.options_part);
    }
}

TEST(ConnectedInfo, TextsRoundTrip) {
    // Pairs may come in any order, an empty version is accepted, and the unknown key x is ignored.
    const auto read = ConnectedInfo::parse(">server_version=1.2>client_uid=42>minimap_version=>x=y");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->client_uid, "42");
    EXPECT_EQ(read->server_version, "1.2");
    EXPECT_EQ(read->minimap_version, "");
    EXPECT_EQ(read->devices, "");

    // client_uid is required. The empty text holds well-formed but zero pairs and fails for that
    // reason, while "client_uid=1" lacks the opening '>'.
    for (const char* incomplete : {">server_version=1.2>minimap_version=2", "", "client_uid=1", ">>"}) {
        SCOPED_TRACE(incomplete);
        EXPECT_FALSE(ConnectedInfo::parse(incomplete).has_value());
    }

    ConnectedInfo info;
    info.server_version = "7.1.4";
    info.minimap_version = "2.24";
    // Set on purpose although the message does not carry it: the expected text below has no
    // devices pair.
    info.devices = "cuda:0";
    info.client_uid = "client-3";
    const std::string text = info.create_message_string();
    EXPECT_EQ(text, ">client_uid=client-3>server_version=7.1.4>minimap_version=2.24");
    const auto back = ConnectedInfo::parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->client_uid, "client-3");
    EXPECT_EQ(back->server_version, "7.1.4");
    EXPECT_EQ(back->minimap_version, "2.24");
}

}  // namespace
