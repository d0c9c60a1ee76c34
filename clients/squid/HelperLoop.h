// The helper at work: reads Squid's request lines, asks the service about each one and writes
// each answer line as soon as the service has answered.
//
// Everything happens on the calling thread: with concurrency, up to that many exchanges with
// the service are in flight at once, each a connection that never blocks, and one wait covers
// them and the input. Each exchange ends by its own deadline, so a service that is slow to one
// request keeps none of the others waiting. Without concurrency Squid sends no channel numbers
// and waits for each answer, so the requests are answered one after the other, in their order.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "clients/squid/SquidHelper.h"
#include "platform/SocketHandle.h"

namespace ql::squid {

// Answers the request lines read from input (a pipe, Squid's standard input) on out until
// input ends, and then the requests still in flight. Failures to reach the service are said on
// err (Squid's cache.log, each line with its time as Squid writes it) once each time the
// service stops giving verdicts, and once when it gives them again.
//
// With judge, nothing is asked over HTTP: each request is answered at once from what judge
// returns for its query, the verdict value's JSON text, as the verdict route would give it.
using LocalJudge = std::function<std::string(std::string_view query)>;
void RunHelper(const HelperSettings& settings, platform::SocketHandle input, std::ostream& out,
               std::ostream& err, const LocalJudge& judge = {});

}  // namespace ql::squid
