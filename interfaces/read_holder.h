#pragma once

// The read in flight: the caller's tag, a priority, the read's metadata and
// its datasets, moved between the caller and the engine's queues, never shared.

#include "common/read_event_recorder.h"
#include "data_library/data_wrappers/data_set.h"
#include "data_library/data_wrappers/metadata.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common::configuration {
class TargetConfigurations;
}

// Keys of a read's datasets.
enum class dataset : std::int32_t {
    raw_data = 0,        // int16 samples
    sequence = 1,        // string
    qstring = 2,         // string, Phred value + 33 per base
    movement = 3,        // uint8, one entry per model step
    base_mod_probs = 4,  // uint8, one row per base, one column per modified-base channel
    align_results = 5,   // table of alignment records
};

namespace interfaces {

enum class ReadPriority : std::int32_t {
    high = 0,
    medium = 1,
    low = 2,
};

// Shared by the parts of a read that was cloned or split.
class ReadCoordinator;

// What a holder without event recorder reports as its time stamps.
inline const common::diagnostics::timings::TimeStamps EMPTY_TIMESTAMPS;

class ReadHolder {
public:
    std::uint64_t read_tag = 0;
    ReadPriority priority = ReadPriority::medium;
    quarl::data_wrappers::v2::Metadata metadata;
    std::map<dataset, quarl::data_wrappers::v2::DataSetData> datasets;
    std::shared_ptr<ReadCoordinator> split_coordinator;
    std::uint64_t sub_tag = 0;
    // Shared by all parts of a read; only its target-configuration registry is consulted.
    std::shared_ptr<common::configuration::TargetConfigurations> configuration;
    std::unique_ptr<common::diagnostics::timings::ReadEventRecorder> event_recorder;

    // Defined here, not in the library: a program built against the
    // installed headers makes, moves, clears and destroys holders itself
    // (apps::Read::set_readholder takes one by value), and libtrellum exports
    // nothing outside namespace apps.
    ReadHolder() = default;
    // The source keeps its tag, priority and sub-tag and loses everything else.
    ReadHolder(ReadHolder&& other)
            : read_tag(other.read_tag),
              priority(other.priority),
              metadata(std::move(other.metadata)),
              datasets(std::move(other.datasets)),
              split_coordinator(std::move(other.split_coordinator)),
              sub_tag(other.sub_tag),
              configuration(std::move(other.configuration)),
              event_recorder(std::move(other.event_recorder)) {
        other.datasets.clear();
    }
    ReadHolder& operator=(ReadHolder&& other) {
        if (this != &other) {
            read_tag = other.read_tag;
            priority = other.priority;
            metadata = std::move(other.metadata);
            datasets = std::move(other.datasets);
            other.datasets.clear();
            split_coordinator = std::move(other.split_coordinator);
            sub_tag = other.sub_tag;
            configuration = std::move(other.configuration);
            event_recorder = std::move(other.event_recorder);
        }
        return *this;
    }
    ReadHolder(const ReadHolder&) = delete;
    ReadHolder& operator=(const ReadHolder&) = delete;
    ~ReadHolder() = default;

    // Back to the defaults, keeping the configuration and the event recorder.
    void clear() {
        read_tag = 0;
        priority = ReadPriority::medium;
        sub_tag = 0;
        metadata.clear();
        datasets.clear();
        split_coordinator.reset();
    }

    // Takes the recorder, destroying a previous one.
    void set_event_recorder(std::unique_ptr<common::diagnostics::timings::ReadEventRecorder> recorder) {
        event_recorder = std::move(recorder);
    }
    // Passes the event to the recorder; nothing without one.
    void create_read_event(common::diagnostics::timings::ReadEventId id, common::diagnostics::timings::EventMode mode) {
        if (event_recorder) {
            event_recorder->record_event(id, mode);
        }
    }
    // The recorder's time stamps, or EMPTY_TIMESTAMPS without one.
    const common::diagnostics::timings::TimeStamps& get_timestamps() const {
        return event_recorder ? event_recorder->get_timestamps() : EMPTY_TIMESTAMPS;
    }

    // "read <tag> : <sub-tag>".
    static std::string get_display_tag(std::pair<std::uint64_t, std::uint64_t> tags) {
        return "read " + std::to_string(tags.first) + " : " + std::to_string(tags.second);
    }

#ifdef TRELLUM_LIBRARY_INTERNALS
    // The operations below are the engine's own: libtrellum does not export
    // them, so the installed headers, read without this definition, do not
    // declare them to a calling program.

    // The text of one metadata value ("TRUE"/"FALSE", decimal integers, "%f"
    // floats with NaN and infinities as "0", texts as they are, and
    // "unsupported_type" for anything else); no value for an absent key.
    std::optional<std::string> get_by_name(const std::string& key) const;

    // A deep copy registered as a new part of the same read, with the derived
    // strand id of index 0; gives this holder a coordinator when it has none.
    // Throws std::out_of_range when strand_id is missing (this holder unchanged).
    ReadHolder clone();
    // A deep copy of the read as one part of it that the server split: the
    // datasets, metadata, tag, priority and configuration, with the given
    // sub-tag, and neither coordinator nor event recorder. This holder is not
    // changed; a failed copy throws before anything is returned.
    ReadHolder copy_as_part(std::uint64_t part_sub_tag) const;
    // Cuts a called read before base `position`: this holder keeps the bases
    // before it, the returned part the rest, each with derived strand ids and
    // adjusted counts. Throws when the read cannot be divided there (no move
    // table, missing counts, datasets too small), leaving this holder as it was.
    ReadHolder split_at(std::uint64_t position);
    // Recomputes "mean_qscore" from the quality string; nothing without one.
    void recalculate_mean_qscore();
#endif
};

#ifdef TRELLUM_LIBRARY_INTERNALS

// Hands out the sub-tags of the parts of one read and gathers the finished
// parts until every part handed out has arrived.
class ReadCoordinator {
public:
    explicit ReadCoordinator(std::uint64_t read_tag);

    // The next sub-tag (the part that created the coordinator is 0).
    std::uint64_t add_sub_tag();
    // Files one finished part; all parts, in arrival order, once every sub-tag
    // handed out has arrived. Throws std::runtime_error for a sub-tag that was
    // never handed out or has already arrived.
    std::optional<std::vector<ReadHolder>> complete_read(ReadHolder read);

private:
    std::mutex m_mutex;
    std::uint64_t m_next_sub_tag = 1;
    std::vector<ReadHolder> m_completed_reads;
    std::uint64_t m_read_tag;
};

#endif

using ReadList = std::list<ReadHolder>;

}  // namespace interfaces
