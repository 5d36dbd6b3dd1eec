#pragma once

// The exchange of reads over one connection, run turn by turn on the engine
// client's worker thread: push the front input-queue entry, pull called reads
// back, tell the server once that no more reads will come, keep the
// connection alive, and sleep briefly when a turn moved nothing. It returns at
// a stop or at the first failure, with the error state that ended it; nothing
// it meets on the wire or in memory escapes as an exception.

#include "common/trace.h"
#include "interfaces/read_holder.h"
#include "trellum/client_connection_state.h"
#include "trellum/not_ready_backoff.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace ipc_tools {
class Message;
}
namespace tarpon_ipc {
struct ReadBlockData;
}

namespace trellum {

class CalledReadAssembler;
class FrameBudget;
class ReadBuffer;
class RequestBrokerAdapter;

class AbstractReadProcessingProtocol {
public:
    virtual ~AbstractReadProcessingProtocol() = default;

    // Runs the exchange until stop() or the first failure; returns
    // {no_error, ""} after a stop, the failure otherwise.
    virtual ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) = 0;
    // Ends a running exchange at its next turn, and every later one at once.
    virtual void stop() = 0;
    // The client id of the new connection; NO_MORE_DATA is due again on it.
    virtual void set_connection_id(std::string connection_id) = 0;
    virtual void set_enable_moves(bool enable_moves) = 0;
    // NO_MORE_DATA is sent once the input queue is empty.
    virtual void set_no_more_data() = 0;
};

class ReadProcessingProtocol : public AbstractReadProcessingProtocol,
                               private common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol> {
public:
    enum class Result : std::int32_t {
        data_moved = 0,     // messages accepted, or called reads taken in
        error = 1,          // the step failed; the exchange ends with m_error_state
        no_data_moved = 2,  // the server was not ready, or had nothing to return
    };

    // Most parts one read may come back as: the read itself (sub-tag 0) and
    // sub-tags 1 to 31; a block for a sub-tag beyond it is refused as
    // invalid_response. Each part starts as a full copy of the submitted read,
    // samples included, which is not taken from the frame's budget (that
    // counts only what the called blocks carry): this bound alone limits them,
    // so a few small replies can make at most 31 parts held beside a read in
    // flight (a part returned again under its sub-tag replaces the earlier one).
    static constexpr std::uint32_t MAX_PARTS_PER_READ = 32;

    ReadProcessingProtocol();
    ~ReadProcessingProtocol() override;

    ReadProcessingProtocol(const ReadProcessingProtocol&) = delete;
    ReadProcessingProtocol& operator=(const ReadProcessingProtocol&) = delete;

    // Contract: both pointers are set. An empty connection id ends the
    // exchange at once with bad_reply.
    ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) override;
    void stop() override;
    void set_connection_id(std::string connection_id) override;
    void set_enable_moves(bool enable_moves) override;
    void set_no_more_data() override;

    // True until stop() has been called.
    bool keep_alive() const;

    // The steps of one turn; used by process_reads (and by tests, with
    // process_reads' buffer set through it first). push_into_server sends the
    // front entry whenever it is called; process_reads calls it for an entry
    // the server refused only once NotReadyBackoff finds it due.
    Result push_into_server(RequestBrokerAdapter* request_broker);
    Result pull_from_server(RequestBrokerAdapter* request_broker);
    // The second half of pull_from_server: takes in a reply to
    // GET_FIRST_CALLED_BLOCK other than NONE_PENDING (a called read or a
    // completed batch), fetching a read's further blocks through
    // `request_broker`.
    Result take_in_called_reply(RequestBrokerAdapter* request_broker, const ipc_tools::Message& reply);
    bool send_no_more_data(RequestBrokerAdapter* request_broker);

    // Rebuilds the called read that starts with `block` (fetching its further
    // blocks) into its submitted read, or into a new part of it for a block
    // with a sub-tag. `frame_size`: bytes of the reply that carried the block.
    // Returns the filled holder, which the read buffer owns, or null: with
    // m_error_state set after a failure, with it unset when the read was
    // dropped (the server returned it after reporting it lost) or a stop
    // came while its further blocks were fetched (the read stays submitted).
    // A read is filled whole or not at all.
    interfaces::ReadHolder* process_read_message(RequestBrokerAdapter* request_broker,
                                                 const tarpon_ipc::ReadBlockData* block, std::size_t frame_size);

    // The error state of the last failed step.
    const ErrorState& error_state() const { return m_error_state; }

private:
    enum class Gathered {
        read,       // every block checked and gathered
        lost_read,  // returned after the server reported it lost: dropped
        stopped,    // stop() came while further blocks were fetched
        failed,     // m_error_state holds why
    };

    // Checks the blocks of one called read and gathers them. The copies the
    // first block makes are taken from `budget`, those of each further block
    // from the budget of its own frame. A sub-tag beyond MAX_PARTS_PER_READ
    // fails with a warning naming the read tag and the sub-tag. A dropped
    // read (lost_read) is not logged here: the caller warns once per frame.
    Gathered assemble_called_read(RequestBrokerAdapter* request_broker, const tarpon_ipc::ReadBlockData& block,
                                  FrameBudget& budget, CalledReadAssembler& assembler);
    // Writes a gathered read into its holder: the submitted read, or a copy
    // of it stored as a part of a split read. `part` is that copy, made
    // beforehand for a block with a sub-tag.
    interfaces::ReadHolder* store_called_read(CalledReadAssembler& assembler, interfaces::ReadHolder* part);
    Result fail(ErrorState error_state);
    void run_turns(RequestBrokerAdapter* request_broker);
    // The pause of a turn that moved nothing: IDLE_TURN_SLEEP, or less when
    // the refused front entry is due sooner.
    std::chrono::steady_clock::duration idle_pause() const;

    ErrorState m_error_state;
    ReadBuffer* m_read_buffer{nullptr};
    // When an entry the server answered NOT_READY goes again (worker only).
    NotReadyBackoff m_not_ready_backoff;
    bool m_enable_moves{false};
    std::string m_connection_id;
    mutable std::mutex m_stop_mutex;
    bool m_stop{false};
    std::atomic<bool> m_no_more_data{false};
    std::atomic<bool> m_sent_no_more_data{false};

    friend struct ReadProcessingProtocolTestAccess;
};

}  // namespace trellum
