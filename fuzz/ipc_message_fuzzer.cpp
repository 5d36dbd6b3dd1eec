// Every reply frame and every handshake text comes from the server: any bytes
// must either be refused or read without touching memory outside the frame,
// however the reader walks the tables.
#include "ipc_tools/connection_info.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <zmq.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Sums what it reads so that nothing is optimised away.
struct Reader {
    // Unsigned, so the total wraps round on a long walk instead of overflowing.
    std::uint64_t sum = 0;

    // Adds each value on its own, as its bits: wire values may be anything,
    // so no arithmetic may overflow on them.
    template <typename... T>
    void add(T... values) {
        (add_one(values), ...);
    }

    // Takes bool, enum, integer and float alike because the bytes are copied, not converted:
    // turning a NaN or an out-of-range float into an integer would be undefined. The float 1.0,
    // for instance, adds 0x3F800000.
    template <typename T>
    void add_one(T value) {
        // Has to start at zero, since a value narrower than eight bytes leaves the other bytes
        // untouched.
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(T) < sizeof(bits) ? sizeof(T) : sizeof(bits));
        sum += bits;
    }

    // An absent string field reads as null and adds nothing. str() copies the whole stated length,
    // embedded zeros included, so a length running past the frame would be followed and not merely
    // reported.
    void text(const flatbuffers::String* value) {
        if (value != nullptr) {
            const std::string copy = value->str();
            // back() on an empty string is undefined, hence the test. "ab" adds 2 + 98 = 100. The
            // cast keeps a last byte of 0xFF at 255 even where char is signed.
            sum += copy.size() + (copy.empty() ? 0 : static_cast<unsigned char>(copy.back()));
        }
    }

    // Visits each element rather than trusting the count, so a vector that claims more than the
    // frame holds is walked to its claimed end.
    template <typename T>
    void vector(const flatbuffers::Vector<T>* values) {
        if (values != nullptr) {
            for (const auto value : *values) {
                add(value);
            }
        }
    }

    // Takes null because either end of an arrangement may be absent.
    void barcode(const tarpon_ipc::BarcodeResults* results) {
        if (results != nullptr) {
            text(results->text());
            add(results->score(), results->index(), results->foundseq_length());
        }
    }

    // Nested tables and vectors are null when absent, so each is tested before its fields are
    // touched. Scalars need no test: an absent one gives its default.
    void called(const tarpon_ipc::CalledBlockData* block) {
        if (block == nullptr) {
            return;
        }
        add(block->num_moves(), block->sequence_length(), block->model_stride(), block->trimmed_samples());
        add(block->mean_qscore(), block->median(), block->med_abs_dev(), block->strand_orientation());
        text(block->sequence());
        text(block->qstring());
        text(block->basecall_type());
        if (const auto* scaling = block->scaling()) {
            text(scaling->version());
            add(scaling->median(), scaling->med_abs_dev());
        }
        vector(block->moves());
        if (const auto* base_mod = block->base_mod()) {
            text(base_mod->alphabet());
            text(base_mod->long_names());
            text(base_mod->context());
            vector(base_mod->probabilities());
        }
        if (const auto* arrangement = block->barcode_arrangement()) {
            text(arrangement->barcode_arrangement());
            text(arrangement->barcode_kit());
            text(arrangement->barcode_variant());
            barcode(arrangement->front());
            barcode(arrangement->rear());
            add(arrangement->trim_front(), arrangement->trim_rear(), arrangement->barcode_score());
        }
        // An absent list is null and needs the test; an empty one just makes no passes.
        if (const auto* alignments = block->alignments()) {
            for (const auto* alignment : *alignments) {
                text(alignment->genome());
                text(alignment->sam_record());
                text(alignment->bed_lines());
                add(alignment->genome_start(), alignment->genome_end(), alignment->bed_hits(), alignment->direction(),
                    alignment->coverage(), alignment->identity(), alignment->mapping_quality(),
                    alignment->is_secondary());
            }
        }
        text(block->model_version_id());
        text(block->modbase_model_version_id());
        text(block->umi_tag_sequence());
        if (const auto* tail = block->poly_tail()) {
            add(tail->length(), tail->anchor(), tail->start_1(), tail->end_1(), tail->start_2(), tail->end_2());
        }
    }

    // Serves both the single-read content and the entries of a batch, so the two walk the same
    // fields. Null is the usual argument when the message holds another kind of content.
    void block(const tarpon_ipc::ReadBlockData* read) {
        if (read == nullptr) {
            return;
        }
        add(read->block_type(), read->read_tag(), read->block_index(), read->num_blocks(), read->duration(),
            read->daq_offset(), read->daq_scaling(), read->sub_tag(), read->start_time(), read->sampling_rate(),
            read->split_point());
        text(read->read_id());
        text(read->strand_id());
        vector(read->raw_data());
        called(read->called_block());
        if (const auto* pairing = read->duplex_pairing()) {
            text(pairing->run_id());
        }
        text(read->duplex_strand_1());
        text(read->duplex_strand_2());
        text(read->sequencing_kit());
        text(read->flow_cell_product_code());
        text(read->end_reason());
    }

    // Dereferences its argument untested, so the caller must first see that the message is not
    // empty. The content is a union: an accessor gives null unless its own type is set, so they
    // can be tried in turn and at most one yields data.
    void message(const tarpon_ipc::MessageData* data) {
        if (const auto* version = data->version()) {
            add(version->major_version(), version->minor_version(), version->patch_version());
        }
        text(data->client_id());
        if (const auto* simple = data->content_as_SimpleRequestData()) {
            text(simple->text());
        }
        if (const auto* simple = data->content_as_SimpleReplyData()) {
            text(simple->text());
        }
        block(data->content_as_ReadBlockData());
        if (const auto* batch = data->content_as_ReadBatchData()) {
            if (batch->reads() != nullptr) {
                for (const auto* read : *batch->reads()) {
                    block(read);
                }
            }
        }
        // The four lists are independent: one may be absent while the others are filled, so each
        // has its own test.
        if (const auto* config = data->content_as_ConfigData()) {
            if (config->configs() != nullptr) {
                for (const auto* definition : *config->configs()) {
                    text(definition->name());
                    text(definition->model_version_id());
                }
            }
            if (config->indices() != nullptr) {
                for (const auto* index : *config->indices()) {
                    text(index->name());
                    text(index->header());
                }
            }
            if (config->names() != nullptr) {
                for (const auto* name : *config->names()) {
                    text(name);
                }
            }
            if (config->barcode_kits() != nullptr) {
                for (const auto* kit : *config->barcode_kits()) {
                    text(kit->kit_name());
                    text(kit->pattern());
                }
            }
        }
        if (const auto* stats = data->content_as_ServerStats()) {
            if (stats->clients() != nullptr) {
                for (const auto* client : *stats->clients()) {
                    add(client->input_read_count(), client->output_read_count());
                }
            }
        }
    }
};

}  // namespace

// Where the reads end up, so that none of them is optimised away.
std::uint64_t ipc_message_fuzzer_sink = 0;

// Tries the same bytes in three roles: a reply frame, a connected text and a connection text. A
// refused frame does not end the run, because the text parsers must still see the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lives outside the try block so that what was summed before a throw still reaches the sink.
    Reader reader;
    // Only runtime_error counts as a refusal. Another type, such as out_of_range, which is a
    // logic_error, leaves the function and stops the fuzzer.
    try {
        // This message_t constructor copies the bytes, so the message does not depend on the
        // fuzzer's buffer.
        ipc_tools::Message message{zmq::message_t(data, size)};
        if (!message.empty()) {
            reader.message(message.get_message_data());
            // The kind must agree with the content it was derived from.
            if (message.get_type() != ipc_tools::Message::check_message_type(message.get_message_data())) {
                // Aborts rather than throws, so that the handler below cannot take the mismatch
                // for a refusal.
                std::abort();
            }
            const ipc_tools::Message copy = message.copy();
            reader.sum += copy.get_protocol_version().patch_version();
        } else if (message.get_type() != ipc_tools::UNSET && message.get_type() != ipc_tools::INVALID_PROTOCOL) {
            // An empty message may only be unset or of an invalid protocol; one that reports a
            // content kind without having content ends the run.
            std::abort();
        }
    } catch (const std::runtime_error&) {
        // Refused as unreadable.
    }

    // Built with an explicit length, so zero bytes stay in the text instead of ending it.
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto connected = ipc_tools::ConnectedInfo::parse(text)) {
        // What was read back is written back to pairs that read the same.
        if (connected->client_uid.find('>') == std::string::npos &&
            connected->server_version.find('>') == std::string::npos &&
            connected->minimap_version.find('>') == std::string::npos) {
            // The round trip is demanded only when none of the three fields holds a '>'. Other
            // texts are parsed once and not written back.
            const auto again = ipc_tools::ConnectedInfo::parse(connected->create_message_string());
            // The empty result is tested first, as the comparison dereferences it. Of the fields,
            // only client_uid is compared.
            if (!again || again->client_uid != connected->client_uid) {
                std::abort();
            }
        }
    }
    std::string error;
    if (const auto info = ipc_tools::ConnectionInfo::parse(text, error)) {
        reader.sum += info->options.size() + info->timeout_interval;
    }
    // The variable has external linkage, so the compiler has to keep this store and the reads that
    // feed it.
    ipc_message_fuzzer_sink += reader.sum;
    return 0;
}
