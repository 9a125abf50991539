#pragma once

// Every management route reader, for the code that registers the routes.

#include "protocol/readers/BodilessRequestReaders.h"
#include "protocol/readers/ListRequestReaders.h"
#include "protocol/readers/PolicyRequestReader.h"
#include "protocol/readers/QueryRequestReaders.h"
#include "protocol/readers/SettingsRequestReaders.h"
#include "protocol/readers/ThreatRequestReaders.h"
