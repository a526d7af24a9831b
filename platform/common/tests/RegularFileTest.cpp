/*
 * Checks the text that problemAt returns for each kind of path against a table of expected
 * answers. The fixture gives the test a temporary folder, in which the test first makes a plain
 * file, a fifo, a symbolic link and a socket. An empty text means that the path is acceptable, and
 * any other text says what stands there instead.
 */
#include "Common/RegularFile.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/TemporaryFolder.h"

#include <cppunit/extensions/HelperMacros.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

class RegularFileTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RegularFileTest);
    CPPUNIT_TEST(testEachKindOfPath);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_temporary.reset(new selftest::TemporaryFolder("regular-file"));
        m_folder = m_temporary->path();
    }
    void tearDown() override { m_temporary.reset(); }

    void testEachKindOfPath()
    {
        const std::string file = m_folder + "/file", fifo = m_folder + "/fifo", link = m_folder + "/link",
                          socketPath = m_folder + "/socket";
        std::FILE* created = std::fopen(file.c_str(), "w");
        CPPUNIT_ASSERT(created != nullptr);
        std::fclose(created);
        CPPUNIT_ASSERT_EQUAL(0, ::mkfifo(fifo.c_str(), 0600));
        CPPUNIT_ASSERT_EQUAL(0, ::symlink(file.c_str(), link.c_str()));
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CPPUNIT_ASSERT(listener >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The struct was zeroed, so copying at most one byte less than the array leaves a
        // terminating zero.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        ::close(listener);
        // Asserted only after the close, because a failing assertion throws and would leave the
        // descriptor open. Closing does not unlink the socket, so its path is still there for the
        // table below.
        CPPUNIT_ASSERT_EQUAL(0, bound);

        const struct
        {
            std::string path;
            // Empty where the path is accepted, which includes a path where nothing exists yet.
            const char* problem;
        } cases[] = {
            {file, ""},
            {link, ""}, // a link is followed
            {m_folder + "/missing", ""},
            {m_folder, "it is a folder"},
            {fifo, "not a regular file"},
            {socketPath, "not a regular file"},
            {"/dev/null", "not a regular file"},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.path, std::string(c.problem),
                                         Common::RegularFile::problemAt(c.path.c_str()));
    }

private:
    std::unique_ptr<selftest::TemporaryFolder> m_temporary;
    std::string m_folder;
};

} // namespace

SELFTEST_SUITE(RegularFileTest);
