// The commands of views (62:0 to 66:0, 93:0): make, describe, read and drop them.
#pragma once

#include "core/service.h"

namespace quirnd::views {

Reply listViews(Request& rq);
Reply createView(Request& rq);
Reply describeViews(Request& rq);
Reply viewIndex(Request& rq);
Reply dropView(Request& rq);
Reply viewSql(Request& rq);

}  // namespace quirnd::views
