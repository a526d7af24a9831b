// The reads of the model service's bulk transfers made in this process straight on the engine
// interface of the in-memory test engine: no service, no transport. bench_model times them next to
// the remote transfers, so a ratio tells what the service and the wire add to the engine's own work.
#pragma once

#include "Common/DynamicLib.h"

#include <cstddef>
#include <string>
#include <vector>

namespace q7ifc {
class IVelmo;
}

// Loads the engine plug-in and opens its project; one thread at a time. The plug-in's engine is
// the process's only one: make one object at a time. The destructor closes the project and
// unloads the plug-in.
class InProcessEngine
{
public:
    // plugin: the path of the test engine's plug-in. Throws std::runtime_error when it cannot be
    // loaded or opens no project.
    explicit InProcessEngine(const std::string& plugin);
    ~InProcessEngine();
    InProcessEngine(const InProcessEngine&) = delete;
    InProcessEngine& operator=(const InProcessEngine&) = delete;

    // Builds the model the remote benchmark builds: labels "label0"... as members of T, and values
    // 1, 2, ... in P on a square from (2, 2) on in ascending tuple order. Throws on a failed call.
    void build(int labels, int values);

    // T's label table (entry n the label of element number n, "" where none), the elements' numbers
    // read blockSize at a time; the labels' bytes.
    size_t readLabels(int blockSize);
    // Every value of P with its tuple, blockSize at a time through a handle of its own; the values.
    size_t drainParameter(int blockSize);
    // T's element numbers, blockSize at a time; their count.
    size_t readSetData(int blockSize);

private:
    int handle(const char* name);
    // Reads the element numbers of the set behind handle in blocks into m_elements.
    void readElements(int handle, int blockSize);
    void check(int result, const char* call);

    Common::DynamicLib m_library;
    q7ifc::IVelmo* m_engine = nullptr;
    int m_project = 0;
    int m_set = 0;
    int m_parameter = 0;
    // Reused from read to read, as the remote client's callbacks keep theirs.
    std::vector<int> m_elements;
    std::vector<std::string> m_labels;
    std::vector<int> m_tuples;
    std::vector<double> m_values;
};
