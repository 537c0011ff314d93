// A log line's format: checked against its arguments when the program is compiled, and
// naming the place that logs the line, which is its kind for the rate bound.
#include "common/log_format.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using framework::LogFormat;
using framework::log_format_fault;
using Fault = framework::LogFormatFault;

// A scoped enum does not convert to int implicitly; its underlying type is int by default, and %d
// is expected to accept it as that integer.
enum class Status { ok = 200 };
// The underlying type is unsigned char, which a variadic call promotes to int, so %d fits it.
enum Small : unsigned char { small_one = 1 };

// Checked here through log_format_fault, which the consteval constructor calls: a format
// with a fault does not compile at all.
TEST(LogFormat, FaultsOfFormatsForTheirArguments) {
    // got is what log_format_fault reports for the format and the argument types; want is the
    // fault expected.
    struct Case {
        const char* what;
        Fault got;
        Fault want;
    };
    // Argument width counts but signedness does not: unsigned passes %d, while long fails it and
    // size_t fails %u. One surplus %s is allowed when it is last, even with no arguments at all. A
    // surplus %d, %.*s or second %s is too_many_conversions, while a %s met by a non-text argument
    // is argument_mismatch before the count matters. More arguments than conversions is
    // too_few_conversions. %n and a lone trailing % are unknown_conversion.
    const Case cases[] = {
        {"no conversion", log_format_fault<>("plain"), Fault::none},
        {"%% takes none", log_format_fault<>("100%% done"), Fault::none},
        {"%m takes none", log_format_fault<>("failed: %m"), Fault::none},
        {"text", log_format_fault<const char*>("%s"), Fault::none},
        {"char array", log_format_fault<char[4]>("%s"), Fault::none},
        {"null text", log_format_fault<std::nullptr_t>("%s"), Fault::none},
        {"int", log_format_fault<int>("%d"), Fault::none},
        {"unsigned as %d", log_format_fault<unsigned>("%d"), Fault::none},
        {"short promoted", log_format_fault<unsigned short>("%u"), Fault::none},
        {"char as %c", log_format_fault<char>("%c"), Fault::none},
        {"bool promoted", log_format_fault<bool>("%d"), Fault::none},
        {"enum as its integer", log_format_fault<Status>("%d"), Fault::none},
        {"small enum promoted", log_format_fault<Small>("%d"), Fault::none},
        {"long", log_format_fault<long>("%ld"), Fault::none},
        {"unsigned long long", log_format_fault<unsigned long long>("%llu"), Fault::none},
        {"size_t", log_format_fault<std::size_t>("%zu"), Fault::none},
        {"float as double", log_format_fault<float>("%.1f"), Fault::none},
        {"double", log_format_fault<double>("%g"), Fault::none},
        {"long double", log_format_fault<long double>("%Lf"), Fault::none},
        {"pointer", log_format_fault<const void*>("%p"), Fault::none},
        {"precision from an int", log_format_fault<int, const char*>("%.*s"), Fault::none},
        {"width and flags", log_format_fault<int, int>("%-*d"), Fault::none},
        {"several", log_format_fault<const char*, int, double>("%s: %5d %.3f"), Fault::none},
        {"one last %s too many", log_format_fault<const char*>("%s: %s"), Fault::none},
        {"a %s too many alone", log_format_fault<>("%s"), Fault::none},

        {"long as %d", log_format_fault<long>("%d"), Fault::argument_mismatch},
        {"int as %ld", log_format_fault<int>("%ld"), Fault::argument_mismatch},
        {"size_t as %u", log_format_fault<std::size_t>("%u"), Fault::argument_mismatch},
        {"int as %s", log_format_fault<int>("%s"), Fault::argument_mismatch},
        {"text as %d", log_format_fault<const char*>("%d"), Fault::argument_mismatch},
        {"double as %d", log_format_fault<double>("%d"), Fault::argument_mismatch},
        {"int as %f", log_format_fault<int>("%f"), Fault::argument_mismatch},
        {"pointer as %s", log_format_fault<const void*>("%s"), Fault::argument_mismatch},
        {"precision from a long", log_format_fault<long, const char*>("%.*s"), Fault::argument_mismatch},
        {"wide text", log_format_fault<const char*>("%ls"), Fault::argument_mismatch},

        {"a %d too many", log_format_fault<>("%d"), Fault::too_many_conversions},
        {"a %s too many, not last", log_format_fault<int>("%s %d"), Fault::argument_mismatch},
        {"two too many", log_format_fault<const char*>("%s %s %s"), Fault::too_many_conversions},
        {"a %.*s too many", log_format_fault<>("%.*s"), Fault::too_many_conversions},
        {"an argument too many", log_format_fault<int, int>("%d"), Fault::too_few_conversions},
        {"arguments, no conversion", log_format_fault<int>("plain"), Fault::too_few_conversions},

        {"%n", log_format_fault<int*>("%n"), Fault::unknown_conversion},
        {"unknown letter", log_format_fault<int>("%y"), Fault::unknown_conversion},
        {"a lone % at the end", log_format_fault<>("100%"), Fault::unknown_conversion},
        {"not a scalar", log_format_fault<std::string>("%s"), Fault::not_scalar},
    };
    // The case's label names the one that failed.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// One construction site, so every call returns the same kind.
std::uint64_t kind_at_one_place() { return LogFormat<>("same text").kind(); }

TEST(LogFormat, TheKindIsThePlaceThatLogs) {
    // One place, called twice, is one kind.
    EXPECT_EQ(kind_at_one_place(), kind_at_one_place());
    // The same text at two places, even on one line, is two.
    const std::uint64_t a = LogFormat<>("same text").kind(), b = LogFormat<>("same text").kind();
    // a and b come from two constructions on one line, so the kind differs even within a line.
    EXPECT_NE(a, b);
    // The same text as in kind_at_one_place but from another site gives another kind.
    EXPECT_NE(a, kind_at_one_place());
    EXPECT_NE(a, 0u);
    // text() gives back the format string unchanged.
    EXPECT_STREQ(LogFormat<int>("%d items").text(), "%d items");
}

}  // namespace
