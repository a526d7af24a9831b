#pragma once

namespace Json {

// The options of a Json::Reader.
class Features
{
public:
    // Comments allowed, any root.
    Features();

    // The same as the constructor.
    static Features all();
    // No comments; the root must be an array or an object.
    static Features strictMode();

    bool allowComments_;
    bool strictRoot_;
    // Whatever follows the value but blanks and comments is an error; off by default, where it is
    // ignored.
    bool failIfExtra_;
};

} // namespace Json
