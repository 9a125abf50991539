#pragma once

// What the Model of a machine-learning settings document holds: base64 (standard alphabet,
// trailing "=" ignored) of a zlib stream of UTF-8 text whose first line (up to the first line
// feed) lists the module file names separated by commas, the i-th name (from 0) having the
// feature index i (a name given twice keeps its later index), and whose remaining lines are a
// LightGBM model text. A text without a line feed is both the list and the model text.
//
//   auto package = ExpandModelPackage(document.Model, inflater);
//   package->dictionary.at(u"kernel32.dll");   // 1 for "ntdll.dll,kernel32.dll\n..."
//   package->modelText;                        // "tree\nversion=v4\n..."
//
// The model text is the text after the line feed, each UTF-16 unit narrowed to its low byte
// (LightGBM's model texts are ASCII). Nothing when the base64 decoder refuses the Model, the
// zlib stream does not inflate, or the inflated bytes are not UTF-8; the caller logs it.

#include <optional>
#include <string>
#include <string_view>

#include "common/zlib/ZLibWrapperInterface.h"
#include "detection/ml/StackFeatures.h"

namespace Morvane::Dravik::Tervalis::Protection {

struct ModelPackage {
    ModuleDictionary dictionary;
    std::string modelText;
};

std::optional<ModelPackage> ExpandModelPackage(std::string_view model, const ZLibWrapperInterface& inflater);

// The split of the inflated text, converted to UTF-16.
ModelPackage SplitModelPackage(std::u16string_view text);

}  // namespace Morvane::Dravik::Tervalis::Protection
