// The build record of the deliverable that this file is compiled into.
#pragma once

namespace ProductVersion {

// Every library and program compiles its own copy of this class (hidden, so copies in one process
// never meet), with values fixed by its build: the four version numbers, architecture,
// configuration and platform given where the deliverable is declared, and the source revision,
// build time and build host taken when the build runs.
//
// No fields and no state: any thread may call anything.
class Info
{
public:
    // The deliverable's one record, created on first use (safe when threads race to it first).
    static const Info& instance();

    int getMajor() const;
    int getMinor() const;
    int getRelease() const;
    int getPatch() const;
    // "g" and the first seven hexadecimal digits of the source revision; "g0000000" when the
    // build could not tell the revision.
    const char* getHash() const;
    // "YYYY-MM-DD hh:mm:ss (UTC)".
    const char* getBuildDate() const;
    const char* getBuildHost() const;
    const char* getArchitecture() const;
    const char* getBuildConfig() const;
    // 0 Windows, 1 Linux.
    int getPlatform() const;

private:
    Info() = default;
};

} // namespace ProductVersion
