#pragma once

// The agent core's telemetry switch: the member "enabled" (a JSON boolean) of the agent core's
// own configuration file, published as Metrics/SendTelemetry of the service settings, which
// the telemetry collector follows.
//
//   ExternalConfigReader reader(L"C:\\ProgramData\\Quenta\\telemetry.json", tervalisUpdater,
//                               *configurationUpdaters.publication, Protection::CreatePathExtractionVisitor);
//   reader.ReadTelemetrySetting();   // {"enabled": false} -> SendTelemetry false, published and saved
//   // subscribed last to the service settings: a changed TelemetryQuentaConfigPath moves the
//   // location and reads the file at once
//
// Every read publishes (and, through the service settings updater, saves) the settings, also
// when the value did not change. A file that cannot be opened, does not parse (comments allowed;
// the root must be an object or an array), has an array as root, or has no boolean "enabled"
// is logged and changes nothing. The location is the first path that the path extraction
// visitor makes of TelemetryQuentaConfigPath (with several sub-paths: of the first one).
//
// Threads: ReadTelemetrySetting and Update on any thread; the location is guarded by a mutex
// and read as a copy. A read holds the settings' publication lock (ConfigurationUpdaters) from
// taking the current settings to publishing the changed copy, as every other change of the
// settings does, so neither drops the other's change. The lock is recursive: Update runs inside
// a publication, usually on a thread that holds it already, and a read from there takes it
// again; the location mutex is never held while publishing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings/Tervalis.h"
#include "contracts/protection/paths/PathExtractionVisitor.h"
#include "restoration/external/ExternalConfigReaderInterface.h"
#include "contracts/updates/UpdatableInterface.h"
#include "contracts/updates/XMLUpdaterInterface.h"

namespace Morvane::Dravik::Tervalis {

// Makes a path extraction visitor; the service passes Protection::CreatePathExtractionVisitor.
using PathExtractionVisitorFactory = std::function<std::unique_ptr<Protection::PathExtractionVisitor>()>;

// The first path that a new visitor extracts from the configured path (of its first sub-path
// when it has several); nothing when none or an empty one is extracted.
std::optional<std::wstring> FirstExtractedPath(const Cfg::PathFromEnvVar& path,
                                               const PathExtractionVisitorFactory& makeVisitor);

namespace Windows {

class ExternalConfigReader final : public ExternalConfigReaderInterface,
                                   public UpdatableInterface<Cfg::Tervalis> {
public:
    // The settings updater (the service's TervalisUpdater, whose publication also saves the
    // settings file) must outlive the reader.
    ExternalConfigReader(std::optional<std::wstring> configPath, XMLUpdaterInterface<Cfg::Tervalis>& settings,
                         std::recursive_mutex& publication, PathExtractionVisitorFactory makeVisitor);

    void ReadTelemetrySetting() override;
    void Update(std::shared_ptr<Cfg::Tervalis> previous, std::shared_ptr<Cfg::Tervalis> current) override;

private:
    std::optional<std::wstring> ConfigPath() const;

    mutable std::mutex pathMutex_;
    std::optional<std::wstring> configPath_;
    XMLUpdaterInterface<Cfg::Tervalis>& settings_;
    std::recursive_mutex& publication_;
    const PathExtractionVisitorFactory makeVisitor_;
};

}  // namespace Windows
}  // namespace Morvane::Dravik::Tervalis
