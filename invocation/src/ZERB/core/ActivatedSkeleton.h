// What the object registry knows of one registered servant.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/ISkeletonObject.h"
#include "ZERB/IdTypes.h"

#include <string>

namespace ZERB {

// A plain value. A copy holds its own counted reference to the servant, so a dispatcher can finish
// a call on a servant that another thread unregisters meanwhile.
class ActivatedSkeleton
{
public:
    // An empty record: id 0, no name or file, line -1, no servant.
    ActivatedSkeleton();
    ActivatedSkeleton(LocalObjectId_t id, std::string activationName, std::string file, int line,
                      ISkeletonObject* servant);

    // "'name'(id)", followed by ", activated from file(line)" when line is above 0.
    std::string getDesc() const;

    LocalObjectId_t getObjectId() const { return m_objectId; }
    const std::string& getActivationName() const { return m_activationName; }
    const std::string& getFile() const { return m_file; }
    int getLine() const { return m_line; }
    ISkeletonObject* getServant() const { return m_servant.get(); }

private:
    LocalObjectId_t m_objectId;
    std::string m_activationName;
    std::string m_file;
    int m_line;
    Common::SmartPtr<ISkeletonObject> m_servant;
};

} // namespace ZERB
