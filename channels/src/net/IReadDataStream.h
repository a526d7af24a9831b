// The reading side of a channel, handed to IChannelHandler::onRead.
#pragma once

namespace net {

// A view of a channel (the channel object implements it): never owned, counted or deleted through
// this interface, hence no destructor.
class IReadDataStream
{
public:
    // Places 1 to size bytes into buffer and returns their number; 0 when the peer has closed;
    // -1 when nothing can be read now or reading failed. A result below size means that no more
    // data can be read now. A TLS channel answers 0 when nothing can be read now (also in the
    // middle of a record) and tells its peer's close only through onClose.
    virtual int recv(int size, void* buffer) = 0;
};

} // namespace net
