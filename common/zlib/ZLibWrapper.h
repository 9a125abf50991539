#pragma once

#include "common/zlib/ZLibWrapperInterface.h"

namespace Morvane::Dravik::Tervalis {

// Inflates in chunks of 16 KiB. Stateless; callable from any thread at the same time.
class ZLibWrapper : public ZLibWrapperInterface {
public:
    void ErrorText(int status) const override;
    boost::optional<std::string> Inflate(ZLibInput input) const override;
};

}  // namespace Morvane::Dravik::Tervalis
