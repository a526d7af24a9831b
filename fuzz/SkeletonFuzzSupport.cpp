#include "SkeletonFuzzSupport.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IRecord.h"

#include <exception>
#include <vector>

namespace fuzz {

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

} // namespace

void callSkeleton(ZERB::ISkeletonObject& servant, int method, const uint8_t* body, std::size_t size)
{
    static const Common::SmartPtr<ZERB::IPacketProtocol> protocol(
        BinaryEncoding::createPacketProtocol(nullptr, 256, "UTF8"));
    ZERB::PacketPtr answer(protocol->createOutPacket(nullptr));
    Call call(servant, method, answer->getPacketInserter());
    try
    {
        protocol->loadRecord(&call, std::vector<unsigned char>(body, body + size));
    }
    catch (const std::exception&)
    {
    }
}

} // namespace fuzz
