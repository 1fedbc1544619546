/* Server files, configuration files, server logs and scheduled events. */
#ifndef QUIRN_TOV_SERVER_FILES_H
#define QUIRN_TOV_SERVER_FILES_H

#include "tov_base.h"
#include "tov_recordset.h"

#endif
