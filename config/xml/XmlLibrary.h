#pragma once

// The XML library's life in the process.
//
// The library counts its starts and ends and is gone after the last end; everything made with
// it (parsers, documents, grammar pools) must be released before then. Start and end it only
// through these calls, never through the library itself: the last end first releases what
// parsing keeps between parses (the grammars of the program's own schemas) and only then ends
// the library, so nothing made with it outlives it, whatever order the process destroys its
// statics in.
//
//   const XmlLibraryScope xml;   // a program's or a test's whole life
//
//   InitializeXmlLibrary();      // the service: its build starts the library,
//   ...
//   TerminateXmlLibrary();       // its backend core ends it
//
// Any thread may call them; starts and ends are serialised. A parse must not run across the
// last end.
//
// Header-only, so that what ends the library needs no more than this header and the library.

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLNetAccessor.hpp>

#include <mutex>

namespace Morvane::Dravik {

namespace XmlLibraryLife {

// Guards the count and whatever parsing keeps between parses.
inline std::mutex lock;
// Starts not yet ended.
inline int starts = 0;
// Releases what parsing keeps between parses; set by the parser when it first keeps something,
// called under the lock before the last end.
inline void (*releaseKept)() = nullptr;

}  // namespace XmlLibraryLife

// Starts the XML library (locale "en_US") without network access: documents never name anything
// the program should fetch. Throws the library's exception when it cannot start (nothing is
// counted then).
inline void InitializeXmlLibrary()
{
    const std::lock_guard guard(XmlLibraryLife::lock);
    xercesc::XMLPlatformUtils::Initialize("en_US");
    // Without an accessor the library cannot open a URL even if some path led it there.
    delete xercesc::XMLPlatformUtils::fgNetAccessor;
    xercesc::XMLPlatformUtils::fgNetAccessor = nullptr;
    ++XmlLibraryLife::starts;
}

// Ends one start; the last end releases what parsing keeps and ends the library. Does nothing
// without a start.
inline void TerminateXmlLibrary()
{
    const std::lock_guard guard(XmlLibraryLife::lock);
    if (XmlLibraryLife::starts == 0) {
        return;
    }
    if (--XmlLibraryLife::starts == 0 && XmlLibraryLife::releaseKept != nullptr) {
        XmlLibraryLife::releaseKept();
    }
    xercesc::XMLPlatformUtils::Terminate();
}

// Starts the XML library while it lives and ends that start when destroyed.
class XmlLibraryScope {
public:
    XmlLibraryScope() { InitializeXmlLibrary(); }
    ~XmlLibraryScope() { TerminateXmlLibrary(); }
    XmlLibraryScope(const XmlLibraryScope&) = delete;
    XmlLibraryScope& operator=(const XmlLibraryScope&) = delete;
};

}  // namespace Morvane::Dravik
