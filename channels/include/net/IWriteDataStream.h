// The writing side of a channel: IChannel::getWriteDataStream and IChannelHandler::onWrite.
#pragma once

namespace net {

// A view of a channel, like IReadDataStream. May be called from any thread; the channel takes no
// lock, so a user that writes from several threads serialises its writes itself.
class IWriteDataStream
{
public:
    // One run of bytes for sendGather.
    struct Piece
    {
        const void* data;
        int size; // >= 0
    };

    // Returns the number of bytes taken (possibly fewer than size), 0 when the socket would block,
    // -1 on any other failure (logged by the channel at ERROR). Writers keep the rest and write it
    // in a later onWrite. Never raises SIGPIPE.
    virtual int send(int size, const void* data) = 0;

    // As send, for the pieces taken as one run of bytes in their order: the result counts the
    // bytes taken from the front of that run. A channel that can hand them to the system in one
    // call does (a packet and its header then leave as one segment); this form sends piece by
    // piece and stops at the first piece not taken whole. REQUIRES: count >= 1; the total fits
    // an int.
    virtual int sendGather(const Piece* pieces, int count)
    {
        int total = 0;
        for (int i = 0; i < count; ++i)
        {
            const int taken = send(pieces[i].size, pieces[i].data);
            if (taken < 0)
                return total > 0 ? total : -1;
            total += taken;
            if (taken < pieces[i].size)
                break;
        }
        return total;
    }
    // As send, for up to size bytes taken from the pipe whose reading end is pipe without being
    // copied through this process's memory (splice). Only a channel that says so
    // (IChannel::splicesThroughPipes) can; this form takes nothing and answers -1.
    virtual int spliceFrom(int pipe, int size)
    {
        (void)pipe;
        (void)size;
        return -1;
    }
};

} // namespace net
