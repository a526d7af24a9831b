// The short text of a build record, as start lines and version descriptions show it.
#pragma once

#include <ostream>
#include <string>

namespace ProductVersion {

class Info;

// The text is " <major>.<minor>.<release>.<patch>", then " windows" for platform 0 or " linux" for
// platform 1 (nothing for any other value), then " " and the architecture: " 2.0.1.8 linux x64".
//
// One object is not meant for concurrent use: the returned text belongs to the object.
class Description
{
public:
    virtual ~Description();

    // Writes the text to the stream.
    void getDescription(const Info& info, std::ostream& os) const;

    // Returns the text; it stays valid until the next call or the end of this object.
    const char* getDescription(const Info& info);

    bool isDebug() const;

    // The one home of the format, for any values. A null architecture puts the stream in its
    // failed state instead of writing it.
    static void write(std::ostream& os, int major, int minor, int release, int patch, int platform,
                      const char* architecture);

private:
    std::string m_text;
};

} // namespace ProductVersion
