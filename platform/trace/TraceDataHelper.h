#pragma once

// The data-helper calls over self-describing event records: the event information of a record
// (TraceEventInfo with its property records and names) and the bytes of one property, found by
// name (a top-level property, or with two descriptors a member of a top-level structure).
//
// Codes: 0; 122 when the buffer is too small (the size needed is written to *bufferSize by
// TdhGetEventInformation; TdhGetProperty needs at least TdhGetPropertySize's answer); 1168 when the
// record has no description or the property does not exist; 2 when the described bytes lie
// outside the record's user data; 87 for a missing argument or descriptor count other than 1 or 2.

#include "platform/trace/TraceTypes.h"

#include <cstdint>

namespace Morvane::Platform::Trace {

std::uint32_t TdhGetEventInformation(const EventRecord* record, std::uint32_t contextCount, const void* context,
                                     TraceEventInfo* buffer, std::uint32_t* bufferSize);

std::uint32_t TdhGetPropertySize(const EventRecord* record, std::uint32_t contextCount, const void* context,
                                 std::uint32_t descriptorCount, const PropertyDataDescriptor* descriptors,
                                 std::uint32_t* propertySize);

std::uint32_t TdhGetProperty(const EventRecord* record, std::uint32_t contextCount, const void* context,
                             std::uint32_t descriptorCount, const PropertyDataDescriptor* descriptors,
                             std::uint32_t bufferSize, std::uint8_t* buffer);

}  // namespace Morvane::Platform::Trace
