// The message store of every WebSocket connection.
#pragma once

#include <websocketpp/frame.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>

namespace websocket {

// The message store of a connection: a new message per frame, as the library's own, but a frame
// header's length reserves no more than kLargestReservation bytes: the payload grows with the
// bytes that really arrive, not with what a peer announces. Any thread.
template <typename Message>
class ArrivalSizedMessages : public std::enable_shared_from_this<ArrivalSizedMessages<Message>>
{
public:
    typedef ArrivalSizedMessages<Message> type;
    typedef std::shared_ptr<type> ptr;
    typedef std::weak_ptr<type> weak_ptr;
    typedef typename Message::ptr message_ptr;

    static constexpr size_t kLargestReservation = 65536;

    message_ptr get_message() { return std::make_shared<Message>(this->shared_from_this()); }
    message_ptr get_message(websocketpp::frame::opcode::value op, size_t size)
    {
        return std::make_shared<Message>(this->shared_from_this(), op, std::min(size, kLargestReservation));
    }
    bool recycle(Message*) { return false; }
};

} // namespace websocket
