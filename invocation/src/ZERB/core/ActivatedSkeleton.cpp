/*
 * Builds the record of one servant, taking a counted reference to it, and describes it as text.
 */
#include "ZERB/core/ActivatedSkeleton.h"

#include <utility>

namespace ZERB {

ActivatedSkeleton::ActivatedSkeleton() : m_objectId(0), m_line(-1) {}

ActivatedSkeleton::ActivatedSkeleton(LocalObjectId_t id, std::string activationName, std::string file, int line,
                                     ISkeletonObject* servant)
    : m_objectId(id),
      m_activationName(std::move(activationName)),
      m_file(std::move(file)),
      m_line(line),
      m_servant(servant)
{
}

std::string ActivatedSkeleton::getDesc() const
{
    std::string desc = "'" + m_activationName + "'(" + std::to_string(m_objectId) + ")";
    if (m_line > 0)
        desc += ", activated from " + m_file + "(" + std::to_string(m_line) + ")";
    return desc;
}

} // namespace ZERB
