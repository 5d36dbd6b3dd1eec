#pragma once

// Reads for the engine tests: every key the block writer needs, and samples
// whose values tell their read and position apart.

#include "interfaces/read_holder.h"
#include "testing/test_reads.h"


namespace engine_test {

using trellum_testing::make_read;
using trellum_testing::sample_value;

// Whether the read came back with the called values of a server.
inline bool is_called(const interfaces::ReadHolder& read) {
    return read.datasets.count(dataset::sequence) != 0 && read.metadata.exists("basecall_type");
}

}  // namespace engine_test
