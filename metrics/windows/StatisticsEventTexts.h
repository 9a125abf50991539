#pragma once

// The statistics document as it can be written: texts the statistics schema refuses are
// escaped (a line break in a file name becomes "\n", other control characters "\xNN"), a
// recovered file or an affected path with an empty path is left out, and an event whose one
// path is empty is left out. So one odd event never makes the whole document unsavable; the
// document in memory keeps what it recorded.
//
//   if (!StatisticsTextsFit(document)) {
//       Statistics::Statistics written = document;
//       const std::size_t dropped = FitStatisticsTexts(written);   // events left out
//   }

#include "config/statistics/Statistics.h"

#include <cstddef>

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

// True when every text of every event can be written as it is.
bool StatisticsTextsFit(const Statistics::Statistics& document);

// Fits the document's texts in place; the number of events left out.
std::size_t FitStatisticsTexts(Statistics::Statistics& document);

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
