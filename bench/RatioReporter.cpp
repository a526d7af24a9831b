/*
 * Gathers a rate and the counters under each run name while Google Benchmark runs, then answers
 * lookups by that name. runWithRatios ties it together: the library hands results to ReportRuns,
 * and printRatios gets the filled reporter after the run. A name not kept gives 0, so a caller
 * that divides by a figure has to allow for that.
 */
#include "RatioReporter.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <cstdio>

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
    {
        if (run.error_occurred)
            continue;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        // Other aggregates, such as the mean, share the median's run name and would overwrite its
        // figures.
        if (run.run_type == Run::RT_Aggregate && !median)
            continue;
        const std::string name = run.run_name.str();
        if (!median && m_medians.count(name))
            continue;
        // The multiplier is units per second: 250 us per iteration / 1e6 = 0.00025 s, a rate of
        // 4000.
        const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        m_figures[name] = Figures{seconds > 0 ? 1.0 / seconds : 0, run.counters};
        if (median)
            m_medians.insert(name);
    }
}

double RatioReporter::rate(const std::string& name) const
{
    const auto found = m_figures.find(name);
    return found == m_figures.end() ? 0 : found->second.rate;
}

double RatioReporter::counter(const std::string& name, const std::string& counterName) const
{
    const auto found = m_figures.find(name);
    if (found == m_figures.end())
        return 0;
    const auto value = found->second.counters.find(counterName);
    return value == found->second.counters.end() ? 0 : value->second.value;
}

int runWithRatios(int argc, char** argv, const std::function<void(const RatioReporter&)>& printRatios)
{
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    printRatios(reporter);
    benchmark::Shutdown();
    log4cxx::LogManager::shutdown();
    return 0;
}
