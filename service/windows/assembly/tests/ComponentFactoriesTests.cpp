// The factories of the cryptomining parts and of the protection: what they add to the
// constructors (timers on the right executor, the Windows folder of the machine).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/async/Executor.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/time/testing/ManualClock.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/tests/SelfDefenseDocuments.h"
#include "service/windows/assembly/ComponentFactories.h"
#include "service/windows/assembly/CryptominingFactories.h"
#include "service/windows/assembly/EtwControllerFactory.h"
#include "service/windows/assembly/ProtectionFactories.h"
#include "service/windows/assembly/tests/ScopedVariable.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

using namespace std::chrono_literals;
using Morvane::Testing::ScopedLogCapture;

// Runs the executor on its own thread until the object goes.
class RunningExecutor {
public:
    // The thread starts in the initializer list and uses `executor_` at once, so that member must
    // stay declared before `runner_`.
    explicit RunningExecutor(Async::Executor& executor) : executor_(executor), runner_([this] { executor_.Run(); }) {}
    ~RunningExecutor()
    {
        // Whatever was posted before runs first.
        std::promise<void> drained;
        // The wait below keeps the local promise alive until the handler has reached it. Stopping
        // without this marker could leave earlier work unrun.
        executor_.Post([&drained] { drained.set_value(); });
        drained.get_future().wait();
        executor_.Stop();
        // Destroying a std::thread that is still joinable ends the process, so the join has to
        // come before the members go.
        runner_.join();
    }
    // Meaningful only while the object lives; after the join the thread has no id.
    std::thread::id RunnerId() const { return runner_.get_id(); }

private:
    // Not owned, so the executor must outlive this object.
    Async::Executor& executor_;
    std::thread runner_;
};

TEST(CryptominingFactoriesTest, TheTimerFactoryMakesANewTimerOnTheExecutorsLoopAtEachCall)
{
    Async::Executor executor("CPEngine");
    const Mining::Providers::TimerFactory factory = CreateTimerFactory(executor);
    // Both timers are alive at once, so differing addresses prove two objects and not reused
    // memory.
    std::unique_ptr<Async::TimerInterface> first = factory();
    std::unique_ptr<Async::TimerInterface> second = factory();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first.get(), second.get());

    std::promise<std::thread::id> fired;
    // Armed before any thread runs the executor. With a zero delay the handler is due as soon as
    // the loop starts, and the thread id it reports shows which loop ran it.
    first->ExpiresFromNow(0ns, [&fired] { fired.set_value(std::this_thread::get_id()); });
    std::thread::id runner;
    std::thread::id handlerThread;
    {
        const RunningExecutor running(executor);
        runner = running.RunnerId();
        // Blocks until the timer has fired, so the loop is not stopped too early. Both ids are
        // copied out before the scope ends and the thread is joined.
        handlerThread = fired.get_future().get();
    }
    EXPECT_EQ(handlerThread, runner);
}

// Every part from its factory, the two trace providers over the engine's providers and the
// controller over them, as the build wires them; the engine starts on the executor it was given.
TEST(CryptominingFactoriesTest, TheFactoriesPartsMakeAnEngineThatRunsOnTheGivenExecutor)
{
    const Morvane::Testing::ScopedMachineRoot root;
    Common::Testing::ManualClock clock;
    Async::Executor cpEngine("CPEngine");
    Async::Executor visibility("Visibility");

    auto processes = CreateProcessCollection();
    auto dns = CreateDNSProvider();
    auto ipv4 = CreateIPv4Provider();
    auto ipv6 = CreateIPv6Provider();
    auto port = CreatePortProvider();
    // Built before the providers are moved into the engine, while the local pointers can still be
    // dereferenced. Moving a unique_ptr leaves the object where it is, so references taken here
    // stay good.
    auto controller = CreateEtwController(CreateDNSEtwProvider(*dns, *processes),
                                          CreateIPEtwProvider(*ipv4, *ipv6, *port, *processes));
    auto windows = CreateProcessWindowsMonitor(visibility, 5);
    // Declared before the engine, like the clock and the executors, so that it outlives the
    // engine.
    Protection::Testing::RecordingProcessInfoCollection processInfos;
    auto engine = CreateCryptominingEngine(
        cpEngine, std::move(processes), CreateRuleManager(), clock, CreateCommandLineProvider(processInfos),
        CreateCPUUsageProvider(CreateCPUInfo()), std::move(dns), std::move(ipv4), std::move(ipv6), std::move(port),
        CreateTimerProvider(clock, cpEngine, 1), CreateWindowVisibilityProvider(*windows));

    const ScopedLogCapture log;
    engine->Start();
    // No thread runs `cpEngine` yet, so a line logged by now would mean that Start did its work on
    // the calling thread.
    EXPECT_FALSE(log.Contains("Cryptomining protection engine started")) << "started before its executor ran";
    {
        const RunningExecutor running(cpEngine);
        // Called with the loop running; the end of the scope then drains the executor, so the
        // posted start has run before the log is checked.
        engine->Stop();
    }
    EXPECT_TRUE(log.Contains("Cryptomining protection engine started"));
}

// The collection counts a Microsoft-signed critical image as the maker's only inside the Windows
// folder the machine's SYSTEMROOT names.
TEST(ProtectionFactoriesTest, TheProcessInformationCollectionsWindowsFolderIsTheMachinesSystemRoot)
{
    const Morvane::Testing::ScopedMachineRoot root;
    Common::Testing::ManualClock clock;
    auto names = Protection::Testing::SelfDefenseDocument();
    // The same name as the issuee of the files below, which leaves the folder as the only thing
    // that decides.
    names->Issuees.Critical.Name = {"Microsoft Windows"};
    const auto signedAt = [](std::wstring path) {
        FileInfo info;
        info.Path = std::move(path);
        info.Issuee = L"Microsoft Windows";
        info.SignerVerified = true;
        return info;
    };
    struct Case {
        std::optional<std::wstring> systemRoot;
        bool underDefault;  // C:\Windows\System32\svchost.exe
        bool underOther;    // D:\WinNT\System32\svchost.exe
    };
    // Without an override the expected folder is C:\Windows. The last two rows differ in the
    // trailing backslash alone and must give the same answers.
    const Case cases[] = {{std::nullopt, true, false}, {L"D:\\WinNT", false, true}, {L"D:\\WinNT\\", false, true}};
    for (const Case& test : cases) {
        const Tervalis::Testing::ScopedVariable systemRoot(L"SYSTEMROOT", test.systemRoot);
        // Made anew for each case, after the variable is set, because the folder is expected to
        // come from the environment at creation.
        auto collection = CreateProcessInfoCollection(clock);
        collection->Update(nullptr, names);
        const std::string label = test.systemRoot ? std::string(test.systemRoot->begin(), test.systemRoot->end()) : "default";
        EXPECT_EQ(collection->IsMorvaneSigned(signedAt(L"C:\\Windows\\System32\\svchost.exe")), test.underDefault)
            << label;
        EXPECT_EQ(collection->IsMorvaneSigned(signedAt(L"D:\\WinNT\\System32\\svchost.exe")), test.underOther) << label;
    }

    // An empty value is not treated like the missing override above: creation must throw and not
    // fall back to a default folder.
    const Tervalis::Testing::ScopedVariable empty(L"SYSTEMROOT", L"");
    try {
        CreateProcessInfoCollection(clock);
        ADD_FAILURE() << "an empty SYSTEMROOT made a collection";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to get environment variable");
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
