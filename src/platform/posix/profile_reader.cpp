// Private-profile (ini) integer reader: the value of one key in one section of a settings file.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace rmspi::platform {

namespace {

// Longer lines are kept only up to this length: a settings line is a few dozen characters,
// and a damaged or hostile file must not make the reader hold it whole.
constexpr std::size_t kMaxLineLength = 4096;
constexpr std::size_t kMaxProfileString = 1023;
// A settings file is a few hundred bytes; a larger one is not read at all (its keys keep
// their defaults), so that a huge or endless file cannot hold the host up.
constexpr off_t kMaxSettingsFileBytes = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// The value as the profile functions hand it out: one pair of matching quotes around it is
// dropped.
std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// The leading decimal number of `value` with an optional sign, saturated to 64 bits;
// nothing when the value does not start with one.
std::optional<std::int64_t> leadingInteger(std::string_view value) {
    value = trim(value);
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    // Accumulate toward the sign's side so that the most negative value is reachable.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        const int digit = c - '0';
        if (negative) {
            result = (result < (kMin + digit) / 10) ? kMin : result * 10 - digit;
        } else {
            result = (result > (kMax - digit) / 10) ? kMax : result * 10 + digit;
        }
    }
    return result;
}

// Walks the lines of a file and looks for the first key of the first matching section.
class ProfileSearch {
public:
    ProfileSearch(std::string_view section, std::string_view key) : section_(section), key_(key) {}

    // Feeds one line (without its line end). Returns true when the search is over.
    bool line(std::string_view text) {
        text = trim(text);
        if (text.empty() || text.front() == ';') return false;
        if (text.front() == '[') {
            const auto close = text.rfind(']');
            if (close == std::string_view::npos) return false;
            // Only the first section of a name counts: once it ends, the key is not there.
            if (inSection_) return true;
            inSection_ = equalsIgnoringCase(trim(text.substr(1, close - 1)), section_);
            return false;
        }
        if (!inSection_) return false;
        const auto equals = text.find('=');
        const std::string_view name = trim(text.substr(0, equals));
        if (!equalsIgnoringCase(name, key_)) return false;
        // A key without "=" is present with an empty value.
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : text.substr(equals + 1);
        found_ = std::string(unquote(trim(value)));
        return true;
    }

    const std::optional<std::string>& found() const { return found_; }

private:
    std::string_view section_;
    std::string_view key_;
    bool inSection_ = false;
    std::optional<std::string> found_;
};

// Feeds the lines of the file at `path` to `search` until it is done. Lines end in "\n",
// "\r\n" or a lone "\r". False when the file cannot be read.
bool scanLines(const std::string& path, ProfileSearch& search) {
    // O_NONBLOCK: a FIFO in the file's place must not block the host; only a regular file of
    // a bounded size is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > kMaxSettingsFileBytes) {
        close(fd);
        return false;
    }
    std::string line;
    char chunk[4096];
    bool done = false;
    bool first = true;
    off_t total = 0;
    for (;;) {
        if (total > kMaxSettingsFileBytes) break;  // grew while read: what came is enough
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += got;
        std::string_view data(chunk, static_cast<std::size_t>(got));
        // A UTF-8 byte-order mark is not part of the first line.
        if (first && data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
        first = false;
        for (char c : data) {
            if (c == '\n' || c == '\r') {
                if (search.line(line)) {
                    done = true;
                    break;
                }
                line.clear();
            } else if (line.size() < kMaxLineLength) {
                line.push_back(c);
            }
        }
        if (done) break;
    }
    if (!done) search.line(line);  // the last line may have no line end
    close(fd);
    return true;
}

}  // namespace

std::int64_t readProfileInt(const std::string& section, const std::string& key,
                            std::int64_t defaultValue, const std::string& path) {
    ProfileSearch search(section, key);
    if (!scanLines(path, search) || !search.found()) return defaultValue;
    return leadingInteger(*search.found()).value_or(defaultValue);
}

std::string readProfileString(const std::string& section, const std::string& key,
                              const std::string& defaultValue, const std::string& path) {
    ProfileSearch search(section, key);
    if (!scanLines(path, search) || !search.found()) return defaultValue;
    return search.found()->substr(0, kMaxProfileString);
}

}  // namespace rmspi::platform
