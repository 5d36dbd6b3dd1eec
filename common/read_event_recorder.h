#pragma once

// Per-read event timing that a caller may attach to a read holder. The system
// declares the interface and names no events itself: it passes an event's id
// and mode through to the recorder unchanged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace common::diagnostics::timings {

// Names of read events; the values are chosen by the recorder's implementer.
enum class ReadEventId : std::int32_t {};

// How an event is recorded; the values are chosen by the recorder's implementer.
enum class EventMode : std::int32_t {};

using TimeStamp = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
using TimeStamps = std::vector<TimeStamp>;

class ReadEventRecorder {
public:
    virtual ~ReadEventRecorder() = default;
    // Records one event.
    virtual void record_event(ReadEventId id, EventMode mode) = 0;
    // The time stamps recorded so far.
    virtual const TimeStamps& get_timestamps() const = 0;
    // A recorder of the same kind with the same state, for a copy of the read.
    virtual std::unique_ptr<ReadEventRecorder> clone() const = 0;
};

}  // namespace common::diagnostics::timings
