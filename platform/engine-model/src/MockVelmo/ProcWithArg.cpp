/*
 * Works on the procedure's own declared identifiers, not directly on those the caller passes.
 * Execute checks the passed identifiers, copies the inputs into the declared ones, computes there
 * and copies the outputs back. A caller may pass a declared identifier itself, and the copy is
 * then skipped. The declared identifiers keep their contents between runs, so the outputs are
 * emptied before they are filled.
 */
#include "MockVelmo/ProcWithArg.h"

#include "MockVelmo/DoubleParameter.h"
#include "MockVelmo/ElementParameter.h"
#include "MockVelmo/Failure.h"
#include "MockVelmo/Index.h"
#include "MockVelmo/RootSet.h"
#include "MockVelmo/Scalar.h"
#include "MockVelmo/TestProj.h"

#include <vector>

namespace MockVelmo {

namespace {

const int argumentCount = 5;
// In the order of getArg's cases; both must change together.
const int argumentTypes[argumentCount] = {16, 18, 32, 32, 65};

// Takes over source's content unless the argument is the declared identifier itself.
void copyInto(Data* target, Data* source)
{
    // The content is already in place, so only the version grows, as it would after a write.
    if (target == source)
        target->raiseVersion();
    else
        target->copyData(source);
}

} // namespace

ProcWithArg::ProcWithArg(TestProj* project) : Procedure("ProcWithArg", project)
{
    m_OutSet = project->add(new Set("ProcWithArg::OutSet", project->T));
    // The index needs m_OutSet to exist, and m_OutPar below needs the index.
    Data* o = project->add(new Index("ProcWithArg::o", m_OutSet));
    m_InPar = project->add(new DoubleParameter("ProcWithArg::InPar", 1));
    m_InPar->AddIndexDomain(project->get("r"));
    m_OutPar = project->add(new ElementParameter("ProcWithArg::OutPar", 1, project->T));
    m_OutPar->AddIndexDomain(o);
    m_InScal = project->add(new Scalar("ProcWithArg::InScal", Data::ElementType, 2, project->T));
    m_InOutScal = project->add(new Scalar("ProcWithArg::InOutScal", Data::NumericType, 1));
}

void ProcWithArg::getProcedureArgs(int* count, int* types)
{
    *count = argumentCount;
    // With null types a caller can ask for the count alone.
    if (types)
        for (int i = 0; i < argumentCount; ++i)
            types[i] = argumentTypes[i];
}

int ProcWithArg::Execute(q7ifc::IVelmo::InterruptCallback, int& error, Data** arguments)
{
    // All arguments are checked before the first copy, so a mismatch leaves the declared
    // identifiers unchanged. Type is tested before dimension, so an argument wrong in both reports
    // 149.
    for (int i = 0; i < argumentCount; ++i)
    {
        Data* declared = getArg(i);
        if (arguments[i]->getType() != declared->getType())
            fail(error, 149, "proc argument incorrect");
        if (arguments[i]->getDimensionCount() != declared->getDimensionCount())
            fail(error, 148, "proc argument incorrect");
    }

    copyInto(m_InPar, arguments[0]);
    copyInto(m_InScal, arguments[1]);
    copyInto(m_InOutScal, arguments[4]);

    // The elements where InPar holds a value, within its current domains.
    std::vector<int> elements(m_InPar->getCard(false));
    // InPar has one position, so one int per value is enough for the tuples.
    std::vector<q7ifc::Value> values(elements.size());
    int position = 0;
    int count = static_cast<int>(elements.size());
    if (count > 0)
        m_InPar->next(position, &count, elements.data(), values.data(), false, error);
    // next sets count to what it delivered, which may be less than the room offered.
    elements.resize(count);

    m_OutSet->empty(error);
    std::vector<q7ifc::Value> members(elements.size());
    // A value of 1 makes the element a member of the set.
    for (q7ifc::Value& member : members)
        member.Int = 1;
    // OutSet must be filled before OutPar: o runs over OutSet, and the assignment to OutPar below
    // is not raw, so its tuples are tested against these elements.
    m_OutSet->valuesAssign(static_cast<int>(elements.size()), elements.data(), members.data(), false, error);

    m_OutPar->empty(error);
    const int inScal = m_InScal->getInt();
    // 0 stands for no element, so OutPar then stays empty although OutSet is filled.
    if (inScal != 0 && !elements.empty())
    {
        std::vector<q7ifc::Value> ranges(elements.size());
        for (q7ifc::Value& range : ranges)
            range.Int = inScal;
        m_OutPar->valuesAssign(static_cast<int>(elements.size()), elements.data(), ranges.data(), false, error);
    }

    q7ifc::Value grown = {};
    grown.Double = m_InOutScal->getDouble() + 1.0;
    // A scalar has no positions, hence the null tuple. An input of 2.5 is stored as 3.5.
    m_InOutScal->valuesAssign(1, nullptr, &grown, false, error);

    if (arguments[2] != m_OutSet)
        arguments[2]->copyData(m_OutSet);
    if (arguments[3] != m_OutPar)
        arguments[3]->copyData(m_OutPar);
    // Argument 4 is both input and output: it was copied in above and gets the raised value back
    // here.
    if (arguments[4] != m_InOutScal)
        arguments[4]->copyData(m_InOutScal);
    return 1;
}

Data* ProcWithArg::getArg(int index)
{
    switch (index)
    {
    case 0:
        return m_InPar;
    case 1:
        return m_InScal;
    case 2:
        return m_OutSet;
    case 3:
        return m_OutPar;
    case 4:
        return m_InOutScal;
    default:
        return nullptr;
    }
}

int ProcWithArg::getnArg()
{
    return argumentCount;
}

} // namespace MockVelmo
