#pragma once

// Tables of fixed-size binary records described by named, typed columns, and
// strided views over dataset or table memory. The column layout rules fix the
// record layout that both deliverables read byte for byte.

#include "data_library/data_wrappers/data_set_type.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarl::data_wrappers::v2 {

// A non-owning strided view; element i is data[i * stride]. Callers check
// indices against `size`.
template <typename T>
struct VecView {
    T* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t stride = 1;

    VecView() = default;
    // Throws std::runtime_error for a zero stride, or a null pointer with size > 0.
    VecView(T* data_, std::uint64_t size_, std::uint64_t stride_) : data(data_), size(size_), stride(stride_) {
        if (stride == 0) {
            throw std::runtime_error("Stride cannot be zero.");
        }
        if (data == nullptr && size > 0) {
            throw std::runtime_error("Cannot view nullptr with size > 0");
        }
    }

    T& operator[](std::uint64_t i) const { return data[i * stride]; }
};

// A non-owning strided matrix view; element (r, c) is data[r * row_stride + c * col_stride].
template <typename T>
struct MatView {
    T* data = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::int64_t row_stride = 1;
    std::int64_t col_stride = 1;

    MatView() = default;
    MatView(T* data_, std::uint64_t rows_, std::uint64_t cols_, std::uint64_t row_stride_, std::uint64_t col_stride_) {
        view(data_, rows_, cols_, row_stride_, col_stride_);
    }

    // Re-targets the view; a zero stride throws std::runtime_error and leaves it unchanged.
    void view(T* data_, std::uint64_t rows_, std::uint64_t cols_, std::uint64_t row_stride_,
              std::uint64_t col_stride_) {
        if (row_stride_ == 0 || col_stride_ == 0) {
            throw std::runtime_error("Strides (" + std::to_string(row_stride_) + "," + std::to_string(col_stride_) +
                                     ") cannot be zero.");
        }
        data = data_;
        rows = rows_;
        cols = cols_;
        row_stride = static_cast<std::int64_t>(row_stride_);
        col_stride = static_cast<std::int64_t>(col_stride_);
    }

    T& operator()(std::uint64_t r, std::uint64_t c) const {
        return data[static_cast<std::int64_t>(r) * row_stride + static_cast<std::int64_t>(c) * col_stride];
    }

    // The sub-matrix of `rows_` x `cols_` elements from (row, col), taking every
    // row_step-th row and col_step-th column. Throws std::out_of_range when it
    // would address memory outside this view.
    MatView submatrix(std::uint64_t row, std::uint64_t col, std::uint64_t rows_, std::uint64_t cols_,
                      std::uint64_t row_step, std::uint64_t col_step) const;

    // Copies every element of `source`, which must have the same shape
    // (std::runtime_error "MatView sizes don't match." otherwise).
    template <typename U>
    void copy_from(const MatView<U>& source) const {
        if (source.rows != rows || source.cols != cols) {
            throw std::runtime_error("MatView sizes don't match.");
        }
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t c = 0; c < cols; ++c) {
                (*this)(r, c) = source(r, c);
            }
        }
    }
};

namespace detail {
// First and last byte address that a view of this shape reaches, computed
// without forming out-of-range pointers.
void matview_range(std::uintptr_t data, std::uint64_t rows, std::uint64_t cols, std::int64_t row_stride,
                   std::int64_t col_stride, std::size_t element_size, std::uintptr_t& first, std::uintptr_t& last);
[[noreturn]] void throw_submatrix_range(std::uintptr_t parent_first, std::uintptr_t parent_last,
                                        std::uintptr_t sub_first, std::uintptr_t sub_last);
}  // namespace detail

template <typename T>
MatView<T> MatView<T>::submatrix(std::uint64_t row, std::uint64_t col, std::uint64_t rows_, std::uint64_t cols_,
                                 std::uint64_t row_step, std::uint64_t col_step) const {
    const auto offset = row * static_cast<std::uint64_t>(row_stride) + col * static_cast<std::uint64_t>(col_stride);
    const auto start = reinterpret_cast<std::uintptr_t>(data) + offset * sizeof(T);
    MatView<T> sub;
    sub.view(reinterpret_cast<T*>(start), rows_, cols_, row_step * static_cast<std::uint64_t>(row_stride),
             col_step * static_cast<std::uint64_t>(col_stride));
    std::uintptr_t parent_first = 0, parent_last = 0, sub_first = 0, sub_last = 0;
    detail::matview_range(reinterpret_cast<std::uintptr_t>(data), rows, cols, row_stride, col_stride, sizeof(T),
                          parent_first, parent_last);
    detail::matview_range(start, sub.rows, sub.cols, sub.row_stride, sub.col_stride, sizeof(T), sub_first, sub_last);
    if (sub_last > parent_last || sub_first < parent_first) {
        detail::throw_submatrix_range(parent_first, parent_last, sub_first, sub_last);
    }
    return sub;
}

// One column of a table.
struct Field {
    std::string name;
    DataSetType type = DataSetType::unset;
    std::uint64_t size = 0;    // bytes of the value; a char_array reserves one byte more
    std::uint64_t offset = 0;  // from the start of a record
};

// A table of fixed-size records. Built default-constructed, given its columns
// by add_field, then sized by its creator: record_count set, record_size
// rounded up to a multiple of 8 and `data` resized to record_size x record_count.
class DataTable {
public:
    std::vector<std::uint8_t> data;
    std::vector<Field> fields;
    std::map<std::string, std::size_t> index;
    std::uint64_t record_size = 0;
    std::uint64_t record_count = 0;

    // Appends a column aligned to its size (char_array columns to 4 bytes).
    // Throws std::runtime_error for a type above char_array, a missing size
    // of a char_array column, or a size that differs from the numeric type's;
    // a failed call leaves the table unchanged.
    void add_field(const std::string& name, DataSetType type, std::size_t size);

    // A view over one column, one element per record. Throws std::out_of_range
    // for an unknown name and std::runtime_error when the column's byte size
    // is not sizeof(T) or the buffer does not hold the records.
    template <typename T>
    VecView<T> view_field(const std::string& name) {
        return make_view<T>(name, data.empty() ? nullptr : data.data());
    }
    template <typename T>
    VecView<const T> view_field(const std::string& name) const {
        return make_view<const T>(name, data.empty() ? nullptr : data.data());
    }

    // True when the buffer holds record_size x record_count bytes.
    bool holds_records() const;

private:
    template <typename T, typename Byte>
    VecView<T> make_view(const std::string& name, Byte* base) const {
        const Field& field = fields.at(index.at(name));
        if (field.size != sizeof(T)) {
            throw std::runtime_error("VecView type not compatible with field type.");
        }
        VecView<T> view(base == nullptr ? nullptr : reinterpret_cast<T*>(base + field.offset), record_count,
                        record_size / sizeof(T));
        check_view(field);
        return view;
    }
    void check_view(const Field& field) const;
};

}  // namespace quarl::data_wrappers::v2
