#pragma once

// What the benchmark programs share: `--runs N` repeats the whole measurement N times, and each row then
// shows the least, the median and the largest of its N figures. Other work on the machine moves single
// figures; ratios are taken within one run, where both sides saw the same load. Each goal is judged on
// the median of its figures, and every program ends with one line "goals: N met, M missed"; a missed
// goal is a finding, not a failure, so the program still exits 0 (it exits otherwise only when it could
// not measure at all).

#include <algorithm>
#include <cmath>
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

    // The middle figure (the upper one of the two middle figures for an even count); NAN when empty.
    double median() const
    {
        if (values.empty())
            return NAN;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }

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

// The goals of one program: each check judges a median, returns the text for the row's goal column
// ("<= 2 met", "<= 2 missed", or the bare goal when nothing was measured) and counts it.
class Goals
{
public:
    // `goal` is how the limit reads in the table, for example "<= 2" or ">= 1.5".
    std::string atMost(const Figures& figures, double limit, const char* goal)
    {
        return judge(figures, goal, [limit](double m) { return m <= limit; });
    }
    std::string atLeast(const Figures& figures, double limit, const char* goal)
    {
        return judge(figures, goal, [limit](double m) { return m >= limit; });
    }
    // For a figure that is a yes or no (1 or 0): met when the median is 1.
    std::string holds(const Figures& figures, const char* goal)
    {
        return judge(figures, goal, [](double m) { return m == 1.0; });
    }

    int met = 0;
    int missed = 0;

    // The program's last line.
    void print() const { std::printf("goals: %d met, %d missed\n", met, missed); }

private:
    template <typename Test>
    std::string judge(const Figures& figures, const char* goal, Test&& test)
    {
        const double m = figures.median();
        if (std::isnan(m))
            return goal; // not measured in this run (left out by --only, or skipped)
        const bool ok = test(m);
        ++(ok ? met : missed);
        return std::string(goal) + (ok ? " met" : " missed");
    }
};

} // namespace brovanelle::bench
