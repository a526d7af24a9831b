#include "Common/OwnedThread.h"

#include <stdexcept>
#include <utility>

namespace Common {

OwnedThread::OwnedThread() : m_handle(0), m_self(0) {}

OwnedThread::~OwnedThread()
{
    if (m_handle == 0)
        return;
    if (isCurrent())
        PlatformThread::Detach(m_handle); // the body released its owner; the thread ends with the body
    else
        PlatformThread::Join(m_handle);
}

void OwnedThread::start(const std::string& name, std::function<void()> body)
{
    if (m_handle != 0)
        throw std::logic_error("thread \"" + m_name + "\" was started and not joined");
    m_name = name;
    m_body = std::move(body);
    m_self = 0;
    if (!PlatformThread::Create(0, this, &m_handle))
    {
        m_body = nullptr;
        throw std::runtime_error("cannot start thread \"" + name + "\"");
    }
}

void OwnedThread::join()
{
    // Asked first: the body may run before start has stored the handle, and would find none.
    if (isCurrent())
        throw std::logic_error("thread \"" + m_name + "\" cannot join itself");
    if (m_handle == 0)
        return;
    PlatformThread::Join(m_handle);
    m_handle = 0;
    m_self = 0;
}

bool OwnedThread::joinable() const
{
    return m_handle != 0;
}

bool OwnedThread::isCurrent() const
{
    const unsigned long self = m_self.load();
    return self != 0 && self == PlatformThread::CurrentHandle();
}

void OwnedThread::ThreadMain()
{
    m_self = PlatformThread::CurrentHandle();
    PlatformThread::SetName(m_name.c_str());
    // Moved onto this stack: the body may destroy this object, and with it m_body.
    const std::function<void()> body = std::move(m_body);
    body();
    // Nothing of this object may be touched any more.
}

} // namespace Common
