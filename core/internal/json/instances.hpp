#pragma once
// The JSON value types' member functions are compiled once, in
// instances.cpp, instead of in every source that uses them. This header is
// part of the precompiled header (cmake/velora.cmake); the targets that take
// it link velora_json_instances.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The object types of nlohmann::ordered_json and nlohmann::json (their
// object_t), spelled out as an explicit instantiation needs them.
#define VELORA_JSON_ORDERED_OBJECT                                                   \
  nlohmann::ordered_map<std::string, nlohmann::ordered_json, std::less<>,            \
                        std::allocator<std::pair<const std::string, nlohmann::ordered_json>>>
#define VELORA_JSON_SORTED_OBJECT                                                    \
  std::map<std::string, nlohmann::json, std::less<>,                                 \
           std::allocator<std::pair<const std::string, nlohmann::json>>>
static_assert(std::is_same_v<VELORA_JSON_ORDERED_OBJECT, nlohmann::ordered_json::object_t>);
static_assert(std::is_same_v<VELORA_JSON_SORTED_OBJECT, nlohmann::json::object_t>);
static_assert(std::is_same_v<std::vector<nlohmann::ordered_json>, nlohmann::ordered_json::array_t>);
static_assert(std::is_same_v<std::vector<nlohmann::json>, nlohmann::json::array_t>);

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::basic_json<>;
extern template struct VELORA_JSON_ORDERED_OBJECT;
extern template class VELORA_JSON_SORTED_OBJECT;
extern template class std::vector<nlohmann::ordered_json>;
extern template class std::vector<nlohmann::json>;
extern template class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;
extern template class nlohmann::detail::iter_impl<const nlohmann::json>;

// std::string as well: the standard library declares its members as
// instantiated in the library only up to C++17 (its instantiations lack the
// C++20 members), so under C++20 every source compiled them again (about a
// tenth of a handler source's code). They are compiled once in instances.cpp.
#if defined(__GLIBCXX__) && __cplusplus > 201703L
extern template class std::basic_string<char>;
#endif
