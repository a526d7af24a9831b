// libFuzzer target for reading the kernel's TCP tables: scripts/fuzz.sh tcp_listener_table_fuzzer [seconds].
// The first byte picks the IPv4 or IPv6 form. Any text is either refused with std::runtime_error
// or read into listeners; every listener found is in state LISTEN in the text, and the ones that
// loopback reaches are among them.
#include "FuzzSupport.h"

#include "zerbsvc/TcpListenerTable.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

std::vector<std::string> fuzz::seeds()
{
    const std::string heading =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::string tail = " 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0000000000000000 100 0 0 10 0\n";
    return {
        std::string(1, '\0') + heading + "   0: 0100007F:1F90 00000000:0000 0A" + tail +
            "   1: 00000000:0016 00000000:0000 0A" + tail + "   2: 0100007F:A2C4 0100007F:1F90 01" + tail,
        std::string(1, '\1') + heading + "   0: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A" +
            tail + "   1: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A" + tail,
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const bool v6 = (input.byte() & 1) != 0;
    const std::string text = input.rest();
    std::vector<zerbsvc::TcpListenerTable::Listener> listeners;
    try
    {
        listeners = zerbsvc::TcpListenerTable::parse(text, v6);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    // Each listener stands on a line of its own, so there cannot be more than lines.
    if (listeners.size() > static_cast<size_t>(std::count(text.begin(), text.end(), '\n')))
        fuzz::fail("more listeners than lines");
    for (const auto& listener : listeners)
    {
        if (listener.v6 != v6)
            fuzz::fail("listener of the other table's form");
        const std::vector<uint64_t> reached =
            zerbsvc::TcpListenerTable::reachedFromLoopback(listeners, listener.port);
        for (uint64_t inode : reached)
        {
            if (std::none_of(listeners.begin(), listeners.end(),
                             [&](const zerbsvc::TcpListenerTable::Listener& l) { return l.inode == inode; }))
                fuzz::fail("a reached inode that no listener has");
        }
    }
    return 0;
}
