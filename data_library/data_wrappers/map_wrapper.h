#pragma once

// The typed key-value container that carries read metadata, dataset
// attributes, client parameters and connection options. Both deliverables
// build this class and hand maps to each other by reference, so its layout
// (one owning pointer) must not change.

#include <any>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace quarl::data_wrappers::v2 {

namespace detail {
// The sign of a.compare(b): bytes compared as unsigned, a prefix first.
inline int compare_keys(const std::string& a, const std::string& b) {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    const char* const x = a.data();
    const char* const y = b.data();
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= common; i += sizeof(std::uint64_t)) {
        std::uint64_t u = 0;
        std::uint64_t v = 0;
        std::memcpy(&u, x + i, sizeof u);
        std::memcpy(&v, y + i, sizeof v);
        if (u != v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            u = __builtin_bswap64(u);
            v = __builtin_bswap64(v);
#endif
            return u < v ? -1 : 1;
        }
    }
    for (; i < common; ++i) {
        const auto c = static_cast<unsigned char>(x[i]);
        const auto d = static_cast<unsigned char>(y[i]);
        if (c != d) {
            return c < d ? -1 : 1;
        }
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The map's key order: std::string's own, compared inline.
struct KeyOrder {
    bool operator()(const std::string& a, const std::string& b) const { return compare_keys(a, b) < 0; }
};
using EntryMap = std::map<std::string, std::any, KeyOrder>;

// The twelve value types a map may hold; anything else does not build.
template <typename T>
struct is_map_value
        : std::disjunction<std::is_same<T, bool>,
                           std::is_same<T, signed char>,
                           std::is_same<T, unsigned char>,
                           std::is_same<T, short>,
                           std::is_same<T, unsigned short>,
                           std::is_same<T, int>,
                           std::is_same<T, unsigned int>,
                           std::is_same<T, long>,
                           std::is_same<T, unsigned long>,
                           std::is_same<T, float>,
                           std::is_same<T, double>,
                           std::is_same<T, std::string>> {};

template <typename T>
using enable_if_map_value = std::enable_if_t<is_map_value<T>::value, int>;

template <typename T>
using enable_if_non_text_value =
        std::enable_if_t<is_map_value<T>::value && !std::is_same_v<T, std::string>, int>;
}  // namespace detail

class MapWrapper {
public:
    struct Key {
        std::string name;
        std::type_index type;
    };

    using Schema = std::map<std::string, std::type_index>;

    MapWrapper();
    MapWrapper(const MapWrapper& other);
    // The source keeps a fresh empty map and stays usable.
    MapWrapper(MapWrapper&& other);
    // Builds the whole copy before replacing anything: a failed copy leaves this map as it was.
    MapWrapper& operator=(const MapWrapper& other);
    MapWrapper& operator=(MapWrapper&& other);
    ~MapWrapper();

    // Exchanges the two maps without copying an entry.
    void swap(MapWrapper& other) noexcept;

    bool exists(const std::string& key) const;
    // typeid(void) when the key has no entry.
    const std::type_info& check_type(const std::string& key) const;
    bool empty() const;
    std::size_t size() const;
    // One record per entry, in ascending key order.
    std::list<Key> get_keys() const;

    // One entry as a walk over the map sees it; valid while the map is unchanged.
    class EntryView {
    public:
        const std::string& name() const { return m_entry->first; }
        // The sign of name().compare(key), found inline eight bytes at a time:
        // walks that merge many short keys per read would otherwise spend
        // much of their time calling the library's byte comparison.
        int compare_name(const std::string& key) const { return detail::compare_keys(m_entry->first, key); }
        const std::type_info& type() const { return m_entry->second.type(); }
        // The stored value when it is a T, otherwise null. No conversion between types.
        template <typename T, detail::enable_if_map_value<T> = 0>
        const T* get() const {
            return std::any_cast<T>(&m_entry->second);
        }

    private:
        friend class MapWrapper;
        explicit EntryView(const std::pair<const std::string, std::any>& entry) : m_entry(&entry) {}
        const std::pair<const std::string, std::any>* m_entry;
    };

    // The entries in ascending key order, read-only: a caller that reads many
    // keys walks them once, merging against its own sorted keys, instead of
    // searching the map once per key. Valid while the map is unchanged.
    class EntryIterator {
    public:
        EntryView operator*() const { return EntryView(*m_position); }
        EntryIterator& operator++() {
            ++m_position;
            return *this;
        }
        bool operator==(const EntryIterator& other) const { return m_position == other.m_position; }
        bool operator!=(const EntryIterator& other) const { return m_position != other.m_position; }

    private:
        friend class MapWrapper;
        using Position = detail::EntryMap::const_iterator;
        explicit EntryIterator(Position position) : m_position(position) {}
        Position m_position;
    };
    struct EntryRange {
        EntryIterator first;
        EntryIterator last;
        EntryIterator begin() const { return first; }
        EntryIterator end() const { return last; }
    };
    EntryRange entries() const { return {EntryIterator(m_map->cbegin()), EntryIterator(m_map->cend())}; }

    // Typed lookup. Missing key: false, `out` untouched. Value of another type:
    // false, `out` null. Otherwise `out` points at the stored value, which the
    // caller may change, and the result is true. No conversion between types.
    template <typename T, detail::enable_if_map_value<T> = 0>
    bool extract(const std::string& key, T*& out) const;

    // The value stored under the key as T, which the caller may change. Throws
    // std::out_of_range "Key '<key>' not found." when the key is missing or
    // holds another type.
    template <typename T, detail::enable_if_map_value<T> = 0>
    T& required(const std::string& key) const;

    // Text form of one value; throws std::out_of_range "Key '<key>' not found."
    // for a missing key.
    std::string get_as_string(const std::string& key) const;
    // Writes "{ (k1=v1), (k2=v2) }", or "{}" for an empty map.
    std::ostream& write_to_stream(std::ostream& stream) const;
    // Equal keys, equal types, equal values (floats within 1e-6).
    bool operator==(const MapWrapper& other) const;

    // Stores a copy of the value under the key, replacing any earlier value of any type.
    template <typename T, detail::enable_if_non_text_value<T> = 0>
    void insert(const std::string& key, const T& value);
    void insert(const std::string& key, const std::string& value);
    // Moves the value in under the key, replacing any earlier value of any type.
    template <typename T, detail::enable_if_map_value<T> = 0>
    void emplace(const std::string& key, T&& value);

    // Copies every entry of `other` in, overwriting equal keys.
    void merge(const MapWrapper& other);
    // Throws std::out_of_range "Key '<key>' not found." for a missing key.
    void remove(const std::string& key);
    void clear();
    // Returns each entry that the schema does not allow (with its stored type);
    // with `remove_invalid` those entries are erased.
    Schema validate(const Schema& schema, bool remove_invalid);

private:
    std::unique_ptr<detail::EntryMap> m_map;
};

}  // namespace quarl::data_wrappers::v2
