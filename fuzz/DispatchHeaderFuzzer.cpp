// The dispatch header that heads every received packet: any body must be read without a crash or
// a leak; a header that reads must write bytes that read back as the same header. (Not the same
// bytes: text that is not valid UTF-8 is read leniently.)
#include "FuzzSupport.h"

#include "BinaryEncoding/InternalException.h"
#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "ZERB/Exception.h"
#include "ZERB/core/DispatchInfoHack.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The header in its packet-level place, as a record that a protocol can store and load.
struct PacketHead final : ZERB::IRecord
{
    ZERB::DispatchInfoHack header;

    void extractSelf(ZERB::IPacketExtractor& extractor) override { header.extractHeader(extractor); }
    void insertSelf(ZERB::IPacketInserter& inserter) const override { header.insertHeader(inserter); }
    char const** getFieldNameScope() const override { return nullptr; }
};

Common::SmartPtr<ZERB::IPacketProtocol>& protocol()
{
    // Small buffers, so headers cross buffer borders.
    static Common::SmartPtr<ZERB::IPacketProtocol> instance = BinaryEncoding::createPacketProtocol(nullptr, 7, "UTF-8");
    return instance;
}

bool sameHeader(const ZERB::DispatchInfoHack& a, const ZERB::DispatchInfoHack& b)
{
    return a.type == b.type && a.error.completionHandlerId == b.error.completionHandlerId &&
           a.error.errorCode == b.error.errorCode && a.error.errorMsg == b.error.errorMsg &&
           a.result.completionHandlerId == b.result.completionHandlerId && a.notify.objectId == b.notify.objectId &&
           a.notify.methodId == b.notify.methodId && a.invoke.objectId == b.invoke.objectId &&
           a.invoke.methodId == b.invoke.methodId && a.invoke.completionHandlerId == b.invoke.completionHandlerId &&
           a.notifySA.objectId == b.notifySA.objectId && a.notifySA.methodName == b.notifySA.methodName &&
           a.invokeSA.objectId == b.invokeSA.objectId && a.invokeSA.methodName == b.invokeSA.methodName &&
           a.invokeSA.completionHandlerId == b.invokeSA.completionHandlerId;
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    std::vector<std::string> seeds;
    for (unsigned char type : {ZERB::DispatchInfoHack::typeError, ZERB::DispatchInfoHack::typeInvoke,
                               ZERB::DispatchInfoHack::typeNotify, ZERB::DispatchInfoHack::typeResult,
                               ZERB::DispatchInfoHack::typeInvokeByName, ZERB::DispatchInfoHack::typeNotifyByName})
    {
        PacketHead head;
        head.header.type = type;
        head.header.invoke.objectId = 7;
        head.header.invoke.methodId = 3;
        head.header.invokeSA.methodName = "method";
        head.header.notifySA.methodName = "signal";
        head.header.error.errorMsg = L"failure";
        std::vector<unsigned char> bytes;
        protocol()->storeRecord(&head, bytes);
        seeds.emplace_back(bytes.begin(), bytes.end());
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> body(data, data + size);
    PacketHead read;
    try
    {
        protocol()->loadRecord(&read, body);
    }
    catch (const ZERB::Exception&)
    {
        return 0;
    }
    std::vector<unsigned char> written;
    protocol()->storeRecord(&read, written);
    PacketHead again;
    protocol()->loadRecord(&again, written);
    if (!sameHeader(read.header, again.header))
        std::abort();
    return 0;
}
