#include "EngineSuites.h"
#include "q7ifc/VelmoDSO.h"
#include "selftest/CustomTests.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

const char* const pluginFile = "libq7uco_ifc.so";

// Which test plug-in the loader finds: the CTest entry puts one plug-in folder (or none) on
// LD_LIBRARY_PATH and names its case in VELMO_ENGINE_PLUGIN ("mock" when unset).
std::string pluginCase()
{
    const char* value = std::getenv("VELMO_ENGINE_PLUGIN");
    return value && *value ? value : "mock";
}

// Whether a file named libq7uco_ifc.so is mapped into this process: the plug-in is loaded.
bool pluginMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= 16 && line.compare(line.size() - 16, 16, "/libq7uco_ifc.so") == 0)
            return true;
    return false;
}

std::string loadFailure(q7ifc::VelmoDSO& loader)
{
    try
    {
        loader.loadVelmo();
    }
    catch (const std::runtime_error& failure)
    {
        return failure.what();
    }
    return std::string();
}

// Opens the project through the loaded engine and reads the size of S: the call reached a working
// engine behind the forwarder.
int cardinalityOfS(q7ifc::IVelmo& engine)
{
    int project = 0;
    char commandLine[] = "--as-server";
    CPPUNIT_ASSERT_EQUAL(1, engine.ServerProjectOpen(commandLine, &project));
    int handle = -1;
    char name[] = "S";
    CPPUNIT_ASSERT_EQUAL(1, engine.IdentifierHandleCreate(name, nullptr, nullptr, 0, &handle));
    int card = -1;
    CPPUNIT_ASSERT_EQUAL(1, engine.ValueCard(handle, &card));
    CPPUNIT_ASSERT_EQUAL(1, engine.ProjectClose(project, q7ifc::False));
    return card;
}

class EngineLoaderTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(EngineLoaderTest);
    CPPUNIT_TEST_SUITE_ADD_CUSTOM_TESTS(addTestsOfThisCase);
    CPPUNIT_TEST_SUITE_END();

public:
    // Only the behaviour of the plug-in on the path can be tested in one process: the loader
    // reads LD_LIBRARY_PATH once, at start.
    static void addTestsOfThisCase(TestSuiteBuilderContextType& context)
    {
        const std::string which = pluginCase();
        if (which == "mock")
        {
            selftest::addCustomTest(context, "testLoadInstallsThePluginsEngine",
                                    &EngineLoaderTest::testLoadInstallsThePluginsEngine);
            selftest::addCustomTest(context, "testSecondLoadIsRefusedAndKeepsTheFirst",
                                    &EngineLoaderTest::testSecondLoadIsRefusedAndKeepsTheFirst);
            selftest::addCustomTest(context, "testUnloadClosesAndLoadWorksAgain",
                                    &EngineLoaderTest::testUnloadClosesAndLoadWorksAgain);
            selftest::addCustomTest(context, "testDestroyingALoadedLoaderClosesThePlugin",
                                    &EngineLoaderTest::testDestroyingALoadedLoaderClosesThePlugin);
        }
        else
            selftest::addCustomTest(context, "testFailedLoadGivesItsTextAndClosesThePlugin",
                                    &EngineLoaderTest::testFailedLoadGivesItsTextAndClosesThePlugin);
    }

    void setUp() override { CPPUNIT_ASSERT_MESSAGE("a plug-in is loaded before the test", !pluginMapped()); }

    void testFailedLoadGivesItsTextAndClosesThePlugin()
    {
        struct Case
        {
            const char* plugin;
            const char* text;
        };
        const Case cases[] = {
            {"none", "unable to load 'libq7uco_ifc.so' : libq7uco_ifc.so: cannot open shared object file: No such "
                     "file or directory"},
            {"without-entry", "unable to locate getInterface method"},
            {"null", "getInterface did not return a proper interface"},
        };
        const std::string which = pluginCase();
        const Case* expected = nullptr;
        for (const Case& c : cases)
            if (which == c.plugin)
                expected = &c;
        CPPUNIT_ASSERT_MESSAGE("unknown VELMO_ENGINE_PLUGIN " + which, expected);

        q7ifc::VelmoDSO loader;
        for (int attempt = 0; attempt < 2; ++attempt) // a failed load leaves the loader empty
        {
            CPPUNIT_ASSERT_EQUAL(std::string(expected->text), loadFailure(loader));
            CPPUNIT_ASSERT(loader.m_Interface == nullptr);
            CPPUNIT_ASSERT(!pluginMapped());
        }
    }

    void testLoadInstallsThePluginsEngine()
    {
        q7ifc::VelmoDSO loader;
        loader.loadVelmo();
        CPPUNIT_ASSERT(loader.m_Interface != nullptr);
        CPPUNIT_ASSERT(pluginMapped());
        CPPUNIT_ASSERT_EQUAL(10000, cardinalityOfS(loader));
    }

    void testSecondLoadIsRefusedAndKeepsTheFirst()
    {
        q7ifc::VelmoDSO loader;
        loader.loadVelmo();
        q7ifc::IVelmo* first = loader.m_Interface;
        CPPUNIT_ASSERT_EQUAL(std::string("interface already loaded"), loadFailure(loader));
        CPPUNIT_ASSERT(loader.m_Interface == first);
        CPPUNIT_ASSERT(pluginMapped());
        CPPUNIT_ASSERT_EQUAL(10000, cardinalityOfS(loader));
    }

    void testUnloadClosesAndLoadWorksAgain()
    {
        q7ifc::VelmoDSO loader;
        loader.loadVelmo();
        loader.unloadVelmo();
        CPPUNIT_ASSERT(loader.m_Interface == nullptr);
        CPPUNIT_ASSERT(!pluginMapped());
        loader.unloadVelmo(); // nothing left to close

        loader.loadVelmo();
        CPPUNIT_ASSERT(pluginMapped());
        CPPUNIT_ASSERT_EQUAL(10000, cardinalityOfS(loader));

        // Unloading with a project left open must not throw; the plug-in's engine goes with it, so
        // the next load opens a project afresh.
        int project = 0;
        char commandLine[] = "--as-server";
        CPPUNIT_ASSERT_EQUAL(1, loader.ServerProjectOpen(commandLine, &project));
        loader.unloadVelmo();
        CPPUNIT_ASSERT(!pluginMapped());
        loader.loadVelmo();
        CPPUNIT_ASSERT_EQUAL(10000, cardinalityOfS(loader));
        loader.unloadVelmo();
        CPPUNIT_ASSERT(!pluginMapped());
    }

    void testDestroyingALoadedLoaderClosesThePlugin()
    {
        std::unique_ptr<q7ifc::VelmoDSO> loader(new q7ifc::VelmoDSO());
        loader->loadVelmo();
        CPPUNIT_ASSERT(pluginMapped());
        loader.reset();
        CPPUNIT_ASSERT(!pluginMapped());

        loader.reset(new q7ifc::VelmoDSO()); // an empty one closes nothing
        loader.reset();
        CPPUNIT_ASSERT(!pluginMapped());
    }
};

} // namespace

void q7ifc::UnitTest::registerEngineLoaderTest()
{
    selftest::registerSuite<EngineLoaderTest>("EngineLoaderTest");
}
