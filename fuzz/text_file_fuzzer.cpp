// Table files come from disk: any bytes must either parse or fail with the
// row-width error, and every column must load.
#include "common/io_utils.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    common::TextFile table;
    std::stringstream input(text);
    try {
        table.read_input(input);
    } catch (const std::runtime_error&) {
    }
    if (table.m_columns.size() != table.m_column_names.size()) {
        __builtin_trap();
    }
    std::vector<float> values;
    for (std::size_t column = 0; column < table.m_columns.size(); ++column) {
        table.LoadColumn(static_cast<int>(column), values, 0.0f);
        if (values.size() != table.m_columns[column].size()) {
            __builtin_trap();
        }
    }
    common::relativePath(text, table.m_column_names.front());
    common::trunc_long_str(text, static_cast<int>(size % 16) - 4);
    return 0;
}
