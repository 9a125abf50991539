#pragma once

#include "common/async/TimerInterface.h"

#include <functional>
#include <memory>

namespace Morvane::Dravik::CryptominingProtection::Providers {

// Makes a timer on the executor it is bound to; may make none.
using TimerFactory = std::function<std::unique_ptr<Async::TimerInterface>()>;

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
