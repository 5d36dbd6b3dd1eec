/*
 * Implements a movable handle around one heap-allocated read holder, which the accessors reach
 * through checked(). References from the metadata, dataset and holder getters point into that
 * holder, so they end when the handle is destroyed, assigned to or given a new holder. Priorities
 * are translated between the exported enum and the holder's own, and SAM rendering is left to
 * ReadAlignmentHelper.
 */
#include "apps/read.h"

#include "apps/modbase_threshold.h"
#include "common/contract.h"
#include "interfaces/read_alignment_helper.h"

#include <utility>

namespace apps {

Read::Read() : m_read_holder(std::make_unique<interfaces::ReadHolder>()) {}

Read::Read(Read&& other) noexcept = default;

// unique_ptr stores the new holder before it frees the previous one, which
// also keeps the read on a self-move.
Read& Read::operator=(Read&& other) noexcept = default;

Read::~Read() = default;

namespace {
// Gives a non-const reference even to const members, because a const unique_ptr does not make its
// holder const; the const getters add it back in their return types.
interfaces::ReadHolder& checked(const std::unique_ptr<interfaces::ReadHolder>& read_holder) {
    CONTRACT_EXPECTS(read_holder != nullptr, "apps::Read used after it was moved from");
    return *read_holder;
}
}  // namespace

std::uint64_t Read::get_read_tag() const {
    return checked(m_read_holder).read_tag;
}

void Read::set_read_tag(std::uint64_t read_tag) {
    checked(m_read_holder).read_tag = read_tag;
}

std::uint64_t Read::get_sub_tag() const {
    return checked(m_read_holder).sub_tag;
}

Read::Priority Read::get_priority() const {
    const auto stored = static_cast<std::int32_t>(checked(m_read_holder).priority);
    // The range test relies on the enumerators running from 0 to 2 without gaps: a stored 3 comes
    // back as Priority(-1), which set_priority would store as medium.
    if (stored < static_cast<std::int32_t>(Priority::HIGH_PRIORITY) ||
        stored > static_cast<std::int32_t>(Priority::LOW_PRIORITY)) {
        return static_cast<Priority>(-1);
    }
    return static_cast<Priority>(stored);
}

void Read::set_priority(Priority priority) {
    switch (priority) {
        case Priority::HIGH_PRIORITY:
            checked(m_read_holder).priority = interfaces::ReadPriority::high;
            return;
        case Priority::MEDIUM_PRIORITY:
            checked(m_read_holder).priority = interfaces::ReadPriority::medium;
            return;
        case Priority::LOW_PRIORITY:
            checked(m_read_holder).priority = interfaces::ReadPriority::low;
            return;
    }
    // No enumerator equals -1, so it passes the switch and is handled here. A value such as 7
    // matches neither and returns without touching the holder.
    if (static_cast<std::int32_t>(priority) == -1) {
        checked(m_read_holder).priority = interfaces::ReadPriority::medium;
    }
}

quarl::data_wrappers::v2::Metadata& Read::get_metadata() {
    return checked(m_read_holder).metadata;
}

const quarl::data_wrappers::v2::Metadata& Read::get_metadata() const {
    return checked(m_read_holder).metadata;
}

Read::Datasets& Read::get_datasets() {
    return checked(m_read_holder).datasets;
}

const Read::Datasets& Read::get_datasets() const {
    return checked(m_read_holder).datasets;
}

// Does not go through checked(), so it also makes a moved-from handle usable again. The new holder
// is complete before the old one is freed; if allocation throws, the handle keeps what it had.
void Read::set_readholder(interfaces::ReadHolder read_holder) {
    m_read_holder = std::make_unique<interfaces::ReadHolder>(std::move(read_holder));
}

interfaces::ReadHolder& Read::get_readholder() {
    return checked(m_read_holder);
}

const interfaces::ReadHolder& Read::get_readholder() const {
    return checked(m_read_holder);
}

// Resets the holder in place, so a reference from get_readholder stays valid, unlike after
// set_readholder.
void Read::clear() {
    checked(m_read_holder).clear();
}

bool Read::has_alignment_data() const {
    return interfaces::ReadAlignmentHelper::read_holder_contains_alignment_data(checked(m_read_holder));
}

std::vector<Read::AlignmentSamLine> Read::extract_sam_and_bed_lines(float threshold_percent) const {
    const interfaces::ReadHolder& read = checked(m_read_holder);
    const bool moves = read.datasets.count(dataset::movement) != 0;
    auto lines = interfaces::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(
            read, modbase_threshold_byte(threshold_percent), moves);
    std::vector<AlignmentSamLine> result;
    result.reserve(lines.size());
    // The helper's lines are a local copy, so their strings can be moved out; the order is kept.
    for (auto& line : lines) {
        result.push_back(AlignmentSamLine{std::move(line.sam_line), std::move(line.bed_lines)});
    }
    return result;
}

std::string to_string(Read::Priority priority) {
    switch (priority) {
        case Read::Priority::HIGH_PRIORITY:
            return "HIGH_PRIORITY";
        case Read::Priority::MEDIUM_PRIORITY:
            return "MEDIUM_PRIORITY";
        case Read::Priority::LOW_PRIORITY:
            return "LOW_PRIORITY";
    }
    // Reached by Priority(-1), which get_priority can return; unlike the to_string functions for
    // results, this one does not throw.
    return "invalid_priority_value";
}

}  // namespace apps
