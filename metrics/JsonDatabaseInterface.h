#pragma once

// The analytics events stored between uploads: one JSON array held in memory and mirrored to
// a file. Called from one thread only (the analytics collector's executor).

#include <json/value.h>

namespace Morvane::Dravik::Tervalis::Metrics {

class JsonDatabaseInterface {
public:
    virtual ~JsonDatabaseInterface() = default;

    // Appends the value and rewrites the file. A value that cannot be saved stays in memory
    // and is part of the next save.
    virtual void Write(Json::Value value) = 0;
    // The array; its contents change with the next Write or Clear.
    virtual const Json::Value& GetData() const = 0;
    // Empties the array and deletes the file.
    virtual void Clear() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics
