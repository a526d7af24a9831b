// One pointer-sized slot per thread.
#pragma once

#include "common_export.h"

#include <pthread.h>

namespace Common {

// Each object is a slot of its own; every thread sees only the value it stored. The slot does not
// own what it points to, and nothing is cleaned up when a thread ends. Construction throws
// std::runtime_error when the system has no slot left.
class COMMON_EXPORT ThreadLocalStorage
{
public:
    ThreadLocalStorage();
    ~ThreadLocalStorage();
    ThreadLocalStorage(const ThreadLocalStorage&) = delete;
    ThreadLocalStorage& operator=(const ThreadLocalStorage&) = delete;

    // Stores value for the calling thread.
    void set(void* value);
    // The calling thread's value; null when this thread never set one.
    void* get();

private:
    pthread_key_t m_key;
};

} // namespace Common
