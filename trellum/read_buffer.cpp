#include "trellum/read_buffer.h"

#include "common/contract.h"
#include "common/flag.h"
#include "common/latch.h"
#include "common/log.h"
#include "ipc_tools/fbbuilder_read_helper.h"
#include "trellum/read_buffer_requeue.h"
#include "trellum/read_message_builder.h"

#include <gsl/util>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

namespace trellum {

using interfaces::ReadHolder;
using interfaces::ReadList;

namespace {

// Reads shorter than this are not worth a round trip: they go straight to the
// output queue.
constexpr std::uint64_t MIN_SENT_DURATION = 100;

// Waits are capped so that the deadline cannot overflow the clock (about a
// century: "wait for ever" in practice).
constexpr std::uint64_t MAX_WAIT_MS = 100ull * 365 * 24 * 60 * 60 * 1000;

const char* const SINGLE_READ_BUILD_FAILED =
        "Failed to construct IPC message(s) for single read, possibly due to insufficient memory.";
const char* const READ_BUILD_FAILED =
        "Failed to construct IPC message(s) for read, possibly due to insufficient memory.";
const char* const BATCH_BUILD_FAILED =
        "Failed to construct IPC message for read(s), possibly due to insufficient memory.";

// Texts of the read events, never destroyed: the worker may still record
// events while the process exits.
const std::string& CONTEXT_QUEUED = *new std::string("Queuing read to be sent to the server.");
const std::string& CONTEXT_DIRECT = *new std::string("Read placed directly on output queue without sending to server.");
const std::string& CONTEXT_RETURNED = *new std::string("Read returned from server, placing on output queue.");
const std::string& CONTEXT_LOST = *new std::string("Read lost on the server, returned without being called.");
const std::string& CONTEXT_OUT = *new std::string("Read being returned from trellum.");
const std::string& CONTEXT_UNFINISHED = *new std::string("Read still unfinished when the run ended, returned without being called.");

// Shared by every buffer of the process.
std::atomic<std::int32_t> g_failed_validation_count{0};

std::uint64_t duration_of(const ReadHolder& read) {
    return read.metadata.get<read_data::duration>();
}

// A read of an intake list and its "duration".
struct ReadDuration {
    ReadList::iterator position;
    std::uint64_t duration;
};

// The "duration" of each read, in order, beside where the read lies in the
// list (so that the list is not walked again), with the metadata of
// neighbouring reads searched side by side.
std::vector<ReadDuration> durations_of(ReadList& reads) {
    static const std::string* const DURATION = new std::string(read_data::duration::name);  // never destroyed
    ipc_tools::MetadataKeySearch search(DURATION, 1);
    std::vector<ReadDuration> durations;
    durations.reserve(reads.size());
    for (auto next = reads.begin(); next != reads.end();) {
        const auto group = next;
        search.clear();
        for (; next != reads.end() && !search.full(); ++next) {
            search.add(next->metadata);
        }
        search.search();
        std::size_t index = 0;
        for (auto read = group; read != next; ++read, ++index) {
            const auto* entry = search.found(index, 0);
            const std::uint64_t* duration = entry != nullptr ? entry->get<std::uint64_t>() : nullptr;
            // Without one, the look-up throws the error a read alone gets.
            durations.push_back({read, duration != nullptr ? *duration : duration_of(*read)});
        }
    }
    return durations;
}

std::string sub_read_context(std::uint64_t sub_tag) {
    return "Sub read, with sub_tag: " + std::to_string(sub_tag) + ", returned from server, placing on output queue.";
}

std::string duplicate_tag_reason(std::uint64_t read_tag, const char* where) {
    return "Read tag " + std::to_string(read_tag) + " is already " + where +
           "; a read tag must be unique among the reads in flight.";
}

}  // namespace

// The stretch of an intake call that the destructor waits for: entered with
// the mutex held right after the no-more-data check, left on every path with
// the mutex held again, counting the destructor's latch down when it is set.
class ReadBuffer::GuardedSection {
public:
    GuardedSection(ReadBuffer& buffer, Lock& lock, common::diagnostics::tracing::Trace* trace)
            : m_buffer(buffer), m_lock(lock), m_trace(trace) {
        ++m_buffer.m_num_queue_read_waiting_threads;
    }
    GuardedSection(const GuardedSection&) = delete;
    GuardedSection& operator=(const GuardedSection&) = delete;

    ~GuardedSection() {
        if (!m_lock.owns_lock()) {
            m_lock.lock();
        }
        const std::size_t remaining = --m_buffer.m_num_queue_read_waiting_threads;
        if (m_buffer.m_queue_read_latch) {
            m_buffer.m_queue_read_latch->count_down();
            if (m_trace != nullptr) {
                m_trace->message([remaining] {
                    return "counted down latch. m_num_queue_read_waiting_threads: " + std::to_string(remaining);
                });
            }
        }
    }

private:
    ReadBuffer& m_buffer;
    Lock& m_lock;
    common::diagnostics::tracing::Trace* m_trace;
};

ReadBuffer::ReadBuffer() = default;

ReadBuffer::~ReadBuffer() {
    auto trace = create_trace("~ReadBuffer");
    {
        Lock lock(m_queue_mutex);
        m_no_more_data = true;
        trace.message("creating latch for thread count: " + std::to_string(m_num_queue_read_waiting_threads));
        m_queue_read_latch = std::make_unique<mirel::utils::concurrency::Latch>(m_num_queue_read_waiting_threads);
    }
    m_input_queue_event.notify_all();
    trace.message("notified m_input_queue_event");
    m_queue_read_latch->wait();
    trace.message("m_queue_read_latch zeroed");
    {
        // The last caller counted the latch down with the mutex held: let it
        // leave the mutex before the mutex goes.
        Lock lock(m_queue_mutex);
        trace.message("acquired queue mutex");
    }
}

void ReadBuffer::set_block_size(std::size_t block_size) {
    write_trace("set_block_size", std::to_string(block_size));
    if (block_size == 0) {
        // Reads are cut into blocks of this many samples: 0 would cut nothing.
        throw std::invalid_argument("The block size must be at least 1 sample.");
    }
    m_block_size = block_size;
}

void ReadBuffer::set_max_input_queue_size(std::size_t max_input_queue_size) {
    write_trace("set_max_input_queue_size", std::to_string(max_input_queue_size));
    m_max_input_queue_size = max_input_queue_size;
}

void ReadBuffer::set_max_read_failures(std::size_t max_read_failures) {
    write_trace("set_max_read_failures", std::to_string(max_read_failures));
    m_max_read_failures = max_read_failures;
}

// --- Intake ---

BufferQueueReadsResult ReadBuffer::queue_read(ReadHolder& read, std::uint64_t wait_ms) {
    auto trace = create_hftrace("queue_read");
    return testable_queue_read(read, wait_ms, nullptr);
}

BufferQueueReadsResult ReadBuffer::testable_queue_read(ReadHolder& read, std::uint64_t wait_ms,
                                                       mirel::utils::concurrency::Flag* on_lock) {
    auto trace = create_hftrace("testable_queue_read");
    // Whoever waits on the flag is released at the latest when the call returns.
    const auto signal_on_exit = gsl::finally([&trace, on_lock] {
        if (on_lock != nullptr) {
            on_lock->count_down();
            trace.message("on exit signalling wait_guaranteed_flag");
        }
    });

    if (duration_of(read) < MIN_SENT_DURATION) {
        put_read_on_output_queue(read);
        return BufferQueueReadsResult::queued;
    }

    // Built outside the mutex so that callers build in parallel; the id is
    // checked again when the read enters the queue.
    const std::string connection_id = current_connection_id();
    auto messages = build_block_messages(read, m_block_size, connection_id);
    if (!all_sendable(messages)) {
        set_error_state({ConnectionError::failed, SINGLE_READ_BUILD_FAILED});
        return BufferQueueReadsResult::no_more_data;
    }

    Lock lock(m_queue_mutex);
    trace.message("lock acquired");
    if (on_lock != nullptr) {
        on_lock->count_down();
        trace.message("signalled wait_guaranteed_flag");
    }
    if (m_no_more_data) {
        trace.message("exiting before wait (m_no_more_data)");
        return BufferQueueReadsResult::no_more_data;
    }
    GuardedSection guarded(*this, lock, &trace);
    if (const auto refused = wait_for_room(lock, wait_ms, &trace)) {
        return *refused;
    }
    const std::string conflict = tag_conflict(read.read_tag);
    if (!conflict.empty()) {
        throw ReadRefusedError(conflict);
    }
    if (connection_id != m_connection_id) {
        // A reconnection happened since the messages were built: a read sent
        // under the old id would be accepted for a connection nobody pulls from.
        messages = build_block_messages(read, m_block_size, m_connection_id);
        if (!all_sendable(messages)) {
            store_error_state({ConnectionError::failed, SINGLE_READ_BUILD_FAILED});
            return BufferQueueReadsResult::no_more_data;
        }
    }

    validate_and_trace_metadata(read, CONTEXT_QUEUED);
    queue_read_impl(read, messages);
    return BufferQueueReadsResult::queued;
}

// An intake list sorted into what goes where, with the messages built for it.
// The reads stay in their list nodes until the call is sure to take them;
// then the nodes move into the input queue whole, so nothing is moved or
// freed per read and a refused call leaves the list as it was.
struct ReadBuffer::IntakePlan {
    using Position = ReadList::iterator;
    struct Single {
        Position position;
        std::uint64_t duration;
        std::vector<ipc_tools::Message> messages;
    };
    struct Batch {
        std::vector<Position> positions;
        std::vector<const ReadHolder*> reads;
        std::vector<std::uint64_t> durations;
        std::uint64_t samples = 0;
        ipc_tools::Message message;
    };

    // Too short to send: straight to the output queue, in list order.
    std::vector<Position> short_reads;
    // Sent alone, in block messages.
    std::vector<Single> singles;
    std::vector<Batch> batches;

    // Sorts the next read of the list into its group. A read of at most
    // `block_size` samples joins the open batch while the batch's samples fit
    // in one block, and otherwise closes it and opens the next.
    void sort(Position position, std::uint64_t duration, std::uint64_t block_size, bool alone) {
        if (duration < MIN_SENT_DURATION) {
            short_reads.push_back(position);
        } else if (alone || duration > block_size) {
            singles.push_back({position, duration, {}});
        } else {
            if (m_open_batch.samples + duration > block_size) {
                close_open_batch();
            }
            m_open_batch.positions.push_back(position);
            m_open_batch.reads.push_back(&*position);
            m_open_batch.durations.push_back(duration);
            m_open_batch.samples += duration;
        }
    }

    // After the last read: the open batch is sent as it is, even with one read.
    void finish() {
        if (!m_open_batch.positions.empty()) {
            batches.push_back(std::move(m_open_batch));
        }
    }

private:
    // A batch of one read closed before the end is sent alone instead.
    void close_open_batch() {
        if (m_open_batch.positions.size() == 1) {
            singles.push_back({m_open_batch.positions.front(), m_open_batch.durations.front(), {}});
        } else if (!m_open_batch.positions.empty()) {
            batches.push_back(std::move(m_open_batch));
        }
        m_open_batch = Batch();
    }

    Batch m_open_batch;
};

BufferQueueReadsResult ReadBuffer::queue_reads(ReadList& reads, std::uint64_t wait_ms) {
    auto trace = create_hftrace("queue_reads");

    // Durations first, moving nothing: a read without "duration" throws with
    // the list as it was passed.
    IntakePlan plan = plan_intake(reads);
    const std::string repeated = repeated_tag(plan);

    // Built outside the mutex so that callers build in parallel; the id is
    // checked again when the reads enter the queue.
    const std::string connection_id = current_connection_id();
    if (const char* failure = build_intake_messages(plan, connection_id)) {
        set_error_state({ConnectionError::failed, failure});
        return BufferQueueReadsResult::no_more_data;
    }

    Lock lock(m_queue_mutex);
    if (m_no_more_data) {
        return BufferQueueReadsResult::no_more_data;
    }
    GuardedSection guarded(*this, lock, nullptr);
    if (const auto refused = wait_for_room(lock, wait_ms, nullptr)) {
        return *refused;
    }
    // Refused only once the call is sure to take the list otherwise.
    if (!repeated.empty()) {
        throw ReadRefusedError(repeated);
    }
    refuse_tags_in_flight(plan);
    if (connection_id != m_connection_id) {
        // A reconnection since the messages were built: the reads would go
        // out for a connection nobody pulls from.
        if (const char* failure = build_intake_messages(plan, m_connection_id)) {
            store_error_state({ConnectionError::failed, failure});
            return BufferQueueReadsResult::no_more_data;
        }
    }
    queue_intake(reads, plan);
    lock.unlock();

    for (const auto& position : plan.short_reads) {
        put_read_on_output_queue(*position);
    }
    reads.clear();
    return BufferQueueReadsResult::queued;
}

ReadBuffer::PreparedIntake::PreparedIntake() = default;

ReadBuffer::PreparedIntake::~PreparedIntake() = default;

void ReadBuffer::PreparedIntake::give_back(ReadList& reads) {
    reads.splice(reads.end(), m_reads);
    m_plan.reset();
}

BufferQueueReadsResult ReadBuffer::prepare_reads(ReadList& reads, bool alone, PreparedIntake& prepared) {
    auto trace = create_hftrace("prepare_reads");
    CONTRACT_EXPECTS(prepared.empty(), "prepare_reads needs an empty PreparedIntake");
    // The nodes move, and the plan's positions with them: nothing is copied.
    prepared.m_reads.splice(prepared.m_reads.end(), reads);
    try {
        prepared.m_alone = alone;
        prepared.m_plan.reset();
        if (alone && prepared.m_reads.size() == 1 && duration_of(prepared.m_reads.front()) < MIN_SENT_DURATION) {
            // A short read alone, the commonest pass of short reads: no plan.
            return BufferQueueReadsResult::queued;
        }
        prepared.m_plan = std::make_unique<IntakePlan>(plan_intake(prepared.m_reads, alone));
        prepared.m_repeated = alone ? std::string() : repeated_tag(*prepared.m_plan);
        if (prepared.m_plan->singles.empty() && prepared.m_plan->batches.empty()) {
            // Only short reads: nothing to build.
            return BufferQueueReadsResult::queued;
        }
        prepared.m_connection_id = current_connection_id();
        if (const char* failure = build_intake_messages(*prepared.m_plan, prepared.m_connection_id)) {
            set_error_state({ConnectionError::failed, alone ? SINGLE_READ_BUILD_FAILED : failure});
            prepared.give_back(reads);
            return BufferQueueReadsResult::no_more_data;
        }
    } catch (...) {
        prepared.give_back(reads);
        throw;
    }
    return BufferQueueReadsResult::queued;
}

std::optional<BufferQueueReadsResult> ReadBuffer::commit_reads(PreparedIntake& prepared) {
    auto trace = create_hftrace("commit_reads");
    CONTRACT_EXPECTS(prepared.m_plan != nullptr || prepared.m_alone, "commit_reads needs prepared reads");
    if (prepared.m_alone && (prepared.m_plan == nullptr || prepared.m_plan->singles.empty())) {
        // Too short to send, as queue_read takes them: out at once.
        put_on_output_queue(prepared.m_reads, prepared.m_reads.begin(), prepared.m_reads.end());
        prepared.m_plan.reset();
        return BufferQueueReadsResult::queued;
    }
    IntakePlan& plan = *prepared.m_plan;
    Lock lock(m_queue_mutex);
    if (m_no_more_data) {
        return BufferQueueReadsResult::no_more_data;
    }
    if (m_queued_reads.size() >= m_max_input_queue_size) {
        return BufferQueueReadsResult::timeout;
    }
    if (!prepared.m_repeated.empty()) {
        throw ReadRefusedError(prepared.m_repeated);
    }
    refuse_tags_in_flight(plan);
    const bool built = !plan.singles.empty() || !plan.batches.empty();
    if (built && prepared.m_connection_id != m_connection_id) {
        // A reconnection since the messages were built: the caller builds
        // them again, so that no one waits for that under the mutex.
        return std::nullopt;
    }
    queue_intake(prepared.m_reads, plan);
    lock.unlock();

    // As queue_reads puts them out.
    for (const auto& position : plan.short_reads) {
        put_read_on_output_queue(*position);
    }
    prepared.m_reads.clear();
    prepared.m_plan.reset();
    return BufferQueueReadsResult::queued;
}

ReadBuffer::IntakePlan ReadBuffer::plan_intake(ReadList& reads, bool alone) const {
    IntakePlan plan;
    if (alone) {
        // Mostly one read: not worth a search side by side.
        for (auto position = reads.begin(); position != reads.end(); ++position) {
            plan.sort(position, duration_of(*position), m_block_size, alone);
        }
    } else {
        for (const auto& [position, duration] : durations_of(reads)) {
            plan.sort(position, duration, m_block_size, alone);
        }
    }
    plan.finish();
    return plan;
}

std::string ReadBuffer::repeated_tag(const IntakePlan& plan) {
    // Two reads of one tag in flight at once cannot be told apart when they
    // come back. Short reads are never sent, so they may share a tag.
    std::size_t num_sent = plan.singles.size();
    for (const auto& batch : plan.batches) {
        num_sent += batch.reads.size();
    }
    std::vector<std::uint64_t> tags;
    tags.reserve(num_sent);
    for (const auto& single : plan.singles) {
        tags.push_back(single.position->read_tag);
    }
    for (const auto& batch : plan.batches) {
        for (const auto* read : batch.reads) {
            tags.push_back(read->read_tag);
        }
    }
    // Callers mostly number their reads in order: no need to sort then.
    if (!std::is_sorted(tags.begin(), tags.end())) {
        std::sort(tags.begin(), tags.end());
    }
    const auto twice = std::adjacent_find(tags.begin(), tags.end());
    if (twice == tags.end()) {
        return std::string();
    }
    return "Read tag " + std::to_string(*twice) +
           " appears twice in the list; a read tag must be unique among the reads in flight.";
}

const char* ReadBuffer::build_intake_messages(IntakePlan& plan, const std::string& connection_id) const {
    for (auto& single : plan.singles) {
        single.messages = build_block_messages(*single.position, m_block_size, connection_id);
        if (!all_sendable(single.messages)) {
            return READ_BUILD_FAILED;
        }
    }
    for (auto& batch : plan.batches) {
        batch.message = build_batch_message(batch.reads, batch.durations, connection_id);
        if (!is_sendable(batch.message)) {
            return BATCH_BUILD_FAILED;
        }
    }
    return nullptr;
}

void ReadBuffer::refuse_tags_in_flight(const IntakePlan& plan) const {
    auto refuse_if_in_flight = [this](std::uint64_t read_tag) {
        const std::string conflict = tag_conflict(read_tag);
        if (!conflict.empty()) {
            throw ReadRefusedError(conflict);
        }
    };
    for (const auto& single : plan.singles) {
        refuse_if_in_flight(single.position->read_tag);
    }
    for (const auto& batch : plan.batches) {
        for (const auto* read : batch.reads) {
            refuse_if_in_flight(read->read_tag);
        }
    }
}

void ReadBuffer::queue_intake(ReadList& reads, IntakePlan& plan) {
    for (auto& single : plan.singles) {
        validate_and_trace_metadata(*single.position, CONTEXT_QUEUED);
        queue_entry(reads, {single.position}, single.messages, single.duration);
    }
    for (auto& batch : plan.batches) {
        for (const auto* read : batch.reads) {
            validate_and_trace_metadata(*read, CONTEXT_QUEUED);
        }
        std::vector<ipc_tools::Message> messages;
        messages.push_back(std::move(batch.message));
        queue_entry(reads, batch.positions, messages, batch.samples);
    }
}

std::optional<BufferQueueReadsResult> ReadBuffer::wait_for_room(Lock& lock, std::uint64_t wait_ms,
                                                                common::diagnostics::tracing::Trace* trace) {
    auto refuse = [trace](BufferQueueReadsResult result, const char* message) {
        if (trace != nullptr) {
            trace->message(message);
        }
        return std::optional<BufferQueueReadsResult>(result);
    };
    if (m_queued_reads.size() < m_max_input_queue_size) {
        return std::nullopt;
    }
    const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(wait_ms, MAX_WAIT_MS));
    while (!m_no_more_data) {
        const bool timed_out = m_input_queue_event.wait_until(lock, deadline) == std::cv_status::timeout;
        if (m_queued_reads.size() < m_max_input_queue_size) {
            // Room, unless intake stopped meanwhile.
            return m_no_more_data ? refuse(BufferQueueReadsResult::no_more_data, "no more data") : std::nullopt;
        }
        if (timed_out) {
            return m_no_more_data ? refuse(BufferQueueReadsResult::no_more_data, "no more data")
                                  : refuse(BufferQueueReadsResult::timeout, "timeout");
        }
    }
    return refuse(BufferQueueReadsResult::no_more_data, "no more data");
}

std::string ReadBuffer::current_connection_id() const {
    Lock lock(m_queue_mutex);
    return m_connection_id;
}

std::string ReadBuffer::tag_conflict(std::uint64_t read_tag) const {
    // The wire carries tags in 32 bits: a larger tag would come back cut short,
    // as the tag of another read or of none.
    if (read_tag > std::numeric_limits<std::uint32_t>::max()) {
        return "Read tag " + std::to_string(read_tag) + " does not fit the 32 bits the server carries back.";
    }
    if (m_queued_read_tags.count(read_tag) != 0) {
        return duplicate_tag_reason(read_tag, "queued");
    }
    if (m_submitted_reads.count(read_tag) != 0) {
        return duplicate_tag_reason(read_tag, "submitted to the server");
    }
    return std::string();
}

void ReadBuffer::queue_read_impl(ReadHolder& read, std::vector<ipc_tools::Message>& messages) {
    const std::uint64_t duration = duration_of(read);
    ReadList entry;
    entry.push_back(std::move(read));
    try {
        queue_entry(entry, {entry.begin()}, messages, duration);
    } catch (...) {
        if (!entry.empty()) {
            read = std::move(entry.front());
        }
        throw;
    }
}

void ReadBuffer::queue_entry(ReadList& from, const std::vector<ReadList::iterator>& positions,
                             std::vector<ipc_tools::Message>& messages, std::uint64_t num_samples) {
    // The entry is in place before the reads move into it, so that no failure
    // can leave a read in neither list.
    m_queued_reads.emplace_back();
    try {
        m_message_queue_in.push_back(std::move(messages));
    } catch (...) {
        m_queued_reads.pop_back();
        throw;
    }
    ReadList& entry = m_queued_reads.back();
    for (const auto& position : positions) {
        entry.splice(entry.end(), from, position);
    }
    m_num_samples_in_queued_reads += num_samples;
    m_num_queued_reads += positions.size();
    for (const auto& read : entry) {
        m_queued_read_tags.insert(read.read_tag);
    }
    write_hftrace("queue_entry", [this] { return queues_string(); });
}

void ReadBuffer::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    {
        Lock lock(m_queue_mutex);
        m_no_more_data = true;
    }
    m_input_queue_event.notify_all();
}

void ReadBuffer::set_error_state(const ErrorState& error_state) {
    auto trace = create_trace("set_error_state");
    {
        Lock lock(m_queue_mutex);
        store_error_state(error_state);
    }
    m_input_queue_event.notify_all();
}

void ReadBuffer::store_error_state(const ErrorState& error_state) {
    m_no_more_data = true;
    m_error_state = error_state;
    // Callers may hold the mutex: waking waiters now only makes them wait for it.
    m_input_queue_event.notify_all();
}

ErrorState ReadBuffer::get_error_state() const {
    Lock lock(m_queue_mutex);
    return m_error_state;
}

void ReadBuffer::put_read_on_output_queue(ReadHolder& read) {
    validate_and_trace_metadata(read, CONTEXT_DIRECT);
    Lock lock(m_queue_mutex);
    m_reads_out.push_back(std::move(read));
    write_hftrace("put_read_on_output_queue", [this] { return queues_string(); });
}

void ReadBuffer::put_on_output_queue(ReadList& from, ReadList::iterator first, ReadList::iterator last) {
    for (auto read = first; read != last; ++read) {
        validate_and_trace_metadata(*read, CONTEXT_DIRECT);
    }
    Lock lock(m_queue_mutex);
    m_reads_out.splice(m_reads_out.end(), from, first, last);
    write_hftrace("put_read_on_output_queue", [this] { return queues_string(); });
}

std::vector<ipc_tools::Message> ReadBuffer::create_read_messages(const ReadHolder& read) const {
    return build_block_messages(read, m_block_size, current_connection_id());
}

ipc_tools::Message ReadBuffer::create_reads_message(const std::vector<ReadHolder>& reads) const {
    return build_batch_message(reads, current_connection_id());
}

void ReadBuffer::validate_and_trace_metadata(const ReadHolder& read, const std::string& context) {
    const auto trace_context = MetadataValidationTrace::get_hftrace_context();
    if (!trace_context->is_active()) {
        return;
    }
    static const char* const BARCODE_KEYS[] = {
            "barcode_arrangement",        "barcode_kit",        "barcode_variant",
            "barcode_score",              "barcode_front_score", "barcode_front_begin_index",
            "barcode_rear_score",         "barcode_rear_end_index",
    };
    const auto& metadata = read.metadata;
    const bool present = metadata.exists(BARCODE_KEYS[0]);
    const auto differing = std::find_if(std::begin(BARCODE_KEYS), std::end(BARCODE_KEYS),
                                        [&](const char* key) { return metadata.exists(key) != present; });
    if (differing == std::end(BARCODE_KEYS)) {
        return;
    }
    const std::int32_t count = ++g_failed_validation_count;

    std::ostringstream text;
    text << context;
    if (present) {
        text << " Missing metadata key, barcode_arrangement is present but " << *differing << " is missing.";
    } else {
        text << " Unexpected metadata key, barcode_arrangement is missing but " << *differing << " is present.";
    }
    std::string* read_id = nullptr;
    text << " Read ID: "
         << (metadata.extract("read_id", read_id) && read_id != nullptr ? *read_id : std::string("unknown"));
    text << ", Read tag: " << read.read_tag << ", failed validation count: " << count;
    trace_context->write_message("validate_and_trace_metadata", text.str());
}

// --- Worker side ---

std::vector<ipc_tools::Message>& ReadBuffer::next_read_messages() {
    Lock lock(m_queue_mutex);
    CONTRACT_EXPECTS(!m_message_queue_in.empty(), "next_read_messages requires a queued read");
    // Every entry carries at least one message, except a requeued one while a
    // reconnection builds its messages.
    CONTRACT_EXPECTS(!m_message_queue_in.front().empty(), "next_read_messages during a reconnection");
    return m_message_queue_in.front();
}

void ReadBuffer::reads_submitted() {
    {
        Lock lock(m_queue_mutex);
        CONTRACT_EXPECTS(!m_queued_reads.empty(), "reads_submitted requires a queued read");
        for (auto& read : m_queued_reads.front()) {
            const std::uint64_t read_tag = read.read_tag;
            m_num_samples_in_queued_reads -= duration_of(read);
            m_queued_read_tags.erase(read_tag);
            // Intake refuses a tag already in flight, so nothing is replaced here.
            const bool inserted = m_submitted_reads.emplace(read_tag, std::move(read)).second;
            CONTRACT_EXPECTS(inserted, "A read tag was submitted twice: " + std::to_string(read_tag));
            --m_num_queued_reads;
        }
        m_queued_reads.pop_front();
        m_message_queue_in.pop_front();
        write_hftrace("reads_submitted", [this] { return queues_string(); });
    }
    m_input_queue_event.notify_all();
}

ReadHolder* ReadBuffer::get_submitted_read_holder(std::uint64_t read_tag) {
    Lock lock(m_queue_mutex);
    const auto found = m_submitted_reads.find(read_tag);
    return found == m_submitted_reads.end() ? nullptr : &found->second;
}

ReadHolder* ReadBuffer::add_temp_sub_read(ReadHolder& part) {
    Lock lock(m_queue_mutex);
    const auto key = std::make_pair(part.read_tag, part.sub_tag);
    const auto found = m_temp_sub_reads.find(key);
    if (found != m_temp_sub_reads.end()) {
        return &found->second;
    }
    return &m_temp_sub_reads.emplace(key, std::move(part)).first->second;
}

void ReadBuffer::read_retrieved(std::uint64_t read_tag) {
    Lock lock(m_queue_mutex);
    read_retrieved_impl(read_tag);
}

void ReadBuffer::sub_read_retrieved(std::uint64_t read_tag, std::uint64_t sub_tag) {
    Lock lock(m_queue_mutex);
    sub_read_retrieved_impl(read_tag, sub_tag);
}

void ReadBuffer::reads_retrieved(const std::vector<ReadHolder*>& reads) {
    Lock lock(m_queue_mutex);
    for (const ReadHolder* read : reads) {
        if (read->sub_tag == 0) {
            read_retrieved_impl(read->read_tag);
        } else {
            sub_read_retrieved_impl(read->read_tag, read->sub_tag);
        }
    }
}

void ReadBuffer::read_retrieved_impl(std::uint64_t read_tag) {
    const auto found = m_submitted_reads.find(read_tag);
    if (found == m_submitted_reads.end()) {
        throw std::out_of_range("map::at");
    }
    m_reads_out.push_back(std::move(found->second));
    validate_and_trace_metadata(m_reads_out.back(), CONTEXT_RETURNED);
    m_submitted_reads.erase(found);
    // The read has left: its count would only grow the map over a long run.
    m_resubmission_counts.erase(read_tag);
    release_retrieved_sub_reads(read_tag);
    write_hftrace("read_retrieved_impl", [this] { return queues_string(); });
}

void ReadBuffer::sub_read_retrieved_impl(std::uint64_t read_tag, std::uint64_t sub_tag) {
    const auto found = m_temp_sub_reads.find(std::make_pair(read_tag, sub_tag));
    if (found == m_temp_sub_reads.end()) {
        return;
    }
    validate_and_trace_metadata(found->second, sub_read_context(sub_tag));
    if (m_submitted_reads.count(read_tag) != 0) {
        // Waits for its read, which brings it out.
        m_retrieved_sub_reads[read_tag][sub_tag] = std::move(found->second);
    } else {
        // Its read has already left: nothing would ever bring the part out.
        m_reads_out.push_back(std::move(found->second));
    }
    m_temp_sub_reads.erase(found);
}

void ReadBuffer::release_retrieved_sub_reads(std::uint64_t read_tag) {
    const auto parts = m_retrieved_sub_reads.find(read_tag);
    if (parts == m_retrieved_sub_reads.end()) {
        return;
    }
    // Each part leaves its place as soon as it is on the output queue, so
    // that running out of memory midway cannot hand a part out twice.
    auto& waiting = parts->second;
    while (!waiting.empty()) {
        const auto part = waiting.begin();
        m_reads_out.push_back(std::move(part->second));
        waiting.erase(part);
    }
    m_retrieved_sub_reads.erase(parts);
}

ReadBuffer::SubmittedReads::iterator ReadBuffer::give_back_submitted(SubmittedReads::iterator submitted,
                                                                     const std::string& context) {
    const std::uint64_t read_tag = submitted->first;
    validate_and_trace_metadata(submitted->second, context);
    // push_back changes nothing when it cannot allocate.
    m_reads_out.push_back(std::move(submitted->second));
    const auto next = m_submitted_reads.erase(submitted);
    ++m_num_given_back_uncalled;
    m_resubmission_counts.erase(read_tag);
    release_retrieved_sub_reads(read_tag);
    return next;
}

void ReadBuffer::clear_submitted_reads() {
    auto trace = create_trace("clear_submitted_reads");
    Lock lock(m_queue_mutex);
    // The server has lost them: hand them back uncalled rather than drop them.
    // Their tags are kept a while: a late return of one is then told apart
    // from a read that was never this client's.
    const std::size_t count = m_submitted_reads.size();
    for (auto submitted = m_submitted_reads.begin(); submitted != m_submitted_reads.end();) {
        const std::uint64_t read_tag = submitted->first;
        m_lost_read_tags.remember(m_connection_id, read_tag);
        // Parts still being received will not be completed.
        const auto first = m_temp_sub_reads.lower_bound(std::make_pair(read_tag, std::uint64_t{0}));
        auto last = first;
        while (last != m_temp_sub_reads.end() && last->first.first == read_tag) {
            ++last;
        }
        m_temp_sub_reads.erase(first, last);
        submitted = give_back_submitted(submitted, CONTEXT_LOST);
    }
    trace.message("returned uncalled: " + std::to_string(count));
}

bool ReadBuffer::was_reported_lost(std::uint64_t read_tag) const {
    Lock lock(m_queue_mutex);
    return m_lost_read_tags.contains(m_connection_id, read_tag);
}

std::size_t ReadBuffer::give_back_unfinished_reads() {
    auto trace = create_trace("give_back_unfinished_reads");
    // Declared before the lock, so that they are freed after it is released.
    std::list<std::vector<ipc_tools::Message>> dropped_messages;
    Lock lock(m_queue_mutex);
    const std::size_t count = m_num_queued_reads + m_submitted_reads.size();
    // Queued reads move to the output queue in their own list nodes: nothing
    // is allocated for them.
    for (auto& entry : m_queued_reads) {
        while (!entry.empty()) {
            const std::uint64_t read_tag = entry.front().read_tag;
            validate_and_trace_metadata(entry.front(), CONTEXT_UNFINISHED);
            m_reads_out.splice(m_reads_out.end(), entry, entry.begin());
            ++m_num_given_back_uncalled;
            m_resubmission_counts.erase(read_tag);
            release_retrieved_sub_reads(read_tag);
        }
    }
    m_queued_reads.clear();
    dropped_messages.splice(dropped_messages.end(), m_message_queue_in);
    m_queued_read_tags.clear();
    m_num_queued_reads = 0;
    m_num_samples_in_queued_reads = 0;
    for (auto submitted = m_submitted_reads.begin(); submitted != m_submitted_reads.end();) {
        submitted = give_back_submitted(submitted, CONTEXT_UNFINISHED);
    }
    // Completed parts whose read left while memory ran out are still here.
    while (!m_retrieved_sub_reads.empty()) {
        release_retrieved_sub_reads(m_retrieved_sub_reads.begin()->first);
    }
    m_temp_sub_reads.clear();
    trace.message("returned uncalled: " + std::to_string(count));
    lock.unlock();
    m_input_queue_event.notify_all();
    return count;
}

std::size_t ReadBuffer::num_reads_given_back_uncalled() const {
    Lock lock(m_queue_mutex);
    return m_num_given_back_uncalled;
}

void ReadBuffer::set_connection_id(std::string connection_id, const std::function<bool()>& stopped) {
    testable_set_connection_id(std::move(connection_id), {}, stopped);
}

void ReadBuffer::set_take_over_observer(std::function<void(std::size_t)> observer) {
    Lock lock(m_queue_mutex);
    m_take_over_observer = std::move(observer);
}

void ReadBuffer::testable_set_connection_id(std::string connection_id, const std::function<void()>& while_building,
                                            const std::function<bool()>& stopped) {
    common::diagnostics::tracing::Trace trace(get_trace_context(), "set_connection_id", true);
    trace.message(connection_id);

    // Every read in flight or waiting is queued again at once, in its own
    // entry, so that the counters, all_reads_processed and the refusal of tags
    // in flight see it throughout; whatever a caller queues from now on is
    // checked against the new id. Its new messages are built after the mutex
    // is released: copying every queued sample again must not stall callers.
    Requeue requeue(*this);
    std::string new_id;
    {
        Lock lock(m_queue_mutex);
        m_connection_id = std::move(connection_id);
        new_id = m_connection_id;
        requeue.take(trace);
    }
    // The old messages are freed outside the mutex too, before the new ones
    // take their room.
    requeue.old_messages().clear();

    if (while_building) {
        while_building();
    }
    requeue.build(new_id, stopped);

    Lock lock(m_queue_mutex);
    CONTRACT_EXPECTS(m_connection_id == new_id, "Only the worker changes the connection id, one change at a time.");
    requeue.install();
    trace.message(queues_string());
}

// --- Output and counters ---

void ReadBuffer::get_reads_out(ReadList& reads) {
    Lock lock(m_queue_mutex);
    if (m_reads_out.empty()) {
        return;
    }
    for (const auto& read : m_reads_out) {
        validate_and_trace_metadata(read, CONTEXT_OUT);
    }
    write_hftrace("get_reads_out", [this] { return "Completed: " + std::to_string(m_reads_out.size()); });
    reads.splice(reads.end(), m_reads_out);
}

std::size_t ReadBuffer::num_queued_reads() const {
    Lock lock(m_queue_mutex);
    return m_num_queued_reads;
}

std::size_t ReadBuffer::num_samples_in_queued_reads() const {
    Lock lock(m_queue_mutex);
    return m_num_samples_in_queued_reads;
}

std::size_t ReadBuffer::num_submitted_reads() const {
    Lock lock(m_queue_mutex);
    return m_submitted_reads.size();
}

std::size_t ReadBuffer::num_reads_out() const {
    Lock lock(m_queue_mutex);
    return m_reads_out.size();
}

bool ReadBuffer::all_reads_processed() const {
    Lock lock(m_queue_mutex);
    return m_queued_reads.empty() && m_submitted_reads.empty();
}

std::string ReadBuffer::queues_string() const {
    return "queue(in) " + std::to_string(m_num_queued_reads) + " samples " +
           std::to_string(m_num_samples_in_queued_reads) + ", sent " + std::to_string(m_submitted_reads.size()) +
           ", queue(out) " + std::to_string(m_reads_out.size());
}

void ReadBuffer::report_state(common::diagnostics::state::StateLogger& logger) const {
    Lock lock(m_queue_mutex);
    logger.log("m_queued_reads (awaiting pushing to server)", static_cast<unsigned long>(m_num_queued_reads));
    logger.log("m_num_samples_in_queued_reads", static_cast<unsigned long>(m_num_samples_in_queued_reads));
    logger.log("m_message_queue_in (awaiting sending to server)",
               static_cast<unsigned long>(m_message_queue_in.size()));
    logger.log("m_submitted_reads (pushed to server not yet pulled)",
               static_cast<unsigned long>(m_submitted_reads.size()));
    logger.log("m_reads_out (output queue of reads from server)", static_cast<unsigned long>(m_reads_out.size()));
    logger.log("m_max_input_queue_size", static_cast<unsigned long>(m_max_input_queue_size));
    logger.log("m_block_size ", static_cast<unsigned long>(m_block_size));
    logger.log("m_connection_id ", m_connection_id);
}

}  // namespace trellum
