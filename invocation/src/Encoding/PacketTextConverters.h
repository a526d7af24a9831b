// The character-set converters of a packet writer or reader, for both encodings.
#pragma once

#include "Common/CharSetConverter.h"
#include "Encoding/AsciiText.h"

namespace ZERB {

// A writer converts into UTF-8, a reader out of it: the narrow converter between the packet's
// character set and UTF-8, the wide one between UTF-32LE (wchar_t text) and UTF-8.
enum class TextDirection
{
    ToUtf8,
    FromUtf8
};

// Most packets carry no text that needs converting (ASCII passes as it is), so a converter can be
// opened at its first use rather than with its packet: the protocol tests once (allOpen) that its
// character set opens, and its packets then open a converter only when a text needs it.
//
// Failure is the encoding's InternalException family, thrown (logged) with "Unable to initialize
// charset converter" or "Unable to initialize wcharset converter" when a converter does not open,
// at init or at its first use. Used by the one thread that uses its packet.
template <class Failure>
class PacketTextConverters
{
public:
    PacketTextConverters() = default;
    PacketTextConverters(const PacketTextConverters&) = delete;
    PacketTextConverters& operator=(const PacketTextConverters&) = delete;

    // Names both conversions for charset (borrowed: it outlives the converters) and opens them now
    // unless later is true.
    void init(TextDirection direction, const char* charset, bool later = false)
    {
        const bool toUtf8 = direction == TextDirection::ToUtf8;
        m_narrow.prepare(toUtf8 ? charset : kUtf8, toUtf8 ? kUtf8 : charset, "Unable to initialize charset converter");
        m_wide.prepare(toUtf8 ? kUtf32 : kUtf8, toUtf8 ? kUtf8 : kUtf32, "Unable to initialize wcharset converter");
        m_narrowKeepsAscii = AsciiText::isAsciiCompatibleCharSet(charset);
        if (!later)
        {
            m_narrow.get();
            m_wide.get();
        }
    }

    Common::CharSetConverter& narrow() { return m_narrow.get(); }
    Common::CharSetConverter& wide() { return m_wide.get(); }
    // Narrow ASCII text needs no conversion.
    bool narrowKeepsAscii() const { return m_narrowKeepsAscii; }

    // Whether every converter of both directions opens for charset.
    static bool allOpen(const char* charset)
    {
        Common::CharSetConverter converter;
        return converter.open(charset, kUtf8) && converter.open(kUtf32, kUtf8) && converter.open(kUtf8, charset) &&
               converter.open(kUtf8, kUtf32);
    }

private:
    static constexpr const char* kUtf8 = "UTF8";
    static constexpr const char* kUtf32 = "UTF32LE";

    class Lazy
    {
    public:
        void prepare(const char* from, const char* to, const char* failure)
        {
            m_from = from;
            m_to = to;
            m_failure = failure;
            m_open = false;
        }
        Common::CharSetConverter& get()
        {
            if (!m_open)
            {
                if (!m_converter.open(m_from, m_to))
                    throw Failure(m_failure, true);
                m_open = true;
            }
            return m_converter;
        }

    private:
        const char* m_from = nullptr;
        const char* m_to = nullptr;
        const char* m_failure = nullptr;
        bool m_open = false;
        Common::CharSetConverter m_converter;
    };

    Lazy m_narrow;
    Lazy m_wide;
    bool m_narrowKeepsAscii = false;
};

} // namespace ZERB
