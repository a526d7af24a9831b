/*
 * Holds the name and project for each procedure and answers for those without arguments, where
 * types is never written to.
 */
#include "MockVelmo/Procedure.h"

namespace MockVelmo {

Procedure::Procedure(const std::string& name, TestProj* project) : m_Name(name), m_Project(project) {}

Procedure::~Procedure() = default;

void BaseProcZeroArgs::getProcedureArgs(int* count, int*)
{
    *count = 0;
}

Data* BaseProcZeroArgs::getArg(int)
{
    return nullptr;
}

int BaseProcZeroArgs::getnArg()
{
    return 0;
}

} // namespace MockVelmo
