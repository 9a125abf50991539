#pragma once

// The analytics database: "analytics.json" in the data folder's "Statistics" folder, named by
// its Windows-form path and mapped to the native file at every use.
//
//   JsonDatabase database(L"C:\\ProgramData\\Tervalis\\Statistics\\analytics.json");
//   database.Write(event);                 // the file: a tab-indented array of every event
//   Upload(database.GetData());
//   database.Clear();                      // and the file is gone
//
// The file is rewritten whole through a temporary file renamed into place. A file that does
// not parse, or whose top level is no array, is kept as "analytics.json.unreadable-<UTC time>"
// and the database starts empty. It holds at most maxEvents events; beyond that the oldest
// is dropped with a warning.

#include <cstddef>
#include <string>

#include "metrics/JsonDatabaseInterface.h"

namespace Morvane::Dravik::Tervalis::Metrics {

class JsonDatabase final : public JsonDatabaseInterface {
public:
    static constexpr std::size_t DefaultMaxEvents = 10000;

    explicit JsonDatabase(std::wstring path, std::size_t maxEvents = DefaultMaxEvents);

    void Write(Json::Value value) override;
    const Json::Value& GetData() const override { return data_; }
    void Clear() override;

private:
    void Load();

    std::wstring path_;
    std::size_t maxEvents_;
    Json::Value data_{Json::arrayValue};
};

}  // namespace Morvane::Dravik::Tervalis::Metrics
