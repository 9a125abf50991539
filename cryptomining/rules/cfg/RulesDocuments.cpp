// The rules documents are header-only: the rules updater loads, saves and applies them
// through tervalis_cryptomining_interface, without this library. Compiling the headers here
// keeps each of them self-contained.

#include "contracts/cryptomining/rules/cfg/Condition.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRulesUpdate.h"

#include <type_traits>

namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg {

static_assert(std::is_copy_constructible_v<CryptominerRules> && std::is_copy_assignable_v<CryptominerRules>,
              "a rules document copies deeply");
static_assert(std::is_copy_constructible_v<CryptominerRulesUpdate>, "an update copies deeply");

}  // namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg
