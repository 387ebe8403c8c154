// Parses the virtual scanner's configuration text.
#include "config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/platform.h"

namespace vscan {

namespace {

// A configuration file holds a few dozen lines; a larger one is refused, not read.
constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Text of nothing but blanks returns early, because substr() throws when its start is npos. Line
// ends count as blanks, so the carriage return left on a line of a CRLF file goes away here.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Decimal, or hexadecimal with 0x when `allowHex`; the whole text must be the number.
bool parseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value,
                   bool allowHex = false) {
    // On failure `value` keeps what the caller put in it; applyPair() starts its number at 0, so a
    // bad text yields 0 there.
    if (text.empty()) return false;
    int base = 10;
    std::string digits = text;
    // A bare `0x` has no digits after the prefix, so it stays decimal and fails on the x below.
    if (allowHex && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    // strtoull() would skip leading blanks, accept a sign and stop quietly at a foreign character;
    // `-1` would even come back as a huge number. Checking each character first rules all of that
    // out.
    for (char c : digits) {
        const bool ok = base == 10 ? (c >= '0' && c <= '9') : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return false;
    }
    // strtoull() sets errno on overflow but does not clear it on success, so an old error has to
    // be wiped first.
    errno = 0;
    const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, base);
    if (errno != 0 || parsed > max) return false;
    value = parsed;
    return true;
}

bool parseBool(const std::string& text, bool& value) {
    if (text == "0") value = false;
    else if (text == "1") value = true;
    else return false;
    return true;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) items.push_back(trim(item));
    // getline() yields no item after a final comma. Adding an empty one makes `1,2,` three items,
    // the last of which parseUnsigned() refuses, instead of passing as `1,2`.
    if (!text.empty() && text.back() == ',') items.push_back({});
    return items;
}

// A comma list of numbers, or `none`.
bool parseSet(const std::string& text, std::uint64_t max, bool allowHex, std::set<std::uint32_t>& out) {
    // Clearing first makes a repeated key replace the earlier set rather than add to it.
    out.clear();
    if (text == "none") return true;
    for (const auto& item : splitList(text)) {
        std::uint64_t v = 0;
        if (!parseUnsigned(item, max, v, allowHex)) return false;
        out.insert(static_cast<std::uint32_t>(v));
    }
    // An empty text splits into no items and is refused here: an empty set has to be written as
    // `none`. Duplicates merge in the set.
    return !out.empty();
}

// `none` clears a value set by an earlier pair, which differs from 0: stall_after=0 is a real
// setting, while keys with a minimum of 1 refuse 0.
bool parseOptional(const std::string& text, std::uint64_t min, std::optional<std::uint64_t>& out) {
    if (text == "none") {
        out.reset();
        return true;
    }
    std::uint64_t v = 0;
    if (!parseUnsigned(text, 0xFFFFFFFFFFFFull, v) || v < min) return false;
    out = v;
    return true;
}

bool isBuiltinPage(const std::string& v) {
    if (v == "chart" || v == "white" || v == "black" || v == "ramp") return true;
    // rfind() with position 0 can match only at the start, so this is a prefix test. For
    // `grey:128` the level parsed is `128`.
    if (v.rfind("grey:", 0) == 0) {
        std::uint64_t n = 0;
        return parseUnsigned(v.substr(5), 255, n);
    }
    return false;
}

// Any other non-empty text is accepted as a file name without looking for the file, so a misspelt
// built-in name such as `chrat` passes here.
bool parsePage(const std::string& v, std::string& out) {
    if (v.empty()) return false;
    // `grey:` with a bad level is a malformed built-in, not a file name.
    if (v.rfind("grey:", 0) == 0 && !isBuiltinPage(v)) return false;
    out = v;
    return true;
}

// A branch may store its value before `ok` is looked at. parseConfig() returns no Config at all
// after a failure, so such a value does not get out.
bool applyPair(Config& c, const std::string& key, const std::string& v, std::string& error) {
    std::uint64_t n = 0;
    bool ok = true;
    if (key == "scanners") {
        ok = parseUnsigned(v, 1024, n);
        c.scanners = static_cast<std::uint32_t>(n);
    } else if (key == "unopenable") {
        ok = parseSet(v, 1023, false, c.unopenable);
    } else if (key == "firmware") {
        if (v == "absent") c.firmwareRunning = false;
        else if (v == "running") c.firmwareRunning = true;
        else ok = false;
    } else if (key == "flag") {
        if (v == "U") c.flag = 'U';
        else {
            ok = parseUnsigned(v, 255, n, true);
            c.flag = static_cast<std::uint8_t>(n);
        }
    } else if (key == "info") {
        const auto items = splitList(v);
        ok = items.size() == 4;
        // The count is tested before the loop, so `0,1,3` fails without an item being stored; the
        // loop itself stops at the first bad item.
        for (std::size_t i = 0; ok && i < 4; ++i) {
            ok = parseUnsigned(items[i], 255, n, true);
            c.info[i] = static_cast<std::uint8_t>(n);
        }
    } else if (key == "service") {
        ok = parseUnsigned(v, 255, n, true);
        c.service = static_cast<std::uint8_t>(n);
    } else if (key == "page") {
        ok = parsePage(v, c.page);
    } else if (key == "ta_page") {
        ok = parsePage(v, c.taPage);
    } else if (key == "seed") {
        // The limit is the largest 64-bit number, so here only the errno test in parseUnsigned()
        // can catch a seed that is too big.
        ok = parseUnsigned(v, ~std::uint64_t{0}, n, true);
        c.seed = n;
    } else if (key == "ideal") {
        ok = parseBool(v, c.ideal);
    } else if (key == "speed") {
        if (v == "max") c.realtime = false;
        else if (v == "realtime") c.realtime = true;
        else ok = false;
    } else if (key == "bus_mbps") {
        char* end = nullptr;
        errno = 0;
        const double mbps = std::strtod(v.c_str(), &end);
        // strtod() stops at the first character it cannot use, so `end` must reach the end of the
        // text. The range test also turns away NaN and infinity, and zero, by which startScan()
        // would divide.
        ok = !v.empty() && end == v.c_str() + v.size() && errno == 0 && mbps > 0.0 && mbps <= 1e6;
        c.busMbps = mbps;
    } else if (key == "line_us") {
        ok = parseUnsigned(v, 10'000'000, n);
        c.lineUs = static_cast<std::uint32_t>(n);
    } else if (key == "busy") {
        ok = parseUnsigned(v, 1'000'000, n);
        c.busy = static_cast<std::uint32_t>(n);
    } else if (key == "ready_busy") {
        ok = parseUnsigned(v, 1'000'000, n);
        c.readyBusy = static_cast<std::uint32_t>(n);
    } else if (key == "refuse") {
        ok = parseSet(v, 255, true, c.refuse);
    } else if (key == "fail_ioctl") {
        ok = parseSet(v, 0xFFFFFFFFull, true, c.failIoctl);
    } else if (key == "stall_after") {
        ok = parseOptional(v, 0, c.stallAfter);
    } else if (key == "short_read_at") {
        ok = parseOptional(v, 1, c.shortReadAt);
    } else if (key == "unplug_after") {
        ok = parseOptional(v, 1, c.unplugAfter);
    } else if (key == "fault_count") {
        ok = parseOptional(v, 0, c.faultCount);
    } else if (key == "replug") {
        ok = parseBool(v, c.replug);
    } else if (key == "trace") {
        ok = !v.empty();
        c.trace = v;
    } else if (key == "trace_bulk") {
        ok = parseBool(v, c.traceBulk);
    } else {
        // Returns at once, so that the message about a malformed value below does not replace this
        // one.
        error = "unknown key '" + key + "'";
        return false;
    }
    if (!ok) error = "malformed value '" + v + "' for key '" + key + "'";
    return ok;
}

// Pairs apply in order and a later one overrides an earlier one with the same key. Blank entries
// are skipped, which allows a trailing separator and lines holding just a comment.
bool applyPairs(Config& c, const std::vector<std::string>& pairs, std::string& error) {
    for (const auto& raw : pairs) {
        const std::string pair = trim(raw);
        if (pair.empty()) continue;
        // The first equals sign splits the pair, so a value such as a path may contain more of
        // them.
        const auto eq = pair.find('=');
        if (eq == std::string::npos) {
            error = "'" + pair + "' is not key=value";
            return false;
        }
        if (!applyPair(c, trim(pair.substr(0, eq)), trim(pair.substr(eq + 1)), error)) return false;
    }
    return true;
}

}  // namespace

// Starts from the defaults in Config, so keys that are not named keep them. The first bad pair
// ends the parse with its message in `error`.
std::optional<Config> parseConfig(const std::string& text, std::string& error) {
    Config config;
    std::vector<std::string> pairs;
    const std::string trimmed = trim(text);
    if (!trimmed.empty() && trimmed[0] == '@') {
        const std::string path = trimmed.substr(1);
        std::string contents;
        const auto problem = rmspi::platform::readRegularFile(path, kMaxConfigFileBytes, contents);
        if (problem != rmspi::platform::FileProblem::None) {
            error = "configuration file '" + path + "' " +
                    rmspi::platform::describeFileProblem(problem, kMaxConfigFileBytes);
            return std::nullopt;
        }
        // In a file the line end separates pairs and a semicolon does not: `busy=1;seed=2` on one
        // line is a malformed value for busy.
        std::istringstream in(contents);
        std::string line;
        while (std::getline(in, line)) {
            const auto hash = line.find('#');
            // The cut falls at the first # wherever it stands, so a value in a file cannot contain
            // one. Inline text has no comments and keeps it.
            if (hash != std::string::npos) line.erase(hash);
            pairs.push_back(line);
        }
    } else {
        std::string pair;
        std::istringstream in(trimmed);
        while (std::getline(in, pair, ';')) pairs.push_back(pair);
    }
    if (!applyPairs(config, pairs, error)) return std::nullopt;
    return config;
}

}  // namespace vscan
