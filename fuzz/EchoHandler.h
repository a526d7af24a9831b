// The channel handler the channel targets give a channel under fuzzing: it echoes what it reads,
// so that the channel also frames and sends while it parses, and counts how the channel ended.
#pragma once

#include "FuzzSupport.h"

#include "net/IChannelHandler.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"

#include <cstddef>
#include <string>

namespace fuzz {

// Called on the channel's reactor thread only; the fields are read once the channel has ended.
class EchoHandler : public net::IChannelHandler
{
public:
    explicit EchoHandler(net::IWriteDataStream* out) : m_out(out) {}
    bool hasDataToWrite() override { return false; }
    void onRead(net::IReadDataStream* stream) override
    {
        char buffer[4096];
        const int count = stream->recv(sizeof(buffer), buffer);
        if (count < 0 || count > static_cast<int>(sizeof(buffer)))
            fail("recv answered " + std::to_string(count));
        received.append(buffer, static_cast<std::size_t>(count));
        if (count > 0)
            m_out->send(count, buffer);
    }
    void onWrite(net::IWriteDataStream*) override {}
    void onClose() override { ++ends; }
    void onError() override { ++ends; }

    std::string received;
    int ends = 0;

private:
    net::IWriteDataStream* m_out;
};

} // namespace fuzz
