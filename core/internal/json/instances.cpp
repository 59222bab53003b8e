/*
 * Supplies the definitions behind the header's extern templates; dropping one here can leave other
 * sources with undefined symbols at link time.
 */
#include "json/instances.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::basic_json<>;
template struct VELORA_JSON_ORDERED_OBJECT;
template class VELORA_JSON_SORTED_OBJECT;
template class std::vector<nlohmann::ordered_json>;
template class std::vector<nlohmann::json>;
template class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;
template class nlohmann::detail::iter_impl<const nlohmann::json>;

#if defined(__GLIBCXX__) && __cplusplus > 201703L
// Keep this guard identical to the one around its extern declaration.
template class std::basic_string<char>;
#endif
