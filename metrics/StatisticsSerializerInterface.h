#pragma once

// Reads the statistics document from its file once at start and writes it back when the
// statistics collector asks.

#include <memory>

#include "config/statistics/Statistics.h"
#include "config/xml/NamespaceMap.h"

namespace Morvane::Dravik::Tervalis::Metrics {

class StatisticsSerializerInterface {
public:
    virtual ~StatisticsSerializerInterface() = default;

    // The stored document, or null when there is none that loads.
    virtual std::unique_ptr<Statistics::Statistics> Load() = 0;
    // Replaces the file with the document; false when the file was left as it was.
    virtual bool Serialize(const Statistics::Statistics& document, const NamespaceMap& namespaces) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics
