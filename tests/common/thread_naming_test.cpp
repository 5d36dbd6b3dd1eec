#include "common/thread_naming.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace {

// Names a fresh thread (so the test runner's own thread keeps its name) and
// reads the name back from the platform.
std::string name_of_thread_named(const char* name) {
    std::string result = "<unset>";
    std::thread thread([&] {
        quarl::util::set_thread_name(name);
        char buffer[64] = {};
        if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) == 0) {
            result = buffer;
        }
    });
    thread.join();
    return result;
}

TEST(ThreadNamingTest, NamesAreCutToFifteenCharacters) {
    struct Case {
        const char* given;
        const char* listed;
    };
    const Case cases[] = {
        {"client_worker", "client_worker"},
        {"conn_state_ntfy", "conn_state_ntfy"},         // exactly 15
        {"abcdefghijklmnopqrst", "abcdefghijklmno"},    // 20 -> first 15
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(name_of_thread_named(c.given), c.listed);
    }
}

}  // namespace
