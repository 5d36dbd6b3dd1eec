/*
 * Builds, copies, moves and releases the storage behind a dataset. The storage sits in a
 * heap-allocated owner, while data and text are plain pointers into it or into memory held
 * elsewhere. own() therefore takes them from the value once it is inside its new owner, copying
 * derives them again from the copy, and moving hands them over with the owner. clear() is the
 * common way back to the unset state.
 */
#include "data_library/data_wrappers/data_set.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace quarl::data_wrappers::v2 {

namespace {

using StringOwner = DataSetData::OwnerType<std::string>;
using BytesOwner = DataSetData::OwnerType<std::vector<std::uint8_t>>;
using TableOwner = DataSetData::OwnerType<DataTable>;

// Stops a wrapped product from passing as a small size: 2^32 elements of 2^32 bytes would wrap to
// 0.
std::uint64_t byte_count(std::uint64_t element_size, std::uint64_t count) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(element_size, count, &bytes)) {
        throw std::length_error("Dataset byte count overflows.");
    }
    return bytes;
}

}  // namespace

DataSetData::DataSetData(const DataSetData& other)
        : type(other.type),
          element_size(other.element_size),
          count(other.count),
          rows(other.rows),
          cols(other.cols),
          fields(other.fields),
          attributes(other.attributes) {
    copy_storage_from(other);
}

DataSetData& DataSetData::operator=(const DataSetData& other) {
    if (this != &other) {
        // The copy comes first because it can throw; *this then still holds its old content.
        DataSetData copy(other);
        *this = std::move(copy);
    }
    return *this;
}

DataSetData::DataSetData(DataSetData&& other)
        : data(other.data),
          text(other.text),
          type(other.type),
          element_size(other.element_size),
          count(other.count),
          rows(other.rows),
          cols(other.cols),
          fields(std::move(other.fields)),
          owner(std::move(other.owner)),
          attributes(std::move(other.attributes)) {
    // The owned object stays where it is on the heap when its owner pointer moves, so data and
    // text remain valid here. Clearing the source drops its leftover copies of them.
    other.clear();
}

DataSetData& DataSetData::operator=(DataSetData&& other) {
    // Without this test a self-move would clear the content it is about to take.
    if (this != &other) {
        clear();
        data = other.data;
        text = other.text;
        type = other.type;
        element_size = other.element_size;
        count = other.count;
        rows = other.rows;
        cols = other.cols;
        fields = std::move(other.fields);
        owner = std::move(other.owner);
        attributes = std::move(other.attributes);
        other.clear();
    }
    return *this;
}

DataSetData::~DataSetData() {
    clear();
}

void DataSetData::copy_storage_from(const DataSetData& other) {
    if (other.owner) {
        // An owner takes precedence over the type. Its clone lies at another address, so neither
        // pointer of other may be carried over.
        owner = other.owner->clone();
        data = owner->data_ptr();
        if (other.text != nullptr) {
            auto* text_owner = dynamic_cast<StringOwner*>(owner.get());
            text = text_owner != nullptr ? &text_owner->value : nullptr;
        }
        return;
    }
    // No owner: the source only points at memory held elsewhere, which may go
    // away before this copy does, so the copy takes storage of its own.
    if (other.type == DataSetType::string && other.text != nullptr) {
        auto string_owner = std::make_unique<StringOwner>(*other.text);
        text = &string_owner->value;
        data = string_owner->data_ptr();
        owner = std::move(string_owner);
    } else if (other.data == nullptr) {
        data = nullptr;
        text = nullptr;
    } else if (other.type == DataSetType::string) {
        // element_size counts the terminator, so 5 means four characters; 0 is handled apart
        // because 0 - 1 would wrap to a huge length.
        const auto length = other.element_size > 0 ? other.element_size - 1 : 0;
        auto string_owner = std::make_unique<StringOwner>(std::string(static_cast<const char*>(other.data), length));
        text = &string_owner->value;
        data = string_owner->data_ptr();
        owner = std::move(string_owner);
    } else if (other.type == DataSetType::table) {
        DataTable table;
        table.fields = other.fields;
        // A dataset carries only the columns, but view_field looks names up in index, so it is
        // rebuilt here. As in add_field, a repeated name leads to its last column.
        for (std::size_t i = 0; i < table.fields.size(); ++i) {
            table.index[table.fields[i].name] = i;
        }
        table.record_size = other.element_size;
        table.record_count = other.count;
        const auto bytes = byte_count(other.element_size, other.count);
        const auto* first = static_cast<const std::uint8_t*>(other.data);
        table.data.assign(first, first + bytes);
        auto table_owner = std::make_unique<TableOwner>(std::move(table));
        data = table_owner->data_ptr();
        owner = std::move(table_owner);
    } else {
        // Copied as raw bytes: 100 float32 values become a 400-byte vector. type stays float32,
        // and view_array goes by type and element_size, not by the kind of owner.
        const auto bytes = byte_count(other.element_size, other.count);
        const auto* first = static_cast<const std::uint8_t*>(other.data);
        auto bytes_owner = std::make_unique<BytesOwner>(std::vector<std::uint8_t>(first, first + bytes));
        data = bytes_owner->data_ptr();
        owner = std::move(bytes_owner);
    }
}

void DataSetData::own(std::string&& value) {
    clear();
    auto string_owner = std::make_unique<StringOwner>(std::move(value));
    // A moved-from string has unspecified content, so it is emptied explicitly.
    value.clear();
    text = &string_owner->value;
    data = string_owner->data_ptr();
    element_size = text->size() + 1;
    count = 1;
    owner = std::move(string_owner);
    type = DataSetType::string;
}

void DataSetData::own(std::vector<std::uint8_t>&& bytes, std::uint64_t rows_, std::uint64_t cols_) {
    clear();
    auto bytes_owner = std::make_unique<BytesOwner>(std::move(bytes));
    bytes.clear();
    data = bytes_owner->data_ptr();
    element_size = 1;
    // Read from the owner, as bytes is already empty, and before bytes_owner is given away below.
    count = bytes_owner->value.size();
    rows = rows_;
    cols = cols_;
    owner = std::move(bytes_owner);
    type = DataSetType::uint8;
}

void DataSetData::own(DataTable&& table) {
    clear();
    // Tested before the move: a refused table stays intact with the caller, while this dataset is
    // already unset.
    if (!table.holds_records()) {
        throw std::runtime_error("Table data does not hold its records.");
    }
    fields = table.fields;
    auto table_owner = std::make_unique<TableOwner>(std::move(table));
    data = table_owner->data_ptr();
    element_size = table_owner->value.record_size;
    count = table_owner->value.record_count;
    owner = std::move(table_owner);
    type = DataSetType::table;
}

void DataSetData::clear() noexcept {
    data = nullptr;
    text = nullptr;
    type = DataSetType::unset;
    element_size = 0;
    count = 0;
    rows = 0;
    cols = 0;
    fields.clear();
    owner.reset();
    attributes.clear();
}

const std::string& DataSetData::view_string() const {
    // A string dataset with data but no text throws too; its copy can be viewed, since copying
    // builds a std::string.
    if (type != DataSetType::string || text == nullptr) {
        throw std::runtime_error("Data does not view string data.");
    }
    return *text;
}

void DataSetData::check_array_type(DataSetType requested, std::size_t element_bytes) const {
    if (type != requested || element_size != element_bytes) {
        throw std::runtime_error("Invalid array type requested.");
    }
}

}  // namespace quarl::data_wrappers::v2
