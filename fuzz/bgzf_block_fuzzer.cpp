// Arbitrary bytes as a BGZF stream: the block reader must fail cleanly, never
// read out of bounds, and the writers must give back every byte they packed.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "data_library/bgzf/bgzf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::istringstream in(input);
        std::vector<char> out;
        std::string error;
        std::size_t before = 0;
        while (quarl::bgzf::read_BGZF_block(in, out, error)) {
            if (out.size() - before > 65536) {
                std::abort();
            }
            before = out.size();
        }
        if (out.size() != before) {
            std::abort();  // a failed read must leave the output alone
        }
    }
    {
        const std::vector<char> bytes(input.begin(), input.end());
        std::vector<char> packed;
        std::string error;
        if (!quarl::bgzf::pack_BGZF_blocks(packed, bytes, error)) {
            std::abort();
        }
        std::istringstream in(std::string(packed.begin(), packed.end()));
        std::vector<char> unpacked;
        while (quarl::bgzf::read_BGZF_block(in, unpacked, error)) {
        }
        if (unpacked != bytes || !error.empty()) {
            std::abort();
        }
    }
    return 0;
}
