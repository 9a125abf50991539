#include "config/statistics/Event.h"

namespace Morvane::Dravik::Tervalis::Statistics {

std::unique_ptr<Event> Event::Create(const XmlDomDocument&, const XmlDomElement& element)
{
    return CreateFromXsiType<Event, Event, EventList, EventRecovery, EventSelfDefense, EventSettings,
                             EventSuspectedCryptominer, EventSuspiciousConnection, EventSuspiciousProcess>(element);
}

}  // namespace Morvane::Dravik::Tervalis::Statistics
