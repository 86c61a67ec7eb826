/*
 * Each Row holds one figure's plug-in and reference values, ratio and goal; PrintTable lays them
 * out in fixed-width columns.
 */
#include "table.h"

#include <cstdio>

namespace tolveav::bench {

void Row::Measured(double pluginValue, double referenceValue) {
    plugin = pluginValue;
    reference = referenceValue;
    // A zero reference gives ratio 0 instead of a division by zero.
    ratio = reference > 0 ? plugin / reference : 0;
    measured = true;
}

std::string Number(double value) {
    char text[32];
    double magnitude = value < 0 ? -value : value;
    // The decimals shrink as the magnitude grows: 1234.4 prints "1234", 12.345 "12.3", 3.14159
    // "3.14".
    std::snprintf(text, sizeof text, magnitude >= 1000 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.2f", value);
    return text;
}

void PrintTable(const std::vector<Row>& rows) {
    std::printf("%-46s %-6s %10s %10s  %-22s %6s  %-10s %-4s %s\n", "figure", "unit", "plug-in", "reference",
                "(reference is)", "ratio", "goal", "met", "note");
    for (const Row& row : rows) {
        if (!row.measured) {
            // An unmeasured row shows dashes in every value column and in met.
            std::printf("%-46s %-6s %10s %10s  %-22s %6s  %-10s %-4s %s\n", row.figure.c_str(), row.unit.c_str(),
                        "-", "-", row.referenceName.c_str(), "-", row.goal.c_str(), "-", row.note.c_str());
            continue;
        }
        const char* met = row.met < 0 ? "" : row.met ? "yes" : "NO";
        // A reference that was not measured in this run (see --only) shows as a dash.
        bool referenced = row.reference > 0;
        // The strings from Number live until the statement ends, so their c_str pointers stay
        // valid through printf.
        std::printf("%-46s %-6s %10s %10s  %-22s %6s  %-10s %-4s %s\n", row.figure.c_str(), row.unit.c_str(),
                    Number(row.plugin).c_str(), referenced ? Number(row.reference).c_str() : "-",
                    row.referenceName.c_str(), referenced ? Number(row.ratio).c_str() : "-", row.goal.c_str(), met,
                    row.note.c_str());
    }
}

}  // namespace tolveav::bench
