// A service for the runner's tests: its start and stop run test code, and it
// counts its calls and notes the thread of each.
#pragma once

#include "Common/PlatformThread.h"
#include "runkel/IService.h"

#include <functional>

class FakeService : public runkel::IService
{
public:
    std::function<bool(runkel::IServiceControl*)> onInit = [](runkel::IServiceControl*) { return true; };
    std::function<void()> onExit = [] {};

    bool initInstance(runkel::IServiceControl* control) override
    {
        ++initCalls;
        initThread = Common::PlatformThread::CurrentId();
        return onInit(control);
    }

    void exitInstance() override
    {
        ++exitCalls;
        exitThread = Common::PlatformThread::CurrentId();
        onExit();
    }

    void reportError(const wchar_t*) override {}

    int initCalls = 0;
    int exitCalls = 0;
    int initThread = 0;
    int exitThread = 0;
};
