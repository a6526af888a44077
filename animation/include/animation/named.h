// A setting's values by the names users give them, with what each does:
// the tables every surface reads its names, help texts and parsing from.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondel {

// One value of a setting by the name users give it, and what it does.
template <typename T>
struct Named {
    std::string_view Name;
    T Value;
    std::string_view Blurb;
};

// The value of that name, if there is one.
template <typename T>
std::optional<T> FindNamed(std::span<const Named<T>> names, std::string_view name) {
    for (const Named<T>& n : names)
        if (n.Name == name) return n.Value;
    return std::nullopt;
}

// The name of that value.
template <typename T>
std::string_view NameOf(std::span<const Named<T>> names, const T& value) {
    for (const Named<T>& n : names)
        if (n.Value == value) return n.Name;
    return {};
}

// The names for a message: "auto, design or steady".
template <typename T>
std::string NameList(std::span<const Named<T>> names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i].Name;
    }
    return text;
}

}  // namespace ondel
