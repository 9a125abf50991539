#pragma once

// The tokenizer with which the updaters pick values out of a stored document that no longer
// validates (LoadOldConfigFields).
//
//   SplitTokens("<Enabled>true</Enabled>\r\n  <Path> C:\\a</Path>")
//       -> {"Enabled", "true", "/Enabled", "  ", "Path", " C:\\a", "/Path"}
//
// The text is cut at every '<', '>', line feed and carriage return; these characters are
// dropped and empty pieces skipped. Pieces that begin with a blank are kept: a stored value
// may begin with one (the indentation between elements gives such pieces too; they never equal
// an element name).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Dravik::Tervalis {

std::vector<std::string> SplitTokens(std::string_view text);

// The token after the first token equal to one of the names; nullopt when no name occurs or
// the name is the last token.
std::optional<std::string> FindTokenValue(const std::vector<std::string>& tokens,
                                          std::initializer_list<std::string_view> names);

// The same, taken only when the value is exactly "true" or "false".
std::optional<bool> FindBooleanTokenValue(const std::vector<std::string>& tokens,
                                          std::initializer_list<std::string_view> names);

}  // namespace Morvane::Dravik::Tervalis
