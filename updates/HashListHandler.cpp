/*
 * Keeps a pointer to the current hash list and searches it linearly by hexadecimal text; an update
 * replaces the whole pointer.
 */
#include "updates/HashListHandler.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>

namespace Morvane::Dravik::Tervalis {

bool HashListHandler::Contains(const Common::CryptoHash<160, Common::HeapHashStorage>& hash) const
{
    if (!hash.HasValue()) {
        return false;
    }
    // The text is built before locking, so the lock covers only the search.
    std::ostringstream text;
    Common::WriteHashHex(text, hash);
    const std::string wanted = text.str();

    std::shared_lock lock(mutex_);
    if (!list_) {
        return false;
    }
    return std::any_of(list_->Hash.begin(), list_->Hash.end(),
                       [&wanted](const std::string& listed) { return boost::algorithm::iequals(listed, wanted); });
}

void HashListHandler::Update(std::shared_ptr<Cfg::HashFilteringList> previous,
                             std::shared_ptr<Cfg::HashFilteringList> current)
{
    {
        std::unique_lock lock(mutex_);
        list_ = std::move(current);
    }
    // Released after the lock, so that if this is the last reference, readers do not wait while
    // the old list is destroyed.
    previous.reset();
}

}  // namespace Morvane::Dravik::Tervalis
