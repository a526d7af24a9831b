// runkel::ServerApp::runConsole: stop requests, SIGINT at each moment of a
// run, refused starts and services that throw.
#include "DelayedAction.h"
#include "FakeService.h"
#include "TestSupport.h"

#include "Common/PlatformThread.h"
#include "runkel/IServiceControl.h"
#include "runkel/ServerApp.h"

#include <cppunit/extensions/HelperMacros.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Starts a thread that ends the run with `exitCode` after `delayMs`.
std::unique_ptr<DelayedAction> terminateLater(runkel::IServiceControl* control, runkel::IService* service, int exitCode,
                                              int delayMs = 20)
{
    // The lambda copies all three values, because this helper has returned and its parameters are
    // gone by the time the action runs.
    return std::make_unique<DelayedAction>(delayMs, [=] { control->terminate(service, exitCode); });
}

// Starts a thread that sends `signalNumber` to the whole process after `delayMs`.
std::unique_ptr<DelayedAction> interruptLater(int signalNumber, int delayMs = 20)
{
    // kill with the process's own id addresses the process, not one thread, so any thread that
    // does not block the signal may be the one to take it.
    return std::make_unique<DelayedAction>(delayMs, [signalNumber] { kill(getpid(), signalNumber); });
}

} // namespace

// Each test calls runConsole on its own thread and scripts the run through the onInit and onExit
// hooks of a FakeService. A run ended by a signal or a refused start is expected to return 0, so
// stops through terminate use non-zero codes such as 7 to show which of them ended the run. Signal
// dispositions and the alarm belong to the whole process, so these tests cannot run beside each
// other in one process.
class ConsoleRunTest : public CppUnit::TestFixture
{
    // A test method runs only if it is named in this list; one that is merely defined below is
    // compiled and never called.
    CPPUNIT_TEST_SUITE(ConsoleRunTest);
    CPPUNIT_TEST(testTerminateFromServiceThreadEndsRunWithItsCode);
    CPPUNIT_TEST(testInterruptWhileWaitingEndsRunAndIsIgnoredAfterIt);
    CPPUNIT_TEST(testInterruptDuringInitInstanceGoesStraightToExitInstance);
    CPPUNIT_TEST(testInterruptHandlerReplacesServicesOwnDisposition);
    CPPUNIT_TEST(testRefusedStartEndsRunWithoutExitInstance);
    CPPUNIT_TEST(testSecondRunInsideInitInstanceIsRefused);
    CPPUNIT_TEST(testServiceExceptionPassesOnAndRunnerWorksAgain);
    CPPUNIT_TEST(testTerminateBlockedWhileRunEndsIsDroppedAndReturnsFirst);
    CPPUNIT_TEST_SUITE_END();

public:
    // A run that never ends would block the test program for good: SIGALRM
    // ends it instead.
    void setUp() override { alarm(60); }
    // Cancels the pending alarm, which would otherwise go off up to 60 s later in whatever the
    // process is doing by then.
    void tearDown() override { alarm(0); }

    void testTerminateFromServiceThreadEndsRunWithItsCode()
    {
        FakeService service;
        std::unique_ptr<DelayedAction> stopper;
        service.onInit = [&](runkel::IServiceControl* control) {
            // The action is held outside the hook, so it still exists after the hook has returned
            // and the run is waiting.
            stopper = terminateLater(control, &service, 7);
            return true;
        };

        CPPUNIT_ASSERT_EQUAL(7, runkel::ServerApp::runConsole(&service));
        CPPUNIT_ASSERT_EQUAL(1, service.initCalls);
        CPPUNIT_ASSERT_EQUAL(1, service.exitCalls);
        // Although terminate is called from another thread, both hooks must run on the thread that
        // called runConsole.
        CPPUNIT_ASSERT_EQUAL(Common::PlatformThread::CurrentId(), service.initThread);
        CPPUNIT_ASSERT_EQUAL(Common::PlatformThread::CurrentId(), service.exitThread);
    }

    void testInterruptWhileWaitingEndsRunAndIsIgnoredAfterIt()
    {
        // A service manager stops with SIGTERM, a console with SIGINT: both are an orderly stop.
        for (const int signalNumber : {SIGINT, SIGTERM})
        {
            // Copied at once, since a later strsignal call may overwrite the text it returned.
            const std::string name = strsignal(signalNumber);
            FakeService interrupted;
            std::unique_ptr<DelayedAction> interrupter;
            interrupted.onInit = [&](runkel::IServiceControl*) {
                interrupter = interruptLater(signalNumber);
                return true;
            };
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 0, runkel::ServerApp::runConsole(&interrupted));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 1, interrupted.exitCalls);

            // With no run active the signal is ignored: the process goes on.
            kill(getpid(), signalNumber);
            // Gives the signal time to arrive while no run is active; otherwise it could fall into
            // the next run and test something else.
            Common::PlatformThread::Sleep(20);

            // ...and it does not stop the next run either.
            FakeService next;
            std::unique_ptr<DelayedAction> stopper;
            next.onInit = [&](runkel::IServiceControl* control) {
                // 100 ms instead of the usual 20 leaves a leftover stop request time to show
                // itself: the run would then end early with 0, not 7.
                stopper = terminateLater(control, &next, 7, 100);
                return true;
            };
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 7, runkel::ServerApp::runConsole(&next));
        }
    }

    // No action is started here, so the signal sent inside the hook is the only thing that can end
    // the run. If it were lost, runConsole would wait until the alarm ends the program.
    void testInterruptDuringInitInstanceGoesStraightToExitInstance()
    {
        FakeService service;
        service.onInit = [](runkel::IServiceControl*) {
            kill(getpid(), SIGINT);
            return true;
        };

        CPPUNIT_ASSERT_EQUAL(0, runkel::ServerApp::runConsole(&service));
        CPPUNIT_ASSERT_EQUAL(1, service.exitCalls);
    }

    void testInterruptHandlerReplacesServicesOwnDisposition()
    {
        FakeService service;
        std::unique_ptr<DelayedAction> interrupter;
        service.onInit = [&](runkel::IServiceControl* control) {
            // Must come before the action is started: its thread waits for SIGINT to be something
            // other than SIG_IGN, and would otherwise see the earlier disposition and fire too
            // soon.
            signal(SIGINT, SIG_IGN);
            // Interrupts once the runner has taken SIGINT back; ends the run
            // with 99 if it never does.
            interrupter = std::make_unique<DelayedAction>(0, [control, &service] {
                const bool replaced = waitUntil(
                    [] {
                        struct sigaction current;
                        // With a null new action, sigaction only reads the current disposition and
                        // changes nothing.
                        sigaction(SIGINT, nullptr, &current);
                        return current.sa_handler != SIG_IGN;
                    },
                    5000);
                if (replaced)
                    kill(getpid(), SIGINT);
                else
                    control->terminate(&service, 99);
            });
            return true;
        };

        CPPUNIT_ASSERT_EQUAL(0, runkel::ServerApp::runConsole(&service));
    }

    void testRefusedStartEndsRunWithoutExitInstance()
    {
        // The SIGINT during the refused start ends nothing more: not this run,
        // not the next one.
        FakeService refusing;
        refusing.onInit = [](runkel::IServiceControl*) {
            kill(getpid(), SIGINT);
            return false;
        };
        CPPUNIT_ASSERT_EQUAL(0, runkel::ServerApp::runConsole(&refusing));
        CPPUNIT_ASSERT_EQUAL(1, refusing.initCalls);
        // A service that refused to start is not asked to exit, even though a stop signal came in
        // meanwhile.
        CPPUNIT_ASSERT_EQUAL(0, refusing.exitCalls);

        FakeService next;
        std::unique_ptr<DelayedAction> stopper;
        next.onInit = [&](runkel::IServiceControl* control) {
            stopper = terminateLater(control, &next, 7, 100);
            return true;
        };
        CPPUNIT_ASSERT_EQUAL(7, runkel::ServerApp::runConsole(&next));
    }

    void testSecondRunInsideInitInstanceIsRefused()
    {
        FakeService inner;
        FakeService outer;
        int innerResult = 0;
        outer.onInit = [&](runkel::IServiceControl*) {
            // The outer run is still inside its init hook here, so it counts as active. The inner
            // call must return -1 at once, without reaching the inner service's init hook.
            innerResult = runkel::ServerApp::runConsole(&inner);
            // Refusing the start ends the outer run without any stopper.
            return false;
        };

        CPPUNIT_ASSERT_EQUAL(0, runkel::ServerApp::runConsole(&outer));
        CPPUNIT_ASSERT_EQUAL(-1, innerResult);
        CPPUNIT_ASSERT_EQUAL(0, inner.initCalls);
    }

    void testServiceExceptionPassesOnAndRunnerWorksAgain()
    {
        struct Case
        {
            const char* name;
            bool throwInInit;
        };
        const Case cases[] = {{"initInstance throws", true}, {"exitInstance throws", false}};

        for (const Case& c : cases)
        {
            FakeService failing;
            std::unique_ptr<DelayedAction> stopper;
            failing.onInit = [&](runkel::IServiceControl* control) {
                if (c.throwInInit)
                    throw std::runtime_error("cannot start");
                stopper = terminateLater(control, &failing, 3);
                return true;
            };
            // Set in both cases. When init throws, the expected text is still "cannot start", so
            // an exit hook that ran and replaced the exception would fail the test.
            failing.onExit = [] { throw std::runtime_error("cannot stop"); };

            // Stays false if runConsole returns normally, so a swallowed exception fails the test
            // as a wrong message does.
            bool passedOn = false;
            try
            {
                runkel::ServerApp::runConsole(&failing);
            }
            catch (const std::runtime_error& e)
            {
                passedOn = std::string(e.what()) == (c.throwInInit ? "cannot start" : "cannot stop");
            }
            CPPUNIT_ASSERT_MESSAGE(c.name, passedOn);

            FakeService next;
            std::unique_ptr<DelayedAction> nextStopper;
            next.onInit = [&](runkel::IServiceControl* control) {
                nextStopper = terminateLater(control, &next, 7);
                return true;
            };
            // A run state left active by the exception would show here as a refused start instead
            // of 7.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 7, runkel::ServerApp::runConsole(&next));
        }
    }

    void testTerminateBlockedWhileRunEndsIsDroppedAndReturnsFirst()
    {
        // A terminate from a service thread that blocks on the run's lock
        // while the run ends: it must not change the result, and runConsole
        // must not return (and free the run's state) before it has returned.
        struct Case
        {
            const char* name;
            bool duringInit; // else during exitInstance
            int expected;
        };
        // The late request asks for 5, so a 5 in place of 0 or 3 would mean it was taken. The 3
        // comes from the stopper that ends the second run.
        const Case cases[] = {{"initInstance returns false", true, 0}, {"exitInstance runs", false, 3}};

        for (const Case& c : cases)
        {
            FakeService service;
            // The flags are declared before the actions that use them, so they are destroyed after
            // them.
            std::atomic<bool> entered{false};
            std::atomic<bool> returned{false};
            std::unique_ptr<DelayedAction> stopper;
            std::unique_ptr<DelayedAction> late;
            const auto blockLateRequest = [&](runkel::IServiceControl* control) {
                late = std::make_unique<DelayedAction>(0, [&, control] {
                    // Set just before the call, so it proves only that the thread has got this
                    // far, not that it is blocked; the sleep below covers the rest.
                    entered = true;
                    control->terminate(&service, 5);
                    returned = true;
                });
                waitUntil([&] { return entered.load(); }, 5000);
                // Long enough for the request to reach the lock this thread holds.
                Common::PlatformThread::Sleep(50);
            };
            runkel::IServiceControl* runControl = nullptr;
            service.onInit = [&](runkel::IServiceControl* control) {
                // The exit hook is given no control, so the one passed to init is kept for it.
                runControl = control;
                if (c.duringInit)
                {
                    blockLateRequest(control);
                    return false;
                }
                stopper = terminateLater(control, &service, 3);
                return true;
            };
            service.onExit = [&] { blockLateRequest(runControl); };

            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.expected, runkel::ServerApp::runConsole(&service));
            // Checked without waiting: the flag must already be set when runConsole returns.
            CPPUNIT_ASSERT_MESSAGE(c.name, returned.load());
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ConsoleRunTest);
