// A core for one test, shut down when the test ends, whatever happened.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"

#include <exception>
#include <functional>
#include <string>

namespace zerbtest {

class CoreHolder
{
public:
    explicit CoreHolder(const std::function<void(ZERB::IConfig&)>& configure = {},
                        ZERB::IResourceResolver* resolver = nullptr)
    {
        const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
        config->setDispatcherThreads(2);
        config->setConnectTimeout(3000);
        config->setInvocationTimeout(5000);
        if (configure)
            configure(*config);
        m_core = ZERB::ICore::createInstance(resolver, config.get());
    }
    ~CoreHolder()
    {
        try
        {
            m_core->shutdown(false);
        }
        catch (const std::exception&)
        {
            // A test that shut it down itself.
        }
    }
    CoreHolder(const CoreHolder&) = delete;
    CoreHolder& operator=(const CoreHolder&) = delete;
    ZERB::ICore* operator->() const { return m_core.get(); }
    ZERB::ICore* get() const { return m_core.get(); }
    std::string listen() { return m_core->startListenService("tcp://127.0.0.1/", nullptr)->getLocalURI(); }

private:
    Common::SmartPtr<ZERB::ICore> m_core;
};

} // namespace zerbtest
