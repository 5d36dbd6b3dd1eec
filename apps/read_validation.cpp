/*
 * Checks a read against fixed lists of required items and gathers every gap into one reason text
 * instead of stopping at the first. The tables pair each metadata key with its message, so a new
 * presence check needs only a new entry.
 */
#include "apps/read_validation.h"

#include "data_library/data_wrappers/metadata.h"

#include <array>

namespace apps {

namespace {

struct RequiredKey {
    const char* key;
    const char* missing_piece;
};

// The order here is the order in the reason text. Keep the array size equal to the number of
// entries: a larger size would leave null keys at the end.
constexpr std::array<RequiredKey, 4> ALWAYS_REQUIRED_AFTER_READ_ID = {{
        {"daq_offset", " daq_offset field not found."},
        {"daq_scaling", " daq_scaling metadata field not found."},
        {"sampling_rate", " sampling_rate metadata field not found."},
        {"start_time", " start_time metadata field not found."},
}};

constexpr std::array<RequiredKey, 3> DUPLEX_REQUIRED = {{
        {"channel", " channel metadata field not found."},
        {"mux", " mux metadata field not found."},
        {"run_id", " run_id metadata field not found."},
}};

}  // namespace

bool validate_read_holder(const interfaces::ReadHolder& read, bool duplex, std::string& reason) {
    const quarl::data_wrappers::v2::Metadata& metadata = read.metadata;
    std::string missing;
    if (read.datasets.count(dataset::raw_data) == 0) {
        missing += " raw_data dataset not found.";
    }
    // The read id becomes the strand id as text; any other type would fail
    // there, after the read had been accepted.
    std::string* read_id = nullptr;
    // Presence is tested first so that an absent id and one of the wrong type get different
    // messages; the extracted pointer itself is not used.
    if (!metadata.exists(read_data::read_id::name)) {
        missing += " read_id metadata field not found.";
    } else if (!metadata.extract(read_data::read_id::name, read_id)) {
        missing += " read_id metadata field is not text.";
    }
    for (const RequiredKey& required : ALWAYS_REQUIRED_AFTER_READ_ID) {
        if (!metadata.exists(required.key)) {
            missing += required.missing_piece;
        }
    }
    if (duplex) {
        for (const RequiredKey& required : DUPLEX_REQUIRED) {
            if (!metadata.exists(required.key)) {
                missing += required.missing_piece;
            }
        }
    }
    if (missing.empty()) {
        return true;
    }
    // Each piece starts with a space, so plain joining is enough: a simplex read lacking only
    // start_time gives "Missing data in ReadHolder object: start_time metadata field not found."
    reason = "Missing data in ReadHolder object:" + missing;
    return false;
}

}  // namespace apps
