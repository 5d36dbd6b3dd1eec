#pragma once

// The read buffer: where the caller threads that hand reads over meet the
// worker thread that streams them to the server, for one run of the worker.
//
// A read handed in is in exactly one place at a time: with the caller, in an
// input-queue entry (with the wire messages prepared for it), among the
// submitted reads (sent, not yet back), among the parts of split reads, or on
// the output queue. Every read that enters comes back out on the output
// queue, called or uncalled, unless the buffer is destroyed first: reads of 99
// samples or fewer go straight out without being sent, reads the server
// reports lost and reads given up after repeated reconnections come back
// uncalled, and a read that cannot be taken stays with the caller.
//
// Caller threads: the intake calls, get_reads_out, the counters, report_state.
// The worker thread: next_read_messages, reads_submitted, the retrieval calls,
// clear_submitted_reads, set_connection_id. Only the worker removes input-queue
// entries, submitted reads and split parts, so the references and pointers it
// is handed stay valid without the mutex.

#include "common/state_context.h"
#include "common/trace.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"
#include "trellum/client_connection_state.h"
#include "trellum/lost_read_tags.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace mirel::utils::concurrency {
class Latch;
class Flag;
}  // namespace mirel::utils::concurrency

namespace trellum {

// The answer of an intake call.
enum class BufferQueueReadsResult : std::int32_t {
    queued = 0,        // every read was taken: queued for sending, or put on the output queue
    timeout = 1,       // the input queue stayed full for the whole wait; nothing was taken
    no_more_data = 2,  // the buffer accepts no reads (any more), or messages could not be built; nothing was taken
};

// Thrown by an intake call for a read the buffer refuses to take because it
// would lose a read: its tag is already queued or submitted (the server's
// called read could not be told apart), a list holds one tag twice, or the tag
// does not fit the 32 bits the wire carries. The
// read, or the whole list, stays with the caller; what() gives the reason.
class ReadRefusedError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class ReadBuffer : private common::diagnostics::tracing::TraceDomain<ReadBuffer>,
                   public common::diagnostics::state::StateProvider {
public:
    // Names the high-frequency trace domain of the metadata check.
    class MetadataValidationTrace : public common::diagnostics::tracing::TraceDomain<MetadataValidationTrace> {};

    // Empty queues, block size 256000, no room in the input queue (bound 0),
    // 10 reconnections allowed per read in flight, no connection id.
    ReadBuffer();
    // Stops intake, waits for the callers still inside an intake call to leave,
    // then destroys every read still held.
    ~ReadBuffer() override;

    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ReadBuffer(ReadBuffer&&) = delete;
    ReadBuffer& operator=(ReadBuffer&&) = delete;

    // Limits, set before the buffer is shared (no lock taken).
    // Most raw samples in one block message and in one batch. Throws
    // std::invalid_argument for 0.
    void set_block_size(std::size_t block_size);
    // Bound on the number of input-queue entries (not reads).
    void set_max_input_queue_size(std::size_t max_input_queue_size);
    // How many reconnections may find a read in flight before every read in
    // flight is given back uncalled.
    void set_max_read_failures(std::size_t max_read_failures);

    // --- Intake (caller threads) ---

    // Takes one read: a read of 99 samples or fewer goes straight to the output
    // queue (queued, whatever the queue or the buffer's state); a longer one is
    // queued alone in block messages, waiting at most `wait_ms` for room. The
    // read is moved out of `read` only when the answer is queued. Throws
    // ReadRefusedError for a tag already in the buffer, and the message
    // builder's errors for a read that cannot be written (no "duration",
    // missing keys or raw data, a duration beyond the raw samples); the read
    // then stays with the caller.
    BufferQueueReadsResult queue_read(interfaces::ReadHolder& read, std::uint64_t wait_ms);
    // queue_read, counting `on_lock` down (when not null) as soon as the call
    // holds the mutex and again when it returns; for tests that must know a
    // caller has reached the wait.
    BufferQueueReadsResult testable_queue_read(interfaces::ReadHolder& read, std::uint64_t wait_ms,
                                               mirel::utils::concurrency::Flag* on_lock);
    // Takes a list whole or not at all: short reads go to the output queue,
    // reads longer than the block size are queued alone, the others are packed
    // in list order into batches of at most block-size samples (a batch of one
    // read closed before the end is sent alone instead). Waits once, at most
    // `wait_ms`, for room for the first entry; one call may take the queue past
    // its bound. `reads` is empty when the answer is queued; on any other
    // answer, and when it throws (as queue_read, or ReadRefusedError for a tag
    // twice in the list), it holds again exactly the reads it held, in order.
    BufferQueueReadsResult queue_reads(interfaces::ReadList& reads, std::uint64_t wait_ms);

    // --- Intake in two steps (caller threads) ---
    // For a caller that must not hold others up while messages are built (the
    // Python module builds them without the interpreter lock): prepare_reads
    // does the costly half of an intake without the mutex, and commit_reads
    // only checks and moves the prepared reads into the queue.

    // How an intake sorts its reads (defined with the intake).
    struct IntakePlan;
    // Reads moved out of the caller's list, sorted, with their messages built.
    class PreparedIntake {
    public:
        PreparedIntake();
        ~PreparedIntake();
        PreparedIntake(const PreparedIntake&) = delete;
        PreparedIntake& operator=(const PreparedIntake&) = delete;

        // Moves the reads held, in their order, to the end of `reads`;
        // nothing is prepared afterwards.
        void give_back(interfaces::ReadList& reads);
        bool empty() const { return m_reads.empty(); }

    private:
        friend class ReadBuffer;
        interfaces::ReadList m_reads;
        std::unique_ptr<IntakePlan> m_plan;
        std::string m_connection_id;
        std::string m_repeated;
        bool m_alone = false;
    };

    // Moves `reads` into `prepared` (which must be empty) and builds their
    // messages under the current connection id: as queue_reads sorts them,
    // or with `alone` as queue_read takes a read (each read sent in block
    // messages of its own). queued when they are ready to commit;
    // no_more_data when a message cannot be built (the error state is set).
    // On that answer, and when it throws (as queue_reads), the reads are back
    // in `reads`, in order.
    BufferQueueReadsResult prepare_reads(interfaces::ReadList& reads, bool alone, PreparedIntake& prepared);
    // Takes the prepared reads as queue_reads would, without waiting for
    // room: queued (nothing is prepared afterwards), timeout while the input
    // queue is full, no_more_data once intake has stopped, and nothing when
    // the connection id changed since they were prepared (prepare them
    // again). Short reads prepared alone go out whatever the queue's state,
    // as with queue_read. Throws ReadRefusedError as queue_reads. On every
    // answer but queued, and when it throws, the reads stay prepared.
    std::optional<BufferQueueReadsResult> commit_reads(PreparedIntake& prepared);

    // Stops intake for good and wakes every caller waiting for room.
    void set_no_more_data();
    // Stores the error that ends the worker's processing loop; also stops
    // intake for good and wakes every waiting caller.
    void set_error_state(const ErrorState& error_state);
    // A copy of the stored error state ({no_error, ""} until one is set).
    ErrorState get_error_state() const;

    // Appends a read to the output queue.
    void put_read_on_output_queue(interfaces::ReadHolder& read);

    // The messages of a read or a batch under the current connection id (taken
    // under the mutex). Throw and come back unsendable as build_block_messages
    // and build_batch_message do.
    std::vector<ipc_tools::Message> create_read_messages(const interfaces::ReadHolder& read) const;
    ipc_tools::Message create_reads_message(const std::vector<interfaces::ReadHolder>& reads) const;

    // A diagnostic of barcode metadata, written only when the high-frequency
    // domain of MetadataValidationTrace is enabled; never changes a read.
    static void validate_and_trace_metadata(const interfaces::ReadHolder& read, const std::string& context);

    // --- Worker side ---

    // The messages of the front input-queue entry; valid until the worker
    // itself removes the entry. Contract: the input queue is not empty.
    std::vector<ipc_tools::Message>& next_read_messages();
    // The server accepted the front entry: its reads become submitted reads
    // and the entry leaves the input queue, which wakes callers waiting for
    // room. Contract: the input queue is not empty.
    void reads_submitted();
    // The submitted read under `read_tag`, or null. The worker fills it
    // without the mutex.
    interfaces::ReadHolder* get_submitted_read_holder(std::uint64_t read_tag);
    // Stores a part of a split read under (read tag, sub-tag) and returns the
    // stored part; when that pair is already stored, the stored part is
    // returned and `part` is left as it was.
    interfaces::ReadHolder* add_temp_sub_read(interfaces::ReadHolder& part);
    // A submitted read is complete: it goes to the output queue, followed by
    // its parts that completed before it. Throws std::out_of_range "map::at"
    // when no read is submitted under the tag.
    void read_retrieved(std::uint64_t read_tag);
    // A stored part is complete: it waits for its read while the read is
    // submitted and otherwise goes to the output queue at once. Nothing
    // happens when no part is stored under the pair.
    void sub_read_retrieved(std::uint64_t read_tag, std::uint64_t sub_tag);
    // The reads of a completed batch, in order: sub-tag 0 as read_retrieved,
    // others as sub_read_retrieved; one lock for all.
    void reads_retrieved(const std::vector<interfaces::ReadHolder*>& reads);
    // The server lost the submitted reads: each goes back on the output queue
    // uncalled (in read-tag order, each followed by its completed parts), and
    // its tag is remembered for the current connection.
    void clear_submitted_reads();
    // Whether a read under `read_tag` went back uncalled because the server
    // reported it lost on the current connection (the last 65,536 such tags).
    bool was_reported_lost(std::uint64_t read_tag) const;
    // The worker's run has ended: every read still queued or submitted goes
    // to the output queue uncalled (queued reads in queue order, then
    // submitted reads in read-tag order, each followed by its completed
    // parts, then any completed part still held); parts still being received
    // are dropped. Returns how many reads were handed back.
    std::size_t give_back_unfinished_reads();
    // Reads handed back without being called because the server lost them,
    // they were given up after repeated reconnections, they could not be
    // requeued or the run ended first (reads too short to send not counted).
    std::size_t num_reads_given_back_uncalled() const;
    // A (re)connection under a new id: every read in flight (read-tag order)
    // and then every queued read is queued again alone, in block messages under
    // the new id; once a read has been found in flight more than the allowed
    // number of times, every read in flight is given back uncalled instead.
    // The new messages are built without the mutex held, so callers handing
    // reads in meanwhile are not held up; nothing leaves under the old id.
    // `stopped` (when set) is asked before each block message is built: once
    // it answers true, no further message is built and every read requeued by
    // this call goes back uncalled instead, in the order it would have been
    // sent, each followed by its completed parts. A stop thus waits for one
    // block's copy at most, however much is in flight.
    void set_connection_id(std::string connection_id, const std::function<bool()>& stopped = {});
    // set_connection_id, running `while_building` (when set) on the calling
    // thread once, as the requeued reads' messages are about to be built; for
    // tests that must act while a reconnection rebuilds messages.
    void testable_set_connection_id(std::string connection_id, const std::function<void()>& while_building,
                                    const std::function<bool()>& stopped = {});
    // For tests that must act in the middle of a take-over: every later
    // set_connection_id runs `observer` on its own thread, without the mutex,
    // after each requeued read has its new messages, with how many have them
    // so far. Set while no set_connection_id runs.
    void set_take_over_observer(std::function<void(std::size_t)> observer);

    // --- Output and counters (caller threads) ---

    // Moves every finished read, in order, to the end of `reads`.
    void get_reads_out(interfaces::ReadList& reads);
    std::size_t num_queued_reads() const;             // reads (not entries) in the input queue
    std::size_t num_samples_in_queued_reads() const;  // sum of their durations
    std::size_t num_submitted_reads() const;
    std::size_t num_reads_out() const;
    // The input queue and the submitted reads are both empty.
    bool all_reads_processed() const;

    // "queue(in) <reads> samples <samples>, sent <submitted>, queue(out) <out>";
    // takes no lock (called with the mutex held).
    std::string queues_string() const;

    void report_state(common::diagnostics::state::StateLogger& logger) const override;

private:
    using Lock = std::unique_lock<std::mutex>;
    class GuardedSection;

    // The bounded wait for room in the input queue, in the guarded section:
    // nothing when the call may queue, otherwise its answer (traced on `trace`
    // when not null).
    std::optional<BufferQueueReadsResult> wait_for_room(Lock& lock, std::uint64_t wait_ms,
                                                        common::diagnostics::tracing::Trace* trace);
    std::string current_connection_id() const;

    // The steps of queue_reads. Sorts the list, in order, into short reads,
    // reads sent alone and batches; moves nothing.
    // With `alone`, every read that is sent goes in block messages of its own.
    IntakePlan plan_intake(interfaces::ReadList& reads, bool alone = false) const;
    // ReadRefusedError text when the plan sends two reads of one tag, else empty.
    static std::string repeated_tag(const IntakePlan& plan);
    // Builds every message of the plan under `connection_id`: null, or the
    // error text when one of them cannot be sent.
    const char* build_intake_messages(IntakePlan& plan, const std::string& connection_id) const;
    // Throws ReadRefusedError for a read of the plan whose tag is in flight.
    void refuse_tags_in_flight(const IntakePlan& plan) const;
    // Queues the reads sent alone, then the batches (mutex held).
    void queue_intake(interfaces::ReadList& reads, IntakePlan& plan);

    // ReadRefusedError text when `read_tag` is queued or submitted, else empty.
    std::string tag_conflict(std::uint64_t read_tag) const;
    void store_error_state(const ErrorState& error_state);

    void queue_read_impl(interfaces::ReadHolder& read, std::vector<ipc_tools::Message>& messages);
    // Moves the reads [first, last) of `from`, their nodes in order, to the output queue.
    void put_on_output_queue(interfaces::ReadList& from, interfaces::ReadList::iterator first,
                             interfaces::ReadList::iterator last);
    // Appends one input-queue entry: `messages`, and the reads at `positions`
    // moved (their nodes, in that order) out of `from`. `num_samples`: the sum
    // of the reads' durations, read once by the caller.
    void queue_entry(interfaces::ReadList& from, const std::vector<interfaces::ReadList::iterator>& positions,
                     std::vector<ipc_tools::Message>& messages, std::uint64_t num_samples);

    using SubmittedReads = std::map<std::uint64_t, interfaces::ReadHolder>;

    void read_retrieved_impl(std::uint64_t read_tag);
    void sub_read_retrieved_impl(std::uint64_t read_tag, std::uint64_t sub_tag);
    // Moves the completed parts waiting for `read_tag` to the output queue,
    // each leaving its place once it is on the queue.
    void release_retrieved_sub_reads(std::uint64_t read_tag);
    // A submitted read that will not be sent again leaves uncalled, followed
    // by its completed parts; returns the next submitted read. When memory
    // runs out the read is still submitted (or already out, never both).
    SubmittedReads::iterator give_back_submitted(SubmittedReads::iterator submitted, const std::string& context);

    // The requeue on a new connection id (read_buffer_requeue.h).
    class Requeue;

    mutable std::mutex m_queue_mutex;
    std::condition_variable m_input_queue_event;
    std::deque<interfaces::ReadList> m_queued_reads;
    SubmittedReads m_submitted_reads;
    std::map<std::uint64_t, std::uint32_t> m_resubmission_counts;
    std::map<std::pair<std::uint64_t, std::uint64_t>, interfaces::ReadHolder> m_temp_sub_reads;
    std::list<std::vector<ipc_tools::Message>> m_message_queue_in;
    std::list<interfaces::ReadHolder> m_reads_out;
    std::size_t m_num_queued_reads{0};
    std::size_t m_num_samples_in_queued_reads{0};
    std::size_t m_max_input_queue_size{0};
    std::size_t m_block_size{256000};
    std::size_t m_max_read_failures{10};
    std::string m_connection_id;
    bool m_no_more_data{false};
    ErrorState m_error_state;
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, interfaces::ReadHolder>> m_retrieved_sub_reads;
    std::size_t m_num_queue_read_waiting_threads{0};
    std::unique_ptr<mirel::utils::concurrency::Latch> m_queue_read_latch;
    // Tags of the reads in the input queue, so that a second read under a tag
    // already in flight is refused instead of replacing the first.
    std::unordered_set<std::uint64_t> m_queued_read_tags;
    std::size_t m_num_given_back_uncalled{0};
    LostReadTags m_lost_read_tags;
    std::function<void(std::size_t)> m_take_over_observer;
};

}  // namespace trellum
