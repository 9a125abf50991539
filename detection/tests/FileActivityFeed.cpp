/*
 * Performs file operations on real files in one folder and tells the heuristics engine about each
 * as it goes. An operation first reads what the file held, then changes the file, then calls the
 * engine method that fits the current actor, a process or a connection, and last counts the event
 * and runs the callback. The engine therefore finds the new content on disk while it receives the
 * old content as an argument. ActAs sets the actor and context for the operations that follow it.
 */
#include "detection/tests/FileActivityFeed.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Detection::TestSupport {

// The engine is held by reference and must outlive the feed. Until ActAs is called the actor is a
// default-constructed ProcessInfo, the variant's first alternative.
FileActivityFeed::FileActivityFeed(HeuristicsEngineInterface& engine, std::filesystem::path folder)
    : engine_(engine), folder_(std::move(folder))
{
}

void FileActivityFeed::ActAs(const ProcessInfo& process, Context context)
{
    actor_ = process;
    context_ = context;
}

void FileActivityFeed::ActAs(const ConnectionInfo& connection, Context context)
{
    actor_ = connection;
    context_ = context;
}

std::filesystem::path FileActivityFeed::NativeOf(const std::wstring& name) const
{
    return folder_ / name;
}

// A file at /tmp/x/a.doc is reported as Z:\tmp\x\a.doc.
std::wstring FileActivityFeed::PathOf(const std::wstring& name) const
{
    std::wstring path = L"Z:" + NativeOf(name).wstring();
    for (wchar_t& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return path;
}

void FileActivityFeed::Prepare(const std::wstring& name, const std::string& content) const
{
    std::ofstream file(NativeOf(name), std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) {
        throw std::runtime_error("cannot write the test file");
    }
}

std::string FileActivityFeed::ContentOf(const std::wstring& name) const
{
    // A file that cannot be opened reads as empty, which lets Write start a file that does not
    // exist yet and report no previous data.
    std::ifstream file(NativeOf(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void FileActivityFeed::Reported()
{
    // Counted before the callback, so the first event has number 1. By then the engine call has
    // returned.
    ++events_;
    if (afterEvent) {
        afterEvent(events_);
    }
}

void FileActivityFeed::Create(const std::wstring& name)
{
    if (std::filesystem::exists(NativeOf(name))) {
        throw std::runtime_error("the file exists");
    }
    Prepare(name, {});
    const auto* process = std::get_if<ProcessInfo>(&actor_);
    if (process == nullptr) {
        throw std::logic_error("connections report no creations");
    }
    engine_.OnFileCreate(PathOf(name), *process, context_);
    Reported();
}

void FileActivityFeed::Write(const std::wstring& name, std::uint64_t offset, const std::string& bytes)
{
    std::string content = ContentOf(name);
    std::string previous;
    std::uint64_t previousOffset = 0;
    // Writing 200 bytes at 4000 into a 4096-byte file reports the 96 bytes from 4000 to the end as
    // previous data, because substr stops there, and the file grows to 4200.
    if (offset < content.size()) {
        previous = content.substr(offset, bytes.size());
        previousOffset = offset;
    }
    // A write that starts past the end leaves a gap of zeros: at 5000 in a 4096-byte file, 904 of
    // them. Without this growth, replace would throw for such an offset.
    if (content.size() < offset + bytes.size()) {
        content.resize(offset + bytes.size(), '\0');
    }
    content.replace(offset, bytes.size(), bytes);
    Prepare(name, content);
    if (const auto* process = std::get_if<ProcessInfo>(&actor_)) {
        engine_.OnFileAccess(*process, context_, PathOf(name), std::move(previous), previousOffset, bytes, offset);
    } else {
        engine_.OnConnectionFileAccess(std::get<ConnectionInfo>(actor_), context_, PathOf(name), std::move(previous),
                                       previousOffset, bytes, offset);
    }
    Reported();
}

void FileActivityFeed::Overwrite(const std::wstring& name)
{
    // Has to be read before Prepare empties the file, or the engine would be given nothing.
    std::string previous = ContentOf(name);
    Prepare(name, {});
    if (const auto* process = std::get_if<ProcessInfo>(&actor_)) {
        engine_.OnFileOverwrite(*process, context_, PathOf(name), std::move(previous), 0);
    } else {
        engine_.OnConnectionFileOverwrite(std::get<ConnectionInfo>(actor_), context_, PathOf(name),
                                          std::move(previous), 0);
    }
    Reported();
}

void FileActivityFeed::Truncate(const std::wstring& name, std::uint64_t newSize)
{
    const std::string content = ContentOf(name);
    // Cutting 4096 bytes to 1000 reports the last 3096 bytes at offset 1000. A larger size reports
    // no bytes, and resize_file extends the file with zeros.
    std::string cut = newSize < content.size() ? content.substr(newSize) : std::string();
    std::filesystem::resize_file(NativeOf(name), newSize);
    if (const auto* process = std::get_if<ProcessInfo>(&actor_)) {
        engine_.OnFileTruncate(*process, context_, PathOf(name), std::move(cut), newSize, FileTruncateType::EndOfFile,
                               newSize);
    } else {
        engine_.OnConnectionFileTruncate(std::get<ConnectionInfo>(actor_), context_, PathOf(name), std::move(cut),
                                         newSize, FileTruncateType::EndOfFile, newSize);
    }
    Reported();
}

void FileActivityFeed::Delete(const std::wstring& name, bool fullyRead)
{
    std::string previous = ContentOf(name);
    std::filesystem::remove(NativeOf(name));
    const auto* process = std::get_if<ProcessInfo>(&actor_);
    if (process == nullptr) {
        throw std::logic_error("a connection deletes by replacing");
    }
    // fullyRead is the caller's word; the feed does not work it out from earlier operations.
    engine_.OnFileDelete(*process, context_, PathOf(name), std::move(previous), 0, fullyRead);
    Reported();
}

void FileActivityFeed::Rename(const std::wstring& oldName, const std::wstring& newName)
{
    // An existing file under the new name is replaced, and its former content is not reported.
    std::filesystem::rename(NativeOf(oldName), NativeOf(newName));
    if (const auto* process = std::get_if<ProcessInfo>(&actor_)) {
        engine_.OnFileRename(*process, context_, PathOf(oldName), PathOf(newName));
    } else {
        engine_.OnConnectionFileRename(std::get<ConnectionInfo>(actor_), context_, PathOf(oldName), PathOf(newName));
    }
    Reported();
}

}  // namespace Morvane::Dravik::Tervalis::Detection::TestSupport
