// The engine plug-in as the model service uses it: loaded by its bare name, over the engine
// library stand-in and its test project.
#include "Common/DynamicLib.h"
#include "q7ifc/IVelmo.h"
#include "q7ifc/VelmoDSO.h"

#include <cppunit/extensions/HelperMacros.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using q7ifc::IVelmo;
using q7ifc::StringRecord;
using q7ifc::Value;

namespace {

// Serves both as the name to open and as the text searched for in the process's memory map, so it
// has to stay a bare file name that also occurs in the mapped path.
const char* const PluginFile = "libq7uco_ifc.so";

typedef IVelmo* (*GetInterfaceFunction)();

bool pluginMapped()
{
    // Linux lists the path of each file mapped into the process here. If the list cannot be
    // opened, no line is read and the answer is false.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(PluginFile) != std::string::npos)
            return true;
    return false;
}

// The interface takes its texts as char*, so callers pass a writable std::string. An empty string
// works too, as its first element is then the terminator. The pointer is good until the string
// changes or ends.
char* text(std::string& value)
{
    return &value[0];
}

} // namespace

class EngineAdapterStandInTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(EngineAdapterStandInTest);
    CPPUNIT_TEST(testLoaderGetsTheOneAdapterAndAReloadANewOne);
    CPPUNIT_TEST(testLabelsOfASet);
    CPPUNIT_TEST(testNonAsciiLabelComesBackUnchanged);
    CPPUNIT_TEST(testLongTextsAreReadAgainWithTheReturnedSize);
    CPPUNIT_TEST(testMalformedLabelAddsNothing);
    CPPUNIT_TEST(testEngineTestOptionGivesItsCode);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_Loader.reset(new q7ifc::VelmoDSO());
        m_Loader->loadVelmo();
        CPPUNIT_ASSERT(m_Loader->m_Interface);
    }

    void tearDown() override
    {
        // The close goes through the plug-in, so it has to come before the loader is released. The
        // checks let a test that failed before opening a project end here without a call.
        if (m_Loader && m_Loader->m_Interface && m_Project != 0)
            m_Loader->ProjectClose(m_Project, q7ifc::False);
        m_Project = 0;
        m_Loader.reset();
    }

    void testLoaderGetsTheOneAdapterAndAReloadANewOne()
    {
        IVelmo* loaded = m_Loader->m_Interface;
        {
            // A second handle beside the loader's. It is closed before unloadVelmo below, because
            // a library stays mapped while a handle to it is open, and the check on pluginMapped
            // would then fail.
            Common::DynamicLib plugin;
            CPPUNIT_ASSERT(plugin.Open(PluginFile));
            auto getInterface = reinterpret_cast<GetInterfaceFunction>(plugin.GetProcAddress("getInterface"));
            CPPUNIT_ASSERT(getInterface);
            IVelmo* first = getInterface();
            CPPUNIT_ASSERT(first == loaded);
            CPPUNIT_ASSERT(getInterface() == first);
            CPPUNIT_ASSERT(dynamic_cast<void*>(first) == first); // the adapter's own address
            plugin.Close();
        }

        // Closing the plug-in takes it out of the process, adapter and all; the next load builds
        // a new adapter, which works.
        m_Loader->unloadVelmo();
        CPPUNIT_ASSERT(!m_Loader->m_Interface);
        CPPUNIT_ASSERT(!pluginMapped());
        m_Loader->loadVelmo();
        CPPUNIT_ASSERT(pluginMapped());
        CPPUNIT_ASSERT(m_Loader->m_Interface);
        open("\"p\" --as-server ");
        CPPUNIT_ASSERT_EQUAL(std::string("a7775"), label(identifier("S"), 7777));
    }

    void testLabelsOfASet()
    {
        open("\"p\" --as-server ");
        const int s = identifier("S");
        int card = 0;
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->ValueCard(s, &card));
        CPPUNIT_ASSERT_EQUAL(10000, card);
        for (int element : {3, 100, 7777})
            CPPUNIT_ASSERT_EQUAL("a" + std::to_string(element - 2), label(s, element));

        // A label cut by the buffer: the first bytes and a terminator, and the size to read again.
        std::vector<char> buffer(4, '#');
        StringRecord record;
        record.Length = static_cast<int>(buffer.size());
        record.String = buffer.data();
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->SetElementToName(s, 7777, &record));
        // "a7775" needs 5 bytes and a terminator, hence 6, while the 4-byte buffer keeps 3 letters
        // and a terminator.
        CPPUNIT_ASSERT_EQUAL(6, record.Length);
        CPPUNIT_ASSERT_EQUAL(std::string("a77"), std::string(buffer.data()));

        // No such element: the engine's code for it.
        record.Length = static_cast<int>(buffer.size());
        // Length was set again first, as the cut read left it at 6, more than the 4 bytes behind
        // String.
        CPPUNIT_ASSERT_EQUAL(0, m_Loader->SetElementToName(s, 10002, &record));
        lastError(134);
    }

    void testNonAsciiLabelComesBackUnchanged()
    {
        open("\"p\" --as-server ");
        const int t = identifier("T");
        // Holds UTF-8 characters of two, three and four bytes, so each multi-byte length makes the
        // round trip.
        std::string name = "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9d\x84\x9e";
        int element = 0;
        int created = 0;
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->SetElementNumber(t, text(name), 1, &element, &created));
        CPPUNIT_ASSERT(element > 0);
        CPPUNIT_ASSERT_EQUAL(name, label(t, element));

        // Asking for the same label once more has to find the element made above, which shows that
        // the label is converted alike each time.
        int again = 0;
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->SetElementNumber(t, text(name), 1, &again, &created));
        CPPUNIT_ASSERT_EQUAL(element, again);
    }

    void testLongTextsAreReadAgainWithTheReturnedSize()
    {
        open("\"p\" --as-server ");
        const int strings = identifier("SpStrings");
        int ten = 10;
        std::vector<char> shortBuffer(16, '#');
        Value value;
        value.Length = static_cast<int>(shortBuffer.size());
        value.String = shortBuffer.data();
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->ValueRetrieveS(strings, &ten, &value));
        // The text has 23 characters, 24 with the terminator. The buffer of 16 takes 15 of them
        // and a terminator.
        CPPUNIT_ASSERT_EQUAL(24, value.Length);
        CPPUNIT_ASSERT_EQUAL(std::string("spaces in a lon"), std::string(shortBuffer.data()));

        // Length already holds the 24 told by the first read, so String is the one field to
        // replace.
        std::vector<char> buffer(value.Length, '#');
        value.String = buffer.data();
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->ValueRetrieveS(strings, &ten, &value));
        CPPUNIT_ASSERT_EQUAL(24, value.Length);
        CPPUNIT_ASSERT_EQUAL(std::string("spaces in a long string"), std::string(buffer.data()));

        // A non-ASCII text written and read back: the size told in characters is too small in
        // bytes, and the read after it tells the size in bytes.
        std::string written = "\xc3\xa9t\xc3\xa9 \xc3\xa0 la plage, encore";
        Value in;
        // The text is 22 characters in 25 bytes. Length counts bytes and the terminator, so it is
        // 26 here.
        in.Length = static_cast<int>(written.size()) + 1;
        in.String = text(written);
        int six = 6;
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->ValueAssignS(strings, &six, &in));
        int size = 8;
        std::string read;
        // Each round offers the size told by the last one: 8 is too small and brings 23, the size
        // in characters; 23 is too small in bytes and brings 26; the third read fits. A told size
        // above the offered one means the text was cut, so it is not kept.
        for (int attempt = 0; attempt < 3 && read.empty(); ++attempt)
        {
            std::vector<char> out(size, '#');
            Value result;
            result.Length = size;
            result.String = out.data();
            CPPUNIT_ASSERT_EQUAL(1, m_Loader->ValueRetrieveS(strings, &six, &result));
            if (result.Length <= size)
                read.assign(out.data());
            size = result.Length;
        }
        CPPUNIT_ASSERT_EQUAL(written, read);
    }

    void testMalformedLabelAddsNothing()
    {
        open("\"p\" --as-server ");
        const int t = identifier("T");
        int before = 0;
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->ValueCard(t, &before));
        // The byte c3 opens a two-byte character, but the r after it cannot continue one.
        std::string name = "Z\xc3rich";
        int element = 0;
        int created = 0;
        CPPUNIT_ASSERT_EQUAL(0, m_Loader->SetElementNumber(t, text(name), 1, &element, &created));
        // Code -1 marks a failure of the text conversion, as opposed to a code of the engine.
        CPPUNIT_ASSERT_EQUAL(std::string("malformed character"), lastError(-1));
        int after = 0;
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->ValueCard(t, &after));
        CPPUNIT_ASSERT_EQUAL(before, after);
    }

    void testEngineTestOptionGivesItsCode()
    {
        // The path contains a space and is therefore quoted inside the command line. The number
        // given to the option has to come back as the code of the failed call below.
        open("\"/models/my project.prj\" --as-server --test-error-code=201");
        std::string name = "NoSuchIdentifier";
        int handle = 0;
        CPPUNIT_ASSERT_EQUAL(0, m_Loader->IdentifierHandleCreate(text(name), nullptr, nullptr, 0, &handle));
        CPPUNIT_ASSERT(!lastError(201).empty());
    }

private:
    void open(const char* commandLine)
    {
        std::string line = commandLine;
        // The handle goes into m_Project, which is how tearDown knows what to close. The command
        // line is copied because the call wants writable text.
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->ServerProjectOpen(text(line), &m_Project));
        CPPUNIT_ASSERT(m_Project != 0);
    }

    int identifier(const char* name)
    {
        std::string copy = name;
        int handle = 0;
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->IdentifierHandleCreate(text(copy), nullptr, nullptr, 0, &handle));
        return handle;
    }

    std::string label(int set, int element)
    {
        std::vector<char> buffer(64, '#');
        StringRecord record;
        record.Length = static_cast<int>(buffer.size());
        record.String = buffer.data();
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->SetElementToName(set, element, &record));
        // A told size above the buffer's would mean a cut label, so a test never compares a
        // shortened one.
        CPPUNIT_ASSERT(record.Length <= static_cast<int>(buffer.size()));
        return std::string(buffer.data());
    }

    // The last error's text, after checking its code.
    std::string lastError(int expectedCode)
    {
        // APILastError is given no buffer size, so the caller has to bring room for the longest
        // text it may write.
        std::vector<char> buffer(4096, '#');
        int code = 0;
        CPPUNIT_ASSERT_EQUAL(1, m_Loader->APILastError(&code, buffer.data()));
        CPPUNIT_ASSERT_EQUAL(expectedCode, code);
        return std::string(buffer.data());
    }

    // The service's loader; held by pointer, as its destructor may throw.
    std::unique_ptr<q7ifc::VelmoDSO> m_Loader;
    // Zero stands for no open project.
    int m_Project = 0;
};

CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(EngineAdapterStandInTest, "stand-in");
