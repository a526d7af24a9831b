/*
 * Builds a fixed model of sets, indices, parameters, scalars and procedures, and gives out integer
 * handles on them. The name maps own the identifiers and procedures, and a separate list owns the
 * filtered views; handles only point to these. Identifier and procedure handles share one number
 * range that the handle spaces divide, so a number alone tells which kind it is. Data is filled in
 * two parts, and only the mutable part has a matching clear step. Lookups by name or for deletion
 * throw plain exceptions without an error code, which the caller has to supply.
 */
#include "MockVelmo/TestProj.h"

#include "MockVelmo/DoubleParameter.h"
#include "MockVelmo/ElementParameter.h"
#include "MockVelmo/ElementSpaceRange.h"
#include "MockVelmo/FilteredData.h"
#include "MockVelmo/Index.h"
#include "MockVelmo/InfiniteLoop.h"
#include "MockVelmo/IntParameter.h"
#include "MockVelmo/MainExecution.h"
#include "MockVelmo/MainInitialization.h"
#include "MockVelmo/ProcWithArg.h"
#include "MockVelmo/RootSet.h"
#include "MockVelmo/Scalar.h"
#include "MockVelmo/StringParameter.h"

#include <limits>
#include <stdexcept>

namespace MockVelmo {

namespace {

// The bit of getData's flags that makes a handle raw; the other bits are ignored there.
const int rawFlag = 4;

// Both ends are included: range(2, 5) gives 2, 3, 4, 5. A last below first gives an empty list.
std::vector<int> range(int first, int last)
{
    std::vector<int> elements;
    for (int element = first; element <= last; ++element)
        elements.push_back(element);
    return elements;
}

q7ifc::Value doubleValue(double number)
{
    q7ifc::Value value = {};
    value.Double = number;
    return value;
}

q7ifc::Value intValue(int number)
{
    q7ifc::Value value = {};
    value.Int = number;
    return value;
}

q7ifc::Value textValue(const char* text)
{
    q7ifc::Value value = {};
    // Adds one for the closing zero, which textOf takes off again. The value borrows the text, so
    // whoever receives it may only read through String.
    value.Length = static_cast<int>(std::char_traits<char>::length(text)) + 1;
    value.String = const_cast<char*>(text);
    return value;
}

} // namespace

TestProj::TestProj() : TestProj(HandleSpaces()) {}

// The handle spaces are checked in the initializer, before any identifier is built. The order of
// the body matters too: an index, subset or range takes a pointer to its set, so that set has to
// be created first.
TestProj::TestProj(const HandleSpaces& spaces) : m_Spaces(checkedSpaces(spaces))
{
    S = add(new RootSet("S", std::unique_ptr<ElementSpace>(new ElementSpaceRange("a", 0, 9999, 1, ""))));
    Data* i = add(new Index("i", S));
    Data* j = add(new Index("j", S));
    P = add(new DoubleParameter("P", 2));
    ConstP = add(new DoubleParameter("ConstP", 2));
    IntP = add(new IntParameter("IntP", 2, 2));
    Large = add(new DoubleParameter("Large", 2));
    for (Data* parameter :
         {static_cast<Data*>(P), static_cast<Data*>(ConstP), static_cast<Data*>(IntP), static_cast<Data*>(Large)})
    {
        // The order of the calls fixes the positions in a tuple: i comes first, then j.
        parameter->AddIndexDomain(i);
        parameter->AddIndexDomain(j);
    }
    ConstP->setFlags(Data::ReadOnlyFlag);
    Factor = add(new Scalar("Factor", Data::NumericType, 1));
    Factor->fillDouble(1.0);
    SubS = add(new Set("SubS", S));
    SubSub = add(new Set("SubSub", SubS));
    T = add(new RootSet("T", std::unique_ptr<ElementSpace>(
                                 new ElementSpace({"tree", "tower", "talk", "tender", "tweak", "table", "terror",
                                                   "thesis", "time", "tofu", "topic", "twelve", "type"}))));
    add(new Index("r", T));
    subT = add(new Set("subT", T));
    Data* subr = add(new Index("subr", subT));
    D = add(new ElementParameter("D", 1, T));
    D->AddIndexDomain(i);
    PT = add(new DoubleParameter("PT", 1));
    PT->AddIndexDomain(subr);
    // Registered under a second name: it is found as "Nineteen", while the object itself still
    // reports "m_Nineteen".
    Nineteen = add(new Scalar("m_Nineteen", Data::NumericType, 1), "Nineteen");
    Nineteen->fillDouble(19.0);
    // The read-only flag does not get in the way of fillDouble, which makes no writable check.
    Nineteen->setFlags(Data::ReadOnlyFlag);
    ThisIsARootSetWithLongNames =
        add(new RootSet("ThisIsARootSetWithLongNames",
                        std::unique_ptr<ElementSpace>(new ElementSpace({"three", "threethousendthreehundredthirtythree",
                                                                        "fourthousendthreehundredthirtythree",
                                                                        "thirteenthousendthreehundredthirtythree"}))));
    EpScalar = add(new Scalar("EpScalar", Data::ElementType, 2, ThisIsARootSetWithLongNames));
    StrScalar = add(new Scalar("StrScalar", Data::StringType, 4));
    IntScalar = add(new Scalar("IntScalar", Data::NumericType, 2));
    SpStrings = add(new StringParameter("SpStrings", 1));
    SpStrings->AddIndexDomain(j);
    BoolPar = add(new IntParameter("BoolPar", 1, 3));
    BoolPar->AddIndexDomain(j);
    BoolScalar = add(new Scalar("BoolScalar", Data::NumericType, 3));
    // Its element space is built without labels, yet InitNoChangeData fills the set with 2 to 14;
    // fill does not consult the space.
    ErrorSet = add(new RootSet("ErrorSet", std::unique_ptr<ElementSpace>(new ElementSpace())));

    InitNoChangeData();
    InitMutableData();

    // Created last, when the identifiers of this project exist. Each procedure is filed under the
    // name it reports itself, and that is the name getProcedure looks for.
    for (Procedure* procedure : std::initializer_list<Procedure*>{new MainInitialization(this), new MainExecution(this),
                                                                  new ProcWithArg(this), new InfiniteLoop(this)})
        m_Procedures[procedure->getName()].reset(procedure);
}

TestProj::~TestProj() = default;

const TestProj::HandleSpaces& TestProj::checkedSpaces(const HandleSpaces& spaces)
{
    // Procedure handles take the numbers from procedureBase up to, but not including,
    // identifierContinuation; identifier handles take the rest. Equal bounds are accepted and
    // leave no room for a procedure handle.
    if (spaces.procedureBase <= 0 || spaces.identifierContinuation < spaces.procedureBase)
        throw std::invalid_argument("handle spaces overlap");
    return spaces;
}

int TestProj::getData(const char* name, int flags)
{
    Data* data = get(name);
    if (!data)
        throw std::runtime_error(std::string("No identifier found by name '") + name + "'");
    return addDataHandle(data, (flags & rawFlag) != 0);
}

int TestProj::getFilteredData(const char* name, int* domains, int* slices)
{
    Data* base = get(name);
    if (!base)
        throw std::runtime_error(std::string("No identifier found by name '") + name + "'");
    std::vector<Data*> callDomains;
    std::vector<int> sliceElements;
    for (int position = 0; position < base->getDimensionCount(); ++position)
    {
        // A zero, or a null array, means no call domain at this position. An unknown handle also
        // ends up as none here, so a caller that wants an error must check the handles beforehand.
        DataHandle* domain = domains && domains[position] != 0 ? getDataHandle(domains[position]) : nullptr;
        callDomains.push_back(domain ? domain->data : nullptr);
        sliceElements.push_back(slices ? slices[position] : 0);
    }
    // The view is owned by the project, not by its handle, so it stays alive after the handle is
    // deleted.
    m_Views.emplace_back(new FilteredData(base, callDomains, sliceElements));
    return newHandle(m_Views.back().get());
}

int TestProj::newHandle(Data* data)
{
    return addDataHandle(data, false);
}

int TestProj::addDataHandle(Data* data, bool raw)
{
    const long index = static_cast<long>(m_Handles.size());
    const long below = m_Spaces.procedureBase;
    // Jumps over the block of procedure handles. With a base of 100 and a continuation of 200,
    // index 99 becomes handle 99, index 100 becomes 200 and index 105 becomes 205.
    const long handle = index < below ? index : m_Spaces.identifierContinuation + (index - below);
    if (handle > std::numeric_limits<int>::max())
        throw std::runtime_error("No identifier handle left");
    m_Handles.emplace_back(new DataHandle(data, raw));
    return static_cast<int>(handle);
}

// The inverse of the numbering in addDataHandle: with a base of 100 and a continuation of 200,
// handle 205 gives index 105, while 150 lies in the procedure block and gives -1. A number not yet
// given out gives -1 as well.
int TestProj::dataHandleIndex(int handle) const
{
    if (handle < 0 || (handle >= m_Spaces.procedureBase && handle < m_Spaces.identifierContinuation))
        return -1;
    const long index = handle < m_Spaces.procedureBase
                           ? handle
                           : static_cast<long>(m_Spaces.procedureBase) + (handle - m_Spaces.identifierContinuation);
    return index < static_cast<long>(m_Handles.size()) ? static_cast<int>(index) : -1;
}

DataHandle* TestProj::getDataHandle(int handle)
{
    const int index = dataHandleIndex(handle);
    // A deleted handle has an empty slot, so it gives null just like an unknown one.
    return index < 0 ? nullptr : m_Handles[index].get();
}

void TestProj::deleteDataHandle(int handle)
{
    if (!getDataHandle(handle))
        throw std::runtime_error("Incorrect handle");
    // Only the slot is emptied. Erasing it would shift the indices behind it and make other
    // handles point to the wrong data. A second deletion finds the empty slot and throws.
    m_Handles[dataHandleIndex(handle)].reset();
}

int TestProj::getProcedure(const char* name)
{
    auto found = m_Procedures.find(name);
    if (found == m_Procedures.end())
        throw std::runtime_error(std::string("No procedure found by name '") + name + "'");
    const int index = static_cast<int>(m_ProcedureHandles.size());
    // Each call uses up a new number, even for the same name, and deleted ones are not reused.
    // With bounds 100 and 200 the hundredth handle is 199 and the next request fails.
    if (index >= m_Spaces.identifierContinuation - m_Spaces.procedureBase)
        throw std::runtime_error("No procedure handle left");
    m_ProcedureHandles.push_back(found->second.get());
    return m_Spaces.procedureBase + index;
}

int TestProj::procedureHandleIndex(int handle) const
{
    if (handle < m_Spaces.procedureBase || handle >= m_Spaces.identifierContinuation)
        return -1;
    const int index = handle - m_Spaces.procedureBase;
    return index < static_cast<int>(m_ProcedureHandles.size()) ? index : -1;
}

Procedure* TestProj::getProcedure(int handle)
{
    const int index = procedureHandleIndex(handle);
    // Null for a number outside the block, one not yet given out, or a deleted handle.
    return index < 0 ? nullptr : m_ProcedureHandles[index];
}

void TestProj::deleteProcedureHandle(int handle)
{
    const int index = procedureHandleIndex(handle);
    if (index < 0)
        throw std::runtime_error("Incorrect handle");
    // The procedure itself lives on in m_Procedures; the slot stays so that later handles keep
    // their index.
    m_ProcedureHandles[index] = nullptr;
}

Data* TestProj::get(const std::string& name)
{
    auto found = m_Names.find(name);
    return found == m_Names.end() ? nullptr : found->second.get();
}

void TestProj::adopt(Data* data, const std::string& name)
{
    // Takes ownership of the pointer. A name used twice would destroy the earlier object, although
    // pointers to it may still be held elsewhere.
    m_Names[name.empty() ? data->getName() : name].reset(data);
}

// Fills what ClearMutableData leaves alone. The element numbers start at 2, and S gets 10000 of
// them, as many as the numbers from 0 to 9999 given to its element space.
void TestProj::InitNoChangeData()
{
    S->fill(range(2, 10001));
    ThisIsARootSetWithLongNames->fill(range(2, 5));
    ErrorSet->fill(range(2, 14));
    struct Run
    {
        int first;
        int bound;
        int step;
        double value;
    };
    // Each run fills a square grid and its bound is excluded. The first takes 53, 55 to 151, so 50
    // by 50 entries; the second gives 17 by 17 and the third 10 by 10, in all 2889.
    for (const Run& run : {Run{53, 152, 2, 3.0}, Run{203, 302, 6, 4.0}, Run{303, 402, 10, 5.0}})
        for (int x = run.first; x < run.bound; x += run.step)
            for (int y = run.first; y < run.bound; y += run.step)
            {
                q7ifc::Value value = doubleValue(run.value);
                Large->insertValue({x, y, 0}, value);
            }
    q7ifc::Value three = doubleValue(3.0);
    q7ifc::Value five = doubleValue(5.0);
    ConstP->insertValue({5, 5, 0}, three);
    ConstP->insertValue({7, 7, 0}, five);
    // fill leaves the version unchanged, so each identifier is raised once when its content is
    // complete.
    for (Data* filled : {static_cast<Data*>(S), static_cast<Data*>(ThisIsARootSetWithLongNames),
                         static_cast<Data*>(ErrorSet), static_cast<Data*>(Large), static_cast<Data*>(ConstP)})
        filled->raiseVersion();
}

void TestProj::InitMutableData()
{
    // fill does not check the parent, so these lists must keep to the subset rule themselves:
    // SubSub within SubS, SubS within S, and subT within T.
    T->fill(range(2, 14));
    subT->fill({2, 3, 6, 7, 11, 13, 14});
    SubS->fill({2, 4, 5, 6, 7, 10, 11, 12, 13, 14});
    SubSub->fill({2, 4, 6, 10, 12, 14});

    q7ifc::Value value = doubleValue(3.0);
    P->insertValue({5, 5, 0}, value);
    value = doubleValue(5.0);
    P->insertValue({7, 7, 0}, value);
    value = intValue(3);
    IntP->insertValue({5, 5, 0}, value);
    value = intValue(5);
    IntP->insertValue({7, 7, 0}, value);
    IntScalar->fillInt(3);

    // Pairs of an element of S, the position in D, and the element of T stored there. Both must be
    // members, for example 123 lies in 2 to 10001 and 6 in 2 to 14.
    const int dElements[][2] = {{3, 2}, {19, 3}, {123, 6}};
    for (const auto& entry : dElements)
    {
        value = intValue(entry[1]);
        D->insertValue({entry[0], 0, 0}, value);
    }
    // The positions belong to subT, which PT is indexed over through subr, so they must appear in
    // its list above.
    const std::pair<int, double> ptValues[] = {{2, 7.1}, {6, 13.37}, {13, 12.0}};
    for (const auto& entry : ptValues)
    {
        value = doubleValue(entry.second);
        PT->insertValue({entry.first, 0, 0}, value);
    }
    EpScalar->fillInt(5);

    // An ordinary assignment: it raises the version itself.
    q7ifc::Value text = textValue("This is the initial value of the scalar string parameter");
    int error = 0;
    StrScalar->valuesAssign(1, nullptr, &text, false, error);

    // 6 and 12 are left out, so the parameter has gaps between its filled positions.
    const std::pair<int, const char*> spStrings[] = {
        {2, "safe"},         {3, "sales"},  {4, "same"},   {5, "screw"},
        {7, "secure"},       {8, "shop"},   {9, "silver"}, {10, "spaces in a long string"},
        {11, "singularity"}, {13, "sweet"}, {14, "system"}};
    for (const auto& entry : spStrings)
    {
        text = textValue(entry.second);
        SpStrings->insertValue({entry.first, 0, 0}, text);
    }
    for (int element : {2, 3, 7, 11})
    {
        value = intValue(1);
        BoolPar->insertValue({element, 0, 0}, value);
    }
    BoolScalar->fillInt(1);

    // StrScalar is missing here because its assignment has raised the version already.
    for (Data* filled :
         {static_cast<Data*>(T), static_cast<Data*>(subT), static_cast<Data*>(SubS), static_cast<Data*>(SubSub),
          static_cast<Data*>(P), static_cast<Data*>(IntP), static_cast<Data*>(IntScalar), static_cast<Data*>(D),
          static_cast<Data*>(PT), static_cast<Data*>(EpScalar), static_cast<Data*>(SpStrings),
          static_cast<Data*>(BoolPar), static_cast<Data*>(BoolScalar)})
        filled->raiseVersion();
}

void TestProj::ClearMutableData()
{
    int error = 0;
    // subT needs no entry of its own, because emptying T also empties its dependent sets. The
    // scalars are not touched and keep their values.
    for (Data* cleared : {static_cast<Data*>(T), static_cast<Data*>(SubS), static_cast<Data*>(SubSub),
                          static_cast<Data*>(P), static_cast<Data*>(D), static_cast<Data*>(PT),
                          static_cast<Data*>(SpStrings), static_cast<Data*>(BoolPar), static_cast<Data*>(IntP)})
        cleared->empty(error);
}

} // namespace MockVelmo
