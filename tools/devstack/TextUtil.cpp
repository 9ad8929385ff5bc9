/*
 * Small string and time helpers: whitespace trimming, ASCII case mapping, HTML and URL escaping, a
 * microsecond clock with two UTC text forms, and UUID checking. All of them work byte by byte, so
 * a multibyte UTF-8 character is handled as several separate bytes.
 */
#include "TextUtil.h"

#include <chrono>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace kestrova::devstack {

std::string trim(std::string_view text)
{
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    // An empty or all-blank view has no first non-blank character, so the result is an empty
    // string.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string toLower(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string toUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string urlEncode(std::string_view text)
{
    std::string out;
    char buf[4];
    // Each byte is taken as 0..255, so "%02X" always prints two hex digits: a space becomes "%20",
    // and UTF-8 "é" becomes "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

static std::string formatTimestamp(std::int64_t micros, char separator, const char* zone)
{
    // Splits the value into whole seconds and a microsecond remainder; 1500000 gives 1 second and
    // ".500000".
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    const long fraction = static_cast<long>(micros % 1000000);
    std::tm tm{};
    // gmtime_r fills the caller's tm, so concurrent callers share no static buffer.
    gmtime_r(&seconds, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d.%06ld%s", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction,
                  zone);
    return buf;
}

std::string isoTimestamp(std::int64_t micros)
{
    return formatTimestamp(micros, 'T', "Z");
}

std::string databaseTimestamp(std::int64_t micros)
{
    return formatTimestamp(micros, ' ', "+00:00");
}

std::string canonicalUuid(std::string_view text)
{
    if (text.size() != 36)
        return {};
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Positions 8, 13, 18 and 23 must be dashes, as in the 8-4-4-4-12 layout; every other
        // position must be a hex digit of either case.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return {};
    }
    // Upper-casing makes the lower-case and upper-case forms of one UUID come out equal.
    return toUpper(text);
}

} // namespace kestrova::devstack
