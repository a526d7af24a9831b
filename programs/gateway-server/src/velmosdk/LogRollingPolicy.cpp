#include "velmosdk/LogRollingPolicy.h"

#include "velmosdk/TextLogger.h"

#include <log4cxx/helpers/integer.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/rolling/action.h>
#include <log4cxx/rolling/rolloverdescription.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace velmosdk {

// Named, not anonymous: the macro that registers the class opens a namespace log4cxx here, which
// must not be seen from the rest of the file.
namespace rolling_detail {

// The renaming that frees the file's name, then the new file.
class RenameThenCreate : public ::log4cxx::rolling::Action
{
public:
    DECLARE_LOG4CXX_OBJECT(RenameThenCreate)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(RenameThenCreate)
    LOG4CXX_CAST_ENTRY_CHAIN(::log4cxx::rolling::Action)
    END_LOG4CXX_CAST_MAP()

    RenameThenCreate() = default;
    RenameThenCreate(::log4cxx::rolling::ActionPtr rename, std::string path)
        : m_rename(std::move(rename)), m_path(std::move(path))
    {
    }

    bool execute(::log4cxx::helpers::Pool& pool) const override
    {
        const bool renamed = !m_rename || m_rename->execute(pool);
        try
        {
            TextLogger::prepareLogFile(m_path);
        }
        catch (const std::exception&)
        {
            // log4cxx then goes on with the file it had.
            return false;
        }
        return renamed;
    }

private:
    ::log4cxx::rolling::ActionPtr m_rename;
    std::string m_path;
};

IMPLEMENT_LOG4CXX_OBJECT(RenameThenCreate)

} // namespace rolling_detail

// A namespace of its own, as the macro below opens one more.
namespace compression_detail {

// The compression of a rolled file into a file of mode 0640 at path.
class PrivateCompression : public ::log4cxx::rolling::Action
{
public:
    DECLARE_LOG4CXX_OBJECT(PrivateCompression)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(PrivateCompression)
    LOG4CXX_CAST_ENTRY_CHAIN(::log4cxx::rolling::Action)
    END_LOG4CXX_CAST_MAP()

    PrivateCompression() = default;
    PrivateCompression(::log4cxx::rolling::ActionPtr compress, std::string path)
        : m_compress(std::move(compress)), m_path(std::move(path))
    {
    }

    bool execute(::log4cxx::helpers::Pool& pool) const override
    {
        const bool gzip = m_path.size() > 3 && m_path.compare(m_path.size() - 3, 3, ".gz") == 0;
        try
        {
            if (gzip)
                TextLogger::prepareLogFile(m_path);
        }
        catch (const std::exception&)
        {
            // The compression then fails on the same path, and the library keeps the rolled file.
        }
        const bool compressed = m_compress->execute(pool);
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
        {
            ::fchmod(fd, 0640);
            ::close(fd);
        }
        return compressed;
    }

private:
    ::log4cxx::rolling::ActionPtr m_compress;
    std::string m_path;
};

IMPLEMENT_LOG4CXX_OBJECT(PrivateCompression)

} // namespace compression_detail

::log4cxx::rolling::RolloverDescriptionPtr LogRollingPolicy::initialize(const ::log4cxx::LogString& currentActiveFile,
                                                                        bool append, ::log4cxx::helpers::Pool& pool)
{
    m_fileGiven = !currentActiveFile.empty();
    return FixedWindowRollingPolicy::initialize(currentActiveFile, append, pool);
}

::log4cxx::rolling::RolloverDescriptionPtr LogRollingPolicy::rollover(const ::log4cxx::LogString& currentActiveFile,
                                                                      bool append, ::log4cxx::helpers::Pool& pool)
{
    const ::log4cxx::rolling::RolloverDescriptionPtr rolled =
        FixedWindowRollingPolicy::rollover(currentActiveFile, append, pool);
    if (!rolled)
        return rolled;
    ::log4cxx::rolling::ActionPtr compress = rolled->getAsynchronous();
    if (compress)
    {
        // The name the window renames the full file to, which the compression writes.
        ::log4cxx::LogString compressed;
        formatFileName(std::make_shared<::log4cxx::helpers::Integer>(getMinIndex() + (m_fileGiven ? 0 : 1)), compressed,
                       pool);
        compress = std::make_shared<compression_detail::PrivateCompression>(compress, compressed);
    }
    return std::make_shared<::log4cxx::rolling::RolloverDescription>(
        rolled->getActiveFileName(), rolled->getAppend(),
        std::make_shared<rolling_detail::RenameThenCreate>(rolled->getSynchronous(), rolled->getActiveFileName()),
        compress);
}

std::vector<std::string> LogRollingPolicy::namesReached(const ::log4cxx::rolling::FixedWindowRollingPolicy& window)
{
    LogRollingPolicy mirror;
    mirror.setFileNamePattern(window.getFileNamePattern());
    mirror.setMinIndex(window.getMinIndex());
    mirror.setMaxIndex(window.getMaxIndex());
    ::log4cxx::helpers::Pool pool;
    try
    {
        mirror.activateOptions(pool);
    }
    catch (const std::exception&)
    {
        // The library's refusal of a pattern without an index (or of none at all).
        return {};
    }
    std::vector<std::string> names;
    for (int index = mirror.getMinIndex(); index <= mirror.getMaxIndex(); ++index)
    {
        ::log4cxx::LogString name;
        mirror.formatFileName(std::make_shared<::log4cxx::helpers::Integer>(index), name, pool);
        names.push_back(name);
        for (const std::string suffix : {".gz", ".zip"})
        {
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(name.substr(0, name.size() - suffix.size()));
        }
    }
    return names;
}

::log4cxx::rolling::RollingPolicyPtr
LogRollingPolicy::replacing(const ::log4cxx::rolling::FixedWindowRollingPolicy& window,
                            const ::log4cxx::LogString& activeFile, bool append, ::log4cxx::helpers::Pool& pool)
{
    const auto policy = std::make_shared<LogRollingPolicy>();
    policy->setFileNamePattern(window.getFileNamePattern());
    policy->setMinIndex(window.getMinIndex());
    policy->setMaxIndex(window.getMaxIndex());
    policy->activateOptions(pool);
    // Only notes whether the appender's file was given: with no actions, it touches no file.
    policy->initialize(activeFile, append, pool);
    return policy;
}

// Last: the macro opens a namespace log4cxx of its own here.
IMPLEMENT_LOG4CXX_OBJECT(LogRollingPolicy)

} // namespace velmosdk
