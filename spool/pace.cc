/*
 * Computes the pause by truncating division; it first exceeds 1000 at 59,059,000.
 */
#include "spool/pace.h"

namespace spoolpacer {

std::int32_t paceMillis(std::int32_t eligibleCount) {
  const std::int32_t quotient = eligibleCount / 59000;
  return quotient <= 999 ? 1000 : quotient;
}

}  // namespace spoolpacer
