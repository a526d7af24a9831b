// One identifier handle of the mock engine.
#pragma once

namespace MockVelmo {

class Data;

// The view one handle has of an identifier: its iteration position (-5 until ValueResetHandle), the
// identifier (owned by the project) and the raw flag it was created with.
struct DataHandle
{
    DataHandle(Data* viewed, bool rawAccess) : position(-5), data(viewed), raw(rawAccess) {}

    int position;
    Data* data;
    bool raw;
};

} // namespace MockVelmo
