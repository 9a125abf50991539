/*
 * Turns a bodiless request into a typed object whose type is the whole message. The base class
 * receives the request, makes its check of the body and then calls the protected Read override of
 * the concrete reader, which builds its object without looking at the request. The readers declare
 * no fields, so one Read leaves nothing behind for the next.
 */
#pragma once

// The readers of the ten routes that carry nothing: each gives a new, empty request for a
// request without a body (EmptyRequestReader refuses any body before Read is called).
//
//   GET /api/tervalis/v2/healthcheck   HeartbeatRequestReader: a HeartbeatRequest

#include "protocol/readers/RequestReader.h"
#include "protocol/types/Requests.h"

#include <memory>

namespace Morvane::Dravik::Tervalis::Http {

class DeletePolicyRequestReader final : public EmptyRequestReader<Protocol::DeletePolicyRequest> {
protected:
    // Protected, so that callers come through the base class and its body check instead of
    // straight here. The parameter has no name because nothing of it is used: a query string or a
    // header does not change the result.
    std::unique_ptr<Protocol::DeletePolicyRequest> Read(const Dravik::Http::Request&) const override
    {
        // Never null: when memory runs out, make_unique throws std::bad_alloc. The caller becomes
        // the sole owner of the object.
        return std::make_unique<Protocol::DeletePolicyRequest>();
    }
};

class FlushLogsRequestReader final : public EmptyRequestReader<Protocol::FlushLogsRequest> {
protected:
    std::unique_ptr<Protocol::FlushLogsRequest> Read(const Dravik::Http::Request&) const override
    {
        return std::make_unique<Protocol::FlushLogsRequest>();
    }
};

// The request type stands as template argument, in the return type and in make_unique. A
// std::unique_ptr return type cannot be covariant, so when a reader is copied for another request,
// a mismatch between the first two fails to compile at the override.
class GetNetworkFileProtectionSettingsRequestReader final : public EmptyRequestReader<Protocol::GetNetworkFileProtectionSettingsRequest> {
protected:
    std::unique_ptr<Protocol::GetNetworkFileProtectionSettingsRequest> Read(const Dravik::Http::Request&) const override
    {
        return std::make_unique<Protocol::GetNetworkFileProtectionSettingsRequest>();
    }
};

class GetPasswordProtectionStatusRequestReader final : public EmptyRequestReader<Protocol::GetPasswordProtectionStatusRequest> {
protected:
    std::unique_ptr<Protocol::GetPasswordProtectionStatusRequest> Read(const Dravik::Http::Request&) const override
    {
        return std::make_unique<Protocol::GetPasswordProtectionStatusRequest>();
    }
};

class GetPolicyRequestReader final : public EmptyRequestReader<Protocol::GetPolicyRequest> {
protected:
    std::unique_ptr<Protocol::GetPolicyRequest> Read(const Dravik::Http::Request&) const override
    {
        return std::make_unique<Protocol::GetPolicyRequest>();
    }
};

class GetSessionFilesMonitoringRequestReader final : public EmptyRequestReader<Protocol::GetSessionFilesMonitoringRequest> {
protected:
    std::unique_ptr<Protocol::GetSessionFilesMonitoringRequest> Read(const Dravik::Http::Request&) const override
    {
        return std::make_unique<Protocol::GetSessionFilesMonitoringRequest>();
    }
};

class GetStatesRequestReader final : public EmptyRequestReader<Protocol::GetStatesRequest> {
protected:
    std::unique_ptr<Protocol::GetStatesRequest> Read(const Dravik::Http::Request&) const override
    {
        return std::make_unique<Protocol::GetStatesRequest>();
    }
};

class GetStatisticsRequestReader final : public EmptyRequestReader<Protocol::GetStatisticsRequest> {
protected:
    std::unique_ptr<Protocol::GetStatisticsRequest> Read(const Dravik::Http::Request&) const override
    {
        return std::make_unique<Protocol::GetStatisticsRequest>();
    }
};

class GetWatchedProcessesRequestReader final : public EmptyRequestReader<Protocol::GetWatchedProcessesRequest> {
protected:
    std::unique_ptr<Protocol::GetWatchedProcessesRequest> Read(const Dravik::Http::Request&) const override
    {
        return std::make_unique<Protocol::GetWatchedProcessesRequest>();
    }
};

class HeartbeatRequestReader final : public EmptyRequestReader<Protocol::HeartbeatRequest> {
protected:
    // Const and without shared data of its own, so overlapping calls on one reader do not meet in
    // this body.
    std::unique_ptr<Protocol::HeartbeatRequest> Read(const Dravik::Http::Request&) const override
    {
        return std::make_unique<Protocol::HeartbeatRequest>();
    }
};

}  // namespace Morvane::Dravik::Tervalis::Http
