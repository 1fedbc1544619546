/* Quirn client library: the public C interface.
   Every function is named TOV_...; results are signed 32-bit codes (0 or positive is success,
   negative values are error codes whose texts TOV_ErrorString returns). Wide texts are UTF-16. */
#ifndef QUIRN_TOV_H
#define QUIRN_TOV_H

#include "tov_admin.h"
#include "tov_base.h"
#include "tov_catalog.h"
#include "tov_cluster.h"
#include "tov_conn.h"
#include "tov_dict.h"
#include "tov_log.h"
#include "tov_maint.h"
#include "tov_records.h"
#include "tov_recordset.h"
#include "tov_server_files.h"
#include "tov_sql.h"

#endif
