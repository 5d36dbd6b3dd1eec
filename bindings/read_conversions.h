#pragma once

// Conversions between Python objects and reads: read dicts in, finished reads
// out as dicts holding NumPy arrays, metadata maps as dicts, lists of texts as
// one text. All of them run with the interpreter lock held.

#include "apps/read.h"
#include "data_library/data_wrappers/data_set.h"
#include "data_library/data_wrappers/metadata.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace apps {

// One row of a read's alignment results as NumPy sees it: the byte image of a
// row of the alignment table (the genome column of 253 characters and its
// terminator, the direction byte and the padding byte after it, then the
// numeric columns).
struct AlignResults {
    char genome[254];
    char direction[2];
    std::int32_t genome_start;
    std::int32_t genome_end;
    std::int32_t strand_start;
    std::int32_t strand_end;
    std::int32_t num_events;
    std::int32_t num_insertions;
    std::int32_t num_deletions;
    std::int32_t num_aligned;
    std::int32_t num_correct;
    float coverage;
    float identity;
    float accuracy;
    std::int32_t score;
    std::int32_t bed_hits;
    std::int32_t mapping_quality;
    std::uint8_t secondary_alignment;
    std::uint8_t supplementary_alignment;
};
static_assert(sizeof(AlignResults) == 320, "an alignment record is 320 bytes");

// Registers AlignResults as a NumPy structured type; loads NumPy's C interface.
void register_align_results_dtype();

// Fills a new read from a read dict. True only when every key met was valid
// and all seven required keys were given; on false, `reason` (when given)
// says why. A key that is neither str, bytes nor bytearray, and an int out of
// the range of its native type (other than read_tag), raise pybind11's cast error.
bool dict_to_readholder(const pybind11::dict& read_dict, Read* read, std::string* reason = nullptr);
// The same, straight into a read holder (a new one).
bool dict_to_readholder(const pybind11::dict& read_dict, interfaces::ReadHolder& read, std::string* reason = nullptr);

// read_tag, sub_tag, priority, metadata, datasets: the read as a dict.
pybind11::dict readholder_to_dict(Read& read);

// Dataset keys 0 to 5 by name, in ascending key order: texts as str, the rest as arrays.
pybind11::dict datasets_to_dict(const Read::Datasets& datasets);

// A new array holding a copy of the dataset. Throws std::runtime_error when
// the dataset's element size differs from that of the NumPy type.
pybind11::array dataset_to_array(const quarl::data_wrappers::v2::DataSetData& data_set);

// The map's entries in key order.
pybind11::dict config_details_to_dict(const quarl::data_wrappers::v2::Metadata& metadata);

// Stores metadata[key] into the dict; a value of a type outside the map's twelve is left out.
void metadata_value_to_object(pybind11::dict& dict, const quarl::data_wrappers::v2::Metadata& metadata,
                              const quarl::data_wrappers::v2::MapWrapper::Key& key);

// Finished reads as Python lists of read dicts, one list per group, in order.
// A read with alignments or modified-base probabilities also gets its SAM
// lines, joined by "\n", under "alignment_sam_record" in its metadata dict. A
// read that cannot be converted in full is still returned, with what could be
// converted (its tags and priority, and each metadata entry and dataset that
// converts on its own); each such failure is described in `failures`.
pybind11::list completed_reads_to_list(std::vector<std::vector<Read>>& groups, std::vector<std::string>& failures);

// Appends the list's texts to `out`, each after one space when `out` is not
// empty; false at the first item that is not a str, with the texts joined so far kept.
bool str_list_to_std_string(const pybind11::list& items, std::string& out);

// The raw signal of a read dict, copied: the owner of its samples is this
// module's code, which libtrellum destroys and clones through OwnerBase.
using RawSignalOwner = quarl::data_wrappers::v2::DataSetData::OwnerType<std::vector<short>>;

// A raw-data dataset (int16) that owns the samples.
quarl::data_wrappers::v2::DataSetData make_raw_data_set(std::vector<short> samples);

}  // namespace apps
