#pragma once

// The statistics file: "statistics.xml" in the data folder's "Statistics" folder, named by its
// Windows-form path and mapped to the native file at every use.
//
//   StatisticsSerializer serializer(L"C:\\ProgramData\\Tervalis\\Statistics\\statistics.xml");
//   auto document = serializer.Load();     // null on the first start
//   serializer.Serialize(*document, StatisticsNamespaces());
//
// A save writes a temporary file beside the old one and renames it over it, so a failed save
// leaves the previous file whole. A file that exists but does not load is kept under the name
// "statistics.xml.unreadable-<UTC time>" before the collector starts a new document.

#include <string>

#include "metrics/StatisticsSerializerInterface.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

class StatisticsSerializer final : public StatisticsSerializerInterface {
public:
    explicit StatisticsSerializer(std::wstring path);

    std::unique_ptr<Statistics::Statistics> Load() override;
    bool Serialize(const Statistics::Statistics& document, const NamespaceMap& namespaces) override;

private:
    std::wstring path_;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
