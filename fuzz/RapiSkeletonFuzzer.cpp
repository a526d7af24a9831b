// libFuzzer target: arbitrary bytes as the arguments of every method of the remote model protocol's
// skeletons, read with the binary encoding. The first byte picks the interface, the second the
// method id; the rest is the call's body, handed over as the dispatcher hands a received packet.
#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "RAPI/rapiRecorder.h"
#include "ZERB/IPacket.h"
#include "ZERB/IRecord.h"

#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace {

// Reads a stored form as the call's arguments.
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

Common::SmartPtr<ZERB::ISkeletonObject> servantFor(uint8_t pick)
{
    switch (pick % 11)
    {
    case 0:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ServerRecorder());
    case 1:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::SessionRecorder());
    case 2:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::SessionCallbackRecorder());
    case 3:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ElementSpaceRecorder());
    case 4:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ElementSpaceCallBackRecorder());
    case 5:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ProcedureRecorder());
    case 6:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ProcedureCallBackRecorder());
    case 7:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::DataRecorder());
    case 8:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::DataCallBackRecorder());
    case 9:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::IteratorRecorder());
    default:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::IteratorCallBackRecorder());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        log4cxx::LogManager::getRootLogger()->setLevel(log4cxx::Level::getOff());
        return true;
    }();
    (void)quiet;
    if (size < 2)
        return 0;
    static Common::SmartPtr<ZERB::IPacketProtocol> protocol(BinaryEncoding::createPacketProtocol(nullptr, 256, "UTF8"));
    const Common::SmartPtr<ZERB::ISkeletonObject> servant(servantFor(data[0]));
    ZERB::PacketPtr answer(protocol->createOutPacket(nullptr));
    Call call(*servant, data[1] % 24, answer->getPacketInserter());
    try
    {
        protocol->loadRecord(&call, std::vector<unsigned char>(data + 2, data + size));
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
