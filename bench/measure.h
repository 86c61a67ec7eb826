// Taking and summing up the bench's measurements: the clock, the statistics
// of a series of times, and the progress lines on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace tolveav::bench {

using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

// Microseconds from one point of time to another.
double Micros(Clock::time_point from, Clock::time_point to);

double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double fraction);
double Max(const std::vector<double>& values);

// One line on standard error, behind the program's name.
void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolveav::bench
