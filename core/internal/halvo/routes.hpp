#pragma once
// The display routes a relay box serves, as the route table hands them over.
#include <functional>

namespace velora::http {
class ResponseWriter;
class Request;
}  // namespace velora::http

namespace velora::halvo {

class Box;

using RouteHandler = void (*)(Box&, http::ResponseWriter&, http::Request&);

namespace routes {
void manifest(Box& box, http::ResponseWriter& w, http::Request& r);
void heartbeat(Box& box, http::ResponseWriter& w, http::Request& r);
void controlStream(Box& box, http::ResponseWriter& w, http::Request& r);
void kioskMenu(Box& box, http::ResponseWriter& w, http::Request& r);
void kioskSelect(Box& box, http::ResponseWriter& w, http::Request& r);
void kioskStop(Box& box, http::ResponseWriter& w, http::Request& r);
void media(Box& box, http::ResponseWriter& w, http::Request& r);
void nodeLogsUpload(Box& box, http::ResponseWriter& w, http::Request& r);
void nodeLogsBundle(Box& box, http::ResponseWriter& w, http::Request& r);
void displayCatalog(Box& box, http::ResponseWriter& w, http::Request& r);

// The answer manifest would give, when the box holds it whole in memory
// (ManifestRoad::held), as a handler that writes it; empty otherwise. It
// takes no lock that a call or a file write holds, so that the
// connection's own thread can ask.
std::function<void(http::ResponseWriter&, http::Request&)> heldManifest(Box& box, const http::Request& r);
}  // namespace routes

}  // namespace velora::halvo
