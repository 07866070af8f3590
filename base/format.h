#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace kelvora {

// One argument of strf. It keeps a view or a copy of the value; it lives only for the call.
class FmtArg {
public:
    enum class Kind { Str, Int, Uint, Float, Bool, Err, Dur, Nil };

    FmtArg(const char* s) : kind_(s ? Kind::Str : Kind::Nil), str_(s ? s : "") {}
    FmtArg(std::string_view s) : kind_(Kind::Str), str_(s) {}
    FmtArg(const std::string& s) : kind_(Kind::Str), str_(s) {}
    FmtArg(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}
    FmtArg(char c) : kind_(Kind::Int), i_(static_cast<unsigned char>(c)) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool> &&
                                            !std::is_same_v<I, char>,
                                        int> = 0>
    FmtArg(I v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
    template <class U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>,
                                        int> = 0>
    FmtArg(U v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
    FmtArg(double d) : kind_(Kind::Float), d_(d) {}
    FmtArg(float d) : kind_(Kind::Float), d_(d) {}
    FmtArg(const Error& e) : kind_(Kind::Err), str_(e.message) {}
    template <class Rep, class Period>
    FmtArg(std::chrono::duration<Rep, Period> d)
        : kind_(Kind::Dur), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
    FmtArg(std::nullptr_t) : kind_(Kind::Nil) {}

    Kind kind() const { return kind_; }
    std::string_view str() const { return str_; }
    int64_t i() const { return i_; }
    uint64_t u() const { return u_; }
    double d() const { return d_; }

private:
    Kind kind_;
    std::string_view str_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
};

// Go-style formatting: %s %d %v %q %w %x %.Nf %% and %[N]verb. A missing argument prints
// "%!d(MISSING)" and a verb that does not fit its argument prints "%!d(string=…)", as Go does;
// nothing here can read past the argument list.
std::string strfv(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string strf(std::string_view fmt, const A&... args) {
    return strfv(fmt, {FmtArg(args)...});
}

// An error whose text is built with strf; a "%w" argument that is an Error becomes the cause.
Error errorfv(std::string_view fmt, std::initializer_list<FmtArg> args, const Error* cause);

namespace detail {
template <class A>
const Error* asError(const A&) {
    return nullptr;
}
inline const Error* asError(const Error& e) { return &e; }
}  // namespace detail

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
    const Error* cause = nullptr;
    ((cause = (!cause && detail::asError(args)) ? detail::asError(args) : cause), ...);
    return errorfv(fmt, {FmtArg(args)...}, fmt.find("%w") != std::string_view::npos ? cause : nullptr);
}

}  // namespace kelvora
