/*
 * Joins a refusal's reason code and its witness into one line.
 */
#include "vossik/package/store_refusal.hpp"

namespace vossik::package {

std::string StoreRefusal::text() const { return reason + ": " + witness; }

}  // namespace vossik::package
