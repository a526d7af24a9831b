/*
 * Writes the diagonal of P over the current elements of S, then extends T by one freshly labelled
 * element.
 */
#include "MockVelmo/MainExecution.h"

#include "MockVelmo/DoubleParameter.h"
#include "MockVelmo/RootSet.h"
#include "MockVelmo/TestProj.h"

#include <vector>

namespace MockVelmo {

MainExecution::MainExecution(TestProj* project) : BaseProcZeroArgs("MainExecution", project) {}

int MainExecution::Execute(q7ifc::IVelmo::InterruptCallback, int& error, Data**)
{
    const std::vector<int>& elements = m_Project->S->getElements();
    std::vector<int> tuples;
    std::vector<q7ifc::Value> values(elements.size());
    tuples.reserve(elements.size() * 2);
    for (std::size_t i = 0; i < elements.size(); ++i)
    {
        // P takes two element numbers per value: elements {2, 3} become the tuples {2, 2, 3, 3}.
        tuples.push_back(elements[i]);
        tuples.push_back(elements[i]);
        values[i].Double = 3.0;
    }
    // Raw: tuples outside the domains are skipped silently.
    m_Project->P->valuesAssign(static_cast<int>(values.size()), tuples.data(), values.data(), true, error);

    // addLabel does not look for an existing label, so where labels can be added each run appends
    // another "token".
    int token = m_Project->T->getElementSpace().addLabel("token");
    m_Project->T->insertRecursive(1, &token);
    return 1;
}

} // namespace MockVelmo
