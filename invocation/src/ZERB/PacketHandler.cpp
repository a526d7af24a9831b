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

PacketHandler::PacketHandler(PacketQueue& incoming, PacketQueue& dispatchQueue, ICore* core, ObjectRegistry* registry)
    : m_incoming(incoming), m_dispatchQueue(dispatchQueue), m_dispatch(core, registry)
{
}

PacketHandler::~PacketHandler() = default;

void PacketHandler::start()
{
    m_thread.start("ZERB.PacketHandler", [this] { ThreadMain(); });
}

void PacketHandler::join()
{
    m_thread.join();
}

void PacketHandler::ThreadMain()
{
    LOG4CXX_TRACE(logger(), "enter ThreadMain");
    PacketQueueElement element;
    while (m_incoming.pop(element))
    {
        try
        {
            handle(element);
        }
        catch (...)
        {
            // A header that cannot be read costs its packet, never the thread.
            Common::logCaughtException(logger(), "handling an incoming packet (discarding packet)");
        }
        element = PacketQueueElement();
    }
    LOG4CXX_TRACE(logger(), "leave ThreadMain");
}

void PacketHandler::handle(PacketQueueElement& element)
{
    element.header.extractHeader(element.packet->getPacketExtractor());
    switch (element.header.type)
    {
    case DispatchInfoHack::typeError:
    case DispatchInfoHack::typeResult:
        m_dispatch.dispatch(element.packet.release(), element.context.get(), element.header);
        break;
    case DispatchInfoHack::typeInvoke:
    case DispatchInfoHack::typeNotify:
    case DispatchInfoHack::typeInvokeByName:
    case DispatchInfoHack::typeNotifyByName:
        // Refused once stopped: the element, and with it the packet, goes when the caller resets it.
        m_dispatchQueue.push(std::move(element));
        break;
    default:
        LOG4CXX_ERROR(logger(), "discarding packet of unknown type '\\" << static_cast<int>(element.header.type)
                                                                         << "'");
        break;
    }
}

} // namespace ZERB
