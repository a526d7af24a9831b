#include "ZERB/PacketHandler.h"

#include "Common/Logging.h"
#include "ZERB/IPacketExtractor.h"

#include <log4cxx/logger.h>

namespace ZERB {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZERB.Core.PacketHandler");
    return instance;
}

} // namespace

PacketHandler::PacketHandler(PacketQueue& dispatchQueue, ICore* core, ObjectRegistry* registry)
    : m_dispatchQueue(dispatchQueue), m_answers(core, registry)
{
}

PacketHandler::~PacketHandler() = default;

void PacketHandler::handle(PacketPtr packet, IDispatchContext* context) noexcept
{
    try
    {
        PacketQueueElement element;
        element.header.extractHeader(packet->getPacketExtractor());
        switch (element.header.type)
        {
        case DispatchInfoHack::typeError:
        case DispatchInfoHack::typeResult:
            // Completing an answer only stores it and wakes the caller: no user code runs here.
            m_answers.dispatch(packet.release(), context, element.header);
            break;
        case DispatchInfoHack::typeInvoke:
        case DispatchInfoHack::typeNotify:
        case DispatchInfoHack::typeInvokeByName:
        case DispatchInfoHack::typeNotifyByName:
            element.packet = std::move(packet);
            element.context = context;
            // Refused once stopped: the element, and with it the packet, goes here.
            m_dispatchQueue.push(std::move(element));
            break;
        default:
            LOG4CXX_ERROR(logger(), "discarding packet of unknown type '\\" << static_cast<int>(element.header.type)
                                                                             << "'");
            break;
        }
    }
    catch (...)
    {
        // A header that cannot be read costs its packet, never the reading thread.
        Common::logCaughtException(logger(), "handling an incoming packet (discarding packet)");
    }
}

} // namespace ZERB
