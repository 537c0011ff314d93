#pragma once
// framework::LogFormat: the format of one log line, as Syslog::log takes it. It is made
// implicitly, at the call, from the literal the caller writes, and carries:
// - the printf text, checked when the program is compiled against the types of the
//   arguments that follow it: a conversion that does not fit its argument, or a count that
//   differs, stops the build with an error that names the fault;
// - the line's kind: the place in the source that logs it (file, line and column) as one
//   non-zero number, by which the logger bounds the rate of each kind of line
//   (common/log_rate). One text logged at two places is two kinds.
// The constructor is consteval, so the text is always a constant (a literal or a constexpr
// array), never one chosen at run time.
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <type_traits>

namespace framework {

// Why a format does not fit its arguments.
enum class LogFormatFault {
    none,
    unknown_conversion,     // not one of d i o u x X c s p f F e E g G a A m %, or %n
    argument_mismatch,      // a conversion (or a '*') whose argument has another type
    too_many_conversions,   // more than the arguments, but for one last "%s" (see below)
    too_few_conversions,    // arguments that no conversion takes
    not_scalar,             // an argument that is neither a scalar nor a C string
};

namespace log_format_check {

// What an argument is to printf once the logger has passed it on (an enumeration as its
// integer, a float as a double) and the default promotions have applied.
enum class Arg { int4, int8, floating, long_floating, text, pointer, null, other };

template <typename T>
constexpr Arg arg_of() noexcept {
    if constexpr (std::is_enum_v<T>) {
        return arg_of<std::underlying_type_t<T>>();
    } else if constexpr (std::is_integral_v<T>) {
        return sizeof(T) <= 4 ? Arg::int4 : Arg::int8;
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        return Arg::floating;
    } else if constexpr (std::is_same_v<T, long double>) {
        return Arg::long_floating;
    } else if constexpr (std::is_null_pointer_v<T>) {
        return Arg::null;
    } else if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
        return std::is_same_v<Pointee, char> || std::is_same_v<Pointee, signed char> ||
                       std::is_same_v<Pointee, unsigned char>
                   ? Arg::text
                   : Arg::pointer;
    } else {
        return Arg::other;
    }
}

constexpr Arg int_of_size(std::size_t size) noexcept { return size <= 4 ? Arg::int4 : Arg::int8; }

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The conversions that take an argument (%n, which writes, is not among them).
constexpr bool is_conversion(char c) noexcept {
    for (const char* k = "diouxXcspfFeEgGaA"; *k != '\0'; ++k)
        if (*k == c) return true;
    return false;
}

// Whether an argument `got` fits the conversion `conversion` with the length modifier
// `length` ('H' for hh, 'L' for ll and L, 0 for none). Signedness is not checked: printf
// reads an int and an unsigned int alike.
constexpr bool fits(char conversion, char length, Arg got) noexcept {
    switch (conversion) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
            switch (length) {
                case 0: case 'h': case 'H': return got == Arg::int4;
                case 'l': return got == int_of_size(sizeof(long));
                case 'L': return got == int_of_size(sizeof(long long));
                case 'j': return got == int_of_size(sizeof(std::intmax_t));
                case 'z': return got == int_of_size(sizeof(std::size_t));
                case 't': return got == int_of_size(sizeof(std::ptrdiff_t));
                default: return false;
            }
        case 'c':
            return (length == 0 || length == 'l') && got == Arg::int4;
        case 's':  // a null pointer prints "(null)"
            return length == 0 && (got == Arg::text || got == Arg::null);
        case 'p':
            return length == 0 && (got == Arg::pointer || got == Arg::text || got == Arg::null);
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            if (length == 0 || length == 'l') return got == Arg::floating;
            return length == 'L' && got == Arg::long_floating;
        default:
            return false;
    }
}

// The fault of `text` for arguments `args` (count `count`), or none. The logger passes a
// null pointer after the arguments, so one conversion more than arguments prints "(null)"
// rather than reading what was never passed: that one is allowed when it is the last and a
// plain "%s".
constexpr LogFormatFault fault_of(const char* text, const Arg* args, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i)
        if (args[i] == Arg::other) return LogFormatFault::not_scalar;
    std::size_t next = 0;  // the argument the next conversion takes
    bool null_tail = false;  // the allowed "%s" past the arguments was seen
    // Takes one argument, which must fit `conversion`; a '*' takes an int.
    const auto take = [&](char conversion, char length, bool plain) {
        if (null_tail) return LogFormatFault::too_many_conversions;
        if (next == count) {
            if (conversion == 's' && length == 0 && plain) {
                null_tail = true;
                return LogFormatFault::none;
            }
            return LogFormatFault::too_many_conversions;
        }
        return fits(conversion, length, args[next++]) ? LogFormatFault::none : LogFormatFault::argument_mismatch;
    };
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        bool plain = true;  // no '*': a conversion that takes exactly one argument
        // A width or a precision: digits, or a '*' that takes an int.
        const auto number = [&] {
            if (*p != '*') {
                while (is_digit(*p)) ++p;
                return LogFormatFault::none;
            }
            plain = false;
            ++p;
            return take('d', 0, true);
        };
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'' || *p == 'I') ++p;
        if (const LogFormatFault f = number(); f != LogFormatFault::none) return f;
        if (*p == '.') {
            ++p;
            if (const LogFormatFault f = number(); f != LogFormatFault::none) return f;
        }
        char length = 0;
        if (*p == 'h') {
            length = p[1] == 'h' ? 'H' : 'h';
            p += p[1] == 'h' ? 2 : 1;
        } else if (*p == 'l') {
            length = p[1] == 'l' ? 'L' : 'l';
            p += p[1] == 'l' ? 2 : 1;
        } else if (*p == 'L' || *p == 'q') {
            length = 'L';
            ++p;
        } else if (*p == 'j' || *p == 'z' || *p == 'Z' || *p == 't') {
            length = *p == 'Z' ? 'z' : *p;
            ++p;
        }
        const char conversion = *p;
        if (conversion == 'm' && length == 0) continue;  // glibc: strerror(errno), no argument
        if (!is_conversion(conversion)) return LogFormatFault::unknown_conversion;
        if (const LogFormatFault f = take(conversion, length, plain); f != LogFormatFault::none) return f;
    }
    return next < count ? LogFormatFault::too_few_conversions : LogFormatFault::none;
}

// Declared and never defined: a consteval constructor that calls one stops the build, and
// the compiler's error names it.
void the_log_format_has_an_unknown_conversion();
void a_log_format_conversion_does_not_fit_its_argument();
void the_log_format_has_more_conversions_than_arguments();
void the_log_format_has_fewer_conversions_than_arguments();
void a_log_argument_is_neither_a_scalar_nor_a_c_string();

}  // namespace log_format_check

// The fault of `text` for arguments of the types Args as the caller writes them.
template <typename... Args>
constexpr LogFormatFault log_format_fault(const char* text) noexcept {
    constexpr log_format_check::Arg args[sizeof...(Args) + 1] = {log_format_check::arg_of<std::decay_t<Args>>()...,
                                                                 log_format_check::Arg::other};
    return log_format_check::fault_of(text, args, sizeof...(Args));
}

template <typename... Args>
class BasicLogFormat {
public:
    // Implicit: callers write the literal where the format goes.
    consteval BasicLogFormat(const char* text, std::source_location where = std::source_location::current())
        : text_(text), kind_(kind_of(where)) {
        namespace check = log_format_check;
        switch (log_format_fault<Args...>(text)) {
            case LogFormatFault::none: break;
            case LogFormatFault::unknown_conversion: check::the_log_format_has_an_unknown_conversion(); break;
            case LogFormatFault::argument_mismatch: check::a_log_format_conversion_does_not_fit_its_argument(); break;
            case LogFormatFault::too_many_conversions: check::the_log_format_has_more_conversions_than_arguments(); break;
            case LogFormatFault::too_few_conversions: check::the_log_format_has_fewer_conversions_than_arguments(); break;
            case LogFormatFault::not_scalar: check::a_log_argument_is_neither_a_scalar_nor_a_c_string(); break;
        }
    }

    constexpr const char* text() const noexcept { return text_; }
    // The place that logs the line, never 0.
    constexpr std::uint64_t kind() const noexcept { return kind_; }

private:
    // FNV-1a over the file name, the line and the column.
    static consteval std::uint64_t kind_of(const std::source_location& where) {
        std::uint64_t hash = 14695981039346656037ull;
        const auto mix = [&hash](std::uint64_t byte) {
            hash ^= byte;
            hash *= 1099511628211ull;
        };
        const auto mix_number = [&mix](std::uint32_t n) {
            for (int shift = 0; shift < 32; shift += 8) mix((n >> shift) & 0xffu);
        };
        for (const char* p = where.file_name(); *p != '\0'; ++p) mix(static_cast<unsigned char>(*p));
        mix_number(where.line());
        mix_number(where.column());
        return hash == 0 ? 1 : hash;
    }

    const char* text_;
    std::uint64_t kind_;
};

// The format of a line whose arguments have the types Args; they are deduced from the
// arguments only, so the format converts from the literal.
template <typename... Args>
using LogFormat = BasicLogFormat<std::type_identity_t<Args>...>;

}  // namespace framework
