/*
 * Creates statistics events from XML elements and holds the one compiled copy of the event
 * family's templates, which the header declares extern.
 */
#include "config/statistics/Event.h"

namespace Morvane::Dravik::Tervalis::Statistics {

std::unique_ptr<Event> Event::Create(const XmlDomDocument&, const XmlDomElement& element)
{
    // A class missing from this list could not be created from its xsi:type, so a new event kind
    // must be added here.
    return CreateFromXsiType<Event, Event, EventList, EventRecovery, EventSelfDefense, EventSettings,
                             EventSuspectedCryptominer, EventSuspiciousConnection, EventSuspiciousProcess>(element);
}

}  // namespace Morvane::Dravik::Tervalis::Statistics

namespace Morvane::Dravik {
// Each extern declaration in the header needs its matching instantiation here, or code using that
// class may fail to link.
template class FamilyRoot<Tervalis::Statistics::Event, Tervalis::Statistics::EventVisitor>;
template class FamilyClass<Tervalis::Statistics::EventList, Tervalis::Statistics::Event>;
template class FamilyClass<Tervalis::Statistics::EventRecovery, Tervalis::Statistics::Event>;
template class FamilyClass<Tervalis::Statistics::EventSelfDefense, Tervalis::Statistics::Event>;
template class FamilyClass<Tervalis::Statistics::EventSettings, Tervalis::Statistics::Event>;
template class FamilyClass<Tervalis::Statistics::EventSuspectedCryptominer, Tervalis::Statistics::Event>;
template class FamilyClass<Tervalis::Statistics::EventSuspiciousProcess, Tervalis::Statistics::Event>;
template class FamilyClass<Tervalis::Statistics::EventSuspiciousConnection, Tervalis::Statistics::Event>;
}  // namespace Morvane::Dravik
