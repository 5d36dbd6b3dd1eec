#pragma once

// The read buffer's own: every read in flight and every waiting read queued
// again alone when the connection id changes. Included by the buffer only.

#include "common/trace.h"
#include "trellum/read_buffer.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace trellum {

// Three steps, so that the block messages, which copy every sample again, are
// built without the mutex:
// - take (mutex held) gives the reads in flight back uncalled when one of
//   them has been found in flight too often, then queues every read again,
//   each in its own entry whose messages are still to come. Everything the
//   new queue needs is allocated before the first read moves, and the reads
//   then move with operations that cannot fail: when memory runs out, every
//   read is still where it was.
// - build (mutex released) writes each read's block messages under the new
//   id; a read whose messages cannot be written is marked. A stop ends it
//   between two blocks.
// - install (mutex held) puts the messages in place; a marked read leaves
//   the queue uncalled, and after a stop every requeued read does.
// No message of the requeued entries can leave in between: only the worker,
// which runs these steps, sends.
class ReadBuffer::Requeue {
public:
    explicit Requeue(ReadBuffer& buffer) : m_buffer(buffer) {}

    void take(common::diagnostics::tracing::Trace& trace);
    void build(const std::string& connection_id, const std::function<bool()>& stopped);
    void install();

    // The messages of the old entries; freed by the caller without the mutex.
    std::list<std::vector<ipc_tools::Message>>& old_messages() { return m_old_messages; }

private:
    struct Entry {
        std::uint64_t read_tag;
        std::uint64_t duration;
        const interfaces::ReadHolder* read;  // in its new entry (only the worker removes entries)
        std::vector<ipc_tools::Message> messages;
        std::string failure;  // empty when the messages can be sent
    };

    // Counts one more reconnection for every read in flight: false when one
    // of them has now been found in flight too often.
    bool count_reconnection();

    ReadBuffer& m_buffer;
    std::function<void(std::size_t)> m_observer;  // the buffer's, taken with the reads
    std::vector<Entry> m_entries;
    bool m_stopped{false};  // build ended at a stop
    std::list<std::vector<ipc_tools::Message>> m_old_messages;
};

}  // namespace trellum
