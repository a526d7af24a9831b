// The test procedure that puts the mutable data back as the project opened with it.
#pragma once

#include "MockVelmo/Procedure.h"

namespace MockVelmo {

// Clears the mutable data and fills it again; labels added to element spaces stay. Returns 1.
class MainInitialization : public BaseProcZeroArgs
{
public:
    explicit MainInitialization(TestProj* project);

    int Execute(q7ifc::IVelmo::InterruptCallback callback, int& error, Data** arguments) override;
};

} // namespace MockVelmo
