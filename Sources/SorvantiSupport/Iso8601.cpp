/*
 * Converts between Unix seconds and fixed-width UTC text, going through a count of days since 1970
 * and a second of the day. formatWall floors and checks a floating-point instant, then hands it to
 * format, which splits it and pads the fields. parse goes the other way and refuses bad shape,
 * digits and ranges before it does arithmetic. Bad input makes the formatters throw, while parse
 * returns nullopt.
 */
#include "SorvantiSupport/Iso8601.h"

#include <cmath>

namespace sorvanti::iso8601 {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so that a leap day comes last: 2024-02-29 belongs to year 2023
    // here.
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero; taking off 399 first makes it a floor, so year -1 falls in
    // era -1 as year 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // The fraction gives the days before a month counted from March: April (1) gives 31, May (2)
    // gives 61.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days so that 365 divides evenly. The last term holds day 146096 in year
    // 399, where 146000 / 365 would give 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverse of the month formula above: day 31 gives (155 + 2) / 153 = 1, April, and then day 31
    // - 31 + 1 = 1.
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr std::int64_t kFirstSecond = daysFromCivil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLastSecond = daysFromCivil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(civilFromDays(0).year == 1970 && civilFromDays(0).month == 1 && civilFromDays(0).day == 1);

constexpr bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

void appendDigits(std::string& text, std::int64_t value, int width) {
    std::string digits(static_cast<std::size_t>(width), '0');
    // Fills from the right, so 7 at width 2 gives "07". The value must not be negative and must
    // fit the width.
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    text += digits;
}

// The number in text[offset, offset + width) when it is all ASCII digits.
std::optional<unsigned> readDigits(std::string_view text, std::size_t offset, std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = offset; i < offset + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

}  // namespace

std::string format(std::int64_t unixSeconds) {
    if (unixSeconds < kFirstSecond || unixSeconds > kLastSecond) throw Iso8601Error(Iso8601Error::Case::outOfRange);
    // Floor division keeps instants before 1970 on the right day.
    std::int64_t days = unixSeconds / kSecondsPerDay;
    std::int64_t secondOfDay = unixSeconds % kSecondsPerDay;
    // For -1 the remainder is -1 on day 0, which becomes second 86399 of day -1.
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civilFromDays(days);
    std::string text;
    text.reserve(20);
    appendDigits(text, date.year, 4);
    text += '-';
    appendDigits(text, date.month, 2);
    text += '-';
    appendDigits(text, date.day, 2);
    text += 'T';
    appendDigits(text, secondOfDay / 3600, 2);
    text += ':';
    appendDigits(text, secondOfDay / 60 % 60, 2);
    text += ':';
    appendDigits(text, secondOfDay % 60, 2);
    text += 'Z';
    return text;
}

std::string formatWall(WallInstant instant) {
    // Floored before the range check, so a fraction inside the last second of 9999 still passes.
    const double seconds = std::floor(instant);
    // Both bounds are exact doubles, so the comparison decides before any conversion.
    if (!std::isfinite(seconds) || seconds < static_cast<double>(kFirstSecond) || seconds > static_cast<double>(kLastSecond)) {
        throw Iso8601Error(Iso8601Error::Case::outOfRange);
    }
    return format(static_cast<std::int64_t>(seconds));
}

std::optional<std::int64_t> parse(std::string_view text) {
    // The length is tested first because the indexing here and in readDigits is unchecked.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto year = readDigits(text, 0, 4);
    const auto month = readDigits(text, 5, 2);
    const auto day = readDigits(text, 8, 2);
    const auto hour = readDigits(text, 11, 2);
    const auto minute = readDigits(text, 14, 2);
    const auto second = readDigits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The month is tested before daysInMonth uses it as an index.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return daysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace sorvanti::iso8601
