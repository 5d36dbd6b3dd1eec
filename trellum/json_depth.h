#pragma once

// How deep a JSON value from a server nests, found without recursion: such a
// value is parsed iteratively, but RapidJSON's writer recurses once per level.

#include <rapidjson/document.h>

#include <cstddef>

namespace trellum {

// JSON from a server is parsed without recursion, so any nesting parses;
// writing a value back out recurses once per level, so values nested deeper
// than this are not written.
constexpr std::size_t MAX_JSON_WRITE_DEPTH = 512;

// Whether the value nests deeper than `limit` levels (a scalar is one level).
bool json_nested_deeper_than(const rapidjson::Value& root, std::size_t limit);

}  // namespace trellum
