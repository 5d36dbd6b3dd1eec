#pragma once

// apps::TrellumPy: the native object behind the Python class Trellum.

#include <cstdint>

namespace apps {

class TrellumPy {
public:
    std::uint64_t next_client = 0;
};

}  // namespace apps
