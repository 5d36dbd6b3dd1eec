/*
 * Turns a read's metadata values into text and derives further reads from an existing one, either
 * as copies or by dividing it at a base position. Clones and split parts get a strand id computed
 * from the source's id and a sub tag from a ReadCoordinator they share with the source. The
 * finished reads go back to that coordinator, which holds them until as many have arrived as it
 * expects and then returns them together. Its mutex guards the tag counter and the collected
 * reads. The holder itself takes no lock, so clone and split_at, which change it, need exclusive
 * access to the read.
 */
#include "interfaces/read_holder.h"

#include "common/configuration/target_configurations.h"
#include "common/contract.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

namespace interfaces {

namespace {

// The caller picks T from the type it has just looked up for the key, so the exception marks an
// entry that cannot be extracted as its own type.
template <typename T>
std::string format_value(const quarl::data_wrappers::v2::Metadata& metadata, const std::string& key) {
    T* value = nullptr;
    if (!metadata.extract(key, value)) {
        throw std::out_of_range("Could not find key '" + key + "' in map.");
    }
    return common::ValueFormatter().format(*value);
}

}  // namespace

// An absent key gives no value, while a present value of a type not listed gives the text
// unsupported_type, so callers can tell the two apart.
std::optional<std::string> ReadHolder::get_by_name(const std::string& key) const {
    if (!metadata.exists(key)) {
        return std::nullopt;
    }
    const std::type_info& type = metadata.check_type(key);
    // typeid matches exact types without any conversion, so types of equal size need their own
    // lines: int and long are separate, and a plain char matches neither signed char nor unsigned
    // char.
    if (type == typeid(std::string)) return format_value<std::string>(metadata, key);
    if (type == typeid(bool)) return format_value<bool>(metadata, key);
    if (type == typeid(signed char)) return format_value<signed char>(metadata, key);
    if (type == typeid(unsigned char)) return format_value<unsigned char>(metadata, key);
    if (type == typeid(short)) return format_value<short>(metadata, key);
    if (type == typeid(unsigned short)) return format_value<unsigned short>(metadata, key);
    if (type == typeid(int)) return format_value<int>(metadata, key);
    if (type == typeid(unsigned int)) return format_value<unsigned int>(metadata, key);
    if (type == typeid(long)) return format_value<long>(metadata, key);
    if (type == typeid(unsigned long)) return format_value<unsigned long>(metadata, key);
    if (type == typeid(float)) return format_value<float>(metadata, key);
    if (type == typeid(double)) return format_value<double>(metadata, key);
    return std::string("unsupported_type");
}

// --- Cloned and split reads -------------------------------------------------

namespace {

using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::Metadata;

// Namespaces of the derived strand ids: index 0 for a clone and the first part
// of a split, index 1 for the second part. Fixed for good, so that a read's
// derived ids never change.
constexpr boost::uuids::uuid namespace_uuid_1 = {
        {0xab, 0x24, 0xc3, 0xc6, 0xf9, 0xa5, 0x43, 0xc0, 0xb1, 0x87, 0x28, 0xd2, 0x60, 0x57, 0xaa, 0x49}};
constexpr boost::uuids::uuid namespace_uuid_2 = {
        {0x94, 0x2f, 0x74, 0x0e, 0xd6, 0x48, 0x43, 0x2d, 0x9a, 0x2d, 0x77, 0x91, 0xae, 0xcd, 0x78, 0x55}};

// The name-based (SHA-1, version 5) id of name in the namespace of index, as
// 36 lower-case characters.
std::string generate_dervived_uuid(const std::string& name, std::uint64_t index) {
    // Both arrays below have two elements, so this check has to come before they are indexed.
    if (index > 1) {
        throw std::out_of_range("No namespace for derived read ids of index " + std::to_string(index));
    }
    // The generators are shared by all threads. Each has its own mutex, so calls for the same
    // index take turns while calls for different indices do not wait for each other.
    static std::mutex mutexes[2];
    static const boost::uuids::name_generator_sha1 generators[2] = {
            boost::uuids::name_generator_sha1(namespace_uuid_1), boost::uuids::name_generator_sha1(namespace_uuid_2)};
    std::lock_guard<std::mutex> lock(mutexes[index]);
    return boost::uuids::to_string(generators[index](name));
}

// An absent count reads as 0. In split_at a read without a duration is therefore refused as
// contradictory, unless its first part is also 0 long.
std::uint64_t optional_count(const Metadata& metadata, const std::string& key) {
    std::uint64_t* value = nullptr;
    return metadata.extract(key, value) && value != nullptr ? *value : 0;
}

float optional_float(const Metadata& metadata, const std::string& key, float fallback) {
    float* value = nullptr;
    return metadata.extract(key, value) && value != nullptr ? *value : fallback;
}

constexpr float MIN_MEAN_QSCORE = 1.0f;
constexpr float MAX_MEAN_QSCORE = 90.0f;

// Mean of the per-base error probabilities, back on the Phred scale.
float mean_qscore_of(const std::string& qstring, const Metadata& metadata) {
    // Shift and scale are undone on each base before averaging and applied again to the mean. With
    // the defaults 0 and 1, the qualities I (40) and + (10) have error probabilities 0.0001 and
    // 0.1, whose mean 0.05005 gives about 13.0, far below the plain average of 25.
    const float shift = optional_float(metadata, "qscore_shift", 0.0f);
    const float scale = optional_float(metadata, "qscore_scale", 1.0f);
    float sum = 0.0f;
    for (const char c : qstring) {
        const auto phred = static_cast<float>(static_cast<std::int8_t>(c)) - 33.0f;
        sum += std::pow(10.0f, -(phred - shift) / scale / 10.0f);
    }
    const float mean = sum / static_cast<float>(qstring.size());
    const float q = static_cast<float>(-10.0 * std::log10(static_cast<double>(mean))) * scale + shift;
    // Also catches NaN, which an empty quality string gives.
    return q > MIN_MEAN_QSCORE ? std::min(q, MAX_MEAN_QSCORE) : MIN_MEAN_QSCORE;
}

DataSetData text_dataset(std::string&& text) {
    DataSetData data;
    data.own(std::move(text));
    return data;
}

// Rows and columns stay 0 for flat data such as a move table; the modified-base matrix passes its
// real shape.
DataSetData byte_dataset(std::vector<std::uint8_t>&& bytes, std::uint64_t rows = 0, std::uint64_t cols = 0) {
    DataSetData data;
    data.own(std::move(bytes), rows, cols);
    return data;
}

}  // namespace

// Not const, because the first clone gives the source a coordinator as well. Source and clone then
// share the read tag and the coordinator, which expects both of them back.
ReadHolder ReadHolder::clone() {
    ReadHolder copy;
    for (const auto& [key, data] : datasets) {
        copy.datasets.emplace(key, data);
    }
    copy.metadata = metadata;
    const std::string strand_id = metadata.get<read_data::strand_id>();
    // The id depends on the source's strand id alone, so two clones of the same read carry the
    // same one; their sub tags tell them apart.
    copy.metadata.insert(read_data::strand_id::name, generate_dervived_uuid(strand_id, 0));
    // The recorder is cloned rather than shared, so that the two reads do not record into the same
    // object.
    if (event_recorder) {
        copy.event_recorder = event_recorder->clone();
    }
    copy.priority = priority;
    copy.read_tag = read_tag;
    if (!split_coordinator) {
        split_coordinator = std::make_shared<ReadCoordinator>(read_tag);
    }
    copy.split_coordinator = split_coordinator;
    copy.sub_tag = split_coordinator->add_sub_tag();
    copy.configuration = configuration;
    return copy;
}

// Copies datasets, metadata, priority and configuration under a sub tag chosen by the caller. The
// strand id stays that of the source, and neither the event recorder nor the coordinator is
// carried over.
ReadHolder ReadHolder::copy_as_part(std::uint64_t part_sub_tag) const {
    ReadHolder part;
    part.datasets = datasets;
    part.metadata = metadata;
    part.read_tag = read_tag;
    part.priority = priority;
    part.configuration = configuration;
    part.sub_tag = part_sub_tag;
    return part;
}

// This holder becomes the first part, with the bases before position, and the returned read gets
// the rest: a read of 10 bases split at 4 leaves 4 here and returns 6.
ReadHolder ReadHolder::split_at(std::uint64_t position) {
    // Everything is worked out on copies first and this holder changes only
    // once nothing can fail, so a failed split leaves the read as it was.
    ReadHolder second;
    std::map<dataset, DataSetData> first_datasets;

    for (const dataset key : {dataset::sequence, dataset::qstring}) {
        const auto found = datasets.find(key);
        if (found == datasets.end()) {
            continue;
        }
        const std::string& text = found->second.view_string();
        // A position equal to the text length gives an empty second text; one beyond it makes
        // substr throw std::out_of_range while this holder is still unchanged.
        std::string tail = text.substr(position);
        first_datasets.emplace(key, text_dataset(text.substr(0, position)));
        second.datasets.emplace(key, text_dataset(std::move(tail)));
    }

    const std::uint64_t sequence_length = metadata.get<basecall_data::sequence_length>();
    const auto probabilities = datasets.find(dataset::base_mod_probs);
    if (probabilities != datasets.end()) {
        const std::string& alphabet = metadata.required<std::string>("base_mod_alphabet");
        std::vector<std::string> channels;
        // Each entry between spaces is one column of the matrix, so an alphabet such as "A C G T"
        // means four values per base. Adjacent spaces are not merged and would add an empty
        // column.
        boost::split(channels, alphabet, boost::is_any_of(" "));
        const std::uint64_t columns = channels.size();
        const auto values = std::as_const(probabilities->second).view_array<std::uint8_t>();
        // Without this check the unsigned row count of the second part, sequence_length -
        // position, would wrap around to a huge number.
        if (position > sequence_length) {
            throw std::length_error("cannot create std::vector larger than max_size()");
        }
        // The matrix of one row per base must lie inside the dataset.
        if (columns != 0 && sequence_length > values.size / columns) {
            // Dividing the size instead of multiplying the lengths keeps the test free of
            // overflow. Ten bases of four channels need 40 values; with 39 the quotient is 9, so
            // the read is refused.
            throw std::runtime_error("Modified-base probabilities hold " + std::to_string(values.size) +
                                     " values, fewer than " + std::to_string(sequence_length) + " bases of " +
                                     std::to_string(columns) + " channels");
        }
        // The matrix is stored row by row, so a part is one contiguous run: with four columns, six
        // rows from row 4 on are the values 16 to 39.
        auto rows_of = [&](std::uint64_t first_row, std::uint64_t row_count) {
            std::vector<std::uint8_t> bytes(row_count * columns);
            for (std::uint64_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = values[first_row * columns + i];
            }
            return byte_dataset(std::move(bytes), row_count, columns);
        };
        second.datasets.emplace(dataset::base_mod_probs, rows_of(position, sequence_length - position));
        first_datasets.emplace(dataset::base_mod_probs, rows_of(0, position));
    }

    // The model step that emits base number `position` divides the move table
    // and the events; a read without moves cannot be divided.
    const auto movement = datasets.find(dataset::movement);
    if (movement == datasets.end() || movement->second.count == 0) {
        throw std::runtime_error("Cannot split a read without a move table");
    }
    const auto moves = std::as_const(movement->second).view_array<std::uint8_t>();
    // When the moves never emit that base, every step stays with the first part.
    std::uint64_t move_index = moves.size;
    // Bases count from zero, so the step wanted is the first at which more than position bases
    // have been emitted. For the moves 1 0 1 1 0 1 and position 2 the sum reaches 3 at index 3:
    // the steps 0 to 2 stay here and 3 to 5 go to the second part.
    std::uint64_t emitted = 0;
    for (std::uint64_t i = 0; i < moves.size; ++i) {
        emitted += moves[i];
        if (emitted > position) {
            move_index = i;
            break;
        }
    }
    // Copies the half-open range from first up to but not including end, so the same move_index
    // can end one part and begin the other without losing or repeating a step.
    auto moves_of = [&](std::uint64_t first, std::uint64_t end) {
        std::vector<std::uint8_t> bytes(end - first);
        for (std::uint64_t i = first; i < end; ++i) {
            bytes[i - first] = moves[i];
        }
        return byte_dataset(std::move(bytes));
    };
    second.datasets.emplace(dataset::movement, moves_of(move_index, moves.size));
    first_datasets.emplace(dataset::movement, moves_of(0, move_index));

    const std::string strand_id = metadata.get<read_data::strand_id>();
    const std::uint64_t stride = metadata.required<std::uint64_t>("model_stride");
    const std::uint64_t trimmed_events = metadata.get<basecall_data::trimmed_events>();
    const std::uint64_t num_events = metadata.get<basecall_data::num_events>();
    const std::uint64_t duration = optional_count(metadata, read_data::duration::name);
    const std::uint64_t start_time = optional_count(metadata, "start_time");

    // Counts that contradict each other would wrap around; such a read is
    // refused rather than divided into parts with nonsense counts.
    const auto difference = [](std::uint64_t from, std::uint64_t taken, const char* what) {
        if (taken > from) {
            throw std::runtime_error(std::string("Cannot split a read whose counts contradict each other: ") + what +
                                     " (" + std::to_string(from) + " < " + std::to_string(taken) + ")");
        }
        return from - taken;
    };
    const auto product = [](std::uint64_t a, std::uint64_t b, const char* what) {
        std::uint64_t result = 0;
        if (__builtin_mul_overflow(a, b, &result)) {
            throw std::runtime_error(std::string("Cannot split a read whose counts overflow: ") + what);
        }
        return result;
    };
    // Events before the trimmed ones stay with the first part. With stride 5, 110 events of which
    // 100 are trimmed, move index 40, duration 560 and start 1000, the second part gets 60 events.
    // The first keeps 50, lasting 250, with 200 of them trimmed duration. The second then lasts
    // 310 and starts at 1250.
    const std::uint64_t first_trimmed_events = move_index;
    const std::uint64_t second_trimmed_events =
            difference(trimmed_events, move_index, "trimmed_events below the move index");
    const std::uint64_t first_num_events =
            difference(num_events, second_trimmed_events, "num_events below the second part's events");
    const std::uint64_t first_duration = product(stride, first_num_events, "model_stride times num_events");
    const std::uint64_t first_trimmed_duration =
            product(stride, first_trimmed_events, "model_stride times trimmed_events");
    const std::uint64_t second_duration =
            difference(duration, first_duration, "duration below the first part's duration");
    std::uint64_t second_start_time = 0;
    // The second part begins where the first one ends, so its start depends on the full first
    // duration and not on the trimmed one.
    if (__builtin_add_overflow(start_time, first_duration, &second_start_time)) {
        throw std::runtime_error("Cannot split a read whose counts overflow: start_time plus duration");
    }

    Metadata first_metadata = metadata;
    first_metadata.insert(read_data::strand_id::name, generate_dervived_uuid(strand_id, 0));
    first_metadata.insert(basecall_data::sequence_length::name, position);
    first_metadata.insert(basecall_data::trimmed_events::name, first_trimmed_events);
    first_metadata.insert(basecall_data::num_events::name, first_num_events);
    first_metadata.insert(read_data::duration::name, first_duration);
    first_metadata.insert("trimmed_duration", first_trimmed_duration);
    first_metadata.insert("num_veltor_events", std::uint64_t{0});

    second.metadata = metadata;
    second.metadata.insert(read_data::strand_id::name, generate_dervived_uuid(strand_id, 1));
    second.metadata.insert(basecall_data::sequence_length::name, sequence_length - position);
    second.metadata.insert(basecall_data::trimmed_events::name, second_trimmed_events);
    // Nothing is trimmed from the front of the second part, so its event count equals its trimmed
    // event count, its two durations are equal and its trimmed samples are 0.
    second.metadata.insert(basecall_data::num_events::name, second_trimmed_events);
    second.metadata.insert(read_data::duration::name, second_duration);
    second.metadata.insert("trimmed_duration", second_duration);
    second.metadata.insert("num_veltor_events", std::uint64_t{0});
    second.metadata.insert("start_time", second_start_time);
    second.metadata.insert("trimmed_samples", std::uint64_t{0});

    // Computed on the copy, because recalculate_mean_qscore would write into this holder's
    // metadata, which must not change yet. The copy still carries the shift and scale that the
    // calculation reads.
    const auto first_qstring = first_datasets.find(dataset::qstring);
    if (first_qstring != first_datasets.end()) {
        first_metadata.insert("mean_qscore", mean_qscore_of(first_qstring->second.view_string(), first_metadata));
    }
    second.recalculate_mean_qscore();

    if (event_recorder) {
        second.event_recorder = event_recorder->clone();
    }
    second.priority = priority;
    second.read_tag = read_tag;
    second.configuration = configuration;
    // A newly made coordinator stays in a local until the commit below, so a failure up to there
    // does not leave one attached to this read.
    auto coordinator = split_coordinator ? split_coordinator : std::make_shared<ReadCoordinator>(read_tag);
    // Taken after every step that can fail: the coordinator waits for each tag it has handed out,
    // so a tag lost in a failed split would keep the whole group from completing.
    second.sub_tag = coordinator->add_sub_tag();
    second.split_coordinator = coordinator;

    // Nothing below can fail: the new datasets move over as whole map nodes
    // (a dataset's own move may allocate) and the metadata maps swap.
    split_coordinator = std::move(coordinator);
    // The old entry is erased first because inserting a node into a map does not replace an
    // existing key. Datasets that were not divided stay with this holder and are not passed to the
    // second part.
    while (!first_datasets.empty()) {
        auto node = first_datasets.extract(first_datasets.begin());
        datasets.erase(node.key());
        datasets.insert(std::move(node));
    }
    metadata.swap(first_metadata);
    return second;
}

// A read without a quality string keeps whatever mean_qscore its metadata already has.
void ReadHolder::recalculate_mean_qscore() {
    const auto qstring = datasets.find(dataset::qstring);
    if (qstring == datasets.end()) {
        return;
    }
    metadata.insert("mean_qscore", mean_qscore_of(qstring->second.view_string(), metadata));
}

ReadCoordinator::ReadCoordinator(std::uint64_t read_tag) : m_read_tag(read_tag) {
    m_completed_reads.reserve(8);
}

// The counter serves both as the next tag and as the number of reads complete_read waits for, so a
// read that takes a tag has to be completed exactly once.
std::uint64_t ReadCoordinator::add_sub_tag() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_next_sub_tag++;
}

// Takes over one finished read and returns nothing until the last expected one arrives. With a
// counter of 3 the first two calls return no value and the third returns all three, in order of
// completion and not of sub tag.
std::optional<std::vector<ReadHolder>> ReadCoordinator::complete_read(ReadHolder read) {
    const std::string display_tag = ReadHolder::get_display_tag({read.read_tag, read.sub_tag});
    CONTRACT_EXPECTS(m_read_tag == read.read_tag,
                     "Tried to complete read on the wrong coordinator: " + std::to_string(m_read_tag) + " vs " +
                             display_tag);
    CONTRACT_EXPECTS(read.split_coordinator.get() == this, "Tried to add read to incorrect coordinator");
    // Stored parts must not keep the coordinator alive; this call still does,
    // in case the read held the last reference to it.
    const std::shared_ptr<ReadCoordinator> keep_alive = std::move(read.split_coordinator);

    // Declared after keep_alive and so destroyed before it: the mutex is released before the last
    // reference can go and take the coordinator, mutex included, with it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (read.sub_tag >= m_next_sub_tag) {
        throw std::runtime_error("Tried to completed unexpected sub_tag: " + display_tag +
                                 ", #tags=" + std::to_string(m_next_sub_tag));
    }
    // Tags below the counter and without repeats are what make the size test further down
    // sufficient: when the sizes match, each tag has arrived once.
    for (const auto& completed : m_completed_reads) {
        if (completed.sub_tag == read.sub_tag) {
            throw std::runtime_error("Tried to completed read twice: " + display_tag);
        }
    }
    m_completed_reads.push_back(std::move(read));
    // Cloning or splitting raises the counter, so it has to happen before the source read is
    // completed; otherwise the group could be returned without the new part.
    if (m_completed_reads.size() != m_next_sub_tag) {
        return std::nullopt;
    }
    std::vector<ReadHolder> parts = std::move(m_completed_reads);
    // A moved-from vector is valid but its content is unspecified, so clearing makes it surely
    // empty. The tag counter is not reset.
    m_completed_reads.clear();
    return parts;
}

}  // namespace interfaces
