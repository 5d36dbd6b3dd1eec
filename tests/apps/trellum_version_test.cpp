#include "apps/trellum.h"

#include "ipc_tools/ipc_tools.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

TEST(Versions, FixedVersionsHaveTheirNumbersAndText) {
    struct Case {
        const char* name;
        apps::VersionTag tag;
        int major, minor, patch;
        const char* text;
    };
    const Case cases[] = {
            {"protocol", apps::Trellum::get_protocol_version(), 23, 0, 0, "23.0.0"},
            {"api", apps::Trellum::get_api_version(), 9, 2, 0, "9.2.0"},
            {"data wrappers", apps::Trellum::get_data_wrappers_version(), 2, 0, 0, "2.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.tag.major, c.major);
        EXPECT_EQ(c.tag.minor, c.minor);
        EXPECT_EQ(c.tag.patch, c.patch);
        EXPECT_EQ(c.tag.text, c.text);
    }
}

// The getter writes its own constants; they must still be what goes on the wire.
TEST(Versions, TheProtocolVersionIsTheOneTheMessagesCarry) {
    EXPECT_EQ(apps::Trellum::get_protocol_version().text, ipc_tools::current_version_as_string());
}

// "<major>.<minor>.<patch>+<nine lower-case hex digits>", and the shared
// library's name carries the first eight of those digits and the same numbers.
TEST(Versions, TheSoftwareVersionTextEndsInTheSourceRevision) {
    const apps::VersionTag tag = apps::Trellum::get_software_version();
    const std::string numbers =
            std::to_string(tag.major) + "." + std::to_string(tag.minor) + "." + std::to_string(tag.patch);
    ASSERT_EQ(tag.text.size(), numbers.size() + 1 + 9) << tag.text;
    EXPECT_EQ(tag.text.substr(0, numbers.size() + 1), numbers + "+");
    const std::string revision = tag.text.substr(numbers.size() + 1);
    for (const char c : revision) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << revision;
    }
    EXPECT_EQ(std::string(TRELLUM_LIBRARY_SONAME), "libtrellum-" + revision.substr(0, 8) + ".so." + numbers);
}

}  // namespace
