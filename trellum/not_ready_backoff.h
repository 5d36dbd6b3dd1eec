#pragma once

// When the front input-queue entry is offered again after the server answered
// its first message with NOT_READY.
//
// A refused entry costs the server its whole message (a batch is megabytes),
// and the room one pulled read frees is rarely room for a batch: offering the
// entry again at every turn would send it tens of times before it is taken.
// Instead it waits for either of two signs of room:
//   - the server handed back called reads: once enough of the reads it held
//     for this client have come back (room for a few entries like this one,
//     but at most most of what it holds, so that it never runs dry), the
//     entry goes again, and the entries behind it follow turn by turn;
//   - nothing came back for a while: room may come from elsewhere (other
//     clients, a server busy for a moment), so the entry goes again once no
//     called read has come back for a short wait, which doubles with each
//     refusal of the entry up to MAX_IDLE_WAIT. A server that has room again
//     takes the entry within that wait and a turn.
// An entry taken, or a new connection, starts afresh.
//
// Worker thread only; the caller passes the time, so that tests can set it.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace trellum {

class NotReadyBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // The first idle wait after a refusal: the pause of a turn that moved
    // nothing, so that a lone refusal is offered again as soon as before.
    static constexpr std::chrono::milliseconds FIRST_IDLE_WAIT{10};
    static constexpr std::chrono::milliseconds MAX_IDLE_WAIT{40};
    // After a refusal, the reads that must come back first: as many as this
    // many entries of the refused one's size hold...
    static constexpr std::size_t ENTRIES_OF_ROOM = 8;
    // ...but at most seven eighths of the reads the server holds, and at
    // least one.

    // The front entry, of `entry_reads` reads, was refused while the server
    // held `submitted_reads` reads of this client.
    void refused(std::size_t entry_reads, std::size_t submitted_reads, Clock::time_point now);
    // The front entry was taken; the next one goes at once.
    void taken() { *this = NotReadyBackoff(); }
    // A new connection: nothing it refused before counts.
    void reset() { *this = NotReadyBackoff(); }
    // Called reads came back (or were dropped by the server): `count` of them.
    void reads_returned(std::size_t count, Clock::time_point now);
    // The server reported reads lost: what it held is free, offer at once.
    void reads_lost();

    // Whether the front entry may be offered now.
    bool due(Clock::time_point now) const;
    // How long until the idle wait lets the front entry go (zero when due).
    Clock::duration time_to_due(Clock::time_point now) const;

    // Refusals of the front entry since it, or the one before it, was taken.
    std::uint32_t refusals() const { return m_refusals; }

private:
    Clock::duration idle_wait() const;

    std::uint32_t m_refusals{0};
    // Reads still to come back before the entry goes again.
    std::size_t m_reads_awaited{0};
    // Since when nothing came back (the last refusal or the last return).
    Clock::time_point m_idle_since{};
};

}  // namespace trellum
