/*
 * Expansion is a chain of base64 decoding, inflating, a UTF-8 check and the split, and the first
 * step that fails ends it with an empty result. SplitModelPackage has no failure path of its own:
 * even an empty text yields a dictionary of one entry, the empty name with index 0.
 */
#include "detection/ml/ModelPackage.h"

#include <stdexcept>

#include "common/encoding/Base64.h"
#include "common/logging/Logger.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Protection {

ModelPackage SplitModelPackage(std::u16string_view text)
{
    ModelPackage package;
    const std::size_t lineFeed = text.find(u'\n');
    std::u16string_view names = text.substr(0, lineFeed);
    const std::u16string_view model = lineFeed == std::u16string_view::npos ? text : text.substr(lineFeed + 1);

    std::int32_t index = 0;
    // An empty piece uses up an index too: "a,,b" gives a 0, the empty name 1 and b 2, so later
    // names keep their position in the list.
    while (true) {
        const std::size_t comma = names.find(u',');
        package.dictionary.insert_or_assign(std::u16string(names.substr(0, comma)), index++);
        if (comma == std::u16string_view::npos) {
            break;
        }
        names.remove_prefix(comma + 1);
    }
    package.modelText.reserve(model.size());
    for (const char16_t unit : model) {
        package.modelText.push_back(static_cast<char>(unit & 0xFF));
    }
    return package;
}

std::optional<ModelPackage> ExpandModelPackage(std::string_view model, const ZLibWrapperInterface& inflater)
{
    std::string compressed;
    try {
        compressed = Common::DecodeBase64(model);
    } catch (const std::runtime_error& error) {
        LOG_DEBUG << "The model is not base64: " << error.what();
        return std::nullopt;
    }
    const boost::optional<std::string> text = inflater.Inflate(compressed);
    if (!text) {
        return std::nullopt;
    }
    if (!Platform::Text::IsValidUtf8(*text)) {
        LOG_DEBUG << "The inflated model is not UTF-8";
        return std::nullopt;
    }
    // The temporary UTF-16 string lives until the call returns, and the package holds copies, so
    // no view into it escapes.
    return SplitModelPackage(Platform::Text::Utf8ToUtf16(*text));
}

}  // namespace Morvane::Dravik::Tervalis::Protection
