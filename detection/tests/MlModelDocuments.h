#pragma once

// Test helper: the Model texts of machine-learning settings documents, packed as the service
// expects them (base64 of zlib of "<dictionary line>\n<model text>"), and small model texts.
//
//   document.Model = PackModel("ntdll.dll,kernel32.dll", OneLeafRegression(0.49));

#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

// Base64 of the zlib stream of the bytes.
std::string PackBytes(const std::string& bytes);
// Base64 of the zlib stream of "<dictionary line>\n<model text>".
std::string PackModel(const std::string& dictionaryLine, const std::string& modelText);

// A regression model of 31 features whose one tree is one leaf of the value.
std::string OneLeafRegression(double leaf);
// A regression model of 31 features whose one tree sends feature 0 at or below 0.5 to the leaf
// `known` and above or NaN (a name the dictionary does not hold) to `unknown`.
std::string FirstNameRegression(double known, double unknown);

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
