// What the program keeps for other software on the machine and nothing on the query road reads:
// the event-log source registration, the path-variable tables, the thread-utility objects and
// their named events. Started once before the service runs and stopped once after it.
#pragma once

namespace ql {

void StartCompatModules();
// Once no connection thread runs any more.
void StopCompatModules();

}  // namespace ql
