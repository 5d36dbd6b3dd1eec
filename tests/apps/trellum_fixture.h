#pragma once

// An apps::Trellum against a stand-in server that calls reads, with generous
// request time-outs and a reconnect window that gives up at once, and reads as
// a caller fills them.

#include "apps/trellum.h"
#include "testing/read_calling.h"
#include "testing/stand_in_server.h"
#include "tests/trellum/engine_test_reads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace trellum_test {

namespace dw = quarl::data_wrappers::v2;

constexpr std::chrono::seconds GENEROUS{60};

inline apps::Read make_read(std::uint64_t tag, std::uint64_t num_samples) {
    apps::Read read;
    read.set_readholder(engine_test::make_read(tag, num_samples));
    read.get_metadata().remove("strand_id");
    read.get_metadata().remove("duration");
    return read;
}

inline std::vector<apps::Read> make_reads(std::uint64_t first_tag, std::size_t count, std::uint64_t num_samples) {
    std::vector<apps::Read> reads;
    for (std::size_t i = 0; i < count; ++i) {
        reads.push_back(make_read(first_tag + i, num_samples));
    }
    return reads;
}

inline std::vector<std::uint64_t> tags_of(const std::vector<apps::Read>& reads) {
    std::vector<std::uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read.get_read_tag());
    }
    return tags;
}

// Parameters for a client whose connects must succeed: a reply wait that no
// load on the machine exhausts (the stand-in server answers at once, so it
// costs nothing), and no reconnection, so that a failure a test provokes ends
// the connection at once. A test of a time-out sets a short query_timeout of
// its own.
inline dw::Metadata steady_params() {
    dw::Metadata params;
    params.insert("query_timeout", std::uint32_t{10000});
    params.insert("reconnect_timeout", std::uint32_t{0});
    params.insert("client_name", std::string("apps-test"));
    return params;
}

class TrellumFixture : public ::testing::Test {
protected:
    std::unique_ptr<apps::Trellum> make_client(const std::string& config = "stand_in_fast",
                                               bool warn_on_bad_read = false) {
        auto client = std::make_unique<apps::Trellum>(server.address(), config, "", warn_on_bad_read);
        EXPECT_EQ(client->set_params(steady_params()), apps::Result::success);
        return client;
    }

    // Takes finished reads until `count` reads have come back or the bound has passed.
    static std::vector<std::vector<apps::Read>> collect(apps::Trellum& client, std::size_t count) {
        std::vector<std::vector<apps::Read>> groups;
        const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
        std::size_t reads = 0;
        while (reads < count && std::chrono::steady_clock::now() < deadline) {
            const std::size_t before = groups.size();
            client.get_completed_reads(groups);
            for (std::size_t g = before; g < groups.size(); ++g) {
                reads += groups[g].size();
            }
            if (reads < count) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return groups;
    }

    trellum_testing::StandInServer server;
    trellum_testing::ReadCalling calling{server};
};

}  // namespace trellum_test
