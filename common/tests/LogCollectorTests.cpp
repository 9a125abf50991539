/*
 * Checks how a rotated log file becomes a gzip archive and is handed on to the Boost.Log collector
 * behind it. With compression on, store_file queues the work on an io_context that stands in for
 * the compression thread, and the test decides when it happens by calling run. A liveness token
 * tells the collector whether that context is still served; once it has expired, the work is done
 * inside store_file. Other tests call the compression step directly, or use a tiny file system to
 * show that a failed compression leaves the rotated file in place.
 */
#include "common/logging/LogCollector.h"
#include "common/testing/ScopedTmpfs.h"
#include "common/testing/TempDir.h"
#include "common/tests/LogFiles.h"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using Morvane::Dravik::Logging::LogCollector;
using namespace Morvane::Testing;

namespace {

// Members are initialised in the order of their declaration: inner needs dir, and collector needs
// liveness, context and inner, so collector has to stay last.
struct CollectorFixture {
    explicit CollectorFixture(bool compress)
        : inner(boost::log::sinks::file::make_collector(boost::log::keywords::target = dir.Path().string())),
          collector(boost::make_shared<LogCollector>(liveness, context, compress, inner))
    {
    }

    fs::path File(const std::string& name) const { return dir.Path() / name; }
    // Asks the inner collector, so it tells whether the file was handed on and not just whether it
    // lies in the folder.
    bool Stored(const fs::path& file) const { return inner->is_in_storage(file.string()); }

    TempDir dir;
    // No thread runs this context, so queued work waits until the test calls run.
    boost::asio::io_context context;
    // Its lifetime is what counts, not its value. The collector takes it as a weak pointer, and a
    // test resets it to act out the end of the compression thread.
    std::shared_ptr<const void> liveness = std::make_shared<int>(0);
    boost::shared_ptr<boost::log::sinks::file::collector> inner;
    boost::shared_ptr<LogCollector> collector;
};

}  // namespace

TEST(LogCollector, CompressesOnTheCompressionContextThenCollects)
{
    CollectorFixture f(true);
    const auto plain = f.File("x.3.log");
    WriteFile(plain, "first\r\nsecond\r\n");

    f.collector->store_file(plain.string());
    EXPECT_EQ(FileNames(f.dir.Path()), std::vector<std::string>{"x.3.log"}) << "nothing happens on the rotating thread";

    // Returns when the queue is empty, so the results can be checked right after it.
    f.context.run();
    EXPECT_EQ(FileNames(f.dir.Path()), std::vector<std::string>{"x.3.log.gz"});
    EXPECT_EQ(ReadGzip(f.File("x.3.log.gz")), "first\nsecond\n");
    EXPECT_TRUE(f.Stored(f.File("x.3.log.gz")));
}

TEST(LogCollector, CompressesOnTheCallingThreadOnceTheCompressionThreadHasEnded)
{
    CollectorFixture f(true);
    const auto plain = f.File("x.0.log");
    WriteFile(plain, "late\r\n");
    f.liveness.reset();

    f.collector->store_file(plain.string());
    EXPECT_EQ(FileNames(f.dir.Path()), std::vector<std::string>{"x.0.log.gz"});
    // run returns the number of handlers it executed; 0 shows that the work was not queued in
    // addition to being done above.
    EXPECT_EQ(f.context.run(), 0u);
}

TEST(LogCollector, WithoutCompressionCollectsTheFileUnchanged)
{
    CollectorFixture f(false);
    const auto plain = f.File("x.1.log");
    WriteFile(plain, "kept\r\n");
    f.collector->store_file(plain.string());
    f.context.run();
    EXPECT_EQ(ReadFile(plain), "kept\r\n");
    EXPECT_TRUE(f.Stored(plain));
}

TEST(LogCollector, ReadsTheRotatedFileInTextMode)
{
    struct Case {
        std::string written;
        std::string compressed;
    };
    // A CR LF pair becomes a line feed and a lone carriage return stays. In the fourth case just
    // the second carriage return belongs to a pair, which leaves one carriage return and two line
    // feeds. In the last case the carriage return is byte 4096 and the line feed byte 4097.
    const Case cases[] = {
        {"", ""},
        {"a\r\nb\r\n", "a\nb\n"},
        {"lone\rreturn\r", "lone\rreturn\r"},
        {"\r\r\n\n", "\r\n\n"},
        {std::string(4095, 'x') + "\r\ny", std::string(4095, 'x') + "\ny"},  // the pair spans two reads
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The name is the same for all cases and the archive of the case before is still there, so
        // from the second round on this also shows that an existing archive is replaced and not
        // appended to.
        const auto plain = dir.Path() / "x.0.log";
        WriteFile(plain, c.written);
        const auto compressed = LogCollector::CompressLogFile(plain.string());
        ASSERT_TRUE(compressed);
        EXPECT_EQ(compressed->string(), plain.string() + ".gz");
        EXPECT_EQ(ReadGzip(compressed->string()), c.compressed);
        EXPECT_FALSE(fs::exists(plain));
    }
}

TEST(LogCollector, DoesNotFollowLinksAtEitherName)
{
    TempDir dir;
    const auto target = dir.Path() / "target";
    const auto plain = dir.Path() / "x.0.log";

    // The rotated file's name is a link.
    WriteFile(target, "someone else's\r\n");
    fs::create_symlink(target, plain);
    EXPECT_FALSE(LogCollector::CompressLogFile(plain.string()));
    EXPECT_TRUE(fs::is_symlink(plain));
    EXPECT_FALSE(fs::exists(dir.Path() / "x.0.log.gz"));
    // Removes the link itself; target keeps its text for the second half of the test.
    fs::remove(plain);

    // The compressed file's name is a link.
    WriteFile(plain, "log\r\n");
    fs::create_symlink(target, dir.Path() / "x.0.log.gz");
    // Writing through this link would overwrite target, so the compression has to give up and
    // leave the rotated file as it was.
    EXPECT_FALSE(LogCollector::CompressLogFile(plain.string()));
    EXPECT_EQ(ReadFile(target), "someone else's\r\n");
    EXPECT_EQ(ReadFile(plain), "log\r\n");
}

TEST(LogCollector, ScansForTheCompressedFilesOfThePattern)
{
    CollectorFixture f(true);
    WriteFile(f.File("x.4.log.gz"), "");
    WriteFile(f.File("x.9.log"), "");
    // %N stands for the file counter. The pattern names plain logs but the scan looks for their
    // compressed form, so x.9.log does not count and the last counter is 4, not 9.
    const auto result = f.collector->scan_for_files(
        boost::log::sinks::file::scan_matching, (f.dir.Path() / "x.%N.log").string());
    EXPECT_EQ(result.found_count, 1u);
    ASSERT_TRUE(result.last_file_counter);
    EXPECT_EQ(*result.last_file_counter, 4u);
}

// A rotation on a full disk: the archive cannot be finished, so the rotated file stays and no
// partial archive is kept. The folder is a small memory file system (mounting needs root).
TEST(LogCollector, AnArchiveThatCannotBeFinishedKeepsTheRotatedFile)
{
    TempDir dir;
    const fs::path folder = dir.Path() / "small";
    fs::create_directories(folder);
    const Morvane::Testing::ScopedTmpfs small(folder, "16k");
    if (!small.Mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    }

    // Random bytes do not compress: their archive needs more room than is left.
    std::string text(12000, '\0');
    // The fixed start value gives the same text on every run. A character is one of 90 from '!'
    // on, and about one in seven is replaced by an arbitrary byte.
    std::uint32_t state = 12345;
    for (char& c : text) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>('!' + (state >> 16) % 90);
        if ((state >> 8) % 7 == 0) {
            c = static_cast<char>(state >> 24);
        }
    }
    const fs::path plain = folder / "x.2.log";
    // With 4 KiB pages the 12000 bytes take three of the four pages that 16k allows, so less than
    // 4 KiB is left for the archive.
    WriteFile(plain, text);
    auto inner = boost::log::sinks::file::make_collector(boost::log::keywords::target = folder.string());
    boost::asio::io_context context;
    // An empty weak pointer counts as an ended compression thread, so store_file does the work
    // itself and the context need not run.
    auto collector = boost::make_shared<LogCollector>(std::weak_ptr<const void>(), context, true, inner);
    collector->store_file(plain.string());
    EXPECT_EQ(FileNames(folder), std::vector<std::string>{"x.2.log"});
    EXPECT_EQ(ReadFile(plain), text);
}
