// The bench's one table: a row per figure, the plug-in's value beside its
// reference, their ratio and the goal, printed once at the end.
#pragma once

#include <string>
#include <vector>

namespace tolveav::bench {

struct Row {
    std::string figure;
    std::string unit;
    double plugin = 0;
    double reference = 0;
    std::string referenceName;
    double ratio = 0;
    std::string goal;  // empty: none
    int met = -1;      // -1: no goal, 0: missed, 1: met
    std::string note;
    bool measured = false;

    // Sets both values and their ratio (0 without a reference) and marks the
    // row measured.
    void Measured(double pluginValue, double referenceValue);
};

// A value with as many decimals as its size calls for.
std::string Number(double value);

void PrintTable(const std::vector<Row>& rows);

}  // namespace tolveav::bench
