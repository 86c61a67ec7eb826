// Taking and summing up the bench's measurements: the clock, the statistics
// of a series of times, and the progress lines on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace tolveav::bench {

using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

// Microseconds from one point of time to another.
double Micros(Clock::time_point from, Clock::time_point to);

double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double fraction);
double Max(const std::vector<double>& values);

// One of two ways of doing the same work: a call that gives false when it
// failed, and the microseconds of each timed call.
struct Side {
    std::function<bool()> call;
    std::vector<double> micros;
};

// Calls each side `warmups` times untimed, then `runs` times timed, first
// and second in turn, so that drift in the machine's load hits both alike.
// Gives the side whose call failed, or nullptr.
Side* TimeInTurn(Side& first, Side& second, int warmups, int runs);

// One line on standard error, behind the program's name.
void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolveav::bench
