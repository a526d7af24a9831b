/*
 * Keeps a table from wide names to counted objects and answers queries for their ids. The
 * narrow-string overloads convert the name with the process locale and forward to the wide ones,
 * which work on the table under one lock. Both lookups and the remote id query go through find,
 * which takes a reference while the lock is held and logs a miss. A null name is refused with an
 * exception, except by getObjectId, which looks up the empty name instead.
 */
#include "ZERB/core/LocalObjectStore.h"

#include "Common/Logging.h"
#include "ZERB/InvalidUseException.h"
#include "net/LogThrottle.h"

#include <log4cxx/logger.h>

#include <cstdlib>
#include <vector>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.LocalObjectStore")

void requireName(const void* name, const char* operation)
{
    if (!name)
        throw InvalidUseException(
            (std::string("LocalObjectStore::") + operation + ": argument 'name' should not be null").c_str(), true);
}

// The name in the process locale's wide form; a name the locale cannot convert is refused.
std::wstring widen(char const* name, const char* operation)
{
    requireName(name, operation);
    // With a null destination mbstowcs only measures. The count leaves out the terminator: a name
    // of three characters gives 3, and the buffer below gets 4 places.
    const std::size_t length = std::mbstowcs(nullptr, name, 0);
    if (length == static_cast<std::size_t>(-1))
        throw InvalidUseException(
            (std::string("LocalObjectStore::") + operation + ": name is not valid in the current locale").c_str(),
            true);
    std::vector<wchar_t> wide(length + 1);
    std::mbstowcs(wide.data(), name, length + 1);
    return std::wstring(wide.data(), length);
}

// For log lines only: the name in the locale's narrow form, or a marker when it has none.
std::string printable(wchar_t const* name)
{
    const std::size_t length = std::wcstombs(nullptr, name, 0);
    if (length == static_cast<std::size_t>(-1))
        return "<unprintable name>";
    std::vector<char> text(length + 1);
    std::wcstombs(text.data(), name, length + 1);
    return std::string(text.data(), length);
}

} // namespace

LocalObjectStore::LocalObjectStore() {}

LocalObjectStore::~LocalObjectStore() {}

IObject* LocalObjectStore::lookupObject(char const* name)
{
    return lookupObject(widen(name, "lookupObject").c_str());
}

void LocalObjectStore::registerObject(char const* name, IObject* object)
{
    registerObject(widen(name, "registerObject").c_str(), object);
}

void LocalObjectStore::unregisterObject(char const* name)
{
    unregisterObject(widen(name, "unregisterObject").c_str());
}

IObject* LocalObjectStore::lookupObject(wchar_t const* name)
{
    return find(name).get();
}

void LocalObjectStore::registerObject(wchar_t const* name, IObject* object)
{
    requireName(name, "registerObject");
    LOG4CXX_TRACE(logger(),
                  "registerObject('" << printable(name) << "', " << (object ? object->getLocalObjectId() : 0) << ")");
    // A null object neither withdraws nor replaces what the name already holds.
    if (!object)
        return;
    Common::SmartPtr<IObject> entry(object);
    // Declared before the guard and so destroyed after it: when B is published over A, the table's
    // reference to A ends here, with the lock already released.
    Common::SmartPtr<IObject> previous;
    Common::AutoLock guard(m_lock);
    // For a new name operator[] creates an empty slot, so previous stays null.
    Common::SmartPtr<IObject>& slot = m_names[name];
    previous = slot;
    slot = entry;
}

void LocalObjectStore::unregisterObject(wchar_t const* name)
{
    requireName(name, "unregisterObject");
    LOG4CXX_TRACE(logger(), "unregisterObject('" << printable(name) << "')");
    Common::AutoLock guard(m_lock);
    // An unknown name is no error: nothing is erased.
    m_names.erase(name);
}

Common::SmartPtr<IObject> LocalObjectStore::find(wchar_t const* name)
{
    requireName(name, "lookupObject");
    {
        Common::AutoLock guard(m_lock);
        const auto found = m_names.find(name);
        if (found != m_names.end())
            return found->second;
    }
    TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                          "request for named object '" << printable(name) << "' failed");
    return Common::SmartPtr<IObject>();
}

int LocalObjectStore::getObjectId(wchar_t const* objectName)
{
    LOG4CXX_TRACE(logger(), "getObjectId('" << (objectName ? printable(objectName) : std::string()) << "')");
    // Keeps the object alive through the id query below, which runs after find has released the
    // lock.
    const Common::SmartPtr<IObject> object(find(objectName ? objectName : L""));
    return object ? object->getLocalObjectId() : 0;
}

} // namespace ZERB
