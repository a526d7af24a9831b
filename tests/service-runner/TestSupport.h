// Small helpers of the runner's tests.
#pragma once

#include "selftest/WaitUntil.h"

#include <string>

using selftest::waitUntil;

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Writes a file so that a reader sees either nothing or the whole text.
void writeFileAtomically(const std::string& path, const std::string& text);

// A fresh folder under the working directory, removed with everything in it
// by the destructor.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // `name` inside the folder.
    std::string path(const std::string& name) const;

private:
    std::string m_path;
};
