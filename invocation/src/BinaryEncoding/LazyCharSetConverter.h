// A character-set converter opened at its first use rather than with its packet.
#pragma once

#include "BinaryEncoding/InternalException.h"
#include "Common/CharSetConverter.h"

#include <string>

namespace BinaryEncoding {

// Most packets carry no text that needs converting (ASCII passes as it is), so opening the
// converters for every packet would cost every call. The protocol tests once that its character
// set opens; its packets then open a converter only when a text needs it.
//
// Used by the one thread that uses its packet.
class LazyCharSetConverter
{
public:
    LazyCharSetConverter() : m_from(nullptr), m_to(nullptr), m_failure(nullptr), m_open(false) {}
    LazyCharSetConverter(const LazyCharSetConverter&) = delete;
    LazyCharSetConverter& operator=(const LazyCharSetConverter&) = delete;

    // Names the conversion, and opens it now unless later is true. from and to are borrowed and
    // outlive the converter. Throws InternalException failure (logged) when it does not open, now
    // or at the first get.
    void prepare(const char* from, const char* to, const char* failure, bool later)
    {
        m_from = from;
        m_to = to;
        m_failure = failure;
        if (!later)
            get();
    }

    Common::CharSetConverter& get()
    {
        if (!m_open)
        {
            if (!m_converter.open(m_from, m_to))
                throw InternalException(m_failure, true);
            m_open = true;
        }
        return m_converter;
    }

private:
    const char* m_from;
    const char* m_to;
    const char* m_failure;
    bool m_open;
    Common::CharSetConverter m_converter;
};

} // namespace BinaryEncoding
