// Uses the installed interface the way a caller does: only "apps/trellum.h".
// Exits non-zero, naming the check, when anything differs.

#include "apps/trellum.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "FAILED: " << what << '\n';
        ++failures;
    }
}

// A read as a caller fills it: metadata written here, samples in a dataset
// whose owner was made here and is freed by the library.
apps::Read make_read(std::uint64_t tag, std::vector<std::int16_t> samples) {
    namespace dw = quarl::data_wrappers::v2;
    apps::Read read;
    read.set_read_tag(tag);
    read.get_metadata().insert("read_id", std::string("read-") + std::to_string(tag));
    read.get_metadata().insert("daq_offset", 3.5f);
    dw::DataSetData& raw = read.get_datasets()[dataset::raw_data];
    auto owner = std::make_unique<dw::DataSetData::OwnerType<std::vector<std::int16_t>>>(std::move(samples));
    raw.data = owner->data_ptr();
    raw.type = dw::DataSetType::int16;
    raw.element_size = sizeof(std::int16_t);
    raw.count = owner->value.size();
    raw.owner = std::move(owner);
    return read;
}

}  // namespace

int main() {
    const apps::VersionTag software = apps::Trellum::get_software_version();
    const std::string numbers = std::to_string(software.major) + "." + std::to_string(software.minor) + "." +
                                std::to_string(software.patch);
    check(software.text.rfind(numbers + "+", 0) == 0, "software version text " + software.text);
    check(apps::Trellum::get_protocol_version().text == "23.0.0", "protocol version");
    check(apps::Trellum::get_api_version().text == "9.2.0", "api version");
    check(apps::Trellum::get_data_wrappers_version().text == "2.0.0", "data wrappers version");

    apps::Read read = make_read(7, {1, 2, 3, 4});
    read.set_priority(apps::Read::Priority::HIGH_PRIORITY);
    apps::Read moved(std::move(read));
    read = make_read(8, {5});
    check(moved.get_read_tag() == 7 && read.get_read_tag() == 8, "read tags after moves");
    check(moved.get_priority() == apps::Read::Priority::HIGH_PRIORITY, "priority");
    std::string* read_id = nullptr;
    check(moved.get_metadata().extract("read_id", read_id) && *read_id == "read-7", "read_id written by the caller");
    check(moved.get_datasets().at(dataset::raw_data).view_array<std::int16_t>()[3] == 4, "raw samples");
    check(!moved.has_alignment_data(), "no alignment data");

    const apps::server_query::BarcodeKitDefinition kit("KIT", 1, 12, false, true, "barcode%02i");
    const apps::server_query::BarcodeKitDefinition copy = kit;
    check(copy.kit_name() == "KIT" && copy.generate_barcode_name(12, 0) == "barcode12a", "barcode kit");

    std::ostringstream texts;
    texts << apps::Result::timed_out << ' ' << apps::ConnectionStatus::connected << ' '
          << apps::PassReadResult::queue_full << ' ' << apps::to_string(apps::Read::Priority::LOW_PRIORITY);
    check(texts.str() == "timed_out connected queue_full LOW_PRIORITY", "texts: " + texts.str());

    std::cout << "libtrellum " << software.text << (failures == 0 ? ": ok" : ": failed") << '\n';
    return failures == 0 ? 0 : 1;
}
