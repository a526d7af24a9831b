// The reading side of a channel, handed to IChannelHandler::onRead.
#pragma once

namespace net {

// A view of a channel (the channel object implements it): never owned, counted or deleted through
// this interface, hence no destructor.
class IReadDataStream
{
public:
    // One run of room for recvScatter.
    struct Piece
    {
        void* data;
        int size; // >= 0
    };

    // Places 1 to size bytes into buffer and returns their number; 0 when the peer has closed;
    // -1 when nothing can be read now or reading failed. A result below size means that no more
    // data can be read now. A TLS channel answers 0 when nothing can be read now (also in the
    // middle of a record) and tells its peer's close only through onClose.
    virtual int recv(int size, void* buffer) = 0;

    // As recv, into the pieces taken as one run of room in their order: the result counts the
    // bytes placed from the front of that run, and a result below the run's size means that no
    // more can be read now. A channel that can fill them in one call does (a large packet then
    // costs one system call per socket-full); this form reads piece by piece and stops at the
    // first piece not filled whole. REQUIRES: count >= 1; the total fits an int.
    virtual int recvScatter(const Piece* pieces, int count)
    {
        int total = 0;
        for (int i = 0; i < count; ++i)
        {
            if (pieces[i].size == 0)
                continue;
            const int received = recv(pieces[i].size, pieces[i].data);
            if (received <= 0)
                return total > 0 ? total : received;
            total += received;
            if (received < pieces[i].size)
                break;
        }
        return total;
    }

    // The bytes a read would place now without waiting, or -1 when the channel cannot tell (this
    // form): a reader sizes its room by what has arrived rather than by what a peer announces.
    virtual long readyBytes() { return -1; }

    // Tells the channel that its reader has no use for fewer than count more bytes: it may leave
    // onRead uncalled until that many have arrived (or as many as its system buffer is allowed to
    // hold, if fewer), the peer has closed or reading failed. It holds until the next call; a
    // count of 1 or less asks for onRead whenever a byte has come. This form ignores it.
    virtual void awaitBytes(long count) { (void)count; }
    // As recv, except that up to size bytes move from the channel into the pipe whose writing end
    // is pipe without being copied through this process's memory (splice): the count moved, 0 when
    // the peer has closed, -1 when nothing can be moved now (the socket holds nothing, or the pipe
    // is full) or reading failed. Only a channel that says so (IChannel::splicesThroughPipes) can;
    // this form moves nothing and answers -1.
    virtual int spliceInto(int pipe, int size)
    {
        (void)pipe;
        (void)size;
        return -1;
    }
};

} // namespace net
