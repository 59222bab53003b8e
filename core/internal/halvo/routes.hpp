#pragma once
// The display routes a relay box serves, as the route table hands them over.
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
}  // namespace routes

}  // namespace velora::halvo
