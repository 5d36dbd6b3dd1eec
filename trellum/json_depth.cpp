/*
 * Walks the value with an explicit stack of value and level pairs, so that deep nesting costs heap
 * rather than call stack.
 */
#include "trellum/json_depth.h"

#include <utility>
#include <vector>

namespace trellum {

bool json_nested_deeper_than(const rapidjson::Value& root, std::size_t limit) {
    std::vector<std::pair<const rapidjson::Value*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        // The root is level 1: with a limit of 2, [[1]] gives true at its scalar, level 3.
        if (depth > limit) {
            return true;
        }
        if (value->IsArray()) {
            for (const auto& element : value->GetArray()) {
                pending.emplace_back(&element, depth + 1);
            }
        } else if (value->IsObject()) {
            for (const auto& member : value->GetObject()) {
                pending.emplace_back(&member.value, depth + 1);
            }
        }
    }
    return false;
}

}  // namespace trellum
