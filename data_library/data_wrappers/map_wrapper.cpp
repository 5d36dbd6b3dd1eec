/*
 * Stores named values of twelve types as std::any entries in a map held through a pointer. Lookups
 * compare the stored type exactly and never convert, while the text output and the comparison go
 * through one branch per type. The methods dereference m_map without a test, so every constructor
 * and move leaves both wrappers with a map, if only an empty one. The template bodies live in this
 * source file, so the instantiations at its end decide which value types can be linked.
 */
#include "data_library/data_wrappers/map_wrapper.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quarl::data_wrappers::v2 {

namespace {

using Map = detail::EntryMap;

std::string key_not_found(const std::string& key) {
    return "Key '" + key + "' not found.";
}

// "%f" of a double; large magnitudes need more than a small fixed buffer.
std::string format_fixed(double value) {
    char small[64];
    const int length = std::snprintf(small, sizeof(small), "%f", value);
    if (length < 0) {
        throw std::runtime_error("Unsupported type for conversion to string.");
    }
    // snprintf returns the full length without the terminator, even when it had to cut the text.
    // 0.5 gives "0.500000" and fits; 1e100 needs 108 characters and takes the second pass with a
    // buffer of 109.
    if (static_cast<std::size_t>(length) < sizeof(small)) {
        return std::string(small, static_cast<std::size_t>(length));
    }
    std::vector<char> large(static_cast<std::size_t>(length) + 1);
    std::snprintf(large.data(), large.size(), "%f", value);
    return std::string(large.data(), static_cast<std::size_t>(length));
}

// Null means another type, which lets the callers use the result as a condition. The match is
// exact: a stored int is not found as long.
template <typename T>
const T* as(const std::any& value) {
    return value.type() == typeid(T) ? std::any_cast<T>(&value) : nullptr;
}

// Text form of a value; false when it is none of the twelve types.
bool value_as_string(const std::any& value, std::string& out) {
    // The type tests form one chain, and out is left alone when none of them matches. Both
    // character types come out as numbers, so a signed char of 65 gives "65" and not "A".
    if (auto v = as<std::string>(value)) {
        out = *v;
    } else if (auto v = as<bool>(value)) {
        out = *v ? "1" : "0";
    } else if (auto v = as<signed char>(value)) {
        out = std::to_string(static_cast<int>(*v));
    } else if (auto v = as<unsigned char>(value)) {
        out = std::to_string(static_cast<unsigned int>(*v));
    } else if (auto v = as<short>(value)) {
        out = std::to_string(*v);
    } else if (auto v = as<unsigned short>(value)) {
        out = std::to_string(*v);
    } else if (auto v = as<int>(value)) {
        out = std::to_string(*v);
    } else if (auto v = as<unsigned int>(value)) {
        out = std::to_string(*v);
    } else if (auto v = as<long>(value)) {
        out = std::to_string(*v);
    } else if (auto v = as<unsigned long>(value)) {
        out = std::to_string(*v);
    } else if (auto v = as<float>(value)) {
        out = format_fixed(static_cast<double>(*v));
    } else if (auto v = as<double>(value)) {
        out = format_fixed(*v);
    } else {
        return false;
    }
    return true;
}

// Dereferences both results untested, so a and b must both hold a T.
template <typename T>
bool same_value(const std::any& a, const std::any& b) {
    return *as<T>(a) == *as<T>(b);
}

// Values of equal type; an entry that holds none of the twelve types is unequal.
bool equal_values(const std::any& a, const std::any& b) {
    // Only the type of a is looked at; operator== has compared the two types before it calls this.
    const auto& type = a.type();
    if (type == typeid(std::string)) return same_value<std::string>(a, b);
    if (type == typeid(bool)) return same_value<bool>(a, b);
    if (type == typeid(signed char)) return same_value<signed char>(a, b);
    if (type == typeid(unsigned char)) return same_value<unsigned char>(a, b);
    if (type == typeid(short)) return same_value<short>(a, b);
    if (type == typeid(unsigned short)) return same_value<unsigned short>(a, b);
    if (type == typeid(int)) return same_value<int>(a, b);
    if (type == typeid(unsigned int)) return same_value<unsigned int>(a, b);
    if (type == typeid(long)) return same_value<long>(a, b);
    if (type == typeid(unsigned long)) return same_value<unsigned long>(a, b);
    // Floating-point values match within an absolute tolerance, so 0.0000001 equals 0.0000005. NaN
    // matches nothing, not even itself, so a map holding one differs from its own copy.
    if (type == typeid(float)) return std::fabs(*as<float>(a) - *as<float>(b)) < 1e-6f;
    if (type == typeid(double)) return std::fabs(*as<double>(a) - *as<double>(b)) < 1e-6;
    return false;
}

}  // namespace

MapWrapper::MapWrapper() : m_map(std::make_unique<Map>()) {}

MapWrapper::MapWrapper(const MapWrapper& other) : m_map(std::make_unique<Map>(*other.m_map)) {}

MapWrapper::MapWrapper(MapWrapper&& other) : m_map(std::make_unique<Map>()) {
    // The swap leaves other with the fresh empty map instead of a null pointer, so it stays
    // usable.
    m_map.swap(other.m_map);
}

MapWrapper& MapWrapper::operator=(const MapWrapper& other) {
    if (this != &other) {
        // The old map is replaced only once the copy is complete; a throw while copying changes
        // nothing.
        auto copy = std::make_unique<Map>(*other.m_map);
        m_map = std::move(copy);
    }
    return *this;
}

MapWrapper& MapWrapper::operator=(MapWrapper&& other) {
    if (this != &other) {
        // Allocated before anything moves: if this throws, both wrappers keep their maps.
        auto fresh = std::make_unique<Map>();
        m_map = std::move(other.m_map);
        other.m_map = std::move(fresh);
    }
    return *this;
}

MapWrapper::~MapWrapper() = default;

void MapWrapper::swap(MapWrapper& other) noexcept {
    // Only the map pointers change places, so a pointer obtained from extract stays valid and then
    // belongs to the other wrapper's entry.
    m_map.swap(other.m_map);
}

bool MapWrapper::exists(const std::string& key) const {
    return m_map->count(key) != 0;
}

const std::type_info& MapWrapper::check_type(const std::string& key) const {
    const auto it = m_map->find(key);
    // A missing key yields typeid(void) instead of an exception; void is none of the storable
    // types, so the result is unambiguous.
    return it == m_map->end() ? typeid(void) : it->second.type();
}

bool MapWrapper::empty() const {
    return m_map->empty();
}

std::size_t MapWrapper::size() const {
    return m_map->size();
}

std::list<MapWrapper::Key> MapWrapper::get_keys() const {
    // The list is a copy, so callers may change the map while they walk through it.
    std::list<Key> keys;
    for (const auto& [name, value] : *m_map) {
        keys.push_back(Key{name, std::type_index(value.type())});
    }
    return keys;
}

template <typename T, detail::enable_if_map_value<T>>
bool MapWrapper::extract(const std::string& key, T*& out) const {
    const auto it = m_map->find(key);
    if (it == m_map->end()) {
        return false;
    }
    // A missing key leaves out untouched, whereas a type mismatch sets it to null. On success it
    // points at the stored value itself, which can be changed through it although the method is
    // const; it must not be used after that entry is replaced or removed.
    out = it->second.type() == typeid(T) ? std::any_cast<T>(&it->second) : nullptr;
    return out != nullptr;
}

template <typename T, detail::enable_if_map_value<T>>
T& MapWrapper::required(const std::string& key) const {
    T* value = nullptr;
    // A value of another type ends in the same "not found" error as a missing key, because extract
    // returns false for both.
    if (!extract(key, value)) {
        throw std::out_of_range(key_not_found(key));
    }
    return *value;
}

std::string MapWrapper::get_as_string(const std::string& key) const {
    const auto it = m_map->find(key);
    if (it == m_map->end()) {
        throw std::out_of_range(key_not_found(key));
    }
    std::string text;
    if (!value_as_string(it->second, text)) {
        throw std::runtime_error("Unsupported type for conversion to string.");
    }
    return text;
}

std::ostream& MapWrapper::write_to_stream(std::ostream& stream) const {
    stream << "{";
    std::size_t i = 0;
    const std::size_t n = m_map->size();
    std::string text;
    // Two entries give "{ (a=1), (b=x) }" and an empty map gives "{}". Text values are written
    // without quotes or escaping. If a value has no text form, what was written before the
    // exception stays in the stream.
    for (const auto& [key, value] : *m_map) {
        stream << " (" << key << "=";
        if (!value_as_string(value, text)) {
            throw std::runtime_error("Unsupported type for conversion to string.");
        }
        stream << text << ")";
        stream << (i + 1 < n ? "," : " ");
        ++i;
    }
    stream << "}";
    return stream;
}

bool MapWrapper::operator==(const MapWrapper& other) const {
    // With equal sizes, finding each key of this map in the other proves that the key sets are the
    // same, so one direction is enough.
    if (m_map->size() != other.m_map->size()) {
        return false;
    }
    for (const auto& [key, value] : *m_map) {
        const auto it = other.m_map->find(key);
        // The order matters: equal_values may run only after the key was found and the types
        // agree. An int 1 and a long 1 are unequal.
        if (it == other.m_map->end() || value.type() != it->second.type() || !equal_values(value, it->second)) {
            return false;
        }
    }
    return true;
}

template <typename T, detail::enable_if_non_text_value<T>>
void MapWrapper::insert(const std::string& key, const T& value) {
    // The value is built before the map changes: a failure leaves no empty entry.
    m_map->insert_or_assign(key, std::any(value));
}

// Text has an overload of its own; the template above is instantiated only for the other eleven
// types. Replacing an entry may also change its type, for example from int to text.
void MapWrapper::insert(const std::string& key, const std::string& value) {
    m_map->insert_or_assign(key, std::any(value));
}

template <typename T, detail::enable_if_map_value<T>>
void MapWrapper::emplace(const std::string& key, T&& value) {
    // Instantiated for plain types only, so value is an rvalue reference here and can be moved
    // from without std::forward.
    m_map->insert_or_assign(key, std::any(std::move(value)));
}

void MapWrapper::merge(const MapWrapper& other) {
    if (&other == this) {
        return;
    }
    // Entries of other win: {a=1, b=2} merged with {b=3, c=4} becomes {a=1, b=3, c=4}. The values
    // are copied, so other keeps its own.
    for (const auto& [key, value] : *other.m_map) {
        m_map->insert_or_assign(key, value);
    }
}

void MapWrapper::remove(const std::string& key) {
    const auto it = m_map->find(key);
    if (it == m_map->end()) {
        throw std::out_of_range(key_not_found(key));
    }
    m_map->erase(it);
}

void MapWrapper::clear() {
    m_map->clear();
}

MapWrapper::Schema MapWrapper::validate(const Schema& schema, bool remove_invalid) {
    Schema invalid;
    // Looks only at entries that are present; a schema key missing from the map is not reported.
    // The result names the type found, not the type allowed: with a schema of a as int, a map
    // holding a as long returns a with long.
    for (const auto& key : get_keys()) {
        const auto allowed = schema.find(key.name);
        if (allowed == schema.end() || allowed->second != key.type) {
            invalid.emplace(key.name, key.type);
        }
    }
    if (remove_invalid) {
        // Erasing waits until the check is complete, and without remove_invalid the map stays as
        // it was.
        for (const auto& entry : invalid) {
            m_map->erase(entry.first);
        }
    }
    return invalid;
}

// Emits the bodies of the three templates for one type, so that other sources can link against
// them.
#define QUARL_MAP_WRAPPER_VALUE(T)                                                  \
    template bool MapWrapper::extract<T>(const std::string&, T*&) const;            \
    template T& MapWrapper::required<T>(const std::string&) const;                 \
    template void MapWrapper::emplace<T>(const std::string&, T&&);

#define QUARL_MAP_WRAPPER_NON_TEXT_VALUE(T) \
    QUARL_MAP_WRAPPER_VALUE(T)              \
    template void MapWrapper::insert<T>(const std::string&, const T&);

// A further value type needs a line here as well as a branch in value_as_string and in
// equal_values; without those branches it could be stored but neither printed nor found equal.
// std::string takes the shorter macro because its insert is the plain overload.
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(bool)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(signed char)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(unsigned char)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(short)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(unsigned short)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(int)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(unsigned int)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(long)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(unsigned long)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(float)
QUARL_MAP_WRAPPER_NON_TEXT_VALUE(double)
QUARL_MAP_WRAPPER_VALUE(std::string)

#undef QUARL_MAP_WRAPPER_NON_TEXT_VALUE
#undef QUARL_MAP_WRAPPER_VALUE

}  // namespace quarl::data_wrappers::v2
