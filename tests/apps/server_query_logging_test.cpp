// A query made before anything in the process set logging up: it applies the
// default set-up itself, so a record (here the broker's info record about a
// server restart) does not reach Boost.Log's own default sink on standard output.
// Its own executable: the logging set-up is process-wide and happens once.

#include "apps/trellum.h"

#include "testing/stand_in_server.h"
#include "tests/common/std_capture.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerQueryLogging, AQueryBeforeAnyClientPrintsNothingOnStandardOutput) {
    trellum_testing::StandInServer server(trellum_testing::Transport::ipc);
    server.set_reply(ipc_tools::GET_STATISTICS, trellum_testing::Reply::message(ipc_tools::CLIENT_NOT_RECOGNISED));
    apps::server_query::ServerStatistics statistics;
    apps::Result result = apps::Result::success;
    const logging_test::Output output = logging_test::capture(
            // Every request is answered: a long reply wait for a loaded machine.
            [&] { result = apps::server_query::get_server_statistics(statistics, server.address(), 5000); });
    EXPECT_EQ(result, apps::Result::timed_out);
    EXPECT_EQ(output.out, "");
}

}  // namespace
