#pragma once

// The tags of reads the server reported lost on one connection. Such a read
// has already gone back to the caller uncalled, yet the server may still
// return it: its tag then tells a late return apart from a read that was
// never this client's. Another connection's server session never returns
// them, so a new connection starts afresh.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

namespace trellum {

class LostReadTags {
public:
    // Tags remembered at most; the oldest is forgotten first.
    static constexpr std::size_t CAPACITY = 65536;

    // Remembers `read_tag` as lost on `connection_id`, forgetting every tag of
    // an earlier connection first.
    void remember(const std::string& connection_id, std::uint64_t read_tag);
    // Whether `read_tag` was reported lost on `connection_id` (and not yet forgotten).
    bool contains(const std::string& connection_id, std::uint64_t read_tag) const;

private:
    std::deque<std::uint64_t> m_oldest_first;
    std::unordered_set<std::uint64_t> m_tags;
    std::string m_connection_id;
};

}  // namespace trellum
