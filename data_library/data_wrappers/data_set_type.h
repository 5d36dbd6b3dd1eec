#pragma once

// Element types of datasets and table columns.

#include <array>
#include <cstdint>

namespace quarl::data_wrappers::v2 {

enum class DataSetType : std::int32_t {
    int8 = 0,
    int16 = 1,
    int32 = 2,
    int64 = 3,
    uint8 = 4,
    uint16 = 5,
    uint32 = 6,
    uint64 = 7,
    float32 = 8,
    float64 = 9,
    char_array = 10,  // fixed-size character field of a table record
    string = 11,      // one text; element size = length + 1, count 1
    table = 12,       // a DataTable; element size = record size, count = records
    unset = 13,
};

// Element sizes of the types 0 to 9, indexed by value; the others have none.
inline constexpr std::array<std::uint64_t, 10> DATA_SET_TYPE_SIZES = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};

// True for the fixed-size numeric types 0 to 9.
constexpr bool is_numeric(DataSetType type) {
    const auto value = static_cast<std::int32_t>(type);
    return value >= 0 && value <= 9;
}

// The DataSetType of a numeric element type T.
template <typename T>
struct data_set_type_of;
template <>
struct data_set_type_of<std::int8_t> {
    static constexpr DataSetType value = DataSetType::int8;
};
template <>
struct data_set_type_of<std::int16_t> {
    static constexpr DataSetType value = DataSetType::int16;
};
template <>
struct data_set_type_of<std::int32_t> {
    static constexpr DataSetType value = DataSetType::int32;
};
template <>
struct data_set_type_of<std::int64_t> {
    static constexpr DataSetType value = DataSetType::int64;
};
template <>
struct data_set_type_of<std::uint8_t> {
    static constexpr DataSetType value = DataSetType::uint8;
};
template <>
struct data_set_type_of<std::uint16_t> {
    static constexpr DataSetType value = DataSetType::uint16;
};
template <>
struct data_set_type_of<std::uint32_t> {
    static constexpr DataSetType value = DataSetType::uint32;
};
template <>
struct data_set_type_of<std::uint64_t> {
    static constexpr DataSetType value = DataSetType::uint64;
};
template <>
struct data_set_type_of<float> {
    static constexpr DataSetType value = DataSetType::float32;
};
template <>
struct data_set_type_of<double> {
    static constexpr DataSetType value = DataSetType::float64;
};

}  // namespace quarl::data_wrappers::v2
