#pragma once
// The free JSON value: tool arguments, schemas, metadata, request bodies.
// nlohmann's default object is a std::map, so members always stand in
// ascending byte order of their keys, whatever order they were built in.
#include <nlohmann/json.hpp>

namespace zuv {

using Value = nlohmann::json;

}  // namespace zuv
