#pragma once

// apps::Read: the handle through which a caller fills a read going out and
// inspects a called read coming back. It owns one read holder, allocated and
// freed inside the library so that every user of the handle agrees on the
// holder's layout.

#include "apps/export.h"
#include "data_library/data_wrappers/data_set.h"
#include "data_library/data_wrappers/metadata.h"
#include "interfaces/read_holder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace apps {

class TRELLUM_EXPORT Read {
public:
    // Values equal those of the read holder's priority.
    enum class Priority : std::int32_t {
        HIGH_PRIORITY = 0,
        MEDIUM_PRIORITY = 1,
        LOW_PRIORITY = 2,
    };

    // One SAM line (no line end) with the BED lines of its alignment.
    struct AlignmentSamLine {
        std::string sam_line;
        std::vector<std::string> bed_lines;
    };

    using Datasets = std::map<dataset, quarl::data_wrappers::v2::DataSetData>;

    // A default-made read holder: tag 0, medium priority, no metadata, no datasets.
    Read();
    // The other handle is left empty: only destruction and assignment remain valid on it.
    Read(Read&& other) noexcept;
    // Takes the other handle's holder, then frees the one held before.
    Read& operator=(Read&& other) noexcept;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read();

    std::uint64_t get_read_tag() const;
    void set_read_tag(std::uint64_t read_tag);
    // Set by the engine for the parts of a read that the server split; 0 otherwise.
    std::uint64_t get_sub_tag() const;
    // The stored priority; a stored value outside the three reads as Priority(-1).
    Priority get_priority() const;
    // Stores one of the three priorities; -1 stores MEDIUM_PRIORITY; any other
    // value leaves the stored priority as it was.
    void set_priority(Priority priority);

    quarl::data_wrappers::v2::Metadata& get_metadata();
    const quarl::data_wrappers::v2::Metadata& get_metadata() const;
    Datasets& get_datasets();
    const Datasets& get_datasets() const;

    // Makes a new holder, moved from the argument, the owned one and frees the previous holder.
    void set_readholder(interfaces::ReadHolder read_holder);
    interfaces::ReadHolder& get_readholder();
    const interfaces::ReadHolder& get_readholder() const;

    // Every field of the holder back to its default.
    void clear();

    // True when the read carries the server's alignment results.
    bool has_alignment_data() const;

    // The read's SAM lines with their BED lines: one per alignment, or one
    // unmapped record, with the modified-base tags (probabilities at or above
    // the threshold, given in percent), the move table when the read has one,
    // and the read-field tags on the first line. Throws (std::out_of_range,
    // std::runtime_error) when the read lacks its sequence or quality string
    // or a metadata value has the wrong type; nothing partial is returned.
    std::vector<AlignmentSamLine> extract_sam_and_bed_lines(float threshold_percent) const;

private:
    std::unique_ptr<interfaces::ReadHolder> m_read_holder;
};

// The enumerator's name, or "invalid_priority_value" for any other value.
TRELLUM_EXPORT std::string to_string(Read::Priority priority);

}  // namespace apps
