/*
 * Wraps pthread calls behind unsigned long handles, where 0 means no thread. Create runs a
 * delegate's ThreadMain on a new thread, whose handle is then given up once, to Join or Detach.
 */
#include "Common/PlatformThread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace Common {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "a thread handle must fit an unsigned long");

// The kernel's limit for a thread name, without the terminating zero.
constexpr size_t kMaxNameBytes = 15;

// Touches nothing of the delegate after ThreadMain returns, since the body may have destroyed it,
// as OwnedThread permits.
void* runDelegate(void* delegate)
{
    static_cast<PlatformThread::IDelegate*>(delegate)->ThreadMain();
    return nullptr;
}

} // namespace

PlatformThread::IDelegate::~IDelegate() = default;

bool PlatformThread::Create(unsigned long stackSize, IDelegate* delegate, unsigned long* handle)
{
    *handle = 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    // Size 0 keeps the default stack; a size below the minimum is raised, as
    // pthread_attr_setstacksize would refuse it.
    if (stackSize != 0)
    {
        const long minimum = sysconf(_SC_THREAD_STACK_MIN);
        if (minimum > 0 && stackSize < static_cast<unsigned long>(minimum))
            stackSize = static_cast<unsigned long>(minimum);
        pthread_attr_setstacksize(&attributes, stackSize);
    }
    pthread_t thread;
    // The new thread may run before the handle is stored below, so ThreadMain has to ask
    // CurrentHandle for its own.
    const int error = pthread_create(&thread, &attributes, runDelegate, delegate);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return false;
    *handle = static_cast<unsigned long>(thread);
    return true;
}

void PlatformThread::Join(unsigned long handle)
{
    if (handle != 0)
        pthread_join(static_cast<pthread_t>(handle), nullptr);
}

void PlatformThread::Detach(unsigned long handle)
{
    if (handle != 0)
        pthread_detach(static_cast<pthread_t>(handle));
}

unsigned long PlatformThread::CurrentHandle()
{
    return static_cast<unsigned long>(pthread_self());
}

void PlatformThread::SetName(const char* name)
{
    if (!name)
        return;
    size_t length = std::strlen(name);
    if (length > kMaxNameBytes)
    {
        // With 14 ASCII bytes and then a two-byte character, name[15] is a continuation byte, so
        // the cut moves back to 14.
        length = kMaxNameBytes;
        // Never end on half a character: step back over UTF-8 continuation bytes (10xxxxxx) to the
        // start of the character that would be cut.
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
            --length;
    }
    pthread_setname_np(pthread_self(), std::string(name, length).c_str());
}

void PlatformThread::Sleep(int ms)
{
    if (ms <= 0)
        return;
    struct timespec remaining;
    remaining.tv_sec = ms / 1000;
    // For example, 1500 ms becomes 1 s and 500000000 ns.
    remaining.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    // An interrupted nanosleep stores the time left in remaining, so a retry sleeps only the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

int PlatformThread::CurrentId()
{
    return static_cast<int>(gettid());
}

} // namespace Common
