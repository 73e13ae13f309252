#pragma once

// What the benchmark programs share: `--runs N` repeats the whole measurement N times, and each row then
// shows the least, the median and the largest of its N figures. Other work on the machine moves single
// figures; ratios are taken within one run, where both sides saw the same load.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace brovanelle::bench
{

// N from `--runs N` (1 when absent); 0 when the arguments are not understood. A program that measures
// several cases passes `only`: `--only TEXT` then keeps the cases whose name holds TEXT (all when absent).
inline int runsFromArguments(int argc, char** argv, std::string* only = nullptr)
{
    int runs = 1;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
        {
            runs = std::atoi(argv[++i]);
            if (runs < 1)
                return 0;
            continue;
        }
        if (only != nullptr && std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
        {
            *only = argv[++i];
            continue;
        }
        return 0;
    }
    return runs;
}

inline int usage(const char* program, bool takesOnly = false)
{
    std::fprintf(stderr, "usage: %s [--runs N]%s\n", program, takesOnly ? " [--only TEXT]" : "");
    return 2;
}

// One figure per run; shown as "value" for one run and "min / median / max" for several.
struct Figures
{
    std::vector<double> values;

    void add(double value) { values.push_back(value); }

    std::string format(const char* number) const
    {
        if (values.empty())
            return "-";
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        char text[128];
        if (sorted.size() == 1)
        {
            std::snprintf(text, sizeof text, number, sorted[0]);
            return text;
        }
        std::string out;
        for (const double value : {sorted.front(), sorted[sorted.size() / 2], sorted.back()})
        {
            std::snprintf(text, sizeof text, number, value);
            out += (out.empty() ? "" : " / ") + std::string(text);
        }
        return out;
    }
};

} // namespace brovanelle::bench
