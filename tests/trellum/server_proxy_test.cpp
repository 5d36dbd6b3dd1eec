#include "trellum/server_proxy.h"

#include "ipc_tools/request_broker.h"
#include "testing/payloads.h"
#include "testing/server_model.h"
#include "testing/stand_in_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ipc_tools;
using trellum_testing::Reply;
using trellum_testing::StandInServer;
namespace proxy = trellum::server_proxy;

// Per poll of a reply: long where the server answers (a slow sanitizer build
// never times out by accident), short where nothing answers at all. A query
// whose ping is answered and whose request is not has one time-out for both:
// a second per poll gives the ping four seconds on a loaded machine.
constexpr std::uint32_t TIMEOUT_MS = 5000;
constexpr std::uint32_t SHORT_TIMEOUT_MS = 75;
constexpr std::uint32_t SILENT_REQUEST_TIMEOUT_MS = 1000;

// Folds the kind and the text of a failure into one string, so that a single EXPECT_EQ checks
// both. A std::exception of another type comes back with a prefix and a call that does not throw
// with a fixed text, so neither can match an expected message by chance.
template <typename Exception>
std::string failure_text(const std::function<void()>& call) {
    try {
        // The handler for the expected type has to stand before the one for std::exception, which
        // would otherwise catch it first.
        call();
    } catch (const Exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception: ") + e.what();
    }
    return "no exception";
}

TEST(ServerProxy, ReturnsTheRecordsOfTheReplies) {
    StandInServer server;
    // The second client carries 0xFFFFFFFF, the largest 32-bit value, which a detour through a
    // signed or narrower type could change.
    trellum_testing::StatisticsEntry statistics{1, 2, 3, 4, std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                                                  {5, 6}, {0xFFFFFFFFu, 7}}};
    // One reply for each of the three calls below: with client counts, without them, and with
    // default values throughout.
    server.script(GET_STATISTICS, {trellum_testing::return_statistics(statistics),
                                   trellum_testing::return_statistics({7, 8, 9, 10, std::nullopt}),
                                   trellum_testing::return_statistics({})});
    const auto first = proxy::get_server_statistics(server.address(), TIMEOUT_MS);
    EXPECT_EQ(first.lifetime_reads_in, 1u);
    EXPECT_EQ(first.lifetime_reads_out, 2u);
    EXPECT_EQ(first.period_reads_in, 3u);
    EXPECT_EQ(first.period_reads_out, 4u);
    // The counts travel bit for bit.
    EXPECT_EQ(first.client_statistics,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 6}, {0xFFFFFFFFu, 7}}));
    const auto without_clients = proxy::get_server_statistics(server.address(), TIMEOUT_MS);
    EXPECT_EQ(without_clients.period_reads_out, 10u);
    EXPECT_TRUE(without_clients.client_statistics.empty());
    const auto zeros = proxy::get_server_statistics(server.address(), TIMEOUT_MS);
    EXPECT_EQ(zeros.lifetime_reads_in + zeros.lifetime_reads_out + zeros.period_reads_in + zeros.period_reads_out, 0u);

    // The length 14 is 7 characters of JSON, the zero and 6 more characters; it must be given, or
    // the string would end at the zero before it is ever sent. The caller gets the text up to the
    // zero.
    server.script(QUERY, {trellum_testing::response(std::string("{\"a\":1}\0hidden", 14)),
                          trellum_testing::response(std::nullopt)});
    EXPECT_EQ(proxy::get_server_internal_state(server.address(), TIMEOUT_MS), "{\"a\":1}");
    EXPECT_EQ(proxy::get_server_internal_state(server.address(), TIMEOUT_MS), "");
    // Both scripted replies are used up by now, so this answer comes from the model.
    EXPECT_EQ(proxy::get_server_internal_state(server.address(), TIMEOUT_MS), server.model().state_json);

    // The second kit name has 7 bytes with a zero after the fifth, and is expected back as the
    // five characters before it. A configs reply with no entries counts as an empty list of kits,
    // not as a failure.
    server.script(GET_BARCODE_KITS,
                  {trellum_testing::return_barcode_kits({{"KIT-A", true, true, 1, 24, "BC%02i"},
                                                         {std::string("KIT-B\0x", 7), false, false, 0, 0, ""}}),
                   trellum_testing::return_configs({})});
    const auto kits = proxy::get_barcode_kits(server.address(), TIMEOUT_MS);
    ASSERT_EQ(kits.size(), 2u);
    EXPECT_EQ(kits[0].kit_name, "KIT-A");
    EXPECT_EQ(kits[0].first_index, 1);
    EXPECT_EQ(kits[0].last_index, 24);
    EXPECT_TRUE(kits[0].is_both_ends);
    EXPECT_TRUE(kits[0].use_12a);
    EXPECT_EQ(kits[0].normalised_pattern, "BC%02i");
    EXPECT_EQ(kits[1].kit_name, "KIT-B");
    EXPECT_EQ(kits[1].first_index, 0);
    EXPECT_EQ(kits[1].last_index, 0);
    EXPECT_FALSE(kits[1].is_both_ends);
    EXPECT_EQ(kits[1].normalised_pattern, "");
    EXPECT_TRUE(proxy::get_barcode_kits(server.address(), TIMEOUT_MS).empty());

    // Each call is one ping and one request over a connection of its own.
    const auto requests = server.requests();
    // Three calls for statistics, three for the state and two for the kits make 8 calls and 16
    // requests. Call k, counted from 0, has its ping at index 2k and its request at 2k + 1, so the
    // first QUERY (k = 3) is at 7 and the first kit request (k = 6) at 13.
    ASSERT_EQ(requests.size(), 16u);
    for (std::size_t i = 0; i < requests.size(); i += 2) {
        EXPECT_EQ(requests[i].kind, HEARTBEAT_PING);
    }
    EXPECT_EQ(requests[1].kind, GET_STATISTICS);
    EXPECT_EQ(requests[7].kind, QUERY);
    EXPECT_EQ(requests[7].value, 1u);
    EXPECT_EQ(requests[13].kind, GET_BARCODE_KITS);
}

TEST(ServerProxy, FailuresLeaveAsExceptionsWithTheirTexts) {
    StandInServer server;
    const std::string address = server.address();
    // The order matters: each call below takes the next reply of its kind, and the silence comes
    // last because that call has its own, shorter time-out.
    server.script(GET_STATISTICS, {Reply::message(NOT_READY), trellum_testing::return_statistics_without_table(),
                                   Reply::message(BAD_REQUEST, "no"), Reply::silence()});
    server.script(QUERY, {Reply::message(SUCCESS), Reply::garbage({1, 2, 3, 4, 5, 6, 7, 8, 9})});
    // The second reply has an accepted kind but lacks its table, which must fail just as a wrong
    // kind does.
    server.script(GET_BARCODE_KITS, {Reply::message(NOT_READY), trellum_testing::return_configs_without_table(),
                                     trellum_testing::return_statistics({})});

    auto statistics = [&] { proxy::get_server_statistics(address, TIMEOUT_MS); };
    auto state = [&] { proxy::get_server_internal_state(address, TIMEOUT_MS); };
    auto kits = [&] { proxy::get_barcode_kits(address, TIMEOUT_MS); };
    EXPECT_EQ(failure_text<InvalidResponse>(statistics),
              "Could not retrieve statistics from server, invalid reply: NOT_READY");
    EXPECT_EQ(failure_text<InvalidResponse>(statistics),
              "Could not retrieve statistics from server, invalid reply: RETURN_STATISTICS");
    EXPECT_EQ(failure_text<BadRequest>(statistics), "Bad request message: GET_STATISTICS. no");
    // The ping is answered and the request is not, so the text names the request and not the
    // set-up of the connection.
    EXPECT_EQ(failure_text<TimeoutError>([&] { proxy::get_server_statistics(address, SILENT_REQUEST_TIMEOUT_MS); }),
              "Timeout waiting for reply to request: GET_STATISTICS");

    EXPECT_EQ(failure_text<InvalidResponse>(state), "Could not retrieve state from server, invalid reply: SUCCESS");
    EXPECT_EQ(failure_text<BadReply>(state),
              "Could not interpret message from server for request: QUERY. Reply: INVALID_PROTOCOL");

    EXPECT_EQ(failure_text<InvalidResponse>(kits),
              "Could not retrieve barcode kits from server, invalid reply: NOT_READY");
    EXPECT_EQ(failure_text<InvalidResponse>(kits),
              "Could not retrieve barcode kits from server, invalid reply: RETURN_CONFIGS");
    EXPECT_EQ(failure_text<InvalidResponse>(kits),
              "Could not retrieve barcode kits from server, invalid reply: RETURN_STATISTICS");
}

TEST(ServerProxy, AnUnreachableAddressFailsInTheSetUp) {
    std::string address;
    {
        // The inner scope ends the server before the calls, while the copied address outlives it.
        StandInServer gone;
        address = gone.address();
    }
    EXPECT_EQ(failure_text<TimeoutError>([&] { proxy::get_server_statistics(address, SHORT_TIMEOUT_MS); }),
              "Failed to establish connection with address: tcp://" + address);
    EXPECT_EQ(failure_text<TimeoutError>([&] { proxy::get_barcode_kits("tcp://" + address, SHORT_TIMEOUT_MS); }),
              "Failed to establish connection with address: tcp://" + address);
}

// Calls share nothing: several threads at once against one server.
TEST(ServerProxy, ConcurrentCalls) {
    StandInServer server;
    std::vector<std::thread> threads;
    // Each thread writes just its own element and the vector is never resized, so the counters
    // need no lock. They are read after all the joins.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                // An exception that left the thread function would end the whole process. Caught
                // here, it leaves the count of this thread short, and the final comparison fails
                // instead.
                try {
                    ok[t] += proxy::get_server_statistics(server.address(), TIMEOUT_MS).lifetime_reads_in == 1000 ? 1 : 0;
                    ok[t] += proxy::get_barcode_kits(server.address(), TIMEOUT_MS).size() == 2 ? 1 : 0;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Three rounds of two checks give 6 for each of the four threads; the 1000 reads and 2 kits
    // they look for are the model's own answers, as nothing is scripted.
    EXPECT_EQ(ok, std::vector<int>(4, 6));
}

}  // namespace
