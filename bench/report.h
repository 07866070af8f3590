#pragma once
// The goals a benchmark prints, one line each in a fixed form that scripts/bench gathers into its
// table, and the exit status they give: 0 every goal met, 1 one missed, 2 not measured.
//
//   RESULT<TAB>figure<TAB>measured<TAB>baseline<TAB>ratio<TAB>goal<TAB>met
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvora::bench {

class Goals {
public:
    // A ratio that must stay at or below goal (at or above with atLeast).
    bool check(const std::string& figure, const std::string& measured, const std::string& baseline, double ratio,
               double goal, bool atLeast = false) {
        const bool met = atLeast ? ratio >= goal : ratio <= goal;
        missed_ = missed_ || !met;
        char r[32], g[32];
        std::snprintf(r, sizeof r, "%.3f", ratio);
        std::snprintf(g, sizeof g, "%s %.2f", atLeast ? ">=" : "<=", goal);
        line(figure, measured, baseline, r, g, met ? "yes" : "NO");
        return met;
    }
    // A figure printed for information only: it has no goal and cannot fail the run.
    void info(const std::string& figure, const std::string& measured, const std::string& baseline, double ratio) {
        char r[32];
        std::snprintf(r, sizeof r, "%.3f", ratio);
        line(figure, measured, baseline, r, "-", "-");
    }
    // Something could not be measured: no figure can pass.
    void notMeasured(const std::string& figure, const std::string& why) {
        unmeasured_ = true;
        line(figure, "NOT MEASURED: " + why, "-", "-", "-", "NO");
    }
    bool missed() const { return missed_; }
    int exitCode() const { return unmeasured_ ? 2 : missed_ ? 1 : 0; }

private:
    static void line(const std::string& figure, const std::string& measured, const std::string& baseline,
                     const std::string& ratio, const std::string& goal, const char* met) {
        std::printf("RESULT\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), measured.c_str(), baseline.c_str(),
                    ratio.c_str(), goal.c_str(), met);
        std::fflush(stdout);
    }
    bool missed_ = false;
    bool unmeasured_ = false;
};

// printf into a std::string, for the measured and baseline columns.
template <class... A>
std::string fmt(const char* f, A... a) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
}

}  // namespace kelvora::bench
