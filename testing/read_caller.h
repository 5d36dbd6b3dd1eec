#pragma once

// The read-calling half of the stand-in basecall server: per connection it
// reassembles the raw blocks and batches a client passes, calls every read
// deterministically from its samples, and answers GET_FIRST_CALLED_BLOCK and
// GET_NEXT_CALLED_BLOCK with called blocks, completed batches or NONE_PENDING.
// Pure logic without sockets or threads: the server's session layer feeds it
// the requests it decided to accept and sends the replies it builds.
//
// Test infrastructure: not part of libtrellum.

#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarpon_ipc {
struct MessageData;
struct ReadBlockData;
struct ReadBatchData;
}  // namespace tarpon_ipc

namespace trellum_testing {

// What one read costs a session while it holds it, by the session's own count:
// its samples as they came (two bytes each; its called form is smaller) and a
// share for what every called read carries whatever its length (metadata,
// bookkeeping), so that many short reads count as well as a few long ones.
constexpr std::uint64_t HELD_BYTES_PER_SAMPLE = 2;
constexpr std::uint64_t HELD_BYTES_PER_READ = 4096;
// A connection's bound: some thirty reads of the engine's largest message
// (256000 samples), or some two thousand reads of 2000 samples: enough to
// keep a client's stream going (one that passes batches faster than it
// fetches their reads meets it and waits), small enough that a few hundred
// vanished clients fit a test machine.
constexpr std::uint64_t DEFAULT_MAX_HELD_BYTES = std::uint64_t{16} << 20;

// What the server was loaded with and how it behaves; may be changed between
// requests (hold_reads, lose_reads and the block sizes take effect at once).
struct CallingOptions {
    // Send move tables even when GET_FIRST_CALLED_BLOCK does not ask for them
    // (value 1 asks; the server always computes them).
    bool moves = false;
    // A configuration with modified bases: probabilities for MODBASE_ALPHABET.
    bool modified_bases = false;
    // An alignment index is loaded: every read aligns to the stand-in genome.
    bool alignment = false;
    // A BED file is loaded too: each alignment has one BED hit and line.
    bool bed = false;
    // Barcoding results under this kit; empty: no barcoding.
    std::string barcode_kit;
    // Poly-tail estimates (and a strand orientation of + or -).
    bool poly_tail = false;
    // Each read long enough is split into this many parts (sub-tags 1..n)
    // after its own first segment (sub-tag 0); the parts are sent first.
    std::uint32_t split_parts = 0;
    // Reads of the same channel and run are paired in arrival order: both
    // become duplex parents and the second gets a duplex part. A read waits
    // for its partner until no_more_data().
    bool duplex = false;
    // Called reads stay on the server: GET_FIRST_CALLED_BLOCK gets NONE_PENDING 0.
    bool hold_reads = false;
    // While a connection holds this much (held_bytes()), the first message of
    // a read or a batch gets NOT_READY: the client offers it again later. A
    // later block of a read begun is always taken. 0: no bound, reads are
    // held for ever.
    std::uint64_t max_held_bytes = DEFAULT_MAX_HELD_BYTES;
    // Reads are dropped when called; the next GET_FIRST_CALLED_BLOCK gets
    // NONE_PENDING 1.
    bool lose_reads = false;
    // Up to this many called reads that fit one block go back together in a
    // RETURN_COMPLETED_BATCH; 1 or 0: one RETURN_FIRST_CALLED_BLOCK each.
    std::uint32_t reads_per_completed_batch = 1;
    // Bases per called block; a longer read goes in several blocks. 0: one block.
    std::uint32_t called_block_bases = 0;
    // Samples per base-call step (the model stride); 0 is treated as 1.
    std::uint32_t model_stride = 5;
    std::string model_version_id = "stand_in_model@v1";
};

// The modified-base configuration the stand-in reports.
extern const char* const MODBASE_ALPHABET;     // "A C m G T": five probability columns
extern const char* const MODBASE_LONG_NAMES;   // "5mC"
extern const char* const MODBASE_CONTEXT;      // "_:XG:_:_"
extern const char* const MODBASE_MODEL_VERSION_ID;
// Genome names and header of the stand-in alignment index.
extern const char* const STAND_IN_GENOME_PREFIX;  // "stand_in_chr"
constexpr std::uint32_t STAND_IN_GENOME_COUNT = 3;
constexpr std::int32_t STAND_IN_GENOME_LENGTH = 1000000;
// The SAM header (@SQ lines) of the stand-in index, each line ending in "\n".
std::string stand_in_index_header();

// A read as the client passed it: the metadata fields its block carries.
struct IncomingRead {
    std::uint32_t read_tag = 0;
    std::uint32_t sub_tag = 0;
    std::string read_id;
    std::string strand_id;
    std::uint32_t duration = 0;
    float daq_offset = 0;
    float daq_scaling = 0;
    float sampling_rate = 0;
    std::uint64_t start_time = 0;
    std::uint64_t num_veltor_events = 0;
    bool has_duplex_pairing = false;
    std::int32_t channel = 0;
    std::uint32_t mux = 0;
    std::string run_id;
    std::optional<std::string> sequencing_kit;
    std::optional<std::string> flow_cell_product_code;
    std::optional<std::string> end_reason;
    std::int32_t split_point = 0;
    std::uint32_t num_blocks = 0;
    // The samples of a read that came in several blocks; a read of one block
    // is called straight from its message and leaves this empty.
    std::vector<std::int16_t> samples;
};

// Everything of a block but its samples.
IncomingRead incoming_read_fields(const tarpon_ipc::ReadBlockData& block);

// Calls one read: the reads the server returns for it, in sending order (its
// parts, a duplex part, then the read itself with sub-tag 0). Each is a holder
// with read_tag and sub_tag set, the called values under the metadata keys a
// client rebuilds (strand_id, duration, sequence_length, mean_qscore,
// model_stride, trimmed_samples, strand_orientation as "+", "-" or "?",
// split_point (-1 for a read that was not split), scaling_*, barcode_*,
// poly_tail_*, base_mod_*, alignment_sam_record, alignment_bed_lines, ...)
// and the datasets sequence, qstring, movement, base_mod_probs (rows x 5) and
// align_results. Deterministic: the same samples and options give the same
// reads. Reads only a prefix of each segment of the samples.
std::vector<interfaces::ReadHolder> call_read(const IncomingRead& read, const std::int16_t* samples,
                                              std::size_t num_samples, const CallingOptions& options);

// Malformed called replies, one per check a client must make before it uses
// a called block.
enum class CalledBlockFault {
    none,
    unknown_tag,                      // read_tag of no outstanding read
    duplicate_in_batch,               // (tag, sub-tag) twice in one completed batch
    batch_not_completed,              // batch_type 0: reads as PASS_READ_BATCH
    batch_without_reads,              // a completed batch without its reads list
    missing_called_block,
    missing_strand_id,
    missing_sequence,
    missing_qstring,
    missing_basecall_type,
    missing_model_version_id,
    zero_duration,
    zero_stride,
    bad_orientation,                  // strand_orientation 2
    trimmed_above_duration,           // trimmed_samples = duration + 1
    num_moves_beyond_message,         // num_moves 2^32 - 1 with the few moves present
    sequence_length_beyond_message,   // sequence_length 2^32 - 1: rows far beyond the probabilities
    modbase_too_few_bytes,            // one probability byte short of rows x columns
    modbase_too_many_bytes,           // one probability byte beyond rows x columns
    modbase_without_probabilities,
    modbase_without_alphabet,
    genome_name_too_long,             // first alignment's genome of 253 characters (needs alignment)
    extra_block_claimed,              // num_blocks one above the blocks there are
    next_block_without_called_block,  // the first further block lacks its called block
    next_block_without_sequence,
};

// Its enumerator name.
const char* to_string(CalledBlockFault fault);

// Finishes `builder` around the called block (block_type 2 for block 0, else
// 3) of `read` covering bases [first_base, first_base + num_bases), its moves
// and probabilities; num_blocks as given. Block 0 carries every called value
// and, as num_moves, the length of the whole move table; a further block only
// its share of texts, moves and probabilities. `fault` spoils it as named (the
// batch, tag and block-count faults are the session's).
ipc_tools::Message build_called_block_message(const interfaces::ReadHolder& read, std::uint32_t block_index,
                                              std::uint32_t num_blocks, std::uint64_t first_base,
                                              std::uint64_t num_bases, bool with_moves,
                                              const std::string& client_id,
                                              CalledBlockFault fault = CalledBlockFault::none);

// The calling state of one client connection. Not thread-safe: one thread
// (the server's) uses a session at a time.
class CallingSession {
public:
    // Sees every read accepted whole, with its samples, before it is called.
    using ReadObserver = std::function<void(const IncomingRead& read, const std::int16_t* samples,
                                            std::size_t num_samples)>;

    explicit CallingSession(CallingOptions options = CallingOptions());

    void set_read_observer(ReadObserver observer) { m_read_observer = std::move(observer); }

    // Changing the options drops a prepared reply.
    CallingOptions& options() {
        m_prepared.reset();
        return m_options;
    }
    const CallingOptions& options() const { return m_options; }

    // PASS_FIRST_RAW_BLOCK / PASS_NEXT_RAW_BLOCK: an empty text when accepted,
    // else the reason to answer BAD_REQUEST with (nothing is kept then: the
    // read's blocks so far are dropped). A first block restarts its tag.
    std::string accept_block(const tarpon_ipc::ReadBlockData& block);
    // PASS_READ_BATCH: every read whole (block 0 of 1); all or none accepted.
    std::string accept_batch(const tarpon_ipc::ReadBatchData& batch);
    // As accept_block and accept_batch, but the reads that came whole are only
    // counted: calling them is left to call_accepted(), which must follow
    // while the message's bytes live and before any other use of the session.
    // Lets a server answer before it calls.
    std::string accept_block_for_later(const tarpon_ipc::ReadBlockData& block);
    std::string accept_batch_for_later(const tarpon_ipc::ReadBatchData& batch);
    void call_accepted();
    // Builds ahead the answer to the next GET_FIRST_CALLED_BLOCK as the last
    // one asked (with or without moves), when the next called read fits one
    // block and no fault or completed batch is due. first_called_reply hands
    // it out when the request and the session are still as they were, and
    // builds anew otherwise. Lets a server build while the client is away.
    void prepare_first_reply(const std::string& client_id);
    // NO_MORE_DATA: reads waiting for a duplex partner are released unpaired.
    void no_more_data();

    // Answers GET_FIRST_CALLED_BLOCK (`value` 1 asks for moves): the next
    // called read (RETURN_FIRST_CALLED_BLOCK), several
    // (RETURN_COMPLETED_BATCH), or NONE_PENDING 0, or 1 after lost reads.
    ipc_tools::Message first_called_reply(const std::string& client_id, std::uint32_t value);
    // Answers GET_NEXT_CALLED_BLOCK (value = read tag, text = strand id):
    // the next block of the read being returned, or BAD_REQUEST.
    ipc_tools::Message next_called_reply(const std::string& client_id, std::uint32_t read_tag,
                                         const std::string& strand_id);

    // The whole exchange for one verified request of the given kind:
    // RAW_BLOCK_ACCEPTED / BATCH_ACCEPTED or BAD_REQUEST for passes, the
    // called replies, SUCCESS for NO_MORE_DATA. Nothing for other kinds.
    std::optional<ipc_tools::Message> handle(const tarpon_ipc::MessageData& request, ipc_tools::MessageType kind);

    // The next called reply (or, for the next-block faults, the next further
    // block) carries this fault; once. The batch faults need a front read
    // that fits one block (otherwise they are used up without effect).
    void inject_fault(CalledBlockFault fault) { m_fault = fault; }

    // Reads accepted whole, and their returned (sub-tag 0) and lost counts.
    std::uint64_t reads_accepted() const { return m_reads_accepted; }
    std::uint64_t reads_returned() const { return m_reads_returned; }
    std::uint64_t parts_returned() const { return m_parts_returned; }
    std::uint64_t reads_lost() const { return m_reads_lost; }
    // Reads accepted and not yet returned or lost.
    std::size_t reads_outstanding() const;
    // Called reads (and parts) waiting to be returned.
    std::size_t called_reads_waiting() const { return m_ready.size(); }
    // What the reads outstanding and the reads partly passed cost, counted
    // as HELD_BYTES_PER_READ and HELD_BYTES_PER_SAMPLE say.
    std::uint64_t held_bytes() const { return m_held_bytes; }
    // True while a new read or batch is to be answered NOT_READY.
    bool at_bound() const { return m_options.max_held_bytes != 0 && m_held_bytes >= m_options.max_held_bytes; }

private:
    struct Assembly {
        IncomingRead read;
        std::uint32_t next_block = 0;
        std::uint64_t held_bytes = 0;
    };
    // Reads accepted under one tag (a tag can be passed again) and their cost.
    struct Outstanding {
        std::uint32_t count = 0;
        std::uint64_t held_bytes = 0;
    };
    struct InFlight {
        interfaces::ReadHolder read;
        std::uint32_t next_block = 0;
        std::uint32_t num_blocks = 0;
        std::uint32_t claimed_blocks = 0;
        bool with_moves = false;
        std::string strand_id;
    };

    std::string check_block(const tarpon_ipc::ReadBlockData& block, bool alone) const;
    // A read that came whole in one block: called now, or counted and left
    // for call_accepted().
    void complete_whole(const tarpon_ipc::ReadBlockData& block);
    void count_accepted(std::uint32_t read_tag, std::uint64_t num_samples);
    // One read of the tag is returned or lost.
    void count_gone(std::uint32_t read_tag);
    void drop_assembly(std::uint32_t read_tag);
    // Counts and calls.
    void read_complete(const IncomingRead& read, const std::int16_t* samples, std::size_t num_samples);
    void call_complete(const IncomingRead& read, const std::int16_t* samples, std::size_t num_samples);
    void queue_called(std::vector<interfaces::ReadHolder> reads);
    void release(interfaces::ReadHolder read);
    std::uint32_t blocks_of(const interfaces::ReadHolder& read) const;
    std::uint32_t unknown_tag() const;
    void sent(const interfaces::ReadHolder& read);
    CalledBlockFault take_fault();

    CallingOptions m_options;
    std::unordered_map<std::uint32_t, Assembly> m_assemblies;
    std::unordered_map<std::uint32_t, Outstanding> m_outstanding;
    std::uint64_t m_held_bytes = 0;
    std::deque<interfaces::ReadHolder> m_ready;
    // Duplex: the called reads (parts first, read last) of the read waiting
    // for its partner, by channel and run.
    std::map<std::pair<std::int32_t, std::string>, std::vector<interfaces::ReadHolder>> m_unpaired;
    std::optional<InFlight> m_in_flight;
    CalledBlockFault m_fault = CalledBlockFault::none;
    ReadObserver m_read_observer;
    struct PreparedReply {
        std::uint64_t ready_taken = 0;  // the front of m_ready it was built for
        bool with_moves = false;
        std::string client_id;
        ipc_tools::Message reply;
    };

    bool m_defer_calls = false;
    // Reads taken from the front of m_ready so far.
    std::uint64_t m_ready_taken = 0;
    bool m_last_asked_moves = false;
    std::optional<PreparedReply> m_prepared;
    // Accepted whole and not yet called; they point into the request.
    std::vector<const tarpon_ipc::ReadBlockData*> m_deferred;
    bool m_lost_pending = false;
    std::uint64_t m_reads_accepted = 0;
    std::uint64_t m_reads_returned = 0;
    std::uint64_t m_parts_returned = 0;
    std::uint64_t m_reads_lost = 0;
};

}  // namespace trellum_testing
