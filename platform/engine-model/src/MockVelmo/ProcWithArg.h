// The test procedure with five arguments.
#pragma once

#include "MockVelmo/Procedure.h"

namespace MockVelmo {

class DoubleParameter;
class ElementParameter;
class Scalar;
class Set;

// Arguments, with their type words: 0 an InPar kind (16), 1 an InScal kind (18), 2 an OutSet kind
// (32), 3 an OutPar kind (32), 4 an InOutScal kind (65). Copies the inputs in, fills OutSet with the
// elements where InPar has a value and OutPar with InScal there, raises InOutScal by 1.0 and copies
// the outputs back. An argument of another type fails with 149, of the same type and another
// dimension with 148 ("proc argument incorrect"). Returns 1.
class ProcWithArg : public Procedure
{
public:
    // Creates its six identifiers in the project.
    explicit ProcWithArg(TestProj* project);

    void getProcedureArgs(int* count, int* types) override;
    int Execute(q7ifc::IVelmo::InterruptCallback callback, int& error, Data** arguments) override;
    Data* getArg(int index) override;
    int getnArg() override;

private:
    Set* m_OutSet;
    DoubleParameter* m_InPar;
    ElementParameter* m_OutPar;
    Scalar* m_InScal;
    Scalar* m_InOutScal;
};

} // namespace MockVelmo
