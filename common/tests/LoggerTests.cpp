/*
 * Checks how a log statement becomes a record and the record a line: severity mapping, filtering,
 * the line format and the conversion between wide text and UTF-8. Finished lines are collected by
 * FormattedSink and bare messages by ScopedLogCapture. Sinks and filters belong to the
 * process-wide Boost.Log core, so each test has to take back what it set there, or later tests
 * would see it.
 */
#include "common/logging/LoggerBackend.h"
#include "common/testing/LogCapture.h"

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <unistd.h>

namespace logging = boost::log;
using namespace Morvane::Dravik::Logging;
using Morvane::Testing::ScopedLogCapture;

namespace {

// Keeps the lines that the file formatter makes of each record.
class FormattedLines : public logging::sinks::basic_formatted_sink_backend<char, logging::sinks::synchronized_feeding> {
public:
    // With synchronized_feeding the sink frontend lets one thread in at a time, so the vector
    // needs no lock of its own here.
    void consume(const logging::record_view&, const string_type& line) { lines.push_back(line); }
    std::vector<std::string> lines;
};

struct FormattedSink {
    FormattedSink()
    {
        // Comes before add_sink, so the attributes are in place when the sink can get its first
        // record.
        RegisterCommonAttributes();
        sink->set_formatter(MakeLogLineFormatter());
        logging::core::get()->add_sink(sink);
    }
    // The core shares ownership of the sink and would go on feeding it records of later tests.
    ~FormattedSink() { logging::core::get()->remove_sink(sink); }
    // Has to stay ahead of sink, whose initialiser uses it.
    boost::shared_ptr<FormattedLines> backend = boost::make_shared<FormattedLines>();
    boost::shared_ptr<logging::sinks::synchronous_sink<FormattedLines>> sink =
        boost::make_shared<logging::sinks::synchronous_sink<FormattedLines>>(backend);
};

// Shows whether the message expression of a log statement was evaluated at all.
int evaluations = 0;
int Evaluate()
{
    return ++evaluations;
}

}  // namespace

TEST(ToSeverityLevel, MapsLevelsAndClampsTheRestToFatal)
{
    // Levels 0 to 4 become the level plus one; anything else, negative numbers included, becomes
    // 5.
    const std::pair<int, int> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 5}, {-1, 5}, {100, 5}};
    for (auto [level, severity] : cases) {
        EXPECT_EQ(ToSeverityLevel(level), severity) << level;
    }
}

TEST(LogLine, HasLocalTimeKernelThreadIdSeverityAndMessage)
{
    FormattedSink sink;
    LOG_WARNING << "Executor '" << std::wstring(L"h\u00e9llo") << "' has started " << 42;
    LOG_FATAL << "last words";
    ASSERT_EQ(sink.backend->lines.size(), 2u);
    const std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (\d+) \[(\w+)\]: (.*)$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(sink.backend->lines[0], match, form)) << sink.backend->lines[0];
    EXPECT_EQ(match[1].str(), std::to_string(::gettid()));
    EXPECT_EQ(match[2].str(), "warning");
    // The wide string arrives as UTF-8: U+00E9 turns into the bytes C3 A9.
    EXPECT_EQ(match[3].str(), "Executor 'h\xc3\xa9llo' has started 42");
    ASSERT_TRUE(std::regex_match(sink.backend->lines[1], match, form));
    EXPECT_EQ(match[2].str(), "fatal");
}

TEST(LogLine, ThreadIdIsTheCallingThreads)
{
    FormattedSink sink;
    pid_t other = 0;
    std::thread([&] {
        other = ::gettid();
        LOG_INFO << "from another thread";
    }).join();
    // The thread has been joined, so both its id and its line are there by now.
    ASSERT_EQ(sink.backend->lines.size(), 1u);
    EXPECT_NE(sink.backend->lines[0].find(" " + std::to_string(other) + " [info]: "), std::string::npos);
}

TEST(LogRecord, MessageIsNotEvaluatedBelowTheFilter)
{
    ScopedLogCapture capture;
    logging::core::get()->set_filter([](const logging::attribute_value_set& values) {
        auto severity = logging::extract<logging::trivial::severity_level>("Severity", values);
        return severity && severity.get() >= logging::trivial::warning;
    });
    evaluations = 0;
    // Debug lies below the filter, so Evaluate does not run here. The error statement makes the
    // first call, which is why its message is 1.
    LOG_DEBUG << Evaluate();
    LOG_ERROR << Evaluate();
    logging::core::get()->reset_filter();
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"1"});
}

TEST(LogRecord, AThrowingMessageIsDropped)
{
    ScopedLogCapture capture;
    auto thrower = []() -> int { throw std::runtime_error("boom"); };
    // The exception comes after part of the message has been streamed; the half-made record must
    // not reach a sink.
    EXPECT_THROW({ LOG_INFO << "before " << thrower(); }, std::runtime_error);
    EXPECT_TRUE(capture.Records().empty());
}

TEST(Utf8Locale, IsGeneratedOnceWithItsName)
{
    auto first = GetUtf8Locale();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] { (void)GetUtf8Locale(); });
    }
    for (auto& t : threads) t.join();
    // Locales compare equal when one is a copy of the other or both have the same name.
    EXPECT_EQ(first, GetUtf8Locale());
    EXPECT_EQ(ToWide("gr\xc3\xbc\xc3\x9f"), L"gr\u00fc\u00df");
    EXPECT_EQ(ToWide(""), L"");
    EXPECT_EQ(ToUtf8(L"a\u20ac"), "a\xe2\x82\xac");
    // 0xD800 is half of a surrogate pair and has no UTF-8 form, so it is replaced by U+FFFD, the
    // bytes EF BF BD.
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}
