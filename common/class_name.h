#pragma once

// The readable name of a type, as trace domains use it: the demangled type name
// with every "class " and "struct " removed ("ipc_tools::RequestBroker").

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace common {

// The demangled form of a mangled type name; the name itself when it does not
// demangle.
inline std::string demangled_name(const char* mangled) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                           std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

namespace details {

inline void erase_all(std::string& text, const std::string& word) {
    // Search again from the start after each erase: erasing can join two
    // halves into a new occurrence.
    for (auto pos = text.find(word); pos != std::string::npos; pos = text.find(word)) {
        text.erase(pos, word.size());
    }
}

inline std::string readable_type_name(const char* mangled) {
    std::string name = demangled_name(mangled);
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
