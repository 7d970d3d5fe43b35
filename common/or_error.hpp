#pragma once
#include <string>
#include <utility>
#include <variant>

namespace zembu {

// The one shape of a result that may fail: the value, or the text that says
// why there is none. (A step that yields nothing fails with an error text
// alone, empty when it worked.)
template <class T>
using OrError = std::variant<T, std::string>;

// Index-based, so that it also works for OrError<std::string>.
template <class T>
OrError<T> failure(std::string why) {
    return OrError<T>(std::in_place_index<1>, std::move(why));
}
template <class T>
OrError<T> success(T value) {
    return OrError<T>(std::in_place_index<0>, std::move(value));
}
template <class T>
bool failed(const OrError<T>& result) {
    return result.index() == 1;
}
template <class T>
const std::string& errorOf(const OrError<T>& result) {
    return std::get<1>(result);
}

}  // namespace zembu
