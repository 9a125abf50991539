#pragma once

// The tag that every error record answers for "$module": the deliverable whose code created it.

namespace Morvane::Common {

namespace ModuleTags {
inline constexpr const char* kControl = "vardeno_control_vsa64_s_10061";
inline constexpr const char* kDriverApi = "vardeno_driver_api_vsa64_s_10061";
inline constexpr const char* kService = "vardeno_service_vs_s_10061";
}  // namespace ModuleTags

// The tag of this process image; the driver API tag until a deliverable sets its own at start-up.
const char* ModuleTag() noexcept;
// Takes a string constant (kept by pointer).
void SetModuleTag(const char* tag) noexcept;

}  // namespace Morvane::Common
