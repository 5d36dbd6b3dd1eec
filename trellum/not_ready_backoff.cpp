/*
 * Counts down the reads that must come back after a refusal, beside an idle clock that returning
 * reads restart; whichever finishes first makes the entry due.
 */
#include "trellum/not_ready_backoff.h"

#include <algorithm>

namespace trellum {

void NotReadyBackoff::refused(std::size_t entry_reads, std::size_t submitted_reads, Clock::time_point now) {
    if (m_refusals < UINT32_MAX) {
        ++m_refusals;
    }
    const std::size_t room = ENTRIES_OF_ROOM * std::max<std::size_t>(entry_reads, 1);
    // With 100 submitted this is 100 - 12 = 88, so an entry of 20 reads (room 160) waits for 88.
    const std::size_t most = submitted_reads - submitted_reads / 8;
    // With nothing submitted, zero would make the entry due at once; one leaves it to the idle
    // wait.
    m_reads_awaited = std::max<std::size_t>(std::min(room, most), 1);
    m_idle_since = now;
}

void NotReadyBackoff::reads_returned(std::size_t count, Clock::time_point now) {
    if (m_refusals == 0) {
        return;
    }
    m_reads_awaited -= std::min(count, m_reads_awaited);
    if (count != 0) {
        m_idle_since = now;
    }
}

void NotReadyBackoff::reads_lost() {
    m_reads_awaited = 0;
}

bool NotReadyBackoff::due(Clock::time_point now) const {
    return m_refusals == 0 || m_reads_awaited == 0 || now - m_idle_since >= idle_wait();
}

NotReadyBackoff::Clock::duration NotReadyBackoff::time_to_due(Clock::time_point now) const {
    if (due(now)) {
        return Clock::duration::zero();
    }
    return m_idle_since + idle_wait() - now;
}

NotReadyBackoff::Clock::duration NotReadyBackoff::idle_wait() const {
    // FIRST_IDLE_WAIT doubled for each refusal after the first, up to MAX_IDLE_WAIT.
    Clock::duration wait = FIRST_IDLE_WAIT;
    // Stopping at the cap keeps a large count from overflowing: 10, 20, 40, 40 ms for refusals 1
    // to 4.
    for (std::uint32_t i = 1; i < m_refusals && wait < MAX_IDLE_WAIT; ++i) {
        wait *= 2;
    }
    return std::min<Clock::duration>(wait, MAX_IDLE_WAIT);
}

}  // namespace trellum
