/*
 * Runs the C library's gmtime, localtime and mktime one at a time, under a lock that these
 * wrappers share.
 */
#include "common/timer.h"

#include <mutex>
#include <stdexcept>

namespace common {

namespace {
std::mutex g_time_mutex;
}  // namespace

std::tm gmtime_threadsafe(const std::time_t* t) {
    std::lock_guard<std::mutex> lock(g_time_mutex);
    const std::tm* result = std::gmtime(t);
    if (result == nullptr) {
        throw std::runtime_error("Time cannot be converted to UTC.");
    }
    // The copy is made before the lock is released, as return builds its value before locals are
    // destroyed.
    return *result;
}

std::tm localtime_threadsafe(const std::time_t* t) {
    std::lock_guard<std::mutex> lock(g_time_mutex);
    const std::tm* result = std::localtime(t);
    if (result == nullptr) {
        throw std::runtime_error("Time cannot be converted to local time.");
    }
    return *result;
}

std::time_t mktime_threadsafe(std::tm* tm) {
    std::lock_guard<std::mutex> lock(g_time_mutex);
    return std::mktime(tm);
}

}  // namespace common
