#include "store/store.hpp"

namespace velora::store {

ErrorKind errorKind(const std::exception_ptr& e) noexcept {
  if (!e) return ErrorKind::None;
  try {
    std::rethrow_exception(e);
  } catch (const NotFound&) {
    return ErrorKind::NotFound;
  } catch (const AlreadyExists&) {
    return ErrorKind::AlreadyExists;
  } catch (...) {
    return ErrorKind::Other;
  }
}

Store::CountedNode Store::GetNodeCounted(const std::string& tenantID, const std::string& id) {
  CountedNode out;
  out.node = tenantID.empty() ? GetNodeByID(id) : GetNode(tenantID, id);
  return out;
}

}  // namespace velora::store
