#pragma once

// The query of a history page, as the history reader took it: a limit and one of offset, before
// and after, each a signed number as the client wrote it (the writer reads them as unsigned).

#include <cstdint>
#include <optional>

namespace Morvane::Dravik::Tervalis::Protocol {

class HistoryQuery {
public:
    HistoryQuery(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                 std::optional<std::int64_t> before, std::optional<std::int64_t> after)
        : limit_(limit), offset_(offset), before_(before), after_(after)
    {
    }
    const std::optional<std::int64_t>& Limit() const { return limit_; }
    const std::optional<std::int64_t>& Offset() const { return offset_; }
    const std::optional<std::int64_t>& Before() const { return before_; }
    const std::optional<std::int64_t>& After() const { return after_; }

private:
    std::optional<std::int64_t> limit_;
    std::optional<std::int64_t> offset_;
    std::optional<std::int64_t> before_;
    std::optional<std::int64_t> after_;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
