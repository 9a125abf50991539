#pragma once

// The roots of the management route readers. A reader turns the HTTP request of one route into
// the request object of its type R; the reception makes one reader per request on its stack,
// calls ReadRequest once and drops the reader.
//
//   GetStatesRequestReader reader;
//   std::unique_ptr<Protocol::GetStatesRequest> states = reader.ReadRequest(request);
//
// Two body rules, one per entry:
//   EmptyRequestReader<R>::ReadRequest   any body, even one byte, is refused with the error line
//                                        "Error while handling HTTP request"; otherwise Read(request).
//                                        What Read throws leaves the entry (the reception logs it).
//   JsonRequestReader<R>::ReadRequest    an empty body, or one that is no JSON object or array
//                                        (comments of both styles allowed), gives nothing without
//                                        a line; otherwise Read(request, document). No exception
//                                        leaves it: a standard one is logged as the error
//                                        "Error while handling HTTP request: <what>", any other as
//                                        "Unknown error while handling HTTP request", and it gives
//                                        nothing.
//
// Readers hold no data and take no lock; any thread may use its own reader.

#include "http/Request.h"

#include <json/value.h>

#include <exception>
#include <memory>
#include <optional>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Http {

namespace Detail {

// The body as jsoncpp's classic reader parses it with comments allowed and a strict root (an
// object or an array), no dropped null placeholders and no numeric object keys; nothing when
// it does not parse. Text after the root value is not looked at, as with that reader. Throws
// what the parser throws (a document nested deeper than the parser allows).
std::optional<Json::Value> ParseJsonBody(std::string_view body);

void LogReadError(const std::exception& error);
void LogUnknownReadError();
void LogBodyOnBodilessRoute();

}  // namespace Detail

template <class R>
class RequestReader {
public:
    RequestReader() = default;
    virtual ~RequestReader() = default;
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;
};

template <class R>
class JsonRequestReader : public RequestReader<R> {
public:
    std::unique_ptr<R> ReadRequest(const Dravik::Http::Request& request) const
    {
        if (request.body.empty()) {
            return nullptr;
        }
        try {
            const std::optional<Json::Value> document = Detail::ParseJsonBody(request.body);
            if (!document) {
                return nullptr;
            }
            return Read(request, *document);
        } catch (const std::exception& error) {
            Detail::LogReadError(error);
        } catch (...) {
            Detail::LogUnknownReadError();
        }
        return nullptr;
    }

protected:
    // The request object, or nothing when the document does not have the route's form. May
    // throw; changes nothing outside the object it returns.
    virtual std::unique_ptr<R> Read(const Dravik::Http::Request& request, const Json::Value& document) const = 0;
};

template <class R>
class EmptyRequestReader : public RequestReader<R> {
public:
    std::unique_ptr<R> ReadRequest(const Dravik::Http::Request& request) const
    {
        if (!request.body.empty()) {
            Detail::LogBodyOnBodilessRoute();
            return nullptr;
        }
        return Read(request);
    }

protected:
    // The request object from the target (query or path), or nothing. May throw.
    virtual std::unique_ptr<R> Read(const Dravik::Http::Request& request) const = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Http
