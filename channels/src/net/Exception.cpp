#include "net/Exception.h"

#include "Common/CharSetConverter.h"
#include "Common/Lock.h"
#include "Common/Logging.h"
#include "Common/UCSTransformer.h"

#include <log4cxx/logger.h>

#include <memory>
#include <string>

namespace net {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.net.Exception")

// Opens a transformer for the locale's character set; false when either step fails.
bool openLocaleTransformer(Common::UCSTransformer& transformer)
{
    std::string charset;
    return Common::CharSetConverter::getCurrentLocaleCharSet(charset) && transformer.open(charset.c_str(), 1.0);
}

} // namespace

struct Exception::Impl
{
    Impl(const std::string& narrowMessage, const std::wstring& wideMessage) : narrow(narrowMessage), wide(wideMessage)
    {
    }

    std::string narrow;
    std::wstring wide;
    // Guards the conversions, which fill one field from the other on first request.
    Common::LockImpl lock;
};

std::unique_ptr<Exception::Impl> Exception::copyOf(Impl& other)
{
    Common::AutoLock guard(other.lock);
    return std::make_unique<Impl>(other.narrow, other.wide);
}

Exception::Exception(const char* message, bool log) : m_impl(std::make_unique<Impl>(message, std::wstring()))
{
    if (log)
        LOG4CXX_WARN(logger(), m_impl->narrow);
}

Exception::Exception(const wchar_t* message, bool log) : m_impl(std::make_unique<Impl>(std::string(), message))
{
    if (log)
        LOG4CXX_WARN(logger(), m_impl->wide);
}

Exception::Exception(const Exception& other) : std::exception(other), m_impl(copyOf(*other.m_impl)) {}

Exception& Exception::operator=(const Exception& other)
{
    if (this != &other)
        m_impl = copyOf(*other.m_impl);
    return *this;
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    Common::AutoLock guard(m_impl->lock);
    if (m_impl->narrow.empty())
    {
        m_impl->narrow = "<unknown>";
        try
        {
            Common::UCSTransformer transformer;
            if (openLocaleTransformer(transformer))
                transformer.encodeTo(m_impl->wide.data(), m_impl->wide.size(), m_impl->narrow);
        }
        catch (...)
        {
            // The text stays "<unknown>": a message that cannot be shown must not mask the error.
        }
    }
    return m_impl->narrow.c_str();
}

const wchar_t* Exception::whatW() const noexcept
{
    Common::AutoLock guard(m_impl->lock);
    if (m_impl->wide.empty())
    {
        m_impl->wide = L"<unknown>";
        try
        {
            Common::UCSTransformer transformer;
            if (openLocaleTransformer(transformer))
                transformer.decodeFrom(m_impl->narrow.data(), m_impl->narrow.size(), m_impl->wide);
        }
        catch (...)
        {
            // As in what(): the text stays L"<unknown>".
        }
    }
    return m_impl->wide.c_str();
}

} // namespace net
