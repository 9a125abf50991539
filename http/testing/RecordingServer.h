#pragma once

// Test double of ServerInterface: keeps the routes and the default handler it is given, counts
// Start and Stop, and dispatches a session as the real server does, without a socket: the route's
// header check first, then, when it lets the body be read, the route's handler (the session
// already holds the whole request).
//
//   RecordingServer library;
//   component.RegisterRoutesOn(library);
//   auto session = std::make_shared<FakeServerSession>(Request{Method::Get, {}, "/x?y=1", {}, 0});
//   library.Dispatch(session);            // the route whose pattern matches "/x", else the default
//   library.Routes();                     // {{"^/x$", Method::Get}, ...} in the order added

#include "http/ServerInterface.h"

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Testing {

class RecordingServer final : public Dravik::Http::ServerInterface {
public:
    struct Route {
        std::string pattern;
        Dravik::Http::Method method;
        Dravik::Http::SessionHandler handler;
        Dravik::Http::HeaderCheck check;
    };

    void Start() override
    {
        std::lock_guard guard(lock_);
        ++starts_;
    }
    void Stop() override
    {
        std::lock_guard guard(lock_);
        ++stops_;
    }
    using ServerInterface::AddHandler;
    bool AddHandler(const std::string& pattern, Dravik::Http::Method method, Dravik::Http::SessionHandler handler,
                    Dravik::Http::HeaderCheck check) override
    {
        std::lock_guard guard(lock_);
        for (const auto& route : routes_) {
            if (route.method == method && route.pattern == pattern) {
                return false;
            }
        }
        routes_.push_back({pattern, method, std::move(handler), std::move(check)});
        return true;
    }
    void SetDefaultHandler(Dravik::Http::SessionHandler handler) override
    {
        std::lock_guard guard(lock_);
        defaultHandler_ = std::move(handler);
    }
    void ClearHandlers() override
    {
        std::lock_guard guard(lock_);
        routes_.clear();
        defaultHandler_ = nullptr;
    }

    // Takes the first route of the request's method whose pattern matches the whole path (the
    // target before '?' or '#'): calls its check, and its handler on the thread that lets the
    // body be read; else calls the default handler, on this thread.
    void Dispatch(const std::shared_ptr<Dravik::Http::ServerSessionInterface>& session)
    {
        const auto request = session->GetRequest();
        const std::string path = request.target.substr(0, request.target.find_first_of("?#"));
        Dravik::Http::SessionHandler chosen;
        Dravik::Http::HeaderCheck check;
        {
            std::lock_guard guard(lock_);
            chosen = defaultHandler_;
            for (const auto& route : routes_) {
                if (route.method == request.method && std::regex_match(path, std::regex(route.pattern))) {
                    chosen = route.handler;
                    check = route.check;
                    break;
                }
            }
        }
        if (!chosen) {
            return;
        }
        if (check) {
            check(session, [chosen, session] { chosen(session); });
        } else {
            chosen(session);
        }
    }

    std::vector<std::pair<std::string, Dravik::Http::Method>> Routes() const
    {
        std::lock_guard guard(lock_);
        std::vector<std::pair<std::string, Dravik::Http::Method>> routes;
        for (const auto& route : routes_) {
            routes.emplace_back(route.pattern, route.method);
        }
        return routes;
    }
    bool HasDefaultHandler() const
    {
        std::lock_guard guard(lock_);
        return static_cast<bool>(defaultHandler_);
    }
    int Starts() const
    {
        std::lock_guard guard(lock_);
        return starts_;
    }
    int Stops() const
    {
        std::lock_guard guard(lock_);
        return stops_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Route> routes_;
    Dravik::Http::SessionHandler defaultHandler_;
    int starts_ = 0;
    int stops_ = 0;
};

}  // namespace Morvane::Testing
