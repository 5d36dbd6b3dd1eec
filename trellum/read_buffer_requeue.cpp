#include "trellum/read_buffer_requeue.h"

#include "common/contract.h"
#include "common/log.h"
#include "trellum/read_message_builder.h"

#include <deque>
#include <exception>
#include <unordered_set>
#include <utility>

namespace trellum {

using interfaces::ReadHolder;
using interfaces::ReadList;

namespace {

// Puts `read` into the blank holder `to` member by member. Unlike a move,
// which gives the source a fresh metadata map, it cannot fail.
void swap_into(ReadHolder& to, ReadHolder& read) noexcept {
    std::swap(to.read_tag, read.read_tag);
    std::swap(to.priority, read.priority);
    to.metadata.swap(read.metadata);
    to.datasets.swap(read.datasets);
    to.split_coordinator.swap(read.split_coordinator);
    std::swap(to.sub_tag, read.sub_tag);
    to.configuration.swap(read.configuration);
    to.event_recorder.swap(read.event_recorder);
}

// Never destroyed: the worker may still requeue while the process exits.
const std::string& CONTEXT_REQUEUED = *new std::string("Requeued read following successful (re)connection.");
const std::string& CONTEXT_SKIPPED = *new std::string("Read skipped due to repeated server failures.");
const std::string& CONTEXT_REBUILD_FAILED = *new std::string("Read could not be requeued, returned without being called.");
const std::string& CONTEXT_STOPPED =
        *new std::string("Client stopped while the read was requeued, returned without being called.");

}  // namespace

bool ReadBuffer::Requeue::count_reconnection() {
    ReadBuffer& buffer = m_buffer;
    // The counters are found (and made) first, and raised only once every
    // one exists: a count of 0 left behind by a failed allocation is no count.
    std::vector<std::uint32_t*> counts;
    counts.reserve(buffer.m_submitted_reads.size());
    bool requeue = true;
    for (const auto& submitted : buffer.m_submitted_reads) {
        const std::uint64_t read_tag = submitted.first;
        std::uint32_t& count = buffer.m_resubmission_counts[read_tag];
        counts.push_back(&count);
        if (count + 1 > buffer.m_max_read_failures) {
            requeue = false;
            buffer.write_hftrace("set_connection_id", [read_tag] {
                return "Max resubmission count exceeded for read tag " + std::to_string(read_tag);
            });
        }
    }
    if (!requeue) {
        return false;
    }
    for (std::uint32_t* count : counts) {
        ++*count;
    }
    return true;
}

void ReadBuffer::Requeue::take(common::diagnostics::tracing::Trace& trace) {
    ReadBuffer& buffer = m_buffer;
    m_observer = buffer.m_take_over_observer;
    if (count_reconnection()) {
        trace.message("resending " + std::to_string(buffer.m_submitted_reads.size()) + " reads previously sent");
    } else {
        trace.message("Skipping requeuing reads due to repeated server failures, total: " +
                      std::to_string(buffer.m_submitted_reads.size()));
        // One read at a time: a read not yet given back is still submitted.
        for (auto submitted = buffer.m_submitted_reads.begin(); submitted != buffer.m_submitted_reads.end();) {
            submitted = buffer.give_back_submitted(submitted, CONTEXT_SKIPPED);
        }
        buffer.m_resubmission_counts.clear();
    }

    // Everything that allocates, with every read still in place.
    const std::size_t in_flight = buffer.m_submitted_reads.size();
    const std::size_t total = in_flight + buffer.m_num_queued_reads;
    trace.message("requeuing reads, total: " + std::to_string(total));
    m_entries.reserve(total);
    std::unordered_set<std::uint64_t> tags;
    tags.reserve(total);
    std::uint64_t samples = 0;
    const auto note = [&](const ReadHolder& read) {
        validate_and_trace_metadata(read, CONTEXT_REQUEUED);
        const std::uint64_t duration = read.metadata.get<read_data::duration>();
        m_entries.push_back({read.read_tag, duration, nullptr, {}, {}});
        tags.insert(read.read_tag);
        samples += duration;
    };
    for (const auto& submitted : buffer.m_submitted_reads) {
        note(submitted.second);
    }
    for (const auto& entry : buffer.m_queued_reads) {
        for (const auto& read : entry) {
            note(read);
        }
    }
    ReadList nodes(in_flight);
    std::deque<ReadList> queue(total);
    std::list<std::vector<ipc_tools::Message>> messages(total);

    // Nothing below allocates or throws. Reads in flight come first, in
    // read-tag order, then the waiting reads in queue order.
    auto next_entry = queue.begin();
    auto entry = m_entries.begin();
    const auto place = [&](ReadList& from, ReadList::iterator read) {
        ReadList& to = *next_entry++;
        to.splice(to.end(), from, read);
        (entry++)->read = &to.front();
    };
    auto node = nodes.begin();
    for (auto& submitted : buffer.m_submitted_reads) {
        swap_into(*node, submitted.second);
        place(nodes, node++);
    }
    buffer.m_submitted_reads.clear();
    for (auto& old_entry : buffer.m_queued_reads) {
        while (!old_entry.empty()) {
            place(old_entry, old_entry.begin());
        }
    }
    buffer.m_queued_reads.swap(queue);
    m_old_messages.swap(buffer.m_message_queue_in);
    buffer.m_message_queue_in.swap(messages);
    buffer.m_queued_read_tags.swap(tags);
    buffer.m_num_queued_reads = total;
    buffer.m_num_samples_in_queued_reads = samples;
}

void ReadBuffer::Requeue::build(const std::string& connection_id, const std::function<bool()>& stopped) {
    std::size_t built = 0;
    for (auto& entry : m_entries) {
        try {
            auto messages =
                    build_block_messages_unless_stopped(*entry.read, m_buffer.m_block_size, connection_id, stopped);
            if (!messages) {
                // Nothing will be sent any more: the reads go back instead.
                m_stopped = true;
                return;
            }
            entry.messages = std::move(*messages);
            if (!all_sendable(entry.messages)) {
                entry.failure = "a message could not take its buffer over, possibly due to insufficient memory";
            }
        } catch (const std::exception& e) {
            entry.failure = e.what();
        }
        if (!entry.failure.empty()) {
            ZAV_LOG_WARNING << "Failed to construct IPC message(s) for requeued read " << entry.read_tag
                            << ", returning it without being called: " << entry.failure;
        }
        if (m_observer) {
            m_observer(++built);
        }
    }
}

void ReadBuffer::Requeue::install() {
    ReadBuffer& buffer = m_buffer;
    // The requeued reads are the first entries of the input queue, in order:
    // callers only append, and only the worker removes.
    auto entry = buffer.m_queued_reads.begin();
    auto messages = buffer.m_message_queue_in.begin();
    for (auto& built : m_entries) {
        CONTRACT_EXPECTS(entry != buffer.m_queued_reads.end() && &entry->front() == built.read,
                         "A requeued read left the input queue before its messages were built.");
        if (!m_stopped && built.failure.empty()) {
            *messages = std::move(built.messages);
            ++entry;
            ++messages;
            continue;
        }
        // Never queue a message that cannot be sent (and after a stop nothing
        // is sent): the read goes back uncalled (its node moves to the output
        // queue whole), followed by its completed parts, and the buffer goes
        // on with the others.
        validate_and_trace_metadata(entry->front(), m_stopped ? CONTEXT_STOPPED : CONTEXT_REBUILD_FAILED);
        buffer.m_num_samples_in_queued_reads -= built.duration;
        --buffer.m_num_queued_reads;
        buffer.m_queued_read_tags.erase(built.read_tag);
        buffer.m_reads_out.splice(buffer.m_reads_out.end(), *entry);
        ++buffer.m_num_given_back_uncalled;
        buffer.m_resubmission_counts.erase(built.read_tag);
        entry = buffer.m_queued_reads.erase(entry);
        messages = buffer.m_message_queue_in.erase(messages);
        buffer.release_retrieved_sub_reads(built.read_tag);
    }
}

}  // namespace trellum
