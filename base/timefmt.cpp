#include "base/timefmt.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>

namespace kelvora {
namespace {

// Writes v/10^prec with trailing fractional zeros removed, as Go's fmtFrac + fmtInt do.
std::string fracText(uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        int digit = static_cast<int>(v % 10);
        print = print || digit != 0;
        if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    std::string out = std::to_string(v);
    if (print) out += "." + frac;
    return out;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    bool neg = n < 0;
    uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string out;
    if (u < 1000000000ULL) {
        if (u == 0) return "0s";
        if (u < 1000ULL) out = std::to_string(u) + "ns";
        else if (u < 1000000ULL) out = fracText(u, 3) + "\xC2\xB5s";
        else out = fracText(u, 6) + "ms";
    } else {
        uint64_t secsPart = u % 60000000000ULL;  // nanoseconds within the minute
        std::string secs = fracText(secsPart, 9) + "s";
        uint64_t mins = u / 60000000000ULL;
        if (mins > 0) {
            uint64_t hours = mins / 60;
            mins %= 60;
            out = std::to_string(mins) + "m" + secs;
            if (hours > 0) out = std::to_string(hours) + "h" + out;
        } else {
            out = secs;
        }
    }
    return neg ? "-" + out : out;
}

// Seconds since 1970 and nanoseconds of a UTC time as date, time and the fraction without its
// trailing zeros (none when it is zero).
static std::string utcText(int64_t secs, int64_t frac, const char* layout, bool nanos) {
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, layout, &tm);
    std::string out = buf;
    if (nanos && frac) {
        std::string f = std::to_string(frac);
        f.insert(0, 9 - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out;
}

static std::string utcFormat(SysTime t, bool nanos) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    return utcText(ns / 1000000000, ns % 1000000000, "%Y-%m-%dT%H:%M:%S", nanos) + "Z";
}

std::string goTimeUTC(int64_t unixSeconds, int64_t nanos) {
    return utcText(unixSeconds, nanos, "%Y-%m-%d %H:%M:%S", true) + " +0000 UTC";
}

std::string rfc3339(SysTime t) { return utcFormat(t, false); }
std::string rfc3339Nano(SysTime t) { return utcFormat(t, true); }

std::string rfc3339NanoLocal(SysTime t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns / 1000000000, frac = ns % 1000000000;
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
#ifdef _WIN32
    // Windows' struct tm has no offset field: the local wall time read as UTC, less the instant.
    long off = static_cast<long>(_mkgmtime(&tm) - tt);
#else
    long off = tm.tm_gmtoff;
#endif
    // The local wall time is the UTC text of the time moved by the offset.
    std::string out = utcText(secs + off, frac, "%Y-%m-%dT%H:%M:%S", true);
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    auto two = [](long v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); };
    return out + sign + two(off / 3600 % 100) + ":" + two(off % 3600 / 60);
}

std::optional<SysTime> parseRfc3339(std::string_view s) {
    int Y, M, D, h, m, sec;
    if (s.size() < 20 || !readDigits(s, 0, 4, Y) || s[4] != '-' || !readDigits(s, 5, 2, M) || s[7] != '-' ||
        !readDigits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !readDigits(s, 11, 2, h) ||
        s[13] != ':' || !readDigits(s, 14, 2, m) || s[16] != ':' || !readDigits(s, 17, 2, sec))
        return std::nullopt;
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
    if (M < 1 || M > 12 || h > 23 || m > 59 || sec > 60) return std::nullopt;
    if (D < 1 || D > kMonthDays[M - 1] + (M == 2 && leap ? 1 : 0)) return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !readDigits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    int64_t days = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
    int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
    // The clock counts nanoseconds in 64 bits (about 1678 to 2262): a time outside is no time here.
    using Ticks = SysTime::duration;
    constexpr int64_t perSec = std::chrono::duration_cast<Ticks>(std::chrono::seconds(1)).count();
    if (secs > (std::numeric_limits<Ticks::rep>::max() - perSec) / perSec ||
        secs < std::numeric_limits<Ticks::rep>::min() / perSec + 1)
        return std::nullopt;
    return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

std::string localTimeFormat(SysTime t, const char* layout) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, layout, &tm);
    return std::string(buf, n);
}

std::string localDateTime(SysTime t) { return localTimeFormat(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace kelvora
