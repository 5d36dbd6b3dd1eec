/*
 * Runs the client side of the read exchange as a loop of turns, each of which pushes the front
 * queue entry, pulls called reads back and, when due, announces the end of the input. Reads live
 * in the ReadBuffer: an entry leaves its queue once the server has accepted every message of it,
 * and a returned read is matched to its submitted holder by read tag. Called data is first
 * gathered in a CalledReadAssembler and written to a holder after its checks have passed. Steps
 * report through Result and leave the reason in m_error_state; an error result with that state
 * unset means a stop. The connection id must be set before process_reads is called.
 */
#include "trellum/read_processing_protocol.h"

#include "common/contract.h"
#include "common/log.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "trellum/called_read_assembler.h"
#include "trellum/read_buffer.h"
#include "trellum/request_broker_adapter.h"

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace trellum {
namespace {

// Also the longest pause between turns, so it bounds how late an idle worker sees a stop or a
// newly queued read.
constexpr std::chrono::milliseconds IDLE_TURN_SLEEP{10};
constexpr const char* INCORRECT_BATCH = "Failed to pull from server, incorrectly formed read batch.";
// A batch may drop thousands of reads at once: its one warning names this many.
constexpr std::size_t DROPPED_TAGS_NAMED = 8;

// One warning for the reads of one reply dropped because the server had
// reported them lost: `tags` are the first of them, `count` all of them.
void warn_dropped(const std::vector<std::uint32_t>& tags, std::size_t count) {
    // `tags` must hold at least one tag when `count` is 1. For larger counts it may be shorter
    // than `count`: 8 tags with a count of 20 print eight tags followed by an ellipsis.
    if (count == 1) {
        ZAV_LOG_WARNING << "Dropped read " << tags.front() << ": the server returned it after reporting it lost.";
        return;
    }
    std::string named;
    for (const std::uint32_t tag : tags) {
        named += (named.empty() ? "" : ", ") + std::to_string(tag);
    }
    if (count > tags.size()) {
        named += ", ...";
    }
    ZAV_LOG_WARNING << "Dropped " << count << " reads: the server returned them after reporting them lost (reads "
                    << named << ").";
}

// Reads in a batch message; 1 for the blocks of one read.
std::size_t reads_in(const ipc_tools::Message& message) {
    // The content accessor gives null when the message holds another kind of content, which is how
    // the blocks of a single read are told from a batch. The backoff uses the result as the size
    // of the refused entry.
    const auto* batch = message.get_message_data()->content_as_ReadBatchData();
    return batch != nullptr && batch->reads() != nullptr ? batch->reads()->size() : 1;
}

// Gives null for a batch without reads. The pointer refers into the message's buffer, so it is
// valid while that payload lives.
const tarpon_ipc::ReadBlockData* first_block_of(const ipc_tools::Message& message) {
    const auto* data = message.get_message_data();
    if (const auto* block = data->content_as_ReadBlockData()) {
        return block;
    }
    const auto* batch = data->content_as_ReadBatchData();
    if (batch != nullptr && batch->reads() != nullptr && batch->reads()->size() > 0) {
        return batch->reads()->Get(0);
    }
    return nullptr;
}

}  // namespace

ReadProcessingProtocol::ReadProcessingProtocol() {
    auto trace = create_trace("ReadProcessingProtocol");
}

ReadProcessingProtocol::~ReadProcessingProtocol() {
    auto trace = create_trace("~ReadProcessingProtocol");
}

// The error state is cleared on entry, so an earlier failure does not carry over to a new
// exchange. The stop flag is not cleared: after stop(), a call with a connection id returns at
// once with no error. The buffer pointer is kept in a member for the step methods, so the buffer
// must outlive their use.
ErrorState ReadProcessingProtocol::process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) {
    CONTRACT_EXPECTS(request_broker != nullptr, "process_reads requires valid request_broker");
    CONTRACT_EXPECTS(read_buffer != nullptr, "process_reads requires valid read_buffer");
    auto trace = create_trace("process_reads");
    m_read_buffer = read_buffer;
    m_error_state = ErrorState{};
    if (m_connection_id.empty()) {
        // The id comes from the server's CONNECTED reply; without one no
        // request of this exchange could be told apart from another client's.
        m_error_state = {ConnectionError::bad_reply, "process_reads requires valid connection id"};
    } else {
        try {
            run_turns(request_broker);
        } catch (const std::exception& e) {
            m_error_state = {ConnectionError::failed, std::string("Failed to process reads: ") + e.what()};
        } catch (...) {
            m_error_state = {ConnectionError::failed, "Failed to process reads: unknown exception"};
        }
    }
    trace.message(to_string(m_error_state));
    return m_error_state;
}

// Leaves m_error_state unset when it returns for a stop. The order inside a turn matters: the push
// comes before the pull, so reads just submitted are already counted, and the end-of-data check
// comes after both.
void ReadProcessingProtocol::run_turns(RequestBrokerAdapter* request_broker) {
    for (;;) {
        if (!keep_alive()) {
            return;
        }
        if (!request_broker->ping_server_if_quiet(m_connection_id)) {
            m_error_state = request_broker->error_state();
            return;
        }
        // A failure recorded in the read buffer ends the exchange here, before more reads are
        // sent.
        ErrorState buffer_error = m_read_buffer->get_error_state();
        if (buffer_error.code != ConnectionError::no_error) {
            m_error_state = std::move(buffer_error);
            return;
        }
        bool moved = false;
        // The backoff holds back the push alone. The pull below still runs while an entry waits
        // after NOT_READY, because taking called reads back is what makes room on the server for
        // that entry.
        if (m_read_buffer->num_queued_reads() != 0 &&
            m_not_ready_backoff.due(std::chrono::steady_clock::now())) {
            // Intake goes on after NO_MORE_DATA (the caller may still pass
            // reads): such reads are sent like any other, and NO_MORE_DATA
            // is sent again once they are.
            const Result pushed = push_into_server(request_broker);
            if (pushed == Result::error) {
                return;
            }
            if (pushed == Result::data_moved) {
                moved = true;
                m_sent_no_more_data = false;
            }
        }
        // With no reads in flight there is nothing to ask for, so the request is saved.
        if (m_read_buffer->num_submitted_reads() != 0) {
            const Result pulled = pull_from_server(request_broker);
            if (pulled == Result::error) {
                return;
            }
            moved = moved || pulled == Result::data_moved;
        }
        // Tested after the push, so NO_MORE_DATA can follow the last queued entry in the same
        // turn. Reads may still be in flight at that point; later turns go on pulling them.
        if (m_no_more_data && m_read_buffer->num_queued_reads() == 0 && !m_sent_no_more_data) {
            if (!send_no_more_data(request_broker)) {
                return;
            }
        }
        // A turn that moved data starts the next one at once, so a full queue or a run of finished
        // reads is worked off without pauses.
        if (!moved) {
            std::this_thread::sleep_for(idle_pause());
        }
    }
}

// With a refused entry due in 3 ms the pause is 3 ms; due in 50 ms it is still 10 ms, since called
// reads must be pulled in the meantime. With an empty queue or no refusals the full idle pause
// applies.
std::chrono::steady_clock::duration ReadProcessingProtocol::idle_pause() const {
    if (m_read_buffer->num_queued_reads() == 0 || m_not_ready_backoff.refusals() == 0) {
        return IDLE_TURN_SLEEP;
    }
    return std::min<std::chrono::steady_clock::duration>(
            IDLE_TURN_SLEEP, m_not_ready_backoff.time_to_due(std::chrono::steady_clock::now()));
}

// Also used for a stop, with an unset error state: the result still ends the loop, but
// process_reads then reports no failure.
ReadProcessingProtocol::Result ReadProcessingProtocol::fail(ErrorState error_state) {
    m_error_state = std::move(error_state);
    return Result::error;
}

// Sends the front entry, one request and reply per message. Each early return comes before
// reads_submitted, so an entry that was refused, failed or interrupted has not been marked as
// submitted.
ReadProcessingProtocol::Result ReadProcessingProtocol::push_into_server(RequestBrokerAdapter* request_broker) {
    CONTRACT_EXPECTS(m_read_buffer->num_queued_reads() > 0, "");
    auto trace = create_trace("push_into_server");
    std::vector<ipc_tools::Message>& messages = m_read_buffer->next_read_messages();
    if (messages.empty() || messages.front().empty()) {
        return fail({ConnectionError::failed, "Failed to push to server: the read's messages could not be built."});
    }
    // The count alone does not decide this, because a short read can also consist of one block
    // message. The kind also fixes which acceptance the server must answer with.
    const bool batch = messages.size() == 1 && messages.front().get_type() == ipc_tools::PASS_READ_BATCH;
    const auto* first_block = first_block_of(messages.front());
    // The tag serves traces and error texts only; 0 stands for a batch without a first read.
    const std::string tag = std::to_string(first_block == nullptr ? 0 : first_block->read_tag());
    trace.message((batch ? "first read_tag for batch: " : "read_tag: ") + tag);
    const ipc_tools::MessageType accepted = batch ? ipc_tools::BATCH_ACCEPTED : ipc_tools::RAW_BLOCK_ACCEPTED;

    for (std::size_t i = 0; i < messages.size(); ++i) {
        // A stop ends the push between blocks (a long read has thousands):
        // the entry stays at the front of the queue and comes back uncalled.
        if (i != 0 && !keep_alive()) {
            return fail(ErrorState{});
        }
        // Only the first message is kept for another send: after NOT_READY the
        // entry is offered again from its first message. Sending hands the
        // payload over, so a second message over the same bytes goes out.
        ipc_tools::Message shared;
        if (i == 0) {
            shared = messages[0].share();
        }
        // Messages after the first are sent from the entry itself and give up their payload, so
        // the entry cannot be offered again once its second message has gone out.
        ipc_tools::Message& request = i == 0 ? shared : messages[i];
        ipc_tools::Message reply;
        if (!request_broker->send_request(request, reply)) {
            return fail(request_broker->error_state());
        }
        const ipc_tools::MessageType kind = reply.get_type();
        // A refusal is a normal answer to the first message only. In a read of 3 blocks, NOT_READY
        // for block 0 leaves the entry intact for a later turn, while NOT_READY for block 1 comes
        // when part of the read is already accepted, so it ends the exchange.
        if (kind == ipc_tools::NOT_READY) {
            if (i == 0) {
                m_not_ready_backoff.refused(reads_in(messages.front()), m_read_buffer->num_submitted_reads(),
                                            std::chrono::steady_clock::now());
                return Result::no_data_moved;
            }
            write_trace("push_into_server", "Server rejected block: " + std::to_string(i));
            return fail({ConnectionError::bad_reply,
                         "Server accepted first block of read, but then rejected subsequent block for read: " + tag});
        }
        if (kind != accepted) {
            return fail({ConnectionError::invalid_response,
                         "Failed to push to server, invalid reply: " + ipc_tools::message_type_as_string(kind) +
                                 (batch ? " from basecall server when passing read batch with first read: "
                                        : " from basecall server when passing raw read data for read: ") +
                                 tag + ". Connection id: " + m_connection_id});
        }
    }
    // Must run before the next pull: a called read whose tag is not among the submitted ones is
    // refused or dropped. It runs once, after the last message, so a partly sent read does not
    // count as submitted.
    m_read_buffer->reads_submitted();
    m_not_ready_backoff.taken();
    return Result::data_moved;
}

// Takes in at most one called read or one batch per call. The moves setting goes along with each
// request, so a change applies from the next pull.
ReadProcessingProtocol::Result ReadProcessingProtocol::pull_from_server(RequestBrokerAdapter* request_broker) {
    ipc_tools::Message request(ipc_tools::GET_FIRST_CALLED_BLOCK, m_connection_id, m_enable_moves ? 1 : 0,
                               std::string());
    ipc_tools::Message reply;
    if (!request_broker->send_request(request, reply)) {
        return fail(request_broker->error_state());
    }
    if (reply.get_type() == ipc_tools::NONE_PENDING) {
        const auto* none_pending = reply.get_message_data()->content_as_SimpleReplyData();
        // A value of 1 reports lost reads, so the submitted reads are cleared and no longer waited
        // for. Any other NONE_PENDING changes nothing. Both count as no data moved, so the
        // exchange goes on.
        if (none_pending != nullptr && none_pending->value() == 1) {
            ZAV_LOG_WARNING << "One or more reads has been lost on the server.";
            m_read_buffer->clear_submitted_reads();
            m_not_ready_backoff.reads_lost();
        }
        return Result::no_data_moved;
    }
    return take_in_called_reply(request_broker, reply);
}

// Handles a single read and a batch separately, but in the same order: gather and check, store
// into holders, then tell the read buffer what came back. The blocks point into `reply`, so it
// must stay alive throughout.
ReadProcessingProtocol::Result ReadProcessingProtocol::take_in_called_reply(RequestBrokerAdapter* request_broker,
                                                                            const ipc_tools::Message& reply) {
    const ipc_tools::MessageType kind = reply.get_type();

    auto trace = create_trace("pull_from_server");
    if (kind == ipc_tools::RETURN_FIRST_CALLED_BLOCK) {
        interfaces::ReadHolder* holder = process_read_message(
                request_broker, reply.get_message_data()->content_as_ReadBlockData(), reply.size());
        // Taken in or dropped, the read freed room on the server.
        m_not_ready_backoff.reads_returned(1, std::chrono::steady_clock::now());
        if (holder == nullptr) {
            // Unset error: a dropped read moved nothing of ours; a stop ends
            // the exchange as a stop.
            if (m_error_state.code == ConnectionError::no_error && keep_alive()) {
                return Result::no_data_moved;
            }
            return Result::error;
        }
        // A part is reported under both tags, a whole read under its read tag alone.
        if (holder->sub_tag != 0) {
            m_read_buffer->sub_read_retrieved(holder->read_tag, holder->sub_tag);
        } else {
            m_read_buffer->read_retrieved(holder->read_tag);
        }
        return Result::data_moved;
    }
    if (kind != ipc_tools::RETURN_COMPLETED_BATCH) {
        const std::string text = "Failed to pull from server, invalid reply: " + ipc_tools::message_type_as_string(kind);
        write_trace("pull_from_server", text);
        return fail({ConnectionError::invalid_response, text});
    }

    const auto* batch = reply.get_message_data()->content_as_ReadBatchData();
    // One text serves for each refusal of a batch, whichever check failed, and replaces a reason
    // that assemble_called_read may have left in m_error_state.
    const auto fail_batch = [this] {
        write_trace("pull_from_server", INCORRECT_BATCH);
        return fail({ConnectionError::invalid_response, INCORRECT_BATCH});
    };
    // Completed batches must carry type 1, unlike the batches sent to the server, which carry 0.
    if (batch == nullptr || batch->batch_type() != 1 || batch->reads() == nullptr) {
        return fail_batch();
    }
    // Every read of the batch is checked and gathered before any is written,
    // so a bad read leaves all reads of the batch as they were.
    const auto* blocks = batch->reads();
    // One budget covers the first blocks of all reads in the batch, since they arrived in the same
    // frame. Further blocks are fetched in replies of their own and get separate budgets.
    FrameBudget budget(reply.size());
    std::vector<std::unique_ptr<CalledReadAssembler>> assemblers;
    assemblers.reserve(blocks->size());
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    // Reads dropped as lost: the first few tags and how many, for one warning.
    std::vector<std::uint32_t> dropped;
    std::size_t num_dropped = 0;
    for (const auto* block : *blocks) {
        // The key is the pair of tags: (5, 0) and (5, 1) may share a batch, but a second (5, 1)
        // refuses the whole batch, as two results would compete for one holder.
        if (!seen.emplace(block->read_tag(), block->sub_tag()).second) {
            return fail_batch();
        }
        auto assembler = std::make_unique<CalledReadAssembler>();
        switch (assemble_called_read(request_broker, *block, budget, *assembler)) {
        case Gathered::read:
            assemblers.push_back(std::move(assembler));
            break;
        // A lost read does not spoil the batch: it is counted and skipped, and the others are
        // still taken in.
        case Gathered::lost_read:
            if (dropped.size() < DROPPED_TAGS_NAMED) {
                dropped.push_back(block->read_tag());
            }
            ++num_dropped;
            break;
        // m_error_state is still unset, so the exchange ends as a stop. Reads gathered so far go
        // away with their assemblers, and their holders have not been touched.
        case Gathered::stopped:
            return Result::error;
        case Gathered::failed:
            return fail_batch();
        }
    }
    if (num_dropped != 0) {
        warn_dropped(dropped, num_dropped);
    }
    // Dropped reads are counted too, as they also left the server: a batch of 10 with 2 dropped
    // reports 10.
    m_not_ready_backoff.reads_returned(blocks->size(), std::chrono::steady_clock::now());
    // A batch without reads (or with only dropped ones) moved nothing: the
    // turn idles instead of asking again at once.
    if (assemblers.empty()) {
        return Result::no_data_moved;
    }
    // Parts copy their submitted read as it was sent, before a called read
    // of the same batch fills it.
    std::vector<interfaces::ReadHolder> parts(assemblers.size());
    for (std::size_t i = 0; i < assemblers.size(); ++i) {
        if (assemblers[i]->sub_tag() != 0) {
            parts[i] = m_read_buffer->get_submitted_read_holder(assemblers[i]->read_tag())
                               ->copy_as_part(assemblers[i]->sub_tag());
        }
    }
    std::vector<interfaces::ReadHolder*> holders;
    holders.reserve(assemblers.size());
    for (std::size_t i = 0; i < assemblers.size(); ++i) {
        holders.push_back(store_called_read(*assemblers[i], assemblers[i]->sub_tag() != 0 ? &parts[i] : nullptr));
    }
    // The buffer hears of the batch once, after the last read is stored. For parts, the pointers
    // are those returned by add_temp_sub_read, not the local copies in `parts`.
    m_read_buffer->reads_retrieved(holders);
    return Result::data_moved;
}

// Handles one called read from a reply of its own. The caller tells the reasons for a null result
// apart by m_error_state and keep_alive().
interfaces::ReadHolder* ReadProcessingProtocol::process_read_message(RequestBrokerAdapter* request_broker,
                                                                     const tarpon_ipc::ReadBlockData* block,
                                                                     std::size_t frame_size) {
    if (block == nullptr) {
        m_error_state = {ConnectionError::invalid_response, "Failed to pull from server, called block missing."};
        return nullptr;
    }
    CalledReadAssembler assembler;
    FrameBudget budget(frame_size);
    switch (assemble_called_read(request_broker, *block, budget, assembler)) {
    case Gathered::read:
        break;
    case Gathered::lost_read:
        warn_dropped({block->read_tag()}, 1);
        return nullptr;
    case Gathered::stopped:
    case Gathered::failed:
        return nullptr;
    }
    if (assembler.sub_tag() == 0) {
        return store_called_read(assembler, nullptr);
    }
    // Copied once the blocks are gathered, so a refused read costs no copy. The lookup relies on
    // assemble_called_read having found the submitted read under this tag.
    interfaces::ReadHolder part =
            m_read_buffer->get_submitted_read_holder(assembler.read_tag())->copy_as_part(assembler.sub_tag());
    return store_called_read(assembler, &part);
}

// Checks in order of cost: the tag must belong to a submitted read, the sub-tag must be within the
// limit, and only then are blocks copied and further ones fetched. It writes to the assembler and
// m_error_state, not to the read's holder, so the caller can give up at any point.
ReadProcessingProtocol::Gathered ReadProcessingProtocol::assemble_called_read(RequestBrokerAdapter* request_broker,
                                                                              const tarpon_ipc::ReadBlockData& block,
                                                                              FrameBudget& budget,
                                                                              CalledReadAssembler& assembler) {
    const std::uint32_t read_tag = block.read_tag();
    if (m_read_buffer->get_submitted_read_holder(read_tag) == nullptr) {
        if (m_read_buffer->was_reported_lost(read_tag)) {
            // The caller already has it back, uncalled; the exchange goes on.
            return Gathered::lost_read;
        }
        m_error_state = {ConnectionError::bad_reply,
                         "Returned read does not belong to this client: " + std::to_string(read_tag)};
        write_trace("process_read_message", to_string(m_error_state));
        return Gathered::failed;
    }
    const std::uint32_t sub_tag = block.sub_tag();
    if (sub_tag >= MAX_PARTS_PER_READ) {
        // Refused before anything is copied: every part would hold the whole
        // submitted read again.
        ZAV_LOG_WARNING << "Refused read " << read_tag << ": the server returned sub-tag " << sub_tag
                        << ", beyond the " << MAX_PARTS_PER_READ << " parts a read may have.";
        m_error_state = {ConnectionError::invalid_response,
                         "Too many parts for read " + std::to_string(read_tag) + ": sub-tag " +
                                 std::to_string(sub_tag) + " is beyond the " + std::to_string(MAX_PARTS_PER_READ) +
                                 " parts a read may have."};
        write_trace("process_read_message", to_string(m_error_state));
        return Gathered::failed;
    }
    // Must come before the loop, which takes the number of blocks and the strand id from the
    // assembler.
    if (!assembler.start(block, budget, m_error_state)) {
        if (m_error_state.code == ConnectionError::failed) {
            write_trace("process_read_message", to_string(m_error_state));
        }
        return Gathered::failed;
    }
    // Counting starts at 1 because block 0 came with the first reply: a read of 3 blocks needs two
    // more requests, a read of 1 block none.
    for (std::uint64_t k = 1; k < assembler.num_blocks(); ++k) {
        // A server may claim any number of blocks and answer each at once: a
        // stop must still end the exchange. The read stays submitted, so it
        // comes back to the caller (or is sent again) like any read in flight.
        if (!keep_alive()) {
            return Gathered::stopped;
        }
        // The request names the read but no block number, so blocks have to be fetched one at a
        // time and appended in the order they arrive.
        ipc_tools::Message request(ipc_tools::GET_NEXT_CALLED_BLOCK, m_connection_id, read_tag, assembler.strand_id());
        ipc_tools::Message reply;
        if (!request_broker->send_request(request, reply)) {
            m_error_state = request_broker->error_state();
            return Gathered::failed;
        }
        if (reply.get_type() != ipc_tools::RETURN_NEXT_CALLED_BLOCK) {
            const std::string text = "Failed to get next block from server, invalid reply: " +
                                     ipc_tools::message_type_as_string(reply.get_type());
            write_trace("process_read_message", text);
            m_error_state = {ConnectionError::invalid_response, text};
            return Gathered::failed;
        }
        // Measured against this reply's own size, so a long read is not limited by how small its
        // first frame was.
        FrameBudget block_budget(reply.size());
        if (!assembler.append_next_block(*reply.get_message_data()->content_as_ReadBlockData(), block_budget,
                                         m_error_state)) {
            return Gathered::failed;
        }
    }
    // The final check over the gathered blocks; until it passes, the read does not count as usable
    // and the caller stores nothing.
    return assembler.finish(m_error_state) ? Gathered::read : Gathered::failed;
}

// Call this only after Gathered::read. A part is filled before it is handed to the read buffer,
// and callers go on with the returned pointer, since `part` refers to their own temporary copy.
interfaces::ReadHolder* ReadProcessingProtocol::store_called_read(CalledReadAssembler& assembler,
                                                                  interfaces::ReadHolder* part) {
    if (part == nullptr) {
        interfaces::ReadHolder* holder = m_read_buffer->get_submitted_read_holder(assembler.read_tag());
        assembler.apply_to(*holder);
        return holder;
    }
    assembler.apply_to(*part);
    return m_read_buffer->add_temp_sub_read(*part);
}

bool ReadProcessingProtocol::send_no_more_data(RequestBrokerAdapter* request_broker) {
    auto trace = create_trace("send_no_more_data");
    ipc_tools::Message request(ipc_tools::NO_MORE_DATA, m_connection_id, 0, std::string());
    ipc_tools::Message reply;
    if (!request_broker->send_request(request, reply)) {
        m_error_state = request_broker->error_state();
        return false;
    }
    // Set after the round trip succeeded, so a failed send leaves NO_MORE_DATA due.
    m_sent_no_more_data = true;
    return true;
}

void ReadProcessingProtocol::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    m_no_more_data = true;
    // Cleared on each call, so a repeated call makes the message due again even if it has been
    // sent on this connection.
    m_sent_no_more_data = false;
}

// Prepares for a new connection: nothing has been announced on it and no entry refused, so both
// records are reset, while m_no_more_data is kept. The id and the backoff have no lock, so this
// must not overlap a running process_reads.
void ReadProcessingProtocol::set_connection_id(std::string connection_id) {
    write_trace("set_connection_id", connection_id);
    m_connection_id = std::move(connection_id);
    m_sent_no_more_data = false;
    m_not_ready_backoff.reset();
}

void ReadProcessingProtocol::set_enable_moves(bool enable_moves) {
    write_trace("set_enable_moves", enable_moves ? "1" : "0");
    m_enable_moves = enable_moves;
}

// May be called from another thread while the exchange runs. The flag is not cleared again by this
// class, so a stopped object stays stopped. A worker that is sleeping or waiting for a reply is
// not woken; it sees the flag at its next keep_alive().
void ReadProcessingProtocol::stop() {
    auto trace = create_trace("stop");
    std::lock_guard<std::mutex> lock(m_stop_mutex);
    m_stop = true;
}

bool ReadProcessingProtocol::keep_alive() const {
    std::lock_guard<std::mutex> lock(m_stop_mutex);
    return !m_stop;
}

}  // namespace trellum
