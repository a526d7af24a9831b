// The in-memory engine of the self-tests.
#pragma once

#include "MockVelmo/TestProj.h"
#include "q7ifc/VelmoBase.h"

#include <memory>
#include <string>

namespace MockVelmo {

struct DataHandle;

// Serves the test project (TestProj) with the engine's handle, value and error conventions. Every
// operation it does not override fails as VelmoBase does. Opening builds the project afresh (project
// handle 42); closing destroys it with every handle. A failing operation records its code and text
// for APILastError. No lock: callers hold the session's engine lock (awaitInfiniteLoopCycleCount
// aside).
class VelmoInterface : public q7ifc::VelmoBase
{
public:
    VelmoInterface();
    // Throws std::runtime_error "First close Project!!" while a project is open.
    ~VelmoInterface() noexcept(false) override;
    VelmoInterface(const VelmoInterface&) = delete;
    VelmoInterface& operator=(const VelmoInterface&) = delete;

    int AttributeName(int handle, q7ifc::StringRecord* name) override;
    int AttributeType(int handle, int* type) override;
    int AttributeStorage(int handle, int* storage) override;
    int AttributeDefaultN(int handle, q7ifc::Value* value) override;
    int AttributeDefaultS(int handle, q7ifc::Value* value) override;
    int AttributeDimension(int handle, int* fullDimension, int* slicedDimension) override;
    int AttributeRootDomain(int handle, int* roots) override;
    int AttributeDeclarationDomain(int handle, int* domains) override;
    int AttributeFlagsGet(int handle, int* flags) override;
    int AttributeElementRange(int handle, int* rangeHandle) override;

    int IdentifierHandleCreate(char* name, int* domains, int* slices, int flags, int* handle) override;
    int IdentifierHandleDelete(int handle) override;
    int IdentifierEmpty(int handle) override;
    int IdentifierCleanup(int handle) override;
    int IdentifierDataVersion(int handle, int* version) override;

    int ValueCard(int handle, int* card) override;
    int ValueResetHandle(int handle) override;
    int ValueSearchN(int handle, int* tuple, q7ifc::Value* value) override;
    int ValueNextN(int handle, int* tuple, q7ifc::Value* value) override;
    int ValueNextMultiN(int handle, int* count, int* tuples, q7ifc::Value* values) override;
    int ValueRetrieveN(int handle, int* tuple, q7ifc::Value* value) override;
    int ValueAssignN(int handle, int* tuple, q7ifc::Value* value) override;
    int ValueAssignMultiN(int handle, int count, int* tuples, q7ifc::Value* values) override;
    int ValueSearchS(int handle, int* tuple, q7ifc::Value* value) override;
    int ValueNextS(int handle, int* tuple, q7ifc::Value* value) override;
    int ValueNextMultiS(int handle, int* count, int* tuples, q7ifc::Value* values) override;
    int ValueRetrieveS(int handle, int* tuple, q7ifc::Value* value) override;
    int ValueAssignS(int handle, int* tuple, q7ifc::Value* value) override;
    int ValueAssignMultiS(int handle, int count, int* tuples, q7ifc::Value* values) override;

    int SetElementNumber(int handle, char* label, int create, int* element, int* isCreated) override;
    int SetAddElementRecursiveMulti(int handle, int count, int* elements) override;
    int SetDeleteElementMulti(int handle, int count, int* elements) override;
    int SetElementToName(int handle, int element, q7ifc::StringRecord* label) override;
    int SetOrdinalToElement(int handle, int ordinal, int* element) override;

    int ProcedureHandleCreate(char* name, int* handle, int* argumentCount, int* argumentTypes) override;
    int ProcedureHandleDelete(int handle) override;
    int ProcedureArgumentHandleCreate(int handle, int index, int* argumentHandle) override;
    int ProcedureRun(int handle, int* argumentTypes, q7ifc::Value* arguments, int* result) override;

    // Writes the last error's code and at most 4095 bytes of its text with a terminating zero, then
    // sets the stored code to 202 (the text stays).
    int APILastError(int* code, char* message) override;
    int ProjectOpen(char* commandLine, int* projectHandle) override;
    int ServerProjectOpen(char* commandLine, int* projectHandle) override;
    int ProjectClose(int projectHandle, int flag) override;
    int InterruptCallbackInstall(q7ifc::IVelmo::InterruptCallback callback) override;

    // Test hook: waits until the InfiniteLoop procedure behind procedureHandle has started at least
    // cycles loop cycles in its current run; false after timeoutMs. Called from a test thread
    // without the engine lock while another thread runs the procedure; the project must stay open.
    bool awaitInfiniteLoopCycleCount(int procedureHandle, int cycles, int timeoutMs);
    // Test hook: the handle spaces of the projects opened from now on, small ones to reach their
    // borders. Throws std::invalid_argument for spaces that overlap.
    void useHandleSpaces(const TestProj::HandleSpaces& spaces);

    static const int ProjectHandle = 42;

private:
    // Runs operation(error); a throw becomes the last error (code from error) and result 0.
    template <class Operation>
    int guarded(Operation&& operation);
    // The handle's entry; fails with 111 "Identifier handle not valid".
    DataHandle& dataHandle(int handle, int& error);
    int openProject();
    int valueSearch(int handle, int* tuple, q7ifc::Value* value);
    int valueNext(int handle, int* count, int* tuples, q7ifc::Value* values);
    int valueRetrieve(int handle, int* tuple, q7ifc::Value* value);
    int valueAssign(int handle, int count, int* tuples, q7ifc::Value* values);
    int attributeDefault(int handle, q7ifc::Value* value);

    std::unique_ptr<TestProj> m_Project;
    TestProj::HandleSpaces m_HandleSpaces;
    int m_LastErrorCode;
    std::string m_LastErrorText;
    q7ifc::IVelmo::InterruptCallback m_InterruptCallback;
};

} // namespace MockVelmo
