// The mover's pace: the pause after each move.
#ifndef SPOOLPACER_SPOOL_PACE_H_
#define SPOOLPACER_SPOOL_PACE_H_

#include <cstdint>

namespace spoolpacer {

// The pause after each move in milliseconds: 1000, unless the number of
// eligible records divided by 59000 exceeds 999, when it is that quotient.
std::int32_t paceMillis(std::int32_t eligibleCount);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_PACE_H_
