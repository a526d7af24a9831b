// libFuzzer target: arbitrary bytes as the arguments of every method of a generated skeleton, read
// with the binary encoding. The first byte picks the method id; the rest is the call's body.
#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IRecord.h"
#include "zerbtest/TestEchoSkel.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logmanager.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace {

class QuietServant : public zerbtest::TestEchoSkeleton
{
public:
    std::wstring echo(wchar_t const* text) override { return text; }
    void fail(int const&, wchar_t const*) override {}
    int sleep(int const& ms) override { return ms; }
    void notify(zerbtest::ITestEcho*, wchar_t const*) override {}
    zerbtest::ITestEcho* swap(zerbtest::EchoPair& pair, zerbtest::ITestEcho* other) override
    {
        pair.number += 1;
        return other;
    }
    int count(zerbtest::EchoBatch const& batch, long& sum) override
    {
        sum += static_cast<long>(batch.pairs.size());
        return static_cast<int>(batch.pairs.size());
    }
};

// Reads a stored form as the call's arguments, as the dispatcher hands a received packet over.
class Call : public ZERB::IRecord
{
public:
    Call(ZERB::ISkeletonObject& servant, int method, ZERB::IPacketInserter& out)
        : m_servant(servant), m_method(method), m_out(out)
    {
    }
    void extractSelf(ZERB::IPacketExtractor& in) override
    {
        m_servant.invokePacket(m_method, in, m_out);
        m_servant.notifyPacket(m_method, in);
    }
    void insertSelf(ZERB::IPacketInserter&) const override {}
    char const** getFieldNameScope() const override
    {
        static char const* names[] = {""};
        return names;
    }

private:
    ZERB::ISkeletonObject& m_servant;
    int m_method;
    ZERB::IPacketInserter& m_out;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        log4cxx::LogManager::getRootLogger()->setLevel(log4cxx::Level::getOff());
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    static Common::SmartPtr<ZERB::IPacketProtocol> protocol(BinaryEncoding::createPacketProtocol(nullptr, 256, "UTF8"));
    Common::SmartPtr<QuietServant> servant(new QuietServant());
    ZERB::PacketPtr answer(protocol->createOutPacket(nullptr));
    Call call(*servant, data[0] % 10, answer->getPacketInserter());
    try
    {
        protocol->loadRecord(&call, std::vector<unsigned char>(data + 1, data + size));
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
