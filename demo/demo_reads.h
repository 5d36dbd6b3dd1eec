#pragma once

// The demo's synthetic reads, as an acquisition would produce them: a noisy
// signal of dwelling levels, with the metadata the server needs. Lengths are
// mixed: mostly a few thousand samples, some long ones, and a few too short
// to call. The benchmark that streams the main job's reads draws them here
// too, so that both stream the same reads.

#include "apps/trellum.h"

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace trellum_demo {

// `length` samples of dwelling levels with noise.
inline std::vector<std::int16_t> dwelling_levels(std::uint64_t length, std::mt19937_64& random) {
    std::vector<std::int16_t> samples(length);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    std::uniform_int_distribution<int> level(300, 700);
    std::uniform_int_distribution<int> dwell(4, 14);
    std::size_t i = 0;
    while (i < length) {
        const int mean = level(random);
        for (int d = dwell(random); d > 0 && i < length; --d, ++i) {
            samples[i] = static_cast<std::int16_t>(mean + noise(random));
        }
    }
    return samples;
}

// A read's signal of a mixed length: its length drawn first, then its samples.
inline std::vector<std::int16_t> mixed_length_signal(std::mt19937_64& random) {
    std::uniform_int_distribution<int> kind(0, 99);
    const int k = kind(random);
    std::uint64_t length;
    if (k < 3) {
        length = std::uniform_int_distribution<std::uint64_t>(20, 99)(random);
    } else if (k < 90) {
        length = std::uniform_int_distribution<std::uint64_t>(1000, 12000)(random);
    } else {
        length = std::uniform_int_distribution<std::uint64_t>(20000, 60000)(random);
    }
    return dwelling_levels(length, random);
}

// A read of these samples with the demo's metadata.
inline apps::Read make_read(std::uint64_t tag, std::vector<std::int16_t> samples) {
    namespace dw = quarl::data_wrappers::v2;
    apps::Read read;
    read.set_read_tag(tag);
    dw::Metadata& metadata = read.get_metadata();
    std::ostringstream id;
    id << "demo-" << std::setw(8) << std::setfill('0') << tag;
    metadata.insert("read_id", id.str());
    metadata.insert("daq_offset", 10.0f);
    metadata.insert("daq_scaling", 0.25f);
    metadata.insert("sampling_rate", 4000.0f);
    metadata.insert("start_time", static_cast<std::uint64_t>(tag * 4000));
    metadata.insert("channel", static_cast<std::int32_t>(1 + tag % 512));
    metadata.insert("mux", static_cast<std::uint32_t>(1 + tag % 4));
    metadata.insert("run_id", std::string("demo-run"));

    dw::DataSetData& raw = read.get_datasets()[dataset::raw_data];
    auto owner = std::make_unique<dw::DataSetData::OwnerType<std::vector<std::int16_t>>>(std::move(samples));
    raw.data = owner->data_ptr();
    raw.type = dw::DataSetType::int16;
    raw.element_size = sizeof(std::int16_t);
    raw.count = owner->value.size();
    raw.owner = std::move(owner);
    return read;
}

}  // namespace trellum_demo
