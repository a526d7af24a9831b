// The order statistics the benchmarks print: a percentile and the median of a run's samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The sample at rank p * n of the n sorted samples (p from 0 to 1); 0 when there are none.
inline double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())))];
}

inline double median(const std::vector<double>& samples)
{
    return percentile(samples, 0.5);
}
