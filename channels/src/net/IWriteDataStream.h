// The writing side of a channel: IChannel::getWriteDataStream and IChannelHandler::onWrite.
#pragma once

namespace net {

// A view of a channel, like IReadDataStream. May be called from any thread; the channel takes no
// lock, so a user that writes from several threads serialises its writes itself.
class IWriteDataStream
{
public:
    // Returns the number of bytes taken (possibly fewer than size), 0 when the socket would block,
    // -1 on any other failure (logged by the channel at ERROR). Writers keep the rest and write it
    // in a later onWrite. Never raises SIGPIPE.
    virtual int send(int size, const void* data) = 0;
};

} // namespace net
