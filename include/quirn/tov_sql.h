/* SQL execution, record-set handles, reading records and paged record sets. */
#ifndef QUIRN_TOV_SQL_H
#define QUIRN_TOV_SQL_H

#include "tov_base.h"
#include "tov_recordset.h"

#endif
