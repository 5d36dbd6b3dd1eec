#pragma once

// Makes a stand-in server call reads: every connection gets a calling session
// of its own (testing/read_caller.h) that takes the raw blocks and batches it
// is passed and answers GET_FIRST_CALLED_BLOCK, GET_NEXT_CALLED_BLOCK and
// NO_MORE_DATA. A restart of the server forgets the sessions, and with them
// the reads they held, as a restarted server would; so does the server's
// quiet limit. What a connection holds is bounded (CallingOptions).
//
// Test infrastructure: not part of libtrellum.

#include "testing/read_caller.h"
#include "testing/stand_in_server.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace trellum_testing {

class ReadCalling {
public:
    // Installs the handlers of the read requests on `server`, which must
    // outlive this object's use by the server (keep both for the whole test).
    ReadCalling(StandInServer& server, CallingOptions options = CallingOptions());

    ReadCalling(const ReadCalling&) = delete;
    ReadCalling& operator=(const ReadCalling&) = delete;

    // The options every connection uses from its next request on.
    CallingOptions options() const;
    void set_options(const CallingOptions& options);
    // The next called reply of whichever connection asks next carries this fault.
    void inject_fault(CalledBlockFault fault);

    // Totals over the connections the server still knows.
    struct Totals {
        std::uint64_t reads_accepted = 0;
        std::uint64_t reads_returned = 0;
        std::uint64_t parts_returned = 0;
        std::uint64_t reads_lost = 0;
        std::uint64_t reads_outstanding = 0;
        // What they hold (CallingSession::held_bytes()).
        std::uint64_t held_bytes = 0;
        std::size_t connections = 0;
    };
    Totals totals() const;

    // The read messages every connection sent since the start, forgotten
    // ones included: those taken (every block and batch) and the new reads
    // and batches refused with NOT_READY, in messages and bytes.
    struct Traffic {
        std::uint64_t accepted_messages = 0;
        std::uint64_t accepted_bytes = 0;
        std::uint64_t refused_messages = 0;
        std::uint64_t refused_bytes = 0;
    };
    Traffic traffic() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace trellum_testing
