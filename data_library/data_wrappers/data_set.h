#pragma once

// One typed block of read data (raw signal, sequence, quality string, moves,
// modified-base probabilities, alignment table). The storage is owned through
// a polymorphic owner, so a dataset built by one deliverable can be destroyed
// or copied by the other through the owner's virtual operations.

#include "data_library/data_wrappers/data_set_type.h"
#include "data_library/data_wrappers/data_table.h"
#include "data_library/data_wrappers/metadata.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace quarl::data_wrappers::v2 {

class DataSetData {
public:
    // The storage of a dataset. Any owner must implement these four
    // operations, and clone must return an owner of the same kind.
    class OwnerBase {
    public:
        virtual ~OwnerBase() = default;
        // A new owner holding a deep copy of the stored object.
        virtual std::unique_ptr<OwnerBase> clone() const = 0;
        // The first byte of the owned storage.
        virtual void* data_ptr() = 0;
    };

    template <typename T>
    class OwnerType : public OwnerBase {
    public:
        explicit OwnerType(T&& value_) : value(std::move(value_)) {}
        explicit OwnerType(const T& value_) : value(value_) {}

        std::unique_ptr<OwnerBase> clone() const override { return std::make_unique<OwnerType<T>>(value); }
        void* data_ptr() override { return first_byte(value); }

        T value;

    private:
        template <typename E>
        static void* first_byte(std::vector<E>& v) {
            return v.data();
        }
        static void* first_byte(std::string& s) { return s.data(); }
        static void* first_byte(DataTable& t) { return t.data.data(); }
    };

    void* data = nullptr;
    std::string* text = nullptr;
    DataSetType type = DataSetType::unset;
    std::uint64_t element_size = 0;
    std::uint64_t count = 0;
    std::uint64_t rows = 0;  // non-zero: a matrix of rows x cols, stored row after row
    std::uint64_t cols = 0;
    std::vector<Field> fields;
    std::unique_ptr<OwnerBase> owner;
    Metadata attributes;

    DataSetData() = default;
    // Owned storage is cloned through its owner. A dataset without owner that
    // points at data is copied into storage of its own, so the copy never
    // depends on memory that its source merely pointed at.
    DataSetData(const DataSetData& other);
    DataSetData& operator=(const DataSetData& other);
    // Takes everything; the source is left unset.
    DataSetData(DataSetData&& other);
    DataSetData& operator=(DataSetData&& other);
    ~DataSetData();

    // Each own() clears the dataset (attributes included) and then takes the value.
    // A text: type string, element size = length + 1, count 1. The caller's string is left empty.
    void own(std::string&& value);
    // Bytes: type uint8, element size 1, count = number of bytes; rows and cols
    // give the shape of two-dimensional data (0 for one-dimensional data).
    void own(std::vector<std::uint8_t>&& bytes, std::uint64_t rows_ = 0, std::uint64_t cols_ = 0);
    // A table: element size = record size, count = record count, fields copied.
    // Throws std::runtime_error when its buffer does not hold its records.
    void own(DataTable&& table);

    // Back to the unset state: no data, no owner, no fields, no attributes.
    void clear() noexcept;

    // The elements as T; std::runtime_error "Invalid array type requested."
    // when the dataset does not hold elements of type T.
    template <typename T>
    VecView<T> view_array() {
        check_array_type(data_set_type_of<std::remove_const_t<T>>::value, sizeof(T));
        return VecView<T>(static_cast<T*>(data), count, 1);
    }
    template <typename T>
    VecView<const T> view_array() const {
        check_array_type(data_set_type_of<std::remove_const_t<T>>::value, sizeof(T));
        return VecView<const T>(static_cast<const T*>(data), count, 1);
    }

    // The owned text; std::runtime_error "Data does not view string data."
    // for any other dataset.
    const std::string& view_string() const;

private:
    void check_array_type(DataSetType requested, std::size_t element_bytes) const;
    void copy_storage_from(const DataSetData& other);
};

}  // namespace quarl::data_wrappers::v2
