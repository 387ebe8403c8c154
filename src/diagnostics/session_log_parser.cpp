// The session log's reader.
#include "diagnostics/session_log_parser.h"

#include <charconv>

#include "diagnostics/session_log.h"
#include "platform/platform.h"

namespace rmspi::diagnostics {

namespace {

// Larger than any log the library writes (it stops at 256 MiB).
constexpr std::size_t kLargestLog = std::size_t{512} << 20;

// Gives -1 for anything that is not a hex digit, so callers test the sign before they combine two
// digits. Upper case is accepted as well, although the log writes lower case.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts the text only as a whole: a sign, a trailing character or a value beyond 64 bits gives
// nothing. "0x1f" gives 31; a bare "0x" is too short for the prefix test, is read as decimal and
// fails at the "x".
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x') {
        // std::from_chars does not take a "0x" prefix itself, so it has to go first.
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || problem != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isKeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The next blank-separated word of `rest`, taken off it.
std::string_view nextWord(std::string_view& rest) {
    // Runs of blanks count as one separator. An empty result means the line is used up, which
    // callers rely on to notice a missing word or the end of the fields.
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const std::size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    return word;
}

// Takes the words in the order the log writes them: time, thread, name, then fields. On failure
// `event` may be partly filled, and the caller discards it.
bool parseEvent(std::string_view line, LogEvent& event, std::string& why) {
    std::string_view rest = line;
    const auto us = parseNumber(nextWord(rest));
    const auto thread = parseNumber(nextWord(rest));
    // The range is tested before the cast below, which would otherwise silently cut a larger
    // thread number to 32 bits.
    if (!us || !thread || *thread > 0xFFFFFFFFu) {
        why = "no time and thread at its start";
        return false;
    }
    event.us = *us;
    event.thread = static_cast<std::uint32_t>(*thread);
    const std::string_view name = nextWord(rest);
    if (name.empty()) {
        why = "no event name";
        return false;
    }
    for (const char c : name) {
        if (!isKeyCharacter(c)) {
            why = "an event name with a character that is not a letter, digit or \"_\"";
            return false;
        }
    }
    event.name = name;
    for (std::string_view word = nextWord(rest); !word.empty(); word = nextWord(rest)) {
        // The first "=" ends the key and later ones belong to the value, since the log does not
        // escape them: "a=b=c" is key "a" with value "b=c". An empty value is an error because the
        // log writes "-" for one.
        const std::size_t equals = word.find('=');
        if (equals == 0 || equals == std::string_view::npos || equals + 1 == word.size()) {
            why = "a field that is not key=value: \"" + std::string(word.substr(0, 40)) + "\"";
            return false;
        }
        const std::string_view key = word.substr(0, equals);
        for (const char c : key) {
            if (!isKeyCharacter(c)) {
                why = "a field name with a character that is not a letter, digit or \"_\"";
                return false;
            }
        }
        // Key and value are copied, so the event does not depend on the parsed text staying alive.
        // Repeated keys are all kept, in line order.
        event.fields.emplace_back(std::string(key), std::string(word.substr(equals + 1)));
    }
    return true;
}

}  // namespace

// With a repeated key the first field wins. The pointer refers into `fields` and holds only while
// that vector is unchanged.
const std::string* LogEvent::raw(std::string_view key) const {
    for (const auto& [name, value] : fields)
        if (name == key) return &value;
    return nullptr;
}

std::optional<std::uint64_t> LogEvent::number(std::string_view key) const {
    const std::string* value = raw(key);
    if (value == nullptr) return std::nullopt;
    return parseNumber(*value);
}

std::optional<std::vector<std::uint8_t>> LogEvent::bytes(std::string_view key) const {
    const std::string* value = raw(key);
    if (value == nullptr) return std::nullopt;
    if (*value == "-") return std::vector<std::uint8_t>{};
    // Each byte takes two digits, so an odd length means a damaged value. "0aff" gives the bytes
    // 10 and 255.
    if (value->size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> result(value->size() / 2);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const int high = hexDigit((*value)[2 * i]);
        const int low = hexDigit((*value)[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        result[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return result;
}

std::optional<std::string> LogEvent::text(std::string_view key) const {
    const std::string* value = raw(key);
    if (value == nullptr) return std::nullopt;
    // Only an unescaped lone "-" means empty: the log writes a text that is itself "-" as "%2d",
    // which is decoded below.
    if (*value == "-") return std::string{};
    std::string result;
    result.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
        const char c = (*value)[i];
        if (c != '%') {
            result += c;
            continue;
        }
        // Both digits must exist before they are read. In "%41" the escape starts at 0 and 0 + 2
        // is still inside the size of 3; "%4" is refused.
        if (i + 2 >= value->size()) return std::nullopt;
        const int high = hexDigit((*value)[i + 1]);
        const int low = hexDigit((*value)[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        result += static_cast<char>(high << 4 | low);
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
    }
    return result;
}

bool parseSessionLog(std::string_view text, SessionLog& log, std::string& error) {
    // Earlier contents are dropped first. After a failure `log` still holds the events of the
    // lines before the bad one.
    log = {};
    std::size_t lineNumber = 0;
    bool header = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line end is parsed like the others.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The header must be the very first line: blank lines and "#" lines are skipped only after
        // it.
        if (!header) {
            std::string_view rest = line;
            const std::string_view magic = nextWord(rest);
            const auto version = parseNumber(nextWord(rest));
            if (magic != kLogHeader || !version || !nextWord(rest).empty()) {
                error = "line 1: not a session log (it begins with \"" + std::string(kLogHeader) +
                        " VERSION\")";
                return false;
            }
            // Compared at full 64-bit width, before the value is narrowed to int.
            if (*version != static_cast<std::uint64_t>(kLogFormatVersion)) {
                error = "line 1: a log of format " + std::to_string(*version) +
                        "; this library reads format " + std::to_string(kLogFormatVersion);
                return false;
            }
            log.version = static_cast<int>(*version);
            header = true;
            continue;
        }
        // Skipped lines were already counted, so reported line numbers match the file. A line of
        // blanks alone is not empty and fails in parseEvent.
        if (line.empty() || line.front() == '#') continue;
        LogEvent event;
        event.line = lineNumber;
        std::string why;
        if (!parseEvent(line, event, why)) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        }
        log.events.push_back(std::move(event));
    }
    // Reached without a header only when the text was empty, as any first line either sets
    // `header` or returns.
    if (!header) {
        error = "line 1: an empty file is not a session log";
        return false;
    }
    return true;
}

// When the file cannot be read, `log` is left as it was, because only parseSessionLog clears it.
// Both kinds of error get the path in front.
bool readSessionLog(const std::string& path, SessionLog& log, std::string& error) {
    std::string contents;
    const platform::FileProblem problem = platform::readRegularFile(path, kLargestLog, contents);
    if (problem != platform::FileProblem::None) {
        error = path + ": " + platform::describeFileProblem(problem, kLargestLog);
        return false;
    }
    if (!parseSessionLog(contents, log, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace rmspi::diagnostics
