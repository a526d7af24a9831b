// A client of the model service for the tests: a core of its own that finds "Server" at a URI.
#pragma once

#include "RAPI/rapi.h"

#include "ZERB/ICore.h"

#include "Common/SmartPtr.h"

#include <string>

namespace q7svctest {

// One thread at a time. The destructor shuts the client's core down, which closes its connection.
class ServiceClient
{
public:
    // Two-way calls give up after invocationTimeoutMs. encoding ("binary" or "json") is the only one
    // the client offers; empty offers both (the binary one is taken).
    explicit ServiceClient(const std::string& uri, int invocationTimeoutMs = 10000,
                           const std::string& encoding = std::string());
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    // The client's core, where callbacks are activated.
    ZERB::ICore* core() const { return m_Core.get(); }
    RAPI::IServer& server() const { return *m_Server; }
    // createSession with callback activated in the client's core first (null passes null).
    Common::SmartPtr<RAPI::ISession> createSession(RAPI::ISessionCallback* callback);
    // Shuts the client's core down now; the destructor then does nothing more.
    void shutdown();

private:
    Common::SmartPtr<ZERB::ICore> m_Core;
    Common::SmartPtr<RAPI::IServer> m_Server;
};

// The options the tests open projects with: the given MaxTransmitSize and engine command line.
RAPI::SessionOptions sessionOptions(int maxTransmitSize, const std::string& commandLine = std::string());

} // namespace q7svctest
