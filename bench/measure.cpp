/*
 * Timing and statistics helpers for the bench's series of times. Median and Percentile take their
 * vectors by value, so sorting leaves the caller's order alone, and all three statistics give 0
 * for an empty series. TimeInTurn drives two Sides alternately and appends each timed call's
 * microseconds to its own Side. Progress writes one prefixed line to standard error.
 */
#include "measure.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace tolveav::bench {

double Micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Takes index floor(fraction × count), clamped to the last: 100 values at 0.99 give index 99,
    // and 1.0 gives count, clamped to 99.
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

double Max(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

Side* TimeInTurn(Side& first, Side& second, int warmups, int runs) {
    for (int i = 0; i < warmups; ++i) {
        if (!first.call()) return &first;
        if (!second.call()) return &second;
    }
    for (int i = 0; i < runs; ++i) {
        Clock::time_point start = Clock::now();
        if (!first.call()) return &first;
        Clock::time_point middle = Clock::now();
        if (!second.call()) return &second;
        // Both times are pushed only after both calls succeed, so the two series always stay the
        // same length.
        first.micros.push_back(Micros(start, middle));
        second.micros.push_back(Micros(middle, Clock::now()));
    }
    return nullptr;
}

void Progress(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::fputs("tolveav_bench: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
    va_end(arguments);
}

}  // namespace tolveav::bench
