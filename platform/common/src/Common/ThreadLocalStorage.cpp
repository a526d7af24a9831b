/*
 * Gives a thread its own pointer through one pthread key, which lives exactly as long as the
 * object.
 */
#include "Common/ThreadLocalStorage.h"

#include <stdexcept>
#include <string>
#include <system_error>

namespace Common {

ThreadLocalStorage::ThreadLocalStorage()
{
    // With no destructor function, a thread's exit frees nothing its slot points to.
    const int error = pthread_key_create(&m_key, nullptr);
    if (error != 0)
        throw std::runtime_error("cannot create a thread-local slot: " + std::generic_category().message(error));
}

ThreadLocalStorage::~ThreadLocalStorage()
{
    pthread_key_delete(m_key);
}

void ThreadLocalStorage::set(void* value)
{
    pthread_setspecific(m_key, value);
}

void* ThreadLocalStorage::get()
{
    return pthread_getspecific(m_key);
}

} // namespace Common
