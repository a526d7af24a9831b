/*
 * Offers the mock model through calls that report success as 1 and failure as 0, with the details
 * kept for APILastError. Nearly every call runs its work inside guarded, which turns exceptions
 * into that form. Handles are looked up in the one open project, so a call that needs a handle
 * fails while none is open. The data objects do the real work and receive the error code by
 * reference, so that they can set it before they throw. Iteration state and the raw flag belong to
 * the handle rather than to the data.
 */
#include "MockVelmo/VelmoInterface.h"

#include "Common/Logging.h"
#include "MockVelmo/Data.h"
#include "MockVelmo/Failure.h"
#include "MockVelmo/InfiniteLoop.h"
#include "MockVelmo/Procedure.h"
#include "MockVelmo/RootSet.h"
#include "MockVelmo/TestProj.h"
#include "q7ifc/TextCopy.h"

#include <log4cxx/logger.h>

#include <stdexcept>
#include <vector>

namespace MockVelmo {

namespace {

COMMON_DEFINE_LOGGER(logger, "MockVelmo.VelmoInterface")

const char* const invalidHandleText = "Identifier handle not valid";

} // namespace

VelmoInterface::VelmoInterface() : m_LastErrorCode(0), m_InterruptCallback(nullptr) {}

// The project must be closed before this object goes away. Destructors are noexcept by default, so
// without noexcept(false) the throw would end the program instead of reaching the caller.
VelmoInterface::~VelmoInterface() noexcept(false)
{
    if (m_Project)
        throw std::runtime_error("First close Project!!");
}

// Runs the operation and maps its outcome to 1 or 0. The operation must set error before it
// throws; otherwise the failure is recorded with its text and code 0. A success leaves the
// previous error in place, even if the operation had set a code in advance.
template <class Operation>
int VelmoInterface::guarded(Operation&& operation)
{
    int error = 0;
    try
    {
        operation(error);
        return 1;
    }
    catch (const std::exception& failure)
    {
        m_LastErrorCode = error;
        m_LastErrorText = failure.what();
    }
    catch (...)
    {
        m_LastErrorCode = error;
        m_LastErrorText = "unknown failure";
    }
    return 0;
}

// Resolves a handle for the other calls. No open project, an unknown number and a deleted handle
// all end in the same error 111. The reference points to an entry the project owns, so it must not
// be used after the handle is deleted or the project closed.
DataHandle& VelmoInterface::dataHandle(int handle, int& error)
{
    DataHandle* entry = m_Project ? m_Project->getDataHandle(handle) : nullptr;
    if (!entry)
        fail(error, 111, invalidHandleText);
    return *entry;
}

// --- Attributes ---

int VelmoInterface::AttributeName(int handle, q7ifc::StringRecord* name)
{
    return guarded([&](int& error) {
        // Procedures are tried first; since the two kinds have separate numbers, an identifier
        // handle cannot match one. A deleted procedure handle falls through and fails with 111 as
        // an identifier.
        if (m_Project)
            if (Procedure* procedure = m_Project->getProcedure(handle))
            {
                q7ifc::copyText(procedure->getName(), name->Length, name->String);
                return;
            }
        q7ifc::copyText(dataHandle(handle, error).data->getName(), name->Length, name->String);
    });
}

int VelmoInterface::AttributeType(int handle, int* type)
{
    return guarded([&](int& error) { *type = dataHandle(handle, error).data->getType(); });
}

int VelmoInterface::AttributeStorage(int handle, int* storage)
{
    return guarded([&](int& error) { dataHandle(handle, error).data->getStorageType(storage); });
}

int VelmoInterface::attributeDefault(int handle, q7ifc::Value* value)
{
    // Serves both the numeric and the string call, as the data's own type decides which part of
    // the value is filled.
    return guarded([&](int& error) { dataHandle(handle, error).data->getDefault(value); });
}

int VelmoInterface::AttributeDefaultN(int handle, q7ifc::Value* value)
{
    return attributeDefault(handle, value);
}

int VelmoInterface::AttributeDefaultS(int handle, q7ifc::Value* value)
{
    return attributeDefault(handle, value);
}

int VelmoInterface::AttributeDimension(int handle, int* fullDimension, int* slicedDimension)
{
    return guarded([&](int& error) { dataHandle(handle, error).data->getDimension(fullDimension, slicedDimension); });
}

int VelmoInterface::AttributeRootDomain(int handle, int* roots)
{
    return guarded([&](int& error) {
        Data* data = dataHandle(handle, error).data;
        // Collected first and copied at the end, so a failure partway leaves the caller's array
        // untouched.
        std::vector<int> handles;
        for (int position = 0; position < data->getDimensionCount(); ++position)
        {
            Data* root = data->getIndexDomain(position);
            // A root set has no domain above it and therefore counts as its own root.
            if (!root)
                root = data;
            // Climbs to the top: for SubSub the domain is SubS, and the climb goes on to S.
            while (Data* above = root->getIndexDomain(0))
                root = above;
            // Each position gets a new handle of its own, even when two positions share a root.
            // The caller has to delete them one by one.
            handles.push_back(m_Project->newHandle(root));
        }
        std::copy(handles.begin(), handles.end(), roots);
    });
}

int VelmoInterface::AttributeDeclarationDomain(int handle, int* domains)
{
    return guarded([&](int& error) {
        Data* data = dataHandle(handle, error).data;
        for (int position = 0; position < data->getDimensionCount(); ++position)
        {
            // Only one level up, unlike the root domains: SubSub gives SubS, and a root set gives
            // itself.
            Data* domain = data->getIndexDomain(position);
            domains[position] = m_Project->newHandle(domain ? domain : data);
        }
    });
}

int VelmoInterface::AttributeFlagsGet(int handle, int* flags)
{
    return guarded([&](int& error) { *flags = dataHandle(handle, error).data->getFlags(); });
}

int VelmoInterface::AttributeElementRange(int handle, int* rangeHandle)
{
    return guarded([&](int& error) {
        Data* range = dataHandle(handle, error).data->getRange();
        // A null range is how the data says that it has no elements as values.
        if (!range)
            fail(error, 116, "Handle not of element parameter or index");
        *rangeHandle = m_Project->newHandle(range);
    });
}

// --- Identifier handles ---

int VelmoInterface::IdentifierHandleCreate(char* name, int* domains, int* slices, int flags, int* handle)
{
    return guarded([&](int& error) {
        if (!m_Project)
            fail(error, 101, std::string("No identifier found by name '") + (name ? name : "") + "'");
        // Without domains and slices the handle goes straight to the identifier. Otherwise it goes
        // to a filtered view, and flags play no part, so such a handle is not raw.
        if (!domains && !slices)
        {
            // Set in advance because getData throws a plain exception without a code. On success
            // guarded ignores it.
            error = 101;
            *handle = m_Project->getData(name ? name : "", flags);
            return;
        }
        Data* base = name ? m_Project->get(name) : nullptr;
        if (!base)
            fail(error, 101, std::string("No identifier found by name '") + (name ? name : "") + "'");
        // getFilteredData would take an unknown domain handle as no domain, so each nonzero one is
        // resolved here first and fails with 111.
        for (int position = 0; domains && position < base->getDimensionCount(); ++position)
            if (domains[position] != 0)
                dataHandle(domains[position], error);
        *handle = m_Project->getFilteredData(name, domains, slices);
    });
}

int VelmoInterface::IdentifierHandleDelete(int handle)
{
    return guarded([&](int& error) {
        // Checked here to give the failure its code 166, as the project's own check throws without
        // one.
        if (!m_Project || !m_Project->getDataHandle(handle))
            fail(error, 166, "Incorrect handle");
        m_Project->deleteDataHandle(handle);
    });
}

int VelmoInterface::IdentifierEmpty(int handle)
{
    return guarded([&](int& error) { dataHandle(handle, error).data->empty(error); });
}

int VelmoInterface::IdentifierCleanup(int handle)
{
    // Only checks the handle; the data is left as it is.
    return guarded([&](int& error) { dataHandle(handle, error); });
}

int VelmoInterface::IdentifierDataVersion(int handle, int* version)
{
    return guarded([&](int& error) { *version = dataHandle(handle, error).data->getDataVersion(); });
}

// --- Values: the string forms behave as the numeric ones; the text lies in the string classes ---

int VelmoInterface::ValueCard(int handle, int* card)
{
    return guarded([&](int& error) {
        DataHandle& entry = dataHandle(handle, error);
        *card = entry.data->getCard(entry.raw);
    });
}

int VelmoInterface::ValueResetHandle(int handle)
{
    // The next iteration starts at the beginning again. Other handles on the same data keep their
    // own position.
    return guarded([&](int& error) { dataHandle(handle, error).position = 0; });
}

int VelmoInterface::valueSearch(int handle, int* tuple, q7ifc::Value* value)
{
    return guarded([&](int& error) {
        DataHandle& entry = dataHandle(handle, error);
        // The search may move the handle's position; on a set, a following next goes on behind the
        // element found.
        entry.data->search(entry.position, tuple, value, entry.raw, error);
    });
}

int VelmoInterface::valueNext(int handle, int* count, int* tuples, q7ifc::Value* values)
{
    return guarded([&](int& error) {
        DataHandle& entry = dataHandle(handle, error);
        entry.data->next(entry.position, count, tuples, values, entry.raw, error);
    });
}

int VelmoInterface::valueRetrieve(int handle, int* tuple, q7ifc::Value* value)
{
    return guarded([&](int& error) {
        DataHandle& entry = dataHandle(handle, error);
        entry.data->retrieve(tuple, value, entry.raw, error);
    });
}

int VelmoInterface::valueAssign(int handle, int count, int* tuples, q7ifc::Value* values)
{
    return guarded([&](int& error) {
        DataHandle& entry = dataHandle(handle, error);
        // The count is the number of values, while tuples holds the element numbers of all
        // positions one after another.
        entry.data->valuesAssign(count, tuples, values, entry.raw, error);
    });
}

int VelmoInterface::ValueSearchN(int handle, int* tuple, q7ifc::Value* value)
{
    return valueSearch(handle, tuple, value);
}

int VelmoInterface::ValueNextN(int handle, int* tuple, q7ifc::Value* value)
{
    // A count of exactly 1 is what makes a set report its end as error 124. The delivered count is
    // dropped, as the result already tells whether there was an element.
    int count = 1;
    return valueNext(handle, &count, tuple, value);
}

int VelmoInterface::ValueNextMultiN(int handle, int* count, int* tuples, q7ifc::Value* values)
{
    // The count is the room on entry and the number delivered on return. On a set, the end shows
    // as a count of 0 without an error, unless the room was just 1.
    return valueNext(handle, count, tuples, values);
}

int VelmoInterface::ValueRetrieveN(int handle, int* tuple, q7ifc::Value* value)
{
    return valueRetrieve(handle, tuple, value);
}

int VelmoInterface::ValueAssignN(int handle, int* tuple, q7ifc::Value* value)
{
    return valueAssign(handle, 1, tuple, value);
}

int VelmoInterface::ValueAssignMultiN(int handle, int count, int* tuples, q7ifc::Value* values)
{
    return valueAssign(handle, count, tuples, values);
}

int VelmoInterface::ValueSearchS(int handle, int* tuple, q7ifc::Value* value)
{
    return valueSearch(handle, tuple, value);
}

int VelmoInterface::ValueNextS(int handle, int* tuple, q7ifc::Value* value)
{
    int count = 1;
    return valueNext(handle, &count, tuple, value);
}

int VelmoInterface::ValueNextMultiS(int handle, int* count, int* tuples, q7ifc::Value* values)
{
    return valueNext(handle, count, tuples, values);
}

int VelmoInterface::ValueRetrieveS(int handle, int* tuple, q7ifc::Value* value)
{
    return valueRetrieve(handle, tuple, value);
}

int VelmoInterface::ValueAssignS(int handle, int* tuple, q7ifc::Value* value)
{
    return valueAssign(handle, 1, tuple, value);
}

int VelmoInterface::ValueAssignMultiS(int handle, int count, int* tuples, q7ifc::Value* values)
{
    return valueAssign(handle, count, tuples, values);
}

// --- Sets and elements ---

int VelmoInterface::SetElementNumber(int handle, char* label, int, int* element, int*)
{
    return guarded([&](int& error) {
        // Looks up the label in the element space and does not add the element to the set; that
        // takes a separate insert. Subsets are refused, as only a root set has an element space.
        auto* root = dynamic_cast<RootSet*>(dataHandle(handle, error).data);
        if (!root)
            fail(error, 129, "Call this on a RootSet!!");
        *element = root->getElementSpace().obtainLabel(label ? label : "");
    });
}

int VelmoInterface::SetAddElementRecursiveMulti(int handle, int count, int* elements)
{
    return guarded([&](int& error) {
        auto* set = dynamic_cast<Set*>(dataHandle(handle, error).data);
        if (!set)
            fail(error, 131, "Handle not of set");
        // A subset passes its new elements on up to the root, while a root set just adds them,
        // without asking its element space.
        set->insertRecursive(count, elements);
    });
}

int VelmoInterface::SetDeleteElementMulti(int handle, int count, int* elements)
{
    return guarded([&](int& error) {
        auto* set = dynamic_cast<Set*>(dataHandle(handle, error).data);
        if (!set)
            fail(error, 131, "Handle not of set");
        // Elements removed before a failing one stay removed, and the dependent sets lose them as
        // well.
        set->deleteElements(count, elements, error);
    });
}

int VelmoInterface::SetElementToName(int handle, int element, q7ifc::StringRecord* label)
{
    return guarded([&](int& error) {
        auto* root = dynamic_cast<RootSet*>(dataHandle(handle, error).data);
        if (!root)
            fail(error, 127, "RootSet call on non-rootset handle");
        int length = 0;
        // getlabel gets the error code by reference and can set its own; the length it hands back
        // is not needed here.
        const std::string text = root->getElementSpace().getlabel(element, error, length);
        q7ifc::copyText(text, label->Length, label->String);
    });
}

int VelmoInterface::SetOrdinalToElement(int handle, int ordinal, int* element)
{
    return guarded([&](int& error) {
        auto* set = dynamic_cast<Set*>(dataHandle(handle, error).data);
        if (!set)
            fail(error, 131, "Set call on non-set handle");
        const std::vector<int>& elements = set->getElements();
        // Ordinals count from 1 in ascending element order. In {2, 4, 6, 10, 12, 14} ordinal 4
        // gives 10, while 0 and 7 fail with 135.
        if (ordinal < 1 || ordinal > static_cast<int>(elements.size()))
            fail(error, 135, "Ordinal not in Set");
        *element = elements[ordinal - 1];
    });
}

// --- Procedures ---

int VelmoInterface::ProcedureHandleCreate(char* name, int* handle, int* argumentCount, int* argumentTypes)
{
    return guarded([&](int& error) {
        // Set before the lookup, since the project throws without a code when the name is unknown
        // or the handles run out.
        error = 102;
        if (!m_Project)
            throw std::runtime_error(std::string("No procedure found by name '") + (name ? name : "") + "'");
        const int created = m_Project->getProcedure(name ? name : "");
        *handle = created;
        // The handle is stored already at this point, so a failure here still leaves it with the
        // caller.
        m_Project->getProcedure(created)->getProcedureArgs(argumentCount, argumentTypes);
    });
}

int VelmoInterface::ProcedureHandleDelete(int handle)
{
    return guarded([&](int& error) {
        // The project throws without a code for a bad handle, so 166 is set in advance.
        error = 166;
        if (!m_Project)
            throw std::runtime_error("Incorrect handle");
        m_Project->deleteProcedureHandle(handle);
    });
}

int VelmoInterface::ProcedureArgumentHandleCreate(int handle, int index, int* argumentHandle)
{
    return guarded([&](int& error) {
        // The index counts from 0 up to one below the number of arguments. The result is an
        // ordinary identifier handle on the argument's data.
        Procedure* procedure = m_Project ? m_Project->getProcedure(handle) : nullptr;
        if (!procedure)
            fail(error, 113, "Procedure handle not valid");
        // A negative index would hand out a handle on nothing.
        if (index < 0 || index >= procedure->getnArg())
            fail(error, 168, "procedure does not have that many arguments");
        *argumentHandle = m_Project->newHandle(procedure->getArg(index));
    });
}

int VelmoInterface::ProcedureRun(int handle, int*, q7ifc::Value* arguments, int* result)
{
    return guarded([&](int& error) {
        Procedure* procedure = m_Project ? m_Project->getProcedure(handle) : nullptr;
        if (!procedure)
            fail(error, 113, "Procedure handle not valid");
        // Each argument carries an identifier handle in its Int. All are resolved before the run,
        // so a bad one stops the call with 168 before the procedure has done anything. A null
        // array is accepted only for a procedure without arguments.
        std::vector<Data*> passed;
        for (int i = 0; i < procedure->getnArg(); ++i)
        {
            DataHandle* entry = arguments ? m_Project->getDataHandle(arguments[i].Int) : nullptr;
            if (!entry)
                fail(error, 168, invalidHandleText);
            passed.push_back(entry->data);
        }
        LOG4CXX_TRACE(logger(), "trying to execute the procedure");
        int returned = 0;
        try
        {
            // The procedure gets the interrupt callback installed at this moment, and may set the
            // error code itself.
            returned = procedure->Execute(m_InterruptCallback, error, passed.data());
        }
        catch (const std::exception& failure)
        {
            LOG4CXX_ERROR(logger(), "Caught an exception on execute: " << failure.what());
            // Passed on after logging, so that guarded records the failure. The caller's result is
            // not written in that case.
            throw;
        }
        *result = returned;
        LOG4CXX_TRACE(logger(), "O well that went fine! ");
    });
}

// --- Messages, project and interrupt ---

int VelmoInterface::APILastError(int* code, char* message)
{
    if (code)
        *code = m_LastErrorCode;
    q7ifc::copyLastErrorText(m_LastErrorText, message);
    // Reading uses up the code but not the text: after a failure with 111, the first call gives
    // 111 and a second gives 202 with the same message.
    m_LastErrorCode = 202;
    return 1;
}

int VelmoInterface::openProject()
{
    return guarded([&](int& error) {
        if (m_Project)
            fail(error, 172, "Already have a project open");
        // The handle spaces chosen by now apply to this project for its whole life. If its
        // constructor throws, no project is open afterwards.
        m_Project.reset(new TestProj(m_HandleSpaces));
    });
}

int VelmoInterface::ProjectOpen(char*, int* projectHandle)
{
    // The path is ignored, as the model is always the same one. The handle is written only on
    // success.
    const int result = openProject();
    if (result)
        *projectHandle = ProjectHandle;
    return result;
}

int VelmoInterface::ServerProjectOpen(char*, int* projectHandle)
{
    const int result = openProject();
    if (result)
        *projectHandle = ProjectHandle;
    return result;
}

int VelmoInterface::ProjectClose(int projectHandle, int)
{
    return guarded([&](int& error) {
        if (projectHandle != ProjectHandle)
            fail(error, 185, "No project known on this handle");
        // Destroys the project together with its identifiers, views and handles. With no project
        // open, the right handle still succeeds and nothing happens.
        m_Project.reset();
    });
}

int VelmoInterface::InterruptCallbackInstall(q7ifc::IVelmo::InterruptCallback callback)
{
    // Kept here and not in the project, so it can be installed before opening and outlasts a
    // close. It takes effect at the next ProcedureRun.
    m_InterruptCallback = callback;
    return 1;
}

bool VelmoInterface::awaitInfiniteLoopCycleCount(int procedureHandle, int cycles, int timeoutMs)
{
    // The cast gives null for any other procedure and for a bad handle, so these return false at
    // once without waiting.
    auto* loop = m_Project ? dynamic_cast<InfiniteLoop*>(m_Project->getProcedure(procedureHandle)) : nullptr;
    return loop && loop->awaitCycleCount(cycles, timeoutMs);
}

void VelmoInterface::useHandleSpaces(const TestProj::HandleSpaces& spaces)
{
    // Used from the next opened project on. Bad spaces throw straight to the caller, outside
    // guarded, and leave the previous ones in place.
    m_HandleSpaces = TestProj::checkedSpaces(spaces);
}

} // namespace MockVelmo
