#pragma once

// The readable name of a type, as trace domains use it: the demangled type name
// with every "class " and "struct " removed ("ipc_tools::RequestBroker").

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace common {

namespace details {

inline void erase_all(std::string& text, const std::string& word) {
    // Search again from the start after each erase: erasing can join two
    // halves into a new occurrence.
    for (auto pos = text.find(word); pos != std::string::npos; pos = text.find(word)) {
        text.erase(pos, word.size());
    }
}

inline std::string readable_type_name(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = demangled ? demangled.get() : mangled;
    erase_all(name, "class ");
    erase_all(name, "struct ");
    return name;
}

}  // namespace details

template <typename T>
class ClassName {
public:
    static std::string class_name() { return details::readable_type_name(typeid(T).name()); }
};

}  // namespace common
