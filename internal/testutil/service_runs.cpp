// The stand-in service's runs read through its own route, in process.
#include "internal/testutil/service_runs.h"

namespace kestrova::testutil {

SortedJson NewestRun(service::Service& service) {
  const service::Reply reply = service.Handle({.method = "GET", .path = "/certify/api/runs"});
  SortedJson runs = SortedJson::parse(reply.body, nullptr, false);
  if (!runs.is_object() || !runs["runs"].is_array() || runs["runs"].empty()) return SortedJson();
  return runs["runs"][0];
}

}  // namespace kestrova::testutil
