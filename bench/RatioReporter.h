// The console reporter of every benchmark here: prints as Google Benchmark does, and keeps what a
// benchmark's main needs to print its ratios after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// Keeps, by run name, each benchmark's iterations per second (from the real time) and its
// counters: the median when runs are repeated, else the single run. Runs that failed are not kept.
// Used on the thread that runs the benchmarks.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // Iterations per second of the named run; 0 when it was not kept.
    double rate(const std::string& name) const;
    // The named run's counter; 0 when the run or the counter was not kept.
    double counter(const std::string& name, const std::string& counterName) const;

private:
    struct Figures
    {
        double rate;
        benchmark::UserCounters counters;
    };

    std::map<std::string, Figures> m_figures;
    std::set<std::string> m_medians; // runs whose figures are the median of repetitions
};

// The main of a benchmark program once its peers run: logging at WARN (what the benchmarks' own
// log lines would otherwise cost), the benchmarks the command line selects, then printRatios on
// the figures kept. 1 for arguments Google Benchmark does not know, else 0.
int runWithRatios(int argc, char** argv, const std::function<void(const RatioReporter&)>& printRatios);
