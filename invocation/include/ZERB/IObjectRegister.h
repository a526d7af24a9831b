// Finding the objects that a peer core has published by name.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "ZERB/IRemoteObject.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/VersionMismatchException.h"

#include <exception>
#include <memory>
#include <string>

namespace ZERB {

// Counted; made by ICore::getRemoteObjectRegister for one peer. Not thread-safe: one thread at a
// time uses one register. Lookups block for their remote calls.
class IObjectRegister : public virtual Common::IRefCnt
{
public:
    // A new remote reference (count 0) to the object the peer published under name; null when the
    // peer has none. A null name raises InvalidUseException; connection failures pass through.
    virtual IRemoteObject* lookupRemoteObject(char const* name) = 0;
    ~IObjectRegister() override {}

    // A new stub of interface T (count 0) for the object published under name, after checking
    // that the object's interface version is T's; null when nothing is published under name.
    // Raises VersionMismatchException when the versions differ or the version cannot be read.
    template <class T>
    T* lookupSingleton(char const* name)
    {
        const Common::SmartPtr<IRemoteObject> remote(lookupRemoteObject(name));
        if (!remote)
            return nullptr;
        std::unique_ptr<T> stub(T::narrow(remote.get()));
        std::wstring version;
        try
        {
            version = stub->getVersion();
        }
        catch (const TimeOutException& e)
        {
            throw VersionMismatchException(("Unable to determine version for object '" + std::string(name) +
                                            "', due to TimeOutException '" + e.what() + "'")
                                               .c_str(),
                                           true);
        }
        catch (const std::exception& e)
        {
            throw VersionMismatchException(("Unable to determine version for object '" + std::string(name) +
                                            "', due to Exception '" + e.what() + "'")
                                               .c_str(),
                                           true);
        }
        if (version != T::VersionString)
            throw VersionMismatchException(
                ("Version for object '" + std::string(name) + "' does not match the expected version").c_str(), true);
        return stub.release();
    }
};

} // namespace ZERB
