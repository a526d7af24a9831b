/*
 * Clears the project's mutable data before filling it; the reverse order would wipe what was just
 * filled in.
 */
#include "MockVelmo/MainInitialization.h"

#include "MockVelmo/TestProj.h"

namespace MockVelmo {

MainInitialization::MainInitialization(TestProj* project) : BaseProcZeroArgs("MainInitialization", project) {}

int MainInitialization::Execute(q7ifc::IVelmo::InterruptCallback, int&, Data**)
{
    m_Project->ClearMutableData();
    m_Project->InitMutableData();
    return 1;
}

} // namespace MockVelmo
