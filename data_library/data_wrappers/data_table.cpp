/*
 * Works out the record layout as columns are added, and checks buffers and views against it.
 * add_field places each column behind the previous ones and grows record_size; holds_records and
 * check_view later test the public members, which the table's creator can change after that. The
 * detail functions serve the bounds check of MatView::submatrix.
 */
#include "data_library/data_wrappers/data_table.h"

#include <sstream>

namespace quarl::data_wrappers::v2 {

namespace detail {

void matview_range(std::uintptr_t data, std::uint64_t rows, std::uint64_t cols, std::int64_t row_stride,
                   std::int64_t col_stride, std::size_t element_size, std::uintptr_t& first, std::uintptr_t& last) {
    // Negative strides lower first, positive ones raise last. With 4-byte elements at address
    // 1000, 3 x 4 elements and strides 4 and 1, the terms are 32 and 12, so last is 1044, the
    // start of the farthest element.
    first = data;
    last = data;
    // Unsigned arithmetic wraps like the address arithmetic it stands for.
    const auto row_term = static_cast<std::uint64_t>(row_stride) * (rows - 1) * element_size;
    const auto col_term = static_cast<std::uint64_t>(col_stride) * (cols - 1) * element_size;
    (row_stride > 0 ? last : first) += row_term;
    (col_stride > 0 ? last : first) += col_term;
}

void throw_submatrix_range(std::uintptr_t parent_first, std::uintptr_t parent_last, std::uintptr_t sub_first,
                           std::uintptr_t sub_last) {
    std::ostringstream text;
    text << "MatView submatrix cannot access wider memory than parent matrix: full range is "
         << reinterpret_cast<const void*>(parent_first) << ".." << reinterpret_cast<const void*>(parent_last)
         << ", sub-range is " << reinterpret_cast<const void*>(sub_first) << ".."
         << reinterpret_cast<const void*>(sub_last) << ".";
    throw std::out_of_range(text.str());
}

}  // namespace detail

namespace {
std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
    // Works for any non-zero multiple: 5 rounded to 4 gives 8, and 8 stays 8.
    return (value + multiple - 1) / multiple * multiple;
}
}  // namespace

void DataTable::add_field(const std::string& name, DataSetType type, std::size_t size) {
    const auto type_value = static_cast<std::int32_t>(type);
    if (type_value > static_cast<std::int32_t>(DataSetType::char_array)) {
        throw std::runtime_error("Invalid data type for data table field.");
    }
    const bool numeric = is_numeric(type);
    if (size == 0) {
        if (!numeric) {
            throw std::runtime_error("Must specify a size for string fields.");
        }
        size = DATA_SET_TYPE_SIZES[static_cast<std::size_t>(type_value)];
    } else if (numeric && size != DATA_SET_TYPE_SIZES[static_cast<std::size_t>(type_value)]) {
        throw std::runtime_error("Specified type size does not match actual type size.");
    }

    Field field{name, type, size, 0};
    std::uint64_t new_record_size = 0;
    if (type == DataSetType::char_array) {
        // After one int8 column, a char_array of size 10 starts at 4 and ends the record at 15,
        // its spare byte included; an int32 column then starts at 16 and ends it at 20.
        field.offset = round_up(record_size, 4);
        new_record_size = field.offset + size + 1;
    } else {
        field.offset = round_up(record_size, size);
        new_record_size = field.offset + size;
    }
    fields.push_back(std::move(field));
    try {
        // Creating the map entry can throw, so the new column is taken back then, and record_size
        // changes only after both steps have succeeded.
        index[name] = fields.size() - 1;
    } catch (...) {
        fields.pop_back();
        throw;
    }
    record_size = new_record_size;
}

bool DataTable::holds_records() const {
    if (record_count == 0) {
        return true;
    }
    // Dividing avoids an overflowing product: 100 bytes hold 100 / 24 = 4 records of 24 bytes, so
    // a count of 5 fails.
    return record_size != 0 && data.size() / record_size >= record_count;
}

void DataTable::check_view(const Field& field) const {
    if (record_count != 0 && (!holds_records() || field.offset + field.size > record_size)) {
        throw std::runtime_error("Table data does not hold its records.");
    }
}

}  // namespace quarl::data_wrappers::v2
