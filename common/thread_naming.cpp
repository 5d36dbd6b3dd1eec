#include "common/thread_naming.h"

#include <pthread.h>

#include <cstring>

namespace quarl::util {

void set_thread_name(const char* name) {
    // The platform's thread names hold 16 bytes including the terminating NUL.
    constexpr std::size_t MAX_NAME_LENGTH = 15;
    char buffer[MAX_NAME_LENGTH + 1] = {};
    const std::size_t length = name == nullptr ? 0 : strnlen(name, MAX_NAME_LENGTH);
    std::memcpy(buffer, name == nullptr ? "" : name, length);
    buffer[length] = '\0';
    // Naming is cosmetic; a refusal keeps the previous name.
    (void)pthread_setname_np(pthread_self(), buffer);
}

}  // namespace quarl::util
