#pragma once

namespace quarl::util {

// Names the calling thread as the platform lists it. Names longer than 15
// characters are cut to their first 15; a name the platform refuses leaves the
// thread's previous name in place.
void set_thread_name(const char* name);

}  // namespace quarl::util
