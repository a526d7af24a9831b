#include "websocket/FrameEdge.h"
#include "websocket/LoggerConfig.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace websocketpp {
namespace processor {

// The frame reader of every WebSocket channel: the library's own, except that a continuation frame
// reserves room for no more than ArrivalSizedMessages::kLargestReservation of the bytes its header
// announces (the library would reserve them all, up to the largest message, before one arrived);
// the payload grows with the bytes that really arrive, each run tells the session feeding it
// whether it stopped between two frames, and a frame past the session's budget of frame bytes is
// refused at its header as a message too big (FrameEdge). Each step otherwise as the library's: the
// configure step refuses a websocketpp whose own reader is not the text this was copied from
// (cmake/WebsocketppFrameReaderCheck.cmake).
template <>
size_t hybi13<websocket::ChannelConfig>::consume(uint8_t* buf, size_t len, lib::error_code& ec)
{
    size_t p = 0;
    ec = lib::error_code();
    while (m_state != READY && m_state != FATAL_ERROR && (p < len || m_bytes_needed == 0))
    {
        if (m_state == HEADER_BASIC)
        {
            p += this->copy_basic_header_bytes(buf + p, len - p);
            if (m_bytes_needed > 0)
                continue;
            ec = this->validate_incoming_basic_header(m_basic_header, base::m_server, !m_data_msg.msg_ptr);
            if (ec)
                break;
            m_state = HEADER_EXTENDED;
            m_cursor = 0;
            m_bytes_needed = frame::get_header_len(m_basic_header) - frame::BASIC_HEADER_LENGTH;
        }
        else if (m_state == HEADER_EXTENDED)
        {
            p += this->copy_extended_header_bytes(buf + p, len - p);
            if (m_bytes_needed > 0)
                continue;
            ec = validate_incoming_extended_header(m_basic_header, m_extended_header);
            if (ec)
                break;
            m_state = APPLICATION;
            m_bytes_needed = static_cast<size_t>(get_payload_size(m_basic_header, m_extended_header));
            if (!websocket::FrameEdge::take(static_cast<uint64_t>(frame::get_header_len(m_basic_header)) +
                                            m_bytes_needed))
            {
                ec = make_error_code(error::message_too_big);
                break;
            }
            const frame::opcode::value op = frame::get_opcode(m_basic_header);
            if (frame::opcode::is_control(op))
            {
                m_control_msg = msg_metadata(m_msg_manager->get_message(op, m_bytes_needed),
                                             frame::get_masking_key(m_basic_header, m_extended_header));
                m_current_msg = &m_control_msg;
            }
            else
            {
                if (!m_data_msg.msg_ptr)
                {
                    if (m_bytes_needed > base::m_max_message_size)
                    {
                        ec = make_error_code(error::message_too_big);
                        break;
                    }
                    m_data_msg = msg_metadata(m_msg_manager->get_message(op, m_bytes_needed),
                                              frame::get_masking_key(m_basic_header, m_extended_header));
                    if (m_permessage_deflate.is_enabled())
                        m_data_msg.msg_ptr->set_compressed(frame::get_rsv1(m_basic_header));
                }
                else
                {
                    std::string& out = m_data_msg.msg_ptr->get_raw_payload();
                    if (out.size() + m_bytes_needed > base::m_max_message_size)
                    {
                        ec = make_error_code(error::message_too_big);
                        break;
                    }
                    // Each frame starts a new masking key; all other state remains between frames.
                    m_data_msg.prepared_key =
                        prepare_masking_key(frame::get_masking_key(m_basic_header, m_extended_header));
                    out.reserve(
                        out.size() +
                        std::min(m_bytes_needed, websocket::ChannelConfig::con_msg_manager_type::kLargestReservation));
                }
                m_current_msg = &m_data_msg;
            }
        }
        else if (m_state == EXTENSION)
        {
            m_state = APPLICATION;
        }
        else if (m_state == APPLICATION)
        {
            const size_t bytes_to_process = std::min(m_bytes_needed, len - p);
            if (bytes_to_process > 0)
            {
                p += this->process_payload_bytes(buf + p, bytes_to_process, ec);
                if (ec)
                    break;
            }
            if (m_bytes_needed > 0)
                continue;
            // The last frame of the message makes it ready; otherwise the next frame's header follows.
            if (frame::get_fin(m_basic_header))
            {
                ec = finalize_message();
                if (ec)
                    break;
            }
            else
                this->reset_headers();
        }
        else
        {
            ec = make_error_code(error::general);
            return 0;
        }
    }
    // A message made whole waits to be taken (READY); a reset reader waits for the next header.
    websocket::FrameEdge::note(m_state == READY ||
                               (m_state == HEADER_BASIC && m_bytes_needed == frame::BASIC_HEADER_LENGTH));
    return p;
}

} // namespace processor
} // namespace websocketpp
