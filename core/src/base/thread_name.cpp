/*
 * Cuts the name to 15 bytes, because pthread_setname_np refuses longer ones, and ignores any
 * error.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace kestrolan {

void set_current_thread_name(std::string_view name) {
    constexpr std::size_t kKernelLimit = 15;
    const std::string cut(name.substr(0, kKernelLimit));
    (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace kestrolan
