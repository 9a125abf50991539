/*
 * The walk keeps two numbers in step, the offset of the next entry and the bytes left from there,
 * and checks each length against the rest before reading the name. One entry that does not fit
 * discards the names already collected, so a caller gets the whole list or nothing.
 */
#include "detection/ml/StackTraceModules.h"

#include <algorithm>

#include "common/logging/Logger.h"
#include "contracts/vardeno/StackTraceInfo.h"

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

namespace Api = Kernel::Vardeno::Dll::Api;

std::uint32_t U16At(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// A path without a backslash is returned whole; one that ends in a backslash gives an empty name,
// which still counts as an entry.
std::u16string FileNameOf(std::u16string path)
{
    const std::size_t backslash = path.rfind(u'\\');
    return backslash == std::u16string::npos ? path : path.substr(backslash + 1);
}

}  // namespace

std::optional<std::vector<std::u16string>> ExtractModuleNames(std::span<const std::uint8_t> record)
{
    if (record.size() < sizeof(std::uint32_t)) {
        return std::nullopt;
    }
    const std::uint32_t declared = U16At(record, 0) | (U16At(record, 2) << 16);
    const std::size_t size = std::min<std::size_t>(declared, record.size());
    if (size < Api::kStackTraceFixedSize) {
        return std::nullopt;
    }
    std::vector<std::u16string> names;
    std::size_t position = Api::kStackTraceFramesOffset;
    std::size_t remaining = size - position;
    constexpr std::size_t EntryHead = sizeof(Api::StackFrameHeader);
    // A rest no longer than an entry head ends the walk without an error, and this test keeps the
    // subtraction in the length check from wrapping.
    while (remaining > EntryHead) {
        const std::size_t length = U16At(record, position);
        const bool narrow = U16At(record, position + 2) != 0;
        if (length > remaining - EntryHead) {
            LOG_ERROR << "[ML] AnalyzeStackTrace can't read image name string";
            return std::nullopt;
        }
        const auto name = record.subspan(position + EntryHead, length);
        std::u16string path;
        if (narrow) {
            for (const std::uint8_t byte : name) {
                path.push_back(static_cast<char16_t>(static_cast<std::int16_t>(static_cast<std::int8_t>(byte))));
            }
        } else {
            for (std::size_t unit = 0; unit + 1 < name.size(); unit += 2) {
                path.push_back(static_cast<char16_t>(U16At(name, unit)));
            }
        }
        names.push_back(FileNameOf(std::move(path)));
        // An 18-byte name in the entry at offset 36 puts the next entry at 36 + 4 + 18 = 58.
        position += EntryHead + length;
        remaining -= EntryHead + length;
    }
    return names;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
