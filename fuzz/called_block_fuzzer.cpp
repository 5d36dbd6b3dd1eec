// A reply frame holding a called read, or a completed batch of them, goes
// through the assembler as the read exchange takes it in: the first block,
// further blocks (here the same block again), the final check and the write
// into a read. Whatever the frame holds, nothing is read outside it and what
// the read ends up holding stays within a small multiple of the frame's size,
// however its tables share offsets, whatever the alphabet or the block count.
//
// The same frame then goes through the read exchange itself, against a read
// buffer holding submitted reads, when each of its reads comes in one block
// (further blocks would need a server): sub-tags make parts, at most 31 of a
// read besides the read itself, each a copy of its read plus no more than the
// frame's budget, and every submitted read comes back exactly once.
#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "trellum/called_read_assembler.h"
#include "trellum/read_buffer.h"
#include "trellum/read_processing_protocol.h"
#include "trellum/request_broker_adapter.h"
#include "testing/test_reads.h"

#include <zmq.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <stdexcept>

namespace trellum {

struct ReadProcessingProtocolTestAccess {
    static void use_buffer(ReadProcessingProtocol& protocol, ReadBuffer* buffer) { protocol.m_read_buffer = buffer; }
};

}  // namespace trellum

namespace {

// Further blocks taken per read: enough to walk the append path, few enough
// that a claim of billions of blocks costs nothing here.
constexpr std::uint32_t MAX_FURTHER_BLOCKS = 3;

// What the assembler's budget lets one frame make.
std::uint64_t frame_allowance(std::size_t frame_size) {
    return static_cast<std::uint64_t>(frame_size) * 4 + 64 * 1024;
}

// Bytes the read holds in its datasets and in the texts a frame can make long.
std::uint64_t held_bytes(const interfaces::ReadHolder& read) {
    std::uint64_t total = 0;
    for (const auto& entry : read.datasets) {
        total += entry.second.count * std::max<std::uint64_t>(entry.second.element_size, 1);
    }
    for (const char* key : {"alignment_sam_record", "alignment_bed_lines", "base_mod_alphabet", "base_mod_long_names",
                            "base_mod_context"}) {
        if (read.metadata.exists(key)) {
            total += read.metadata.get_as_string(key).size();
        }
    }
    return total;
}

// Takes one called read in; adds what it holds to `held` and the budgets of
// its further blocks to `allowed`.
void assemble(const tarpon_ipc::ReadBlockData& block, trellum::FrameBudget& budget, std::size_t frame_size,
              std::uint64_t& held, std::uint64_t& allowed) {
    trellum::CalledReadAssembler assembler;
    trellum::ErrorState error;
    if (!assembler.start(block, budget, error)) {
        if (error.code == trellum::ConnectionError::no_error) {
            std::abort();
        }
        return;
    }
    const std::uint32_t further = std::min(std::max(assembler.num_blocks(), 1u) - 1, MAX_FURTHER_BLOCKS);
    for (std::uint32_t k = 0; k < further; ++k) {
        // The same block again, as if it were the next frame.
        trellum::FrameBudget block_budget(frame_size);
        allowed += frame_allowance(frame_size);
        if (!assembler.append_next_block(block, block_budget, error)) {
            return;
        }
    }
    if (!assembler.finish(error)) {
        return;
    }
    interfaces::ReadHolder read;
    assembler.apply_to(read);
    held += held_bytes(read);
    // The probabilities have one column per field of the alphabet.
    const auto probabilities = read.datasets.find(dataset::base_mod_probs);
    if (probabilities != read.datasets.end()) {
        const std::string alphabet = read.metadata.get_as_string("base_mod_alphabet");
        const auto columns = 1 + static_cast<std::uint64_t>(std::count(alphabet.begin(), alphabet.end(), ' '));
        if (probabilities->second.cols != columns) {
            std::abort();
        }
    }
}

// Submitted reads of tags 0 to 7, which a frame's blocks may name.
constexpr std::uint64_t NUM_SUBMITTED = 8;
constexpr std::uint64_t SUBMITTED_SAMPLES = 300;

// True when every read of the frame comes in one block.
bool single_blocks(const tarpon_ipc::MessageData& root) {
    if (const auto* block = root.content_as_ReadBlockData()) {
        return block->num_blocks() <= 1;
    }
    const auto* batch = root.content_as_ReadBatchData();
    if (batch == nullptr || batch->reads() == nullptr) {
        return true;
    }
    for (const auto* block : *batch->reads()) {
        if (block->num_blocks() > 1) {
            return false;
        }
    }
    return true;
}

void exchange(const ipc_tools::Message& reply, std::size_t frame_size) {
    trellum::ReadBuffer buffer;
    buffer.set_block_size(1000);
    buffer.set_max_input_queue_size(NUM_SUBMITTED);
    buffer.set_connection_id("fuzz");
    for (std::uint64_t tag = 0; tag < NUM_SUBMITTED; ++tag) {
        interfaces::ReadHolder read = trellum_testing::make_read(tag, SUBMITTED_SAMPLES);
        if (buffer.queue_read(read, 0) != trellum::BufferQueueReadsResult::queued) {
            std::abort();
        }
        buffer.reads_submitted();
    }
    // Never connected: no read of these frames asks for a further block.
    static trellum::RequestBrokerAdapter adapter;
    trellum::ReadProcessingProtocol protocol;
    protocol.set_connection_id("fuzz");
    trellum::ReadProcessingProtocolTestAccess::use_buffer(protocol, &buffer);
    try {
        protocol.take_in_called_reply(&adapter, reply);
    } catch (const std::exception&) {
        // The worker ends its run on any exception, as on a failure.
    }
    buffer.give_back_unfinished_reads();

    interfaces::ReadList out;
    buffer.get_reads_out(out);
    const std::uint64_t own_bytes = held_bytes(trellum_testing::make_read(0, SUBMITTED_SAMPLES));
    std::map<std::uint64_t, int> reads;
    std::map<std::uint64_t, int> parts;
    std::uint64_t beyond_copies = 0;
    for (const auto& read : out) {
        if (read.sub_tag == 0) {
            ++reads[read.read_tag];
            continue;
        }
        if (read.sub_tag >= trellum::ReadProcessingProtocol::MAX_PARTS_PER_READ) {
            std::abort();
        }
        ++parts[read.read_tag];
        const std::uint64_t held = held_bytes(read);
        beyond_copies += held > own_bytes ? held - own_bytes : 0;
    }
    if (reads.size() != NUM_SUBMITTED) {
        std::abort();
    }
    for (const auto& entry : reads) {
        if (entry.first >= NUM_SUBMITTED || entry.second != 1) {
            std::abort();
        }
    }
    for (const auto& entry : parts) {
        if (entry.second > static_cast<int>(trellum::ReadProcessingProtocol::MAX_PARTS_PER_READ) - 1) {
            std::abort();
        }
    }
    // The called reads (parts or not) of one frame share its budget.
    if (beyond_copies > frame_allowance(frame_size)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const ipc_tools::Message message{zmq::message_t(data, size)};
        if (message.empty()) {
            return 0;
        }
        const tarpon_ipc::MessageData* root = message.get_message_data();
        // One budget covers every read of the frame together.
        trellum::FrameBudget budget(size);
        std::uint64_t held = 0;
        std::uint64_t allowed = frame_allowance(size);
        if (const auto* block = root->content_as_ReadBlockData()) {
            assemble(*block, budget, size, held, allowed);
        } else if (const auto* batch = root->content_as_ReadBatchData()) {
            if (batch->reads() != nullptr) {
                for (const auto* block : *batch->reads()) {
                    assemble(*block, budget, size, held, allowed);
                }
            }
        }
        if (held > allowed) {
            std::abort();
        }
        if (single_blocks(*root)) {
            exchange(message, size);
        }
    } catch (const std::runtime_error&) {
        // Refused as unreadable.
    }
    return 0;
}
