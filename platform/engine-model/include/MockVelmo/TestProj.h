// The fixed model that the mock engine serves.
#pragma once

#include "MockVelmo/DataHandle.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MockVelmo {

class Data;
class DoubleParameter;
class ElementParameter;
class IntParameter;
class Procedure;
class RootSet;
class Scalar;
class Set;
class StringParameter;

// Sets, indexes, scalars and parameters with known contents, and the procedures MainInitialization,
// MainExecution, ProcWithArg and InfiniteLoop. Built afresh on every project open, so each session
// starts from the same data; right after construction every identifier a fill step filled has data
// version 1 and every other one 0. Owns every identifier, view, handle entry and procedure. Not
// thread-safe: used under the engine lock (InfiniteLoop's cycle counter aside).
class TestProj
{
public:
    // Where the numbers of the two kinds of handle lie. Identifier handles count from 0 up to the
    // procedure base and go on from the continuation; procedure handles count from the base up to
    // the continuation. So no number ever names both an identifier and a procedure, however many
    // handles a long session makes (they are never reused). Tests choose small spaces to reach the
    // borders; a space that is used up refuses further handles.
    struct HandleSpaces
    {
        int procedureBase = 16384;
        int identifierContinuation = 1 << 30;
    };

    // Throws std::invalid_argument unless 0 < procedureBase <= identifierContinuation.
    static const HandleSpaces& checkedSpaces(const HandleSpaces& spaces);

    TestProj();
    // Throws as checkedSpaces does.
    explicit TestProj(const HandleSpaces& spaces);
    ~TestProj();
    TestProj(const TestProj&) = delete;
    TestProj& operator=(const TestProj&) = delete;

    // A new identifier handle on the named identifier; raw is bit value 4 of flags. Throws
    // std::runtime_error "No identifier found by name '<name>'" for an unknown name. Every way to a
    // new identifier handle throws std::runtime_error "No identifier handle left" once its space is
    // used up.
    int getData(const char* name, int flags);
    // A new handle on a new view of the named identifier: domains and slices hold one entry per
    // position of it; a nonzero domain entry is a valid identifier handle (the caller checked).
    int getFilteredData(const char* name, int* domains, int* slices);
    int newHandle(Data* data);
    // The handle's entry, or null for a handle that is not valid.
    DataHandle* getDataHandle(int handle);
    // Throws std::runtime_error "Incorrect handle" for an empty or unknown entry.
    void deleteDataHandle(int handle);

    // A new procedure handle (the procedure base + its table index). Throws std::runtime_error "No
    // procedure found by name '<name>'" for an unknown name, "No procedure handle left" once the
    // space is used up.
    int getProcedure(const char* name);
    // The procedure of a handle, or null (an identifier handle included).
    Procedure* getProcedure(int handle);
    // Throws std::runtime_error "Incorrect handle" for a number outside the table.
    void deleteProcedureHandle(int handle);

    // The identifier looked up by name, or null.
    Data* get(const std::string& name);
    // Takes ownership of a new identifier, entered under its own name unless another is given.
    template <class Identifier>
    Identifier* add(Identifier* data, const std::string& name = std::string())
    {
        adopt(data, name);
        return data;
    }

    // The fill steps and the clear step.
    void InitNoChangeData();
    void InitMutableData();
    void ClearMutableData();

    RootSet* S;
    Set* SubS;
    Set* SubSub;
    RootSet* ThisIsARootSetWithLongNames;
    RootSet* T;
    Set* subT;
    DoubleParameter* P;
    DoubleParameter* ConstP;
    Scalar* IntScalar;
    IntParameter* IntP;
    ElementParameter* D;
    DoubleParameter* PT;
    DoubleParameter* Large;
    Scalar* EpScalar;
    Scalar* StrScalar;
    Scalar* Nineteen;
    Scalar* Factor;
    StringParameter* SpStrings;
    IntParameter* BoolPar;
    Scalar* BoolScalar;
    RootSet* ErrorSet;

private:
    void adopt(Data* data, const std::string& name);
    int addDataHandle(Data* data, bool raw);
    // The index of an identifier handle's entry, or -1 for a number outside the identifier space.
    int dataHandleIndex(int handle) const;
    // The index of a procedure handle's entry, or -1.
    int procedureHandleIndex(int handle) const;

    const HandleSpaces m_Spaces;
    std::vector<std::unique_ptr<DataHandle>> m_Handles;
    std::map<std::string, std::unique_ptr<Data>> m_Names;
    std::vector<std::unique_ptr<Data>> m_Views;
    std::vector<Procedure*> m_ProcedureHandles;
    std::map<std::string, std::unique_ptr<Procedure>> m_Procedures;
};

} // namespace MockVelmo
