/*
 * Finds a peer's object by name: the name is widened, the stub is asked for the id, and a non-zero
 * id becomes a new RemoteObject on the stub's connection. A null or unconvertible name throws,
 * while an id of 0 or a missing connection gives null.
 */
#include "ZERB/core/RemoteObjectStore.h"

#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/core/RemoteObject.h"

#include <cstdlib>
#include <vector>

namespace ZERB {

RemoteObjectStore::RemoteObjectStore(char const* uri, internals::ObjectStoreStub* stub)
    : m_uri(uri ? uri : ""), m_stub(stub)
{
}

IRemoteObject* RemoteObjectStore::lookupRemoteObject(char const* name)
{
    if (!name)
        throw InvalidUseException("IObjectRegister::lookupRemoteObject: argument 'name' should not be null", true);
    // With a null target mbstowcs only counts: "abc" gives 3, so the buffer holds 4 and the second
    // call has room for the terminator.
    const std::size_t length = std::mbstowcs(nullptr, name, 0);
    if (length == static_cast<std::size_t>(-1))
        throw InvalidUseException(
            "IObjectRegister::lookupRemoteObject: argument 'name' is not valid in the current locale", true);
    std::vector<wchar_t> wide(length + 1);
    std::mbstowcs(wide.data(), name, length + 1);

    if (!m_stub)
        return nullptr;
    const LocalObjectId_t id = m_stub->getObjectId(wide.data());
    if (!m_connection)
        m_connection = m_stub->getRemoteObject()->getConnection();
    if (id == 0 || !m_connection)
        return nullptr;
    return new RemoteObject(id, dynamic_cast<Connection*>(m_connection.get()));
}

} // namespace ZERB
