#include "runkel/ConsoleRunner.h"

#include "Common/PlatformThread.h"
#include "runkel/IService.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace runkel {

// The active run of the process; null while none is. The stop-signal handler
// only compares it with null: the context may be destroyed at any moment.
std::atomic<ConsoleRunner::Context*> g_Context{nullptr};

namespace {

static_assert(std::atomic<ConsoleRunner::Context*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the stop-signal handler may touch lock-free atomics only");

// A SIGINT or SIGTERM for the active run, recorded by the handler and taken by the run
// under its lock.
std::atomic<bool> s_interruptRequested{false};

// Wakes the waiting run; posted by every stop request, including the signal
// handler (sem_post is async-signal-safe). Extra posts only cause a re-check.
// Never destroyed, because the handler stays installed for the life of the
// process.
struct WakeUp
{
    WakeUp() { sem_init(&semaphore, 0, 0); }

    sem_t semaphore;
};
WakeUp s_wakeUp;

void postWakeUp()
{
    sem_post(&s_wakeUp.semaphore);
}

void my_handler(int)
{
    const int savedErrno = errno;
    if (g_Context.load() != nullptr)
    {
        s_interruptRequested.store(true);
        postWakeUp();
    }
    errno = savedErrno;
}

// SIGTERM is what a service manager sends to stop a service: it gets the
// orderly stop of an interactive SIGINT.
void setControlHandler()
{
    struct sigaction action = {};
    action.sa_handler = my_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Makes a context the process's active run for the lifetime of this guard,
// unless another run is active already.
class ActiveRun
{
public:
    explicit ActiveRun(ConsoleRunner::Context* context) : m_registered(registerRun(context)) {}
    ActiveRun(const ActiveRun&) = delete;
    ActiveRun& operator=(const ActiveRun&) = delete;

    ~ActiveRun()
    {
        if (!m_registered)
            return;
        g_Context.store(nullptr);
        // A stop signal that the run did not take must not stop the next one.
        s_interruptRequested.store(false);
    }

    bool registered() const { return m_registered; }

private:
    static bool registerRun(ConsoleRunner::Context* context)
    {
        ConsoleRunner::Context* none = nullptr;
        return g_Context.compare_exchange_strong(none, context);
    }

    const bool m_registered;
};

} // namespace

int ConsoleRunner::run(IService* service)
{
    // Outlives its registration: the guard below unregisters it first.
    const auto context = std::make_unique<Context>(service);
    const ActiveRun activeRun(context.get());
    if (!activeRun.registered())
        return -1;
    return context->run();
}

ConsoleRunner::Context::Context(IService* service) : m_service(service) {}

ConsoleRunner::Context::~Context()
{
    // Such a call holds the lock only for a moment once the run has released
    // it, so polling is enough.
    while (m_requestsInFlight.load() != 0)
        Common::PlatformThread::Sleep(1);
}

int ConsoleRunner::Context::run()
{
    Common::AutoLock guard(m_lock);
    setControlHandler();
    if (m_service->initInstance(this))
    {
        // Replaces stop-signal dispositions that the service set while starting.
        setControlHandler();
        waitForStopRequest();
        m_service->exitInstance();
    }
    return m_exitCode;
}

void ConsoleRunner::Context::stopService(int exitCode)
{
    Common::AutoLock guard(m_lock);
    // This request comes after any stop signal recorded so far, so its code wins.
    s_interruptRequested.store(false);
    storeStopRequest(exitCode);
    postWakeUp();
}

void ConsoleRunner::Context::terminate(IService*, int exitCode)
{
    ++m_requestsInFlight;
    stopService(exitCode);
    // The last touch of this context: it may be destroyed right after.
    --m_requestsInFlight;
}

void ConsoleRunner::Context::waitForStopRequest()
{
    for (;;)
    {
        takeInterruptRequest();
        if (!m_running)
            return;
        Common::AutoUnlock unlocked(m_lock);
        // Woken, interrupted or not: the loop checks again either way.
        sem_wait(&s_wakeUp.semaphore);
    }
}

void ConsoleRunner::Context::takeInterruptRequest()
{
    if (s_interruptRequested.exchange(false))
        storeStopRequest(0);
}

void ConsoleRunner::Context::storeStopRequest(int exitCode)
{
    m_exitCode = exitCode;
    m_running = false;
}

} // namespace runkel
