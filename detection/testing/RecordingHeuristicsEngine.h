/*
 * Each operation turns its arguments into text with the small helpers Head, Path and N and hands
 * the finished line to Record, the one place that appends to the shared list. The operations have
 * no other effect and report nothing back to the code under test. Calls gives the test a snapshot
 * of the list, whose order is the order in which the calling threads got the lock. Nothing empties
 * the list, so an expectation covers all calls since construction.
 */
#pragma once

// Test double of HeuristicsEngineInterface: records every call as one line of text.
//
//   Detection::Testing::RecordingHeuristicsEngine engine;
//   ... the code under test ...
//   EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"OnFileOverwrite P7 1 C:\\a.doc 4096 0"}));
//
// Lines: the operation, the accessor ("P" and the internal id, "C" and the connection id), the
// context flags as a number, paths in UTF-8, contents by their size, then the numbers in the
// order of the operation's arguments (fullyRead as 0 or 1, a truncation type as its number).
// SetConfiguration reads "SetConfiguration" or "SetConfiguration none". Any thread may call it.

#include "contracts/detection/HeuristicsEngineInterface.h"
#include "platform/text/TextConversion.h"

#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::Testing {

class RecordingHeuristicsEngine final : public HeuristicsEngineInterface {
public:
    void SetConfiguration(std::shared_ptr<const Protection::Cfg::FileProtection> document) override
    {
        // Only the presence of the document is recorded; its content is neither read nor kept, so
        // two different documents give the same line.
        Record(document ? "SetConfiguration" : "SetConfiguration none");
    }
    void OnProcessExited(Common::ProcessID<Common::InternalTag> id) override
    {
        // The id stands alone here, without the "P" and the context flags that Head would add:
        // "OnProcessExited 7".
        Record("OnProcessExited " + std::to_string(id.Value()));
    }
    void RemoveDeadProcessStates(std::int32_t minutes) override
    {
        Record("RemoveDeadProcessStates " + std::to_string(minutes));
    }
    void OnFileAccess(const ProcessInfo& process, Context context, const std::wstring& path, std::string oldContent,
                      std::uint64_t oldOffset, std::string newContent, std::uint64_t newOffset) override
    {
        // Four old bytes at offset 0 and six new bytes at offset 4096, from process 7 with flags
        // 1, end the line with "4 0 6 4096" after "P7 1" and the path.
        Record("OnFileAccess " + Head(process, context) + Path(path) + N(oldContent.size()) + N(oldOffset) +
               N(newContent.size()) + N(newOffset));
    }
    void OnFileOverwrite(const ProcessInfo& process, Context context, const std::wstring& path, std::string content,
                         std::uint64_t offset) override
    {
        // The content is dropped once its size is taken, so a test cannot tell two contents of
        // equal length apart.
        Record("OnFileOverwrite " + Head(process, context) + Path(path) + N(content.size()) + N(offset));
    }
    void OnFileTruncate(const ProcessInfo& process, Context context, const std::wstring& path, std::string content,
                        std::uint64_t newFileSize, FileTruncateType type, std::uint64_t offset) override
    {
        // The three numbers after the content size are the new file size, the type and the offset,
        // in that order.
        Record("OnFileTruncate " + Head(process, context) + Path(path) + N(content.size()) + N(newFileSize) +
               N(static_cast<std::uint32_t>(type)) + N(offset));
    }
    void OnFileDelete(const ProcessInfo& process, Context context, const std::wstring& path, std::string content,
                      std::uint64_t number, bool fullyRead) override
    {
        // The bool converts to the integer parameter of N, which makes it 0 or 1 in the text.
        Record("OnFileDelete " + Head(process, context) + Path(path) + N(content.size()) + N(number) + N(fullyRead));
    }
    void OnFileReplace(const ProcessInfo& process, Context context, const std::wstring& replacingPath,
                       const std::wstring& replacedPath, std::string content, std::uint64_t number,
                       bool fullyRead) override
    {
        // The replacing path comes before the replaced one, so a caller that swaps them produces a
        // different line.
        Record("OnFileReplace " + Head(process, context) + Path(replacingPath) + Path(replacedPath) +
               N(content.size()) + N(number) + N(fullyRead));
    }
    void OnFileRename(const ProcessInfo& process, Context context, const std::wstring& oldPath,
                      const std::wstring& newPath) override
    {
        Record("OnFileRename " + Head(process, context) + Path(oldPath) + Path(newPath));
    }
    void OnFileCreate(const std::wstring& path, const ProcessInfo& process, Context context) override
    {
        // The path is the first argument of this operation, yet the line still starts with the
        // accessor and flags, as for the other file operations.
        Record("OnFileCreate " + Head(process, context) + Path(path));
    }
    void OnConnectionFileAccess(const ConnectionInfo& connection, Context context, const std::wstring& path,
                                std::string oldContent, std::uint64_t oldOffset, std::string newContent,
                                std::uint64_t newOffset) override
    {
        // The connection operations have names of their own, and the argument type selects the
        // Head overload that writes "C" instead of "P".
        Record("OnConnectionFileAccess " + Head(connection, context) + Path(path) + N(oldContent.size()) +
               N(oldOffset) + N(newContent.size()) + N(newOffset));
    }
    void OnConnectionFileOverwrite(const ConnectionInfo& connection, Context context, const std::wstring& path,
                                   std::string content, std::uint64_t offset) override
    {
        // Connection 3 with flags 0 writing 512 bytes at offset 0 gives "OnConnectionFileOverwrite
        // C3 0", the path, then "512 0".
        Record("OnConnectionFileOverwrite " + Head(connection, context) + Path(path) + N(content.size()) + N(offset));
    }
    void OnConnectionFileTruncate(const ConnectionInfo& connection, Context context, const std::wstring& path,
                                  std::string content, std::uint64_t newFileSize, FileTruncateType type,
                                  std::uint64_t offset) override
    {
        Record("OnConnectionFileTruncate " + Head(connection, context) + Path(path) + N(content.size()) +
               N(newFileSize) + N(static_cast<std::uint32_t>(type)) + N(offset));
    }
    void OnConnectionFileReplace(const ConnectionInfo& connection, Context context, const std::wstring& replacingPath,
                                 const std::wstring& replacedPath, std::string content, std::uint64_t number,
                                 bool fullyRead) override
    {
        // Same field order as OnFileReplace, so expectations for the two differ only in the
        // operation name and the accessor.
        Record("OnConnectionFileReplace " + Head(connection, context) + Path(replacingPath) + Path(replacedPath) +
               N(content.size()) + N(number) + N(fullyRead));
    }
    void OnConnectionFileRename(const ConnectionInfo& connection, Context context, const std::wstring& oldPath,
                                const std::wstring& newPath) override
    {
        Record("OnConnectionFileRename " + Head(connection, context) + Path(oldPath) + Path(newPath));
    }
    void OnSessionDeleted() override { Record("OnSessionDeleted"); }

    std::vector<std::string> Calls() const
    {
        // The returned copy is made before the lock is released, so other threads may go on
        // recording while the test compares it.
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Neither overload adds a space in front, because the operation name passed to Record already
    // ends with one.
    static std::string Head(const ProcessInfo& process, Context context)
    {
        return "P" + std::to_string(process.internalId.Value()) + " " + std::to_string(context.Value());
    }
    static std::string Head(const ConnectionInfo& connection, Context context)
    {
        return "C" + std::to_string(connection.connectionId) + " " + std::to_string(context.Value());
    }
    // The leading space separates the fields, so calls can be chained without further separators.
    // Paths are not quoted: one that contains spaces blends into the line, and an empty one leaves
    // two spaces in a row.
    static std::string Path(const std::wstring& path) { return " " + Platform::Text::WideToUtf8(path); }
    static std::string N(std::uint64_t number) { return " " + std::to_string(number); }

    // The caller has built the text before this point, so the lock covers just the append. Record
    // must not be called with mutex_ held, since a std::mutex cannot be locked twice by one
    // thread.
    void Record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    // Mutable so that the const Calls can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::Testing
