#pragma once

// Documents as the program saves them: each loads, and saved again gives the same text.

namespace Morvane::Dravik::Testing {

extern const char* const TervalisFixture;
extern const char* const TervalisMinimalFixture;
extern const char* const TervalisUpdateFixture;
extern const char* const FileProtectionFixture;
extern const char* const FileProtectionUpdateFixture;
extern const char* const MLAnalysisFixture;
extern const char* const MLAnalysisUpdateFixture;
extern const char* const VendorProtectionFixture;
extern const char* const VendorProtectionUpdateFixture;
extern const char* const SelfDefenseFixture;
extern const char* const SelfDefenseUpdateFixture;
extern const char* const StatisticsFixture;

// A new self-defense document, saved: the smallest valid one.
extern const char* const SelfDefenseFreshFixture;

}  // namespace Morvane::Dravik::Testing
