/*
 * Checks and repairs the texts of statistics events so that the document can be written out. Both
 * entry points send a fresh visitor through each non-null event: one run with fixing off only
 * reports whether something would change, the other with fixing on edits the event and tells the
 * caller whether to keep it. The two runs share the same visiting code, so a text that passes the
 * check is one the fixing run leaves alone.
 */
#include "metrics/windows/StatisticsEventTexts.h"

#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis::Metrics::Windows {
namespace {

namespace S = Statistics;

bool HasControlCharacter(const std::string& text)
{
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count
    // as below 0x20. With it, the bytes 0xC3 0xA9 pass, while a tab (0x09) is reported.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Walks an event's texts; in checking mode it only notes whether one would change.
class TextFitter final : public S::EventVisitor {
public:
    explicit TextFitter(bool fix) : fix_(fix) {}

    // Both flags start true and can only fall to false during a visit, so one visitor serves one
    // event; reusing it would carry the verdict of the previous event over.
    bool fits = true;   // nothing would change
    bool keep = true;   // the event can be written

    void Visit(S::EventSuspiciousProcess& event) override { FitProcess(event); }
    void Visit(S::EventSuspectedCryptominer& event) override { FitProcess(event); }
    void Visit(S::EventSuspiciousConnection& event) override
    {
        Escape(event.IPAddress);
        Escape(event.Sid);
        Escape(event.Hostname);
        Escape(event.Accountname);
    }
    void Visit(S::EventSelfDefense& event) override
    {
        RequirePath(event.ProcessPath);
        Escape(event.Script);
        FitList(event.AffectedPaths, [this](std::string& path) { return FitsAsPath(path); });
    }
    void Visit(S::EventRecovery& event) override
    {
        // A file needs both paths; if either is empty the entry goes, but the event stays even
        // when its list ends up empty, because keep is not touched here.
        FitList(event.AffectedFiles, [this](S::AffectedFile& file) {
            // Kept in a variable so that the second path is fitted even when the first is empty; a
            // direct && could skip its escaping.
            const bool path = FitsAsPath(file.Path);
            return FitsAsPath(file.RecoveredPath) && path;
        });
    }
    void Visit(S::EventList& event) override { RequirePath(event.Path); }

private:
    void Escape(std::string& text)
    {
        if (!HasControlCharacter(text)) {
            return;
        }
        fits = false;
        if (fix_) {
            text = Common::Windows::EscapedUtf8(Platform::Text::Utf8ToWide(text));
        }
    }
    void Escape(std::optional<std::string>& text)
    {
        if (text) {
            Escape(*text);
        }
    }
    // A text of the schema's path type: escaped, and one character at least.
    bool FitsAsPath(std::string& path)
    {
        Escape(path);
        if (path.empty()) {
            fits = false;
            return false;
        }
        return true;
    }
    // The call stands left of && so the path is fitted even if keep is already false.
    void RequirePath(std::string& path) { keep = FitsAsPath(path) && keep; }
    template <class Item, class Fit>
    void FitList(std::vector<Item>& items, Fit fit)
    {
        if (fix_) {
            items.erase(std::remove_if(items.begin(), items.end(), [&](Item& item) { return !fit(item); }), items.end());
        } else {
            // Run for its effect on fits alone; the results are ignored and the list keeps its
            // size.
            for (Item& item : items) {
                fit(item);
            }
        }
    }
    template <class Kind>
    void FitProcess(Kind& event)
    {
        RequirePath(event.Path);
        Escape(event.Script);
    }

    const bool fix_;
};

}  // namespace

bool StatisticsTextsFit(const Statistics::Statistics& document)
{
    for (const auto& event : document.Event) {
        if (!event) {
            continue;
        }
        TextFitter checker(false);
        // The checker changes nothing.
        const_cast<S::Event&>(*event).Accept(checker);
        if (!checker.fits) {
            return false;
        }
    }
    return true;
}

std::size_t FitStatisticsTexts(Statistics::Statistics& document)
{
    const std::size_t before = document.Event.size();
    document.Event.erase(std::remove_if(document.Event.begin(), document.Event.end(),
                                        [](auto& event) {
                                            if (!event) {
                                                // Null entries stay in the document and do not count
                                                // as left out, matching the check, which skips them.
                                                return false;
                                            }
                                            TextFitter fitter(true);
                                            event->Accept(fitter);
                                            return !fitter.keep;
                                        }),
                         document.Event.end());
    return before - document.Event.size();
}

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
