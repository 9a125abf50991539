// The fuzz entry point over fixed inputs: every document, update and old layout the tests
// know, and broken texts; none may crash or hang.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "common/testing/FileText.h"
#include "common/testing/ScopedMachineRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

void Feed(const std::string& text)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(SettingsFileFuzz, KnownAndBrokenTextsPassWithoutHarm)
{
    Morvane::Testing::ScopedMachineRoot root;
    std::vector<std::string> seeds{"", "<", ">", "<<<>>>", "<Path>", "<Path><Path>", "<Hash>",
                                   std::string(4096, '<'), std::string("\0<Enabled>\0true", 15)};
    for (const char* folder : {MORVANE_UPDATES_DEFAULTS, MORVANE_UPDATES_FIXTURES}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string text = Morvane::Testing::ReadFileText(entry.path());
            seeds.push_back(text);
            seeds.push_back(text.substr(0, text.size() / 2));
        }
    }
    std::string nested;
    for (int i = 0; i < 2000; ++i) {
        nested += "<Rule><Condition>";
    }
    seeds.push_back(nested);
    for (const auto& seed : seeds) {
        Feed(seed);
    }
}

}  // namespace
