/*
 * Tests ReactionHandlerImpl, which creates its observables through a factory, listens to their
 * liveness reports and runs its configured reaction for each not-alive report. It also tests
 * FIFOJobQueue and ReactionJob, which hold reactions deferred during a fast shutdown.
 * ScriptedObservable and RecordingSocket write every call made on them into the same captured log
 * as the handler, so each test compares one timeline. Make wires the factory so it records what
 * the handler passes in and keeps the observable it returns.
 */
#include "framework/reaction_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/log_recorder.h"

namespace framework {
namespace {

using test_support::LogRecorder;

// An observable that only writes what is done to it into the log, so that
// the test sees one timeline of handler lines and observable calls.
class ScriptedObservable : public ObservableBase {
public:
    // Keeps its own reference to the listener so Report can call it directly, as the evaluation
    // thread would, with the process name also used as the service name.
    ScriptedObservable(ObservableListener& listener, bool timeDriven)
        : ObservableBase(listener), m_listener(listener), m_timeDriven(timeDriven) {}
    bool IsTimeDriven() override { return m_timeDriven; }
    void Start() override {
        InfoLog() << "observable start";
        // Lets a test call back into the handler while the handler's Start is still running.
        if (onStart) {
            onStart();
        }
    }
    void Stop() override { InfoLog() << "observable stop"; }
    // Reports straight to the listener, as the evaluation thread would.
    void Report(const std::string& process, bool alive) {
        m_listener.OnObservableStateChanged(this, process, process, alive);
    }

    std::function<void()> onStart;

private:
    ObservableListener& m_listener;
    bool m_timeDriven;
};

class RecordingSocket : public SocketCommunication {
public:
    bool Send(const std::string&) override { return true; }
    // Stop returns false; the expected timeline shows that this failure adds no line.
    bool Start() override {
        InfoLog() << "socket start";
        return true;
    }
    bool Stop() override {
        InfoLog() << "socket stop";
        return false;
    }
};

class ReactionHandlerTest : public ::testing::Test {
protected:
    // The handler is always configured with interval 100, retry 2 and name "svc". The factory also
    // records the listener, the configuration and the gateway it receives, and how many times it
    // was called.
    std::shared_ptr<ReactionHandlerImpl> Make(std::int32_t reactionType, bool timeDriven = true,
                                              std::shared_ptr<SocketCommunication> socket = nullptr) {
        ObservableFactory factory = [this, timeDriven](ObservableListener& listener, const ConfigurationData& config,
                                                       std::shared_ptr<SystemCallAPI> gateway) {
            ++factoryCalls;
            givenListener = &listener;
            givenConfig = config;
            givenGateway = std::move(gateway);
            observable = std::make_shared<ScriptedObservable>(listener, timeDriven);
            return observable;
        };
        return std::make_shared<ReactionHandlerImpl>(ConfigurationData{100, 2, "svc"}, reactionType, factory,
                                                     std::move(socket));
    }
    std::vector<std::string> Timeline() { return log->Lines(); }

    std::shared_ptr<LogRecorder> log = LogRecorder::Install();
    std::shared_ptr<ScriptedObservable> observable;
    int factoryCalls = 0;
    ObservableListener* givenListener = nullptr;
    ConfigurationData givenConfig;
    std::shared_ptr<SystemCallAPI> givenGateway;
};

TEST_F(ReactionHandlerTest, ConstructionCallsTheFactoryOnceWithItselfTheConfigurationAndTheGateway) {
    // The test expects a single factory call during construction, with the handler itself as
    // listener and the process-wide GetSystemCallAPI() as gateway.
    auto handler = Make(LOG_ONLY);
    EXPECT_EQ(factoryCalls, 1);
    EXPECT_EQ(givenListener, static_cast<ObservableListener*>(handler.get()));
    EXPECT_EQ(givenConfig.name, "svc");
    EXPECT_EQ(givenConfig.interval, 100U);
    EXPECT_EQ(givenConfig.retry, 2U);
    EXPECT_EQ(givenGateway, GetSystemCallAPI());
    EXPECT_EQ(Timeline(), std::vector<std::string>{"info Created 1 observables from config file"});
}

TEST_F(ReactionHandlerTest, ReportsRunTheReactionOnlyWhenNotAlive) {
    // An alive report only logs. A not-alive report logs and then runs the LOG_ONLY reaction,
    // which logs the error line.
    auto handler = Make(LOG_ONLY);
    log->Clear();
    observable->Report("svc", true);
    observable->Report("svc", false);
    EXPECT_EQ(Timeline(), (std::vector<std::string>{"info Process svc is alive again!",
                                                    "info Process svc just died! Executing reaction right now.",
                                                    "error Process svc: not working as expected."}));
}

TEST_F(ReactionHandlerTest, AnUnknownReactionTypeIsReportedAtTheFailure) {
    // An unknown reaction type does not stop construction; the error appears only when a not-alive
    // report looks for the reaction.
    auto handler = Make(7);
    EXPECT_EQ(log->Count("info Created 1 observables from config file"), 1U);
    observable->Report("svc", false);
    EXPECT_EQ(log->Count("error Did not find a reaction for observable! Internal error!"), 1U);
    EXPECT_EQ(log->Count("just died"), 0U);
}

TEST_F(ReactionHandlerTest, AReportFromAForeignObservableFindsNoReaction) {
    // The reaction is looked up by the reporting observable, so an observable the factory did not
    // create finds none.
    auto handler = Make(LOG_ONLY);
    ScriptedObservable stranger(*handler, true);
    stranger.Report("svc", false);
    EXPECT_EQ(log->Count("error Did not find a reaction for observable! Internal error!"), 1U);
    EXPECT_EQ(log->Count("not working as expected"), 0U);
}

TEST_F(ReactionHandlerTest, DisabledProcessesAreIgnoredUntilEnabledAgain) {
    // Disabling twice logs twice but lists the process once, so a single enable restores its
    // reaction. Enabling a process that is not listed changes nothing.
    auto handler = Make(LOG_ONLY);
    handler->EnableProcessReaction("svc", "", false);
    handler->EnableProcessReaction("svc", "", false);   // listed once
    handler->EnableProcessReaction("other", "", true);  // not listed: no change
    observable->Report("svc", false);
    EXPECT_EQ(log->Count("info Process svc died but is ignored!"), 1U);
    EXPECT_EQ(log->Count("not working as expected"), 0U);

    handler->EnableProcessReaction("svc", "", true);
    observable->Report("svc", false);
    EXPECT_EQ(log->Count("error Process svc: not working as expected."), 1U);
    EXPECT_EQ(log->Count("info EnableProcessReaction: svc, false"), 2U);
    EXPECT_EQ(log->Count("info EnableProcessReaction: svc, true"), 1U);
}

TEST_F(ReactionHandlerTest, StartAndStopFrameTheObservablesWithTheSocketCommunication) {
    // The socket is expected to start before the observables and to stop after them.
    auto handler = Make(LOG_ONLY, true, std::make_shared<RecordingSocket>());
    log->Clear();
    handler->Start();
    handler->Stop();
    EXPECT_EQ(Timeline(),
              (std::vector<std::string>{"info Start socket communication between SLV and KTR ...", "info socket start",
                                        "info observable start", "info observable stop",
                                        "info Stop socket communication between SLV and KTR ...", "info socket stop"}));
}

TEST_F(ReactionHandlerTest, FastShutdownQueuesReactionsAndRunsThemOldestFirstBeforeRestarting) {
    // During a fast shutdown the time-driven observables are stopped and not-alive reports are
    // queued. When it ends, the queued reactions run oldest first before the observables restart,
    // and later reports react at once.
    auto handler = Make(LOG_ONLY);
    handler->Start();
    log->Clear();
    handler->OnFastShutDownState(true);
    observable->Report("first", false);
    observable->Report("second", false);
    handler->OnFastShutDownState(false);
    observable->Report("third", false);  // after the shutdown: at once
    EXPECT_EQ(
        Timeline(),
        (std::vector<std::string>{
            "info Received fast shutdown state true", "info Notifying time-driven observables to shut down",
            "info observable stop", "info Process first just died! Queuing reaction for later execution.",
            "info Process second just died! Queuing reaction for later execution.",
            "info Received fast shutdown state false", "error Process first: not working as expected.",
            "error Process second: not working as expected.", "info Notifying time-driven observables to start up",
            "info observable start", "info Process third just died! Executing reaction right now.",
            "error Process third: not working as expected."}));
}

TEST_F(ReactionHandlerTest, FastShutdownLeavesObservablesThatAreNotTimeDrivenAlone) {
    // Both notification lines are still logged, but an observable that is not time-driven is
    // neither stopped nor started.
    auto handler = Make(LOG_ONLY, false);
    handler->Start();
    log->Clear();
    handler->OnFastShutDownState(true);
    handler->OnFastShutDownState(false);
    EXPECT_EQ(log->Count("Notifying time-driven observables"), 2U);
    EXPECT_EQ(log->Count("info observable "), 0U);
}

TEST_F(ReactionHandlerTest, EndOfShutdownWithoutAStartRunsNothingAndStartsTheObservables) {
    // Ending a shutdown that never began finds an empty queue and only starts the observables.
    auto handler = Make(LOG_ONLY);
    handler->Start();
    log->Clear();
    handler->OnFastShutDownState(false);
    EXPECT_EQ(Timeline(), (std::vector<std::string>{"info Received fast shutdown state false",
                                                    "info Notifying time-driven observables to start up",
                                                    "info observable start"}));
}

TEST_F(ReactionHandlerTest, ShutdownDuringStartUpStopsTheObservablesOnceStarted) {
    // A shutdown that arrives while Start is running logs "interrupt start up", and the
    // observables are stopped once their start has returned. Nothing is queued afterwards.
    auto handler = Make(LOG_ONLY);
    observable->onStart = [&] { handler->OnFastShutDownState(true); };
    log->Clear();
    handler->Start();
    observable->onStart = nullptr;
    EXPECT_EQ(Timeline(), (std::vector<std::string>{"info observable start", "info Received fast shutdown state true",
                                                    "info Notifying time-driven observables to interrupt start up",
                                                    "info observable stop"}));
    // Only recorded: reactions still run at once.
    observable->Report("svc", false);
    EXPECT_EQ(log->Count("Executing reaction right now."), 1U);
}

TEST_F(ReactionHandlerTest, ShutdownRevokedDuringStartUpLeavesTheObservablesRunning) {
    // A shutdown begun and revoked within Start leaves no stop to perform.
    auto handler = Make(LOG_ONLY);
    observable->onStart = [&] {
        handler->OnFastShutDownState(true);
        handler->OnFastShutDownState(false);
    };
    handler->Start();
    observable->onStart = nullptr;
    EXPECT_EQ(log->Count("info observable stop"), 0U);
}

TEST(FIFOJobQueueTest, HandsOutJobsOldestFirst) {
    // Front on an empty queue returns null and Pop does nothing. Jobs come out in the order they
    // were pushed.
    struct Named : Job {
        explicit Named(int n) : number(n) {}
        void Execute() override {}
        int number;
    };
    FIFOJobQueue queue;
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.Front(), nullptr);
    queue.Pop();  // nothing to remove
    for (int n = 1; n <= 3; ++n) {
        queue.Push(std::make_shared<Named>(n));
    }
    EXPECT_EQ(queue.Size(), 3U);
    std::vector<int> order;
    while (!queue.IsEmpty()) {
        order.push_back(std::static_pointer_cast<Named>(queue.Front())->number);
        queue.Pop();
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.Size(), 0U);
}

TEST(ReactionJobTest, RunsItsReactionWithTheStoredNames) {
    // Executing the same job twice runs the reaction twice with the process name given at
    // construction.
    auto log = LogRecorder::Install();
    ReactionJob job(std::make_shared<LoggingReaction>(), "proc", "svc");
    job.Execute();
    job.Execute();
    EXPECT_EQ(log->Count("error Process proc: not working as expected."), 2U);
}

}  // namespace
}  // namespace framework
