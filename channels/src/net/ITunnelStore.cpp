/*
 * Builds a tunnel store once the buffer size has passed its range check, making a reactor or a
 * channel factory for whichever of the two the caller passes as null.
 */
#include "net/ITunnelStore.h"

#include "net/ChannelFactory.h"
#include "net/InternalException.h"
#include "net/TunnelStore.h"

#include <cstdint>
#include <string>

namespace net {

ITunnelStore* ITunnelStore::createInstance(IReactor* reactor, IChannelFactory* factory, unsigned long bufferSize)
{
    // Each tunnel side keeps its buffer as a signed 32-bit size; an empty one would carry nothing.
    if (bufferSize < 1 || bufferSize > static_cast<unsigned long>(INT32_MAX))
    {
        const std::string message =
            "tunnel buffer size " + std::to_string(bufferSize) + " is outside 1.." + std::to_string(INT32_MAX);
        throw InternalException(message.c_str(), true);
    }
    // Held by smart pointers so that a throw before the store is returned still releases what was
    // made here.
    const Common::SmartPtr<IReactor> ownReactor(reactor ? nullptr : IReactor::createInstance(5000, 300000, 20));
    const Common::SmartPtr<IChannelFactory> ownFactory(factory ? nullptr : new ChannelFactory(SocketOptions()));
    // The flag is true only for a reactor made here, which createInstance returns not yet running.
    return new TunnelStore(reactor ? reactor : ownReactor.get(), !reactor, factory ? factory : ownFactory.get(),
                           bufferSize);
}

} // namespace net
