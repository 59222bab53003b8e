#include "store/store.hpp"

#include "pg/pg.hpp"

namespace velora::store {

namespace {

// Whether the error is a store that cannot answer: a failed write of the
// file store, or a database outage (pg::isOutage, nested errors included).
bool unavailable(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const WriteFailed&) {
    return true;
  } catch (const std::exception& x) {
    return pg::isOutage(x);
  } catch (...) {
  }
  return false;
}

}  // namespace

ErrorKind errorKind(const std::exception_ptr& e) noexcept {
  if (!e) return ErrorKind::None;
  try {
    std::rethrow_exception(e);
  } catch (const NotFound&) {
    return ErrorKind::NotFound;
  } catch (const AlreadyExists&) {
    return ErrorKind::AlreadyExists;
  } catch (...) {
  }
  try {
    return unavailable(e) ? ErrorKind::Unavailable : ErrorKind::Other;
  } catch (...) {
    return ErrorKind::Other;
  }
}

std::optional<std::string> stillNamed(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const StillNamed& s) {
    return std::string(s.what());
  } catch (...) {
  }
  return std::nullopt;
}

Store::CountedNode Store::GetNodeCounted(const std::string& tenantID, const std::string& id) {
  CountedNode out;
  out.node = tenantID.empty() ? GetNodeByID(id) : GetNode(tenantID, id);
  return out;
}

}  // namespace velora::store
