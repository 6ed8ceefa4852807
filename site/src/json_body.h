// Request bodies of the site's JSON calls: bounded in size and depth before any tree is built.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

namespace kq::site {

// Every call but an upload chunk fits in this: the longest is a name of 255 code points, each
// written as a \u escape pair (12 bytes), with its few other fields.
inline constexpr std::size_t max_json_body = 16 * 1024;
inline constexpr int max_json_depth = 64;

enum class JsonBodyProblem { too_large, too_deep, not_json };

// The body's value, or why it was refused; a body refused for its size or depth is never parsed
// into a tree.
std::variant<nlohmann::ordered_json, JsonBodyProblem> read_json_body(std::string_view body);

}  // namespace kq::site
