// A called read's alignment records, SAM and BED texts, modified-base
// alphabet, context and probabilities all come from the server: any of them
// must give SAM lines or a clean error, never a read outside the read's data.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "interfaces/read_alignment_helper.h"
#include "interfaces/read_holder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    interfaces::ReadHolder read;
    read.metadata.insert("read_id", std::string("r"));
    read.metadata.insert("strand_id", input.ConsumeRandomLengthString(16));
    std::string sequence = input.ConsumeRandomLengthString(64);
    std::string qstring(sequence.size(), '5');
    read.metadata.insert("base_mod_alphabet", input.ConsumeRandomLengthString(32));
    if (input.ConsumeBool()) {
        read.metadata.insert("base_mod_context", input.ConsumeRandomLengthString(24));
    }
    const auto threshold = input.ConsumeIntegral<std::uint8_t>();
    if (input.ConsumeBool()) {
        read.datasets[dataset::base_mod_probs].own(input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 512)));
    }
    if (input.ConsumeBool()) {
        read.metadata.insert<std::uint64_t>("model_stride", input.ConsumeIntegral<std::uint64_t>());
        read.datasets[dataset::movement].own(input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 64)));
    }
    if (input.ConsumeBool()) {
        // Records from the wire: any bytes, any count the table can hold.
        const auto records = input.ConsumeIntegralInRange<std::uint64_t>(0, 4);
        auto table = interfaces::ReadAlignmentHelper::create_alignment_table(records);
        const auto bytes = input.ConsumeBytes<std::uint8_t>(table.data.size());
        std::copy(bytes.begin(), bytes.end(), table.data.begin());
        read.datasets[dataset::align_results].own(std::move(table));
        read.metadata.insert("alignment_sam_record", input.ConsumeRandomLengthString(256));
        read.metadata.insert("alignment_bed_lines", input.ConsumeRandomLengthString(128));
        try {
            interfaces::ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
        } catch (const std::exception&) {
        }
    }
    read.datasets[dataset::sequence].own(std::move(sequence));
    read.datasets[dataset::qstring].own(std::move(qstring));
    try {
        interfaces::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, threshold, true);
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
