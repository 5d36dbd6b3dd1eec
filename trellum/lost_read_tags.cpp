/*
 * Keeps a set for look-up beside a queue in order of arrival for eviction; both hold the same
 * tags, of one connection.
 */
#include "trellum/lost_read_tags.h"

namespace trellum {

void LostReadTags::remember(const std::string& connection_id, std::uint64_t read_tag) {
    if (m_connection_id != connection_id) {
        m_oldest_first.clear();
        m_tags.clear();
        m_connection_id = connection_id;
    }
    if (!m_tags.insert(read_tag).second) {
        return;
    }
    try {
        m_oldest_first.push_back(read_tag);
    } catch (...) {
        // A tag missing from the queue could never be evicted, so its insertion is undone.
        m_tags.erase(read_tag);
        throw;
    }
    if (m_oldest_first.size() > CAPACITY) {
        m_tags.erase(m_oldest_first.front());
        m_oldest_first.pop_front();
    }
}

bool LostReadTags::contains(const std::string& connection_id, std::uint64_t read_tag) const {
    return m_connection_id == connection_id && m_tags.count(read_tag) != 0;
}

}  // namespace trellum
