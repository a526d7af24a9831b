// The one websocketpp endpoint configuration of every WebSocket channel.
#pragma once

#include "websocket/ArrivalSizedMessages.h"
#include "websocket/LogOutputStream.h"

#include <websocketpp/config/core_client.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>
#include <websocketpp/processors/hybi13.hpp>

#include <cstddef>
#include <cstdint>

namespace websocket {

// The endpoint configuration of every WebSocket channel: the iostream transport (the channel moves
// the bytes), the basic mutex policy, a real random source for masking and handshake keys, the
// two log writers of LogOutputStream.h at the endpoint and in its transport, messages of at most 64 MiB (the
// largest JSON packet) that reserve only what arrives.
template <typename Base>
struct LoggerConfig : public Base
{
    typedef LoggerConfig<Base> type;
    typedef AccessLogger<websocketpp::log::alevel> alog_type;
    typedef ErrorLogger<websocketpp::log::elevel> elog_type;

    typedef websocketpp::message_buffer::message<ArrivalSizedMessages> message_type;
    typedef ArrivalSizedMessages<message_type> con_msg_manager_type;
    typedef websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type> endpoint_msg_manager_type;

    static const size_t max_message_size = 64 * 1024 * 1024;

    struct transport_config : public Base::transport_config
    {
        typedef typename type::alog_type alog_type;
        typedef typename type::elog_type elog_type;
    };

    typedef websocketpp::transport::iostream::endpoint<transport_config> transport_type;
};

using ChannelConfig = LoggerConfig<websocketpp::config::core_client>;

} // namespace websocket

namespace websocketpp {
namespace processor {

// Every endpoint of ChannelConfig reads frames with FrameReader.cpp's copy of the library's reader,
// which reserves only what arrives. Declared here, with the configuration, so that no source
// instantiates the library's own reader for it.
template <>
size_t hybi13<websocket::ChannelConfig>::consume(uint8_t* buf, size_t len, lib::error_code& ec);

} // namespace processor
} // namespace websocketpp
