// Outcome<T>: a value, or the reason text why there is none. The shared parsers and decoders
// return it so that each caller builds the AppError its context needs (an internal error from
// `from_json_error`, an invalid_input with its own sentence, ...), with the reason as detail.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"

namespace velor::common {

// The failing side of an Outcome, so that `return Failure{"..."};` reads plainly.
struct Failure {
    std::string reason;
};

template <class T> class [[nodiscard]] Outcome {
public:
    Outcome(const T& value) : v_(std::in_place_index<0>, value) {}
    Outcome(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure.reason)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& reason() const { return std::get<1>(v_); }

    // The value, or the AppError that `make_error(reason)` builds.
    template <class MakeError> Result<T> or_error(MakeError&& make_error) && {
        if (ok())
            return Result<T>(std::move(*this).value());
        return Result<T>(make_error(std::string(reason())));
    }

private:
    std::variant<T, std::string> v_;
};

} // namespace velor::common
