/*
 * Declares the wall clock that reads the system time through Boost.
 */
#pragma once

#include "common/time/PosixTimeInterface.h"

namespace Morvane::Dravik::Common {

class PosixTime final : public PosixTimeInterface {
public:
    boost::posix_time::time_duration Now(bool universal) const override;
};

}  // namespace Morvane::Dravik::Common
