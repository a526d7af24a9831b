// The test procedure that changes P and T.
#pragma once

#include "MockVelmo/Procedure.h"

namespace MockVelmo {

// Sets P(e, e) = 3.0 for every element e of S in one assignment, then adds a new label "token" to
// T's element space and its element to T. Returns 1.
class MainExecution : public BaseProcZeroArgs
{
public:
    explicit MainExecution(TestProj* project);

    int Execute(q7ifc::IVelmo::InterruptCallback callback, int& error, Data** arguments) override;
};

} // namespace MockVelmo
