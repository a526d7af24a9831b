// One block of an iterator's values, as the service sends it and a client receives it.
#pragma once

#include "RAPI/rapiRec.h"

#include <cstddef>
#include <string>
#include <vector>

namespace q7rapilib {

struct IteratorBlock
{
    int requestNr = 0;
    int seqNr = 0;
    std::vector<int> tuples;
    // Only the value list of the data object's type is used.
    std::vector<double> doubles;
    std::vector<int> ints;
    std::vector<bool> bools;
    std::vector<std::string> texts;
    RAPI::Status status;
    // Values the block holds.
    size_t count = 0;
};

} // namespace q7rapilib
