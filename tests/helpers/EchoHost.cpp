// velmo_echo_host <listen-uri>
//
// Serves the packet road's test interface for one client, as a model host serves one session: a
// core listening on listen-uri publishes an echo object as "Echo". The program ends once the
// connection of the first call has closed, after a minute without a call, or after two minutes
// in any case.
// Exit status: 0 its client left, 1 no client came or the core failed, 2 usage.
#include "zerbtest/TestEchoSkel.h"

#include "ZERB/IConfig.h"
#include "ZERB/IConnection.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegistrar.h"
#include "ZERB/IRemoteInvocationContext.h"
#include "ZERB/UserException.h"

#include "Common/SmartPtr.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr auto kWaitForClient = std::chrono::seconds(60);
// Even a client that never leaves does not keep it longer.
constexpr auto kLifetime = std::chrono::seconds(120);

class EchoServant : public zerbtest::TestEchoSkeleton
{
public:
    std::wstring echo(wchar_t const* text) override
    {
        remember();
        return text;
    }
    void fail(int const& code, wchar_t const* text) override
    {
        remember();
        if (code == 0)
            throw std::runtime_error("failing as asked");
        throw ZERB::UserException(code, text, false);
    }
    int sleep(int const& ms) override
    {
        remember();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return ms;
    }
    void notify(zerbtest::ITestEcho* callback, wchar_t const* text) override
    {
        remember();
        if (callback)
            callback->echo(text);
    }
    zerbtest::ITestEcho* swap(zerbtest::EchoPair& pair, zerbtest::ITestEcho* other) override
    {
        remember();
        ++pair.number;
        return other;
    }
    int count(zerbtest::EchoBatch const& batch, long& sum) override
    {
        remember();
        for (const zerbtest::EchoPair& pair : batch.pairs)
            sum += pair.number;
        return static_cast<int>(batch.pairs.size());
    }
    std::vector<unsigned char> bounce(std::vector<unsigned char> const& block) override
    {
        remember();
        return block;
    }
    void keep(std::vector<unsigned char> const&) override { remember(); }

    // The connection of the first call; null before it.
    Common::SmartPtr<ZERB::IConnection> client() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_client;
    }

private:
    void remember()
    {
        ZERB::IRemoteInvocationContext* context = ZERB::IRemoteInvocationContext::current();
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_client && context)
            m_client = context->getConnection();
    }

    mutable std::mutex m_lock;
    Common::SmartPtr<ZERB::IConnection> m_client;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: velmo_echo_host <listen-uri>\n");
        return 2;
    }
    // Only what went wrong reaches the test's output.
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    int status = 1;
    try
    {
        const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
        const Common::SmartPtr<ZERB::ICore> core(ZERB::ICore::createInstance(nullptr, config.get()));
        const Common::SmartPtr<EchoServant> servant(new EchoServant());
        try
        {
            // Published before it listens: a client may look it up as soon as it can connect.
            core->activate(servant.get(), __FILE__, __LINE__);
            core->getObjectRegistrar()->registerObject("Echo", servant.get());
            const Common::SmartPtr<ZERB::IConnectionService> listening(core->startListenService(argv[1], nullptr));
            const auto started = std::chrono::steady_clock::now();
            const auto giveUp = started + kWaitForClient;
            Common::SmartPtr<ZERB::IConnection> client;
            while (!(client = servant->client()) && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            while (client && client->isOpen() && std::chrono::steady_clock::now() < started + kLifetime)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = client ? 0 : 1;
            core->deactivate(servant.get());
        }
        catch (...)
        {
            core->shutdown(false);
            throw;
        }
        core->shutdown(false);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "velmo_echo_host: %s\n", e.what());
        return 1;
    }
    return status;
}
